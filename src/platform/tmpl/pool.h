// The storage blocks of values, kept by each thread for reuse. A page makes
// the same few kinds of block dozens of times (each row's record, its fields,
// its texts) and frees them all when the page is written; the general
// allocator keeps only a handful of blocks of a size at hand and takes its
// slow path for the rest.
#pragma once

#include <cstddef>
#include <new>

namespace quillmar::tmpl {

namespace pool {

// Blocks of up to kLargest bytes come from the thread's cache when it has one
// of their size class; larger ones, and any once the cache is full or its
// thread is ending, go to the general allocator.
inline constexpr std::size_t kLargest = 1024;

void* allocate(std::size_t bytes);
void deallocate(void* p, std::size_t bytes) noexcept;

}  // namespace pool

template <class T>
struct PoolAllocator {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    using value_type = T;

    PoolAllocator() noexcept = default;
    template <class U>
    PoolAllocator(const PoolAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(pool::allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { pool::deallocate(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const PoolAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace quillmar::tmpl
