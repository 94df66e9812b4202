// Events between cluster nodes: a worker node parks an event for a user
// without a local stream in the relay table; each draining web node reads the
// rows after its own cursor and hands them to its local streams, and reads
// again the ids it passed over, in case a row with a lower id commits late.
// Rows are removed by age only, so every draining node sees every row.
#pragma once

#include "db/event_relay.h"
#include "platform/result.h"
#include "platform/sql/pool.h"
#include "platform/worker_thread.h"
#include "sse/hub.h"
#include "sse/node_role.h"
#include "sse/relay_gaps.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace quillmar::sse {

inline constexpr std::chrono::milliseconds kRelayDrainPeriod{50};
inline constexpr int kRelayDrainBatch = 200;
// The longest pause between ticks while the database does not answer.
inline constexpr std::chrono::milliseconds kRelayDrainMaxPause{2000};
// How long a drain waits for a passed-over id to commit. An insert commits
// within milliseconds of taking its id, a replicated one within the cluster's
// round trip; a row later than this is not delivered.
inline constexpr std::chrono::milliseconds kRelayGapGrace{5000};
// At most this many ids are read per tick to find the passed-over ones that
// have committed since; the next tick goes on from there.
inline constexpr int kRelayGapScanBatch = 2000;

// Parks one event; an event that cannot be encoded is dropped silently, a
// failed insert is logged.
void relayToDB(const std::string& email, const std::string& type, const nlohmann::json& data);
// The same, answering the failed insert instead of logging it.
Result<void> parkEvent(const std::string& email, const std::string& type, const nlohmann::json& data);

// Parks events from a thread of its own, so that a broadcast on a worker
// node never waits for the database. At most `capacity` events wait; one
// more is dropped and logged. A failed write (the database away, a node that
// is not ready yet) is tried again after a pause that doubles up to
// `maxRetryDelay`, the events behind it waiting in order. stop() writes what
// is queued first, each once.
class RelayWriter {
public:
    using Write =
        std::function<Result<void>(const std::string& email, const std::string& type, const nlohmann::json& data)>;
    explicit RelayWriter(Write write = parkEvent, std::size_t capacity = 4096,
                         std::chrono::milliseconds firstRetryDelay = std::chrono::milliseconds(100),
                         std::chrono::milliseconds maxRetryDelay = std::chrono::seconds(5));
    ~RelayWriter() { stop(); }
    RelayWriter(const RelayWriter&) = delete;
    RelayWriter& operator=(const RelayWriter&) = delete;

    // Never waits for the database; starts the thread on first use.
    void post(const std::string& email, const std::string& type, const nlohmann::json& data);
    // Returns once every event posted before the call has been written.
    void flush();
    void stop();

private:
    struct Pending {
        std::string email, type;
        nlohmann::json data;
    };
    void run(std::stop_token stop);
    // Writes the queue out; with a token, a failed write waits and is tried
    // again until it succeeds or the token stops, without one it is dropped.
    void writeQueued(std::optional<std::stop_token> retry);

    Write write_;
    std::size_t capacity_;
    std::chrono::milliseconds firstRetryDelay_, maxRetryDelay_;
    std::mutex mu_;  // guards queue_, posted_ and written_
    std::condition_variable progressed_;
    std::deque<Pending> queue_;
    std::uint64_t posted_ = 0, written_ = 0;
    WorkerThread thread_;
};

// Whether a node of this role drains the relay table: a web node always, a
// node of role "all" only when there are several shards, a worker never.
bool drainsRelay(const NodeRole& role);

// Whether an event for a user without a stream on this node goes to the relay
// table: on a worker, and on a node of role "all" in a cluster of several
// shards, where the user's page may be open on another node.
bool relaysUnheardEvents(const NodeRole& role);

// The hub of a node of this role: where the role asks for it, events nobody
// here listens to are parked through the writer, which the hub keeps as long
// as it lives (a broadcast must stay cheap: inserts run on the writer's thread).
std::shared_ptr<Hub> nodeHub(const NodeRole& role, std::shared_ptr<RelayWriter> writer, HubOptions options = {});

class RelayDrain {
public:
    using Now = std::function<RelayGaps::Clock::time_point()>;
    explicit RelayDrain(Hub& hub, std::chrono::milliseconds period = kRelayDrainPeriod,
                        Now now = RelayGaps::Clock::now);
    ~RelayDrain() { stop(); }
    RelayDrain(const RelayDrain&) = delete;
    RelayDrain& operator=(const RelayDrain&) = delete;

    // Runs until stop() or until the context is cancelled.
    void start(const NodeRole& role, std::stop_token context = {});
    void stop();

    // One tick: delivers the passed-over rows that have committed since, then
    // the rows after the cursor, and advances it; each row once. The first
    // successful call only places the cursor after the newest row.
    // False when the database did not answer.
    bool drainOnce();
    std::optional<std::int64_t> cursor() const;
    // How many runs of passed-over ids are watched.
    std::size_t gapRuns() const;

private:
    void run(std::stop_token stop);
    void deliver(const db::RelayRow& row);
    // Delivers the rows that have taken passed-over ids.
    // False when the database did not answer.
    bool drainGaps(sql::Pool& pool);

    Hub& hub_;
    std::chrono::milliseconds period_;
    Now now_;
    // Only the drain's thread (or a test) changes these.
    std::optional<std::int64_t> cursor_;
    RelayGaps gaps_{kRelayGapGrace};
    std::int64_t gapScanFrom_ = 0;  // where a scan cut short by its batch goes on
    mutable std::mutex mu_;         // guards cursor_ and gaps_ for the readers
    WorkerThread thread_;
};

// Starts the hub's drain when this node's role asks for it; none otherwise.
// The drain ends when the context is cancelled or the handle goes.
std::unique_ptr<RelayDrain> startRelayDrain(Hub& hub, const NodeRole& role, std::stop_token context);

}  // namespace quillmar::sse
