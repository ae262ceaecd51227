// Scratch arrays of trivial values that a call writes before it reads:
// allocated, never cleared. Those of at least 4 MiB start on a 2 MiB
// boundary and are asked for as transparent huge pages (madvise, where the
// system has it), so that their first touches fault 512 times fewer pages
// and their release at the end of a call frees a few hundred pages instead
// of hundreds of thousands: on a fit of a million points that release alone
// took a tenth of a second of the calling thread. Throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

constexpr size_t big_scratch_bytes = size_t{4} << 20;
constexpr size_t big_scratch_alignment = size_t{2} << 20;

// Asks for huge pages for the whole 2 MiB spans inside [p, p + bytes), also
// of memory allocated elsewhere; only a hint: without huge pages the memory
// is the same.
inline void advise_huge_pages(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    const uintptr_t first =
        (begin + big_scratch_alignment - 1) / big_scratch_alignment * big_scratch_alignment;
    const uintptr_t last = (begin + bytes) / big_scratch_alignment * big_scratch_alignment;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

struct big_scratch_release {
    bool aligned = false;
    void operator()(void* p) const {
        if (aligned)
            ::operator delete(p, std::align_val_t(big_scratch_alignment));
        else
            ::operator delete(p);
    }
};

template <typename T>
using big_scratch = std::unique_ptr<T[], big_scratch_release>;

template <typename T>
big_scratch<T> allocate_big_scratch(size_t count) {
    static_assert(std::is_trivial<T>::value, "scratch of trivial values");
    if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = count * sizeof(T);
    if (bytes < big_scratch_bytes)
        return big_scratch<T>(static_cast<T*>(::operator new(bytes)), big_scratch_release{false});
    void* p = ::operator new(bytes, std::align_val_t(big_scratch_alignment));
    advise_huge_pages(p, bytes);
    return big_scratch<T>(static_cast<T*>(p), big_scratch_release{true});
}
