#pragma once
// Storage for a large array that goes back to the system the moment the array
// is freed. The heap keeps what is freed for later allocations, but a freed
// array of megabytes among small chunks is only ever taken again piecemeal:
// a large block asked for afterwards gets fresh pages, and both count towards
// the peak. Arrays below a megabyte come from the heap as usual.
#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>

namespace kelvorn::base {

template <class T>
struct MappedAllocator {
    using value_type = T;
    static constexpr std::size_t MAPPED_FROM = std::size_t{1} << 20;

    MappedAllocator() noexcept = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < MAPPED_FROM) return std::allocator<T>{}.allocate(n);
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < MAPPED_FROM) {
            std::allocator<T>{}.deallocate(p, n);
            return;
        }
        ::munmap(p, bytes);
    }
    template <class U>
    friend bool operator==(const MappedAllocator&, const MappedAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace kelvorn::base
