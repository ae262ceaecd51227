// A GoogleTest fixture for one module called through the stand-in host: it
// loads the module, and checks after each test that every array the test and
// the module created has been released. No interrupt is pending at the start
// or the end of a test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_interrupt.h"
#include "mex_harness.h"

class module_test : public ::testing::Test {
protected:
    // `error_outputs`: how many outputs error_id asks for by default.
    module_test(const std::string& path, int error_outputs)
        : module_(path), error_outputs_(error_outputs) {}

    void SetUp() override {
        mexhost::clear_interrupt();
        baseline_ = mexhost::live_array_count();
    }
    void TearDown() override {
        mexhost::clear_interrupt();
        EXPECT_EQ(mexhost::live_array_count(), baseline_);
    }

    mexhost::call_result call(int nlhs, const std::vector<const mxArray*>& args,
                              mexhost::call_options options = {}) {
        return module_.call(nlhs, args, options);
    }
    // The identifier of the error the call raises ("" for none), checking
    // that it was raised before anything was printed or created.
    std::string error_id(const std::vector<const mxArray*>& args, int nlhs = -1) {
        try {
            module_.call(nlhs < 0 ? error_outputs_ : nlhs, args);
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.printed, "");
            EXPECT_EQ(e.arrays_created, 0);
            return e.id;
        }
        return "";
    }

    mexhost::module module_;
    int error_outputs_;
    size_t baseline_ = 0;
};
