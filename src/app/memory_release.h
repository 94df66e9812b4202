// What a load made the server take goes back once it is over: pool
// connections left idle for a while are closed (each holds its engine's page
// cache and prepared statements), and the allocator hands its free pages, in
// every thread's arena, back to the system. Freed memory stays with the
// process otherwise: the allocator keeps it for the next request.
#pragma once

#include "platform/sql/pool.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace quillmar::app {

struct MemoryReleaseOptions {
    // A connection given back longer ago than this is closed, beyond `keep`.
    std::chrono::seconds idleFor{10};
    int keep = 2;
    // The heap is trimmed when the pool was quiet at two looks in a row and
    // private memory grew by this much since the last trim, or whenever
    // connections were closed.
    std::int64_t growth = 32ll << 20;
    std::function<void()> trim;                  // malloc_trim when empty
    std::function<std::int64_t()> privateBytes;  // the process's resident anonymous memory when empty
};

class MemoryRelease {
public:
    explicit MemoryRelease(MemoryReleaseOptions options = {});

    struct Done {
        int closed = 0;
        bool trimmed = false;
    };
    // One look at the pool and the heap at `now`.
    Done look(sql::Pool& pool, std::chrono::steady_clock::time_point now);

private:
    MemoryReleaseOptions options_;
    std::int64_t afterTrim_ = -1;  // private memory after the last trim; -1 before the first look
    bool wasQuiet_ = false;
};

// Left to itself, the allocator raises the size of free space it keeps on
// top of each thread's arena to twice the largest block it ever mapped (up to
// 64 MiB an arena), and the trim leaves those tops alone: with dozens of
// arenas, hundreds of MiB stayed after a load. Fixed limits instead: what a
// free leaves on top beyond 1 MiB goes back at once, and blocks of 1 MiB or
// more are mapped of their own. Process-wide; called once at the start.
void boundAllocatorRetention();

// How often the application looks.
inline constexpr std::chrono::seconds kMemoryReleaseInterval{5};

}  // namespace quillmar::app
