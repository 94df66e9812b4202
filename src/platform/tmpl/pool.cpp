#include "platform/tmpl/pool.h"

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace quillmar::tmpl::pool {
namespace {

constexpr std::size_t kGrain = 16;  // the size classes' step, the blocks' alignment
constexpr std::size_t kClasses = kLargest / kGrain;
constexpr std::size_t kKeepBytes = 64 * 1024;  // cached per size class and thread

struct Free {
    Free* next;
};

// Trivially destructible: frees still reach it after the thread's other
// objects are gone (the main thread destroys its static values last).
struct Cache {
    Free* head[kClasses];
    uint32_t count[kClasses];
    bool armed;   // the thread's Drain is registered
    bool closed;  // the thread is ending: nothing is kept any more
};
thread_local Cache cache;

// Hands the cached blocks back when the thread ends.
struct Drain {
    ~Drain() {
        cache.closed = true;
        for (std::size_t c = 0; c < kClasses; ++c) {
            while (Free* f = cache.head[c]) {
                cache.head[c] = f->next;
                ::operator delete(f);
            }
            cache.count[c] = 0;
        }
    }
    void arm() { armed = true; }
    bool armed = false;
};
thread_local Drain drain;

// A cached block's first word links it; the rest is marked unusable where the
// address sanitizer runs, so that a value read after it was freed is caught.
void hide([[maybe_unused]] void* p, [[maybe_unused]] std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + sizeof(Free), size - sizeof(Free));
#endif
}
void show([[maybe_unused]] void* p, [[maybe_unused]] std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(p, size);
#endif
}

}  // namespace

void* allocate(std::size_t bytes) {
    if (bytes == 0 || bytes > kLargest) return ::operator new(bytes);
    const std::size_t c = (bytes - 1) / kGrain, size = (c + 1) * kGrain;
    Cache& k = cache;
    if (Free* f = k.head[c]) {
        show(f, size);
        k.head[c] = f->next;
        --k.count[c];
        return f;
    }
    return ::operator new(size);
}

void deallocate(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes == 0 || bytes > kLargest) return ::operator delete(p);
    const std::size_t c = (bytes - 1) / kGrain, size = (c + 1) * kGrain;
    Cache& k = cache;
    if (k.closed || k.count[c] >= kKeepBytes / size) return ::operator delete(p);
    if (!k.armed) {
        drain.arm();
        k.armed = true;
    }
    auto* f = static_cast<Free*>(p);
    f->next = k.head[c];
    k.head[c] = f;
    ++k.count[c];
    hide(p, size);
}

}  // namespace quillmar::tmpl::pool
