#include "app/memory_release.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace quillmar::app {
namespace {

// Resident memory less its file-backed part (statm: resident, shared).
std::int64_t residentAnonymous() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long size = 0, resident = 0, shared = 0;
    const bool read = std::fscanf(f, "%ld %ld %ld", &size, &resident, &shared) == 3;
    std::fclose(f);
    return read ? std::int64_t(resident - shared) * ::sysconf(_SC_PAGESIZE) : 0;
}

}  // namespace

void boundAllocatorRetention() {
    constexpr int kLimit = 1 << 20;
    ::mallopt(M_TRIM_THRESHOLD, kLimit);
    ::mallopt(M_MMAP_THRESHOLD, kLimit);
}

MemoryRelease::MemoryRelease(MemoryReleaseOptions options) : options_(std::move(options)) {
    if (!options_.trim) options_.trim = [] { ::malloc_trim(0); };
    if (!options_.privateBytes) options_.privateBytes = residentAnonymous;
}

MemoryRelease::Done MemoryRelease::look(sql::Pool& pool, std::chrono::steady_clock::time_point now) {
    Done done;
    done.closed = pool.closeIdle(now - options_.idleFor, options_.keep);
    const auto stats = pool.stats();
    const bool quiet = stats.open == stats.idle;
    const std::int64_t bytes = options_.privateBytes();
    // The figure to grow from follows what the process hands back by itself.
    if (afterTrim_ < 0 || bytes < afterTrim_) afterTrim_ = bytes;
    // A trim in the middle of a load would hand back pages the next requests
    // take again: only a pool quiet at two looks in a row counts as the end.
    const bool grown = quiet && wasQuiet_ && bytes - afterTrim_ >= options_.growth;
    if (done.closed > 0 || grown) {
        options_.trim();
        afterTrim_ = options_.privateBytes();
        done.trimmed = true;
    }
    wasQuiet_ = quiet;
    return done;
}

}  // namespace quillmar::app
