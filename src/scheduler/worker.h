// The scheduled-send worker: at each tick it claims every due scheduled
// message, sends them one after another under the owner's own account and
// records each outcome the moment the server has accepted it, with the copy
// for the owner's Sent folder queued in the same write. The queued copies
// are made after the batch, and after a restart by whichever node comes
// first. Claims are short and renewed while a tick runs, so a node that
// dies holding a batch gives it up within one lease. A second loop deletes
// old finished rows once a day.
#pragma once

#include "config/config.h"
#include "models/scheduled_email.h"
#include "platform/result.h"
#include "platform/sql/pool.h"
#include "smtp/sender.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace quillmar::scheduler {

// Stores a sent message in the owner's IMAP Sent folder (the application
// wires the mail engine's append; tests record).
using AppendToSent = std::function<Result<void>(const std::string& email, const std::string& password,
                                                const config::Config& cfg, std::string_view rawMessage)>;

// The points of one message's way through a batch, for tests that stop a
// worker there as a killed process would stop.
enum class SendPoint {
    BeforeSend,  // the claim is renewed, nothing is submitted yet
    Accepted,    // the server has accepted the message; nothing is recorded yet
    Recorded,    // the message is recorded as sent
};

struct WorkerOptions {
    std::string node;  // the claim's owner; empty: this process's cluster node id
    std::chrono::milliseconds interval{std::chrono::seconds(10)};
    // How long a claim holds without renewal; renewed before each message
    // and all along while a tick runs, however long one send takes.
    std::chrono::seconds lease{60};
    smtp::SenderOptions sender;  // caFile empty: the configuration's mailCAFile, as for IMAP
    // The clock of the claims; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
    // How often a running batch renews the claims it holds; zero: a third of the lease.
    std::chrono::milliseconds renewEvery{0};
    // Called at each point of each message; false ends the worker there at
    // once, leaving everything as it is (tests only).
    std::function<bool(SendPoint, int64_t id)> syncPoint;
};

class Worker {
public:
    Worker(const config::Config& cfg, AppendToSent appendToSent, WorkerOptions options = {});
    ~Worker();  // stops, then waits for the loop
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Puts back this node's and expired claims, then starts the loop, whose
    // first tick comes one interval later. Cancelling `parent` stops it.
    void start(std::stop_token parent = {});
    // Ends the loop after the batch it is in; waits for that at most `timeout`.
    void stop(std::chrono::milliseconds timeout);

    // Ticks completed so far, for tests that wait for one.
    uint64_t ticks() const { return ticks_.load(); }

private:
    void loop(std::stop_token stop);
    void processDue();
    // Sends one claimed message and records its outcome; false when a sync
    // point ended the worker on the way.
    bool sendOne(sql::Pool& pool, models::ScheduledEmail& m);
    // Makes the queued Sent copies this node may take, oldest first.
    void copyToSent(sql::Pool& pool);
    Result<std::string> ownerPassword(sql::Pool& pool, const std::string& email) const;
    bool reached(SendPoint point, int64_t id);
    sql::Time now() const;
    std::chrono::milliseconds renewEvery() const;

    const config::Config& cfg_;
    AppendToSent append_;
    WorkerOptions options_;
    smtp::Sender sender_;

    std::stop_source ctx_;
    std::optional<std::stop_callback<std::function<void()>>> onParentStop_;
    std::jthread thread_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool done_ = false;
    bool started_ = false;
    std::atomic<uint64_t> ticks_{0};
};

// The daily clean-up of sent and cancelled messages older than `days` days;
// the first run comes one interval after start.
class CleanupLoop {
public:
    CleanupLoop() = default;
    ~CleanupLoop() { stop(); }
    void start(std::stop_token ctx, int days, std::chrono::milliseconds interval = std::chrono::hours(24));
    void stop();

private:
    std::jthread thread_;
    std::optional<std::stop_callback<std::function<void()>>> onParentStop_;
    std::mutex mu_;
    std::condition_variable_any cv_;
};

}  // namespace quillmar::scheduler
