// The ids a relay drain passed over: its cursor is the highest id it read, and
// an id below it that it never saw may still commit (an insert that took its
// id before a later one but committed after it), or never will (a rolled-back
// insert, the id steps of a replicated cluster, where each database node hands
// out its own residue). A run of missing ids is given up once a read that
// began at least the grace period after the drain first read past it still
// did not find them: a database that did not answer for a while gives up no
// run before the drain could look again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

namespace quillmar::sse {

class RelayGaps {
public:
    using Clock = std::chrono::steady_clock;

    explicit RelayGaps(std::chrono::milliseconds grace) : grace_(grace) {}

    // The ids first..last were passed over at `seen`; they lie above every id
    // held already (the cursor only moves up).
    void add(std::int64_t first, std::int64_t last, Clock::time_point seen);
    // Whether the id was still missing; it no longer is.
    bool take(std::int64_t id);
    bool contains(std::int64_t id) const;
    // Gives up the runs within first..last (the ids a read covered) that
    // were passed over at least the grace period before `readAt`.
    void expire(Clock::time_point readAt, std::int64_t first, std::int64_t last);

    bool empty() const { return runs_.empty(); }
    // The lowest and highest missing id; only when not empty.
    std::int64_t lowest() const { return runs_.begin()->first; }
    std::int64_t highest() const { return runs_.rbegin()->second.last; }
    std::size_t runs() const { return runs_.size(); }

private:
    struct Run {
        std::int64_t last;
        Clock::time_point seen;
    };
    std::chrono::milliseconds grace_;
    // Keyed by the first id of each run; runs do not overlap, and a higher run
    // was never seen earlier than a lower one, so the oldest come first.
    std::map<std::int64_t, Run> runs_;
};

}  // namespace quillmar::sse
