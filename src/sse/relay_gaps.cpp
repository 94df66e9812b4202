/*
 * Holds the missing ids as a map from the first id of a run to its last, so a lookup steps back
 * once from upper_bound and compares the id with that run's end.
 */
#include "sse/relay_gaps.h"

namespace quillmar::sse {

void RelayGaps::add(std::int64_t first, std::int64_t last, Clock::time_point seen) {
    if (first > last) return;
    runs_.emplace(first, Run{last, seen});
}

bool RelayGaps::contains(std::int64_t id) const {
    auto it = runs_.upper_bound(id);
    if (it == runs_.begin()) return false;
    --it;
    return id <= it->second.last;
}

bool RelayGaps::take(std::int64_t id) {
    auto it = runs_.upper_bound(id);
    if (it == runs_.begin()) return false;
    --it;
    const std::int64_t first = it->first;
    const Run run = it->second;
    if (id > run.last) return false;
    // The run was copied above because erase destroys it. Taking 7 from 5..9 leaves 5..6 and 8..9;
    // taking 5 leaves only 6..9.
    runs_.erase(it);
    if (first < id) runs_.emplace(first, Run{id - 1, run.seen});
    if (id < run.last) runs_.emplace(id + 1, Run{run.last, run.seen});
    return true;
}

void RelayGaps::expire(Clock::time_point readAt, std::int64_t first, std::int64_t last) {
    // The runs above are younger, so the first young one ends the walk.
    for (auto it = runs_.lower_bound(first);
         it != runs_.end() && it->second.last <= last && it->second.seen + grace_ <= readAt;)
        it = runs_.erase(it);
}

}  // namespace quillmar::sse
