// The change-queue worker: twice a second it claims the next due job of the
// IMAP change queue, carries it out on the user's server and records the
// outcome; the queue's back-off decides when a failed job comes back. While
// the database is in maintenance it claims nothing.
//
// Claims carry this node's name and a lease, so that a node starting next to
// a running one puts back only its own and expired claims.
#pragma once

#include "config/config.h"
#include "models/outbox.h"
#include "platform/result.h"
#include "platform/sql/pool.h"
#include "platform/sql/value.h"
#include "platform/task_group.h"
#include "platform/worker_thread.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace quillmar::sync {

struct QueueWorkerOptions {
    std::string nodeID;  // this node's name in the cluster
    std::chrono::milliseconds tick{500};
    std::chrono::milliseconds claimErrorPause{2000};
    std::chrono::seconds lease{15 * 60};
    // How often a running job's lease is moved on, so that a job that runs
    // long is never taken for an orphan.
    std::chrono::milliseconds leaseRenewal{5 * 60 * 1000};
    // The time claims, leases and outcomes are stamped with; the system clock when empty.
    std::function<sql::Time()> clock;
    // Where a loop still finishing its job when stop() gives up is waited
    // for; without one, stop() waits for it itself.
    std::shared_ptr<TaskGroup> tasks;
};

class QueueWorker {
public:
    QueueWorker(const config::Config& cfg, QueueWorkerOptions options);
    ~QueueWorker();
    QueueWorker(const QueueWorker&) = delete;
    QueueWorker& operator=(const QueueWorker&) = delete;

    // Puts back this node's and expired claims, then runs the loop on its own
    // thread until stop() or the end of `parent`; returns at once.
    void start(std::stop_token parent = {});
    // Ends the loop; a running job is finished first. Returns when the loop
    // has ended or the timeout has passed; then the loop's thread goes to
    // the options' task group, or is waited for here when there is none or
    // the group is closed.
    void stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // One tick's work: claims at most one due job and runs it. False when no
    // job ran.
    bool processOne();
    // Carries out one claimed job on the user's server.
    Result<void> execute(sql::Queryable& q, const models::OutboxJob& job) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Deletes done jobs older than `days` days once a day, the first time one day
// after start.
class QueueCleanup {
public:
    explicit QueueCleanup(int days) : days_(days) {}
    ~QueueCleanup() { stop(); }
    void start(std::stop_token parent = {});
    void stop() { thread_.stop(); }
    // One clean-up pass, as each day's tick runs it.
    void runOnce(sql::Time now) const;

private:
    int days_;
    WorkerThread thread_;
};

}  // namespace quillmar::sync
