/*
 * Carries events between nodes through a database table. A node without a listener for an event
 * queues it in RelayWriter, whose thread inserts it, or parks it in the publisher's own
 * transaction. On nodes that serve streams, RelayDrain polls the table by increasing id and passes
 * rows to the local hub without relaying them again. It keeps a cursor at the highest id read and
 * remembers the skipped ids below it, so that rows which become visible late are still delivered.
 * Which side runs is decided from the node's role.
 */
#include "sse/relay.h"

#include "db/event_relay.h"
#include "db/handle.h"
#include "platform/log.h"
#include "sse/frames.h"

#include <algorithm>

namespace quillmar::sse {

Result<void> parkEvent(const std::string& email, const std::string& type, const nlohmann::json& data) {
    QM_TRY_ASSIGN(auto pool, db::currentPool());
    std::string payload = encodeData(data);
    // Reported as success: an event that cannot be encoded would fail on each retry as well.
    if (payload.empty()) return {};
    return db::relaySSEEvent(*pool, email, type, payload);
}

void relayToDB(const std::string& email, const std::string& type, const nlohmann::json& data) {
    if (auto r = parkEvent(email, type, data); !r) log::line("[sse] relay insert failed: {}", r.error().message);
}

RelayWriter::RelayWriter(Write write, std::size_t capacity, std::chrono::milliseconds firstRetryDelay,
                         std::chrono::milliseconds maxRetryDelay)
    : write_(std::move(write)), capacity_(capacity), firstRetryDelay_(firstRetryDelay), maxRetryDelay_(maxRetryDelay) {}

void RelayWriter::post(const std::string& email, const std::string& type, const nlohmann::json& data) {
    {
        std::lock_guard lock(mu_);
        // A full queue drops the new event, not a waiting one. It is not counted in posted_, so
        // flush() does not wait for it.
        if (queue_.size() >= capacity_) {
            log::line("[sse] relay queue full: {} event for {} dropped", type, email);
            return;
        }
        queue_.push_back({email, type, data});
        ++posted_;
    }
    // The thread starts with the first post, so a node that never relays has none.
    if (!thread_.running()) thread_.start([this](std::stop_token st) { run(st); });
    thread_.wake();
}

// Writes from the front until the queue is empty. With a stop token a failed insert is repeated
// after a pause, which blocks the events behind it and keeps their order; without one each event
// gets a single attempt.
void RelayWriter::writeQueued(std::optional<std::stop_token> retry) {
    auto delay = firstRetryDelay_;
    for (;;) {
        Pending next;
        {
            std::lock_guard lock(mu_);
            if (queue_.empty()) return;
            next = queue_.front();  // stays first until it is written
        }
        // Runs without the lock, so posts do not wait for the database. The front entry stays put
        // meanwhile, because posts append at the back.
        auto r = write_(next.email, next.type, next.data);
        if (!r && retry && !retry->stop_requested()) {
            log::line("[sse] relay insert failed, again in {} ms: {}", delay.count(), r.error().message);
            // A post wakes the wait early; the pause still grows.
            if (!thread_.waitFor(*retry, delay)) return;  // stopping: the rest is written once
            // With a first delay of 100 ms and a maximum of 500 ms the pauses are 100, 200, 400,
            // 500, 500.
            delay = std::min(delay * 2, maxRetryDelay_);
            continue;
        }
        if (!r)
            log::line("[sse] relay insert failed, {} event for {} dropped: {}", next.type, next.email,
                      r.error().message);
        // The next event starts again with the short pause.
        delay = firstRetryDelay_;
        {
            std::lock_guard lock(mu_);
            queue_.pop_front();
            // Dropped events are counted too; otherwise flush() would wait for a total that is
            // never reached.
            ++written_;
        }
        progressed_.notify_all();
    }
}

void RelayWriter::run(std::stop_token stop) {
    do writeQueued(stop);
    while (thread_.waitForWake(stop));
    writeQueued(std::nullopt);  // what was posted before the stop still goes out
}

void RelayWriter::flush() {
    std::unique_lock lock(mu_);
    // Only events queued before this call are waited for, so steady posting cannot hold flush() up
    // forever. It also returns when the thread is not running, so a return does not prove that
    // everything was written.
    const auto target = posted_;
    progressed_.wait(lock, [&] { return written_ >= target || !thread_.running(); });
}

void RelayWriter::stop() {
    // The thread is stopped before this one writes; two writers at once could insert the same
    // front entry twice and pop another unwritten.
    thread_.stop();
    writeQueued(std::nullopt);  // posted after the thread ended
    progressed_.notify_all();
}

// Together with relaysUnheardEvents: "web" only drains, "worker" only relays, "all" does both when
// there is more than one shard, and a single "all" node does neither because its streams are all
// local.
bool drainsRelay(const NodeRole& role) {
    if (role.role == "web") return true;
    return role.role == "all" && role.shardCount > 1;
}

bool relaysUnheardEvents(const NodeRole& role) {
    return role.role == "worker" || (role.role == "all" && role.shardCount > 1);
}

std::shared_ptr<Hub> nodeHub(const NodeRole& role, std::shared_ptr<RelayWriter> writer, HubOptions options) {
    // The role is fixed for the life of the process.
    options.relaysUnheard = [relays = relaysUnheardEvents(role)] { return relays; };
    // The hub's options share ownership of the writer, so it lives at least as long as the hub.
    options.relay = [writer = std::move(writer)](const std::string& email, const std::string& type,
                                                 const nlohmann::json& data) { writer->post(email, type, data); };
    // Inserts through the caller's transaction, so the row becomes visible with the caller's
    // changes or not at all. Unlike relayToDB, a failure is returned to the caller.
    options.park = [](sql::Queryable& tx, const std::string& email, const std::string& type,
                      const nlohmann::json& data) -> Result<void> {
        std::string payload = encodeData(data);
        if (payload.empty()) return {};
        return db::relaySSEEvent(tx, email, type, payload);
    };
    return std::make_shared<Hub>(std::move(options));
}

RelayDrain::RelayDrain(Hub& hub, std::chrono::milliseconds period, Now now)
    : hub_(hub), period_(period), now_(std::move(now)) {}

void RelayDrain::start(const NodeRole& role, std::stop_token context) {
    if (thread_.running()) return;
    log::line("[sse] relay drain active (role={} shard={}/{})", role.role, role.shardIndex, role.shardCount);
    thread_.start([this](std::stop_token st) { run(st); }, std::move(context));
}

void RelayDrain::stop() { thread_.stop(); }

std::optional<std::int64_t> RelayDrain::cursor() const {
    std::lock_guard lock(mu_);
    return cursor_;
}

std::size_t RelayDrain::gapRuns() const {
    std::lock_guard lock(mu_);
    return gaps_.runs();
}

void RelayDrain::deliver(const db::RelayRow& row) {
    // With exceptions turned off, bad JSON gives a discarded value instead of throwing on the
    // drain thread.
    auto value = nlohmann::json::parse(row.payload, nullptr, false);
    // A row that does not decode is passed over like a delivered one.
    if (!value.is_discarded()) hub_.deliverLocal(row.email, row.eventType, value);
}

// Looks for rows that have since appeared among the skipped ids. The lock is held only around the
// bookkeeping, never during a query or a delivery; false means a read failed and the caller should
// try again later.
bool RelayDrain::drainGaps(sql::Pool& pool) {
    // Taken before the query, so time spent reading does not make a gap look older than it was
    // when looked for.
    const auto readAt = now_();
    std::int64_t first = 0, last = 0;
    {
        std::lock_guard lock(mu_);
        if (gaps_.empty()) return true;
        // A scan that was cut short resumes where it stopped, instead of rereading the same first
        // batch each time.
        first = std::max(gaps_.lowest(), gapScanFrom_);
        last = gaps_.highest();
    }
    // The ids alone, most of them rows delivered already: cheaper than
    // asking for every missing id, which in a replicated cluster are most ids.
    auto ids = db::relayIdsBetween(pool, first, last, kRelayGapScanBatch);
    if (!ids) {
        log::line("[sse] relay drain error: {}", ids.error().message);
        return false;
    }
    // A full batch may have left ids unread. If it ends at 500 while the gaps reach 900, only gaps
    // up to 500 may expire now, and the next scan starts at 501.
    const bool cutShort = std::ssize(*ids) == kRelayGapScanBatch;
    std::vector<std::int64_t> late;
    {
        std::lock_guard lock(mu_);
        for (auto id : *ids)
            if (gaps_.contains(id)) late.push_back(id);
    }
    if (!late.empty()) {
        auto rows = db::relayRowsByIds(pool, late);
        if (!rows) {
            log::line("[sse] relay drain error: {}", rows.error().message);
            return false;
        }
        for (const auto& row : *rows) {
            bool missing;
            {
                std::lock_guard lock(mu_);
                // Taking the id out of the gaps before delivery ensures that a late row is
                // delivered once.
                missing = gaps_.take(row.id);
            }
            if (missing) deliver(row);
        }
    }
    std::lock_guard lock(mu_);
    // What this read covered and did not find is given up once old enough.
    gaps_.expire(readAt, first, cutShort ? ids->back() : last);
    gapScanFrom_ = cutShort ? ids->back() + 1 : 0;
    return true;
}

// One poll. The first successful one only places the cursor at the newest row; later ones handle
// the gaps and then the rows past the cursor. A failed read returns false and leaves the cursor
// where it was, so nothing is skipped.
bool RelayDrain::drainOnce() {
    auto db = db::currentPool();
    if (!db) {
        log::line("[db] RelayDrain::drainOnce: {}", db.error().message);
        return false;
    }
    auto pool = *db;
    std::optional<std::int64_t> at = cursor();
    if (!at) {
        // Rows written before this node listened are not its to deliver.
        auto newest = db::maxRelayId(*pool);
        if (!newest) {
            log::line("[sse] relay drain error: {}", newest.error().message);
            return false;
        }
        std::lock_guard lock(mu_);
        cursor_ = *newest;
        return true;
    }
    if (!drainGaps(*pool)) return false;
    auto rows = db::drainRelay(*pool, *at, kRelayDrainBatch);
    if (!rows) {
        log::line("[sse] relay drain error: {}", rows.error().message);
        return false;
    }
    const auto seen = now_();
    std::int64_t last = *at;
    for (const auto& row : *rows) {
        {
            std::lock_guard lock(mu_);
            // Ids can be assigned before their transactions commit, so a lower one may show up
            // later. With last at 10 and a row 14, ids 11 to 13 are noted as missing; for row 11
            // the range 11 to 10 is empty.
            gaps_.add(last + 1, row.id - 1, seen);
            // Moved row by row and before delivery, so a row handed to the hub is not read again
            // by the next poll.
            cursor_ = row.id;
        }
        last = row.id;
        deliver(row);
    }
    return true;
}

void RelayDrain::run(std::stop_token stop) {
    // While the database does not answer, the ticks (and their log lines)
    // thin out, up to one every kRelayDrainMaxPause.
    auto pause = period_;
    int failed = 0;
    auto tick = [&] {
        if (!drainOnce()) {
            ++failed;
            // The pause doubles with each failure. The inner max keeps the cap from falling below
            // a period that is itself longer than kRelayDrainMaxPause.
            pause = std::min(pause * 2, std::max(period_, kRelayDrainMaxPause));
            return;
        }
        if (failed) log::line("[sse] relay drain reading again after {} failed reads", failed);
        failed = 0;
        pause = period_;
    };
    // The first poll runs at once, because events relayed before the cursor is placed are not
    // delivered here.
    tick();
    auto next = WorkerThread::Clock::now() + pause;
    while (thread_.waitUntil(stop, next)) {
        // Counted from the previous deadline, not from the end of the work, so short polls do not
        // shift the schedule.
        next += pause;
        // A slow batch skips the ticks it overran instead of bunching them.
        if (auto now = WorkerThread::Clock::now(); next < now) next = now + pause;
        tick();
    }
}

std::unique_ptr<RelayDrain> startRelayDrain(Hub& hub, const NodeRole& role, std::stop_token context) {
    // Null means this role has nothing to drain. Otherwise the drain keeps a reference to the hub,
    // which must outlive it.
    if (!drainsRelay(role)) return nullptr;
    auto drain = std::make_unique<RelayDrain>(hub);
    drain->start(role, std::move(context));
    return drain;
}

}  // namespace quillmar::sse
