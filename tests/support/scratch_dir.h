// A fresh folder for a test's files, removed with everything in it when the
// test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

class scratch_dir {
public:
    // A new folder /tmp/<prefix>_XXXXXX.
    explicit scratch_dir(const std::string& prefix) {
        std::string name = "/tmp/" + prefix + "_XXXXXX";
        if (mkdtemp(&name[0]) == nullptr) throw std::runtime_error("cannot make " + name);
        path_ = name;
    }
    ~scratch_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& path() const { return path_; }

    // Writes `content` to the file `name` in the folder; returns its path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string path = path_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

private:
    std::string path_;
};
