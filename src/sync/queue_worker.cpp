#include "sync/queue_worker.h"

#include "db/handle.h"
#include "db/outbox.h"
#include "db/users.h"
#include "platform/log.h"
#include "sync/imap_ops.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillmar::sync {

// Everything the loop touches lives here, shared with its thread, so that a
// loop that outlives a timed-out stop() (its thread then in the task group)
// never reaches freed memory.
struct QueueWorker::State {
    const config::Config& cfg;
    QueueWorkerOptions options;
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;  // guarded by mu
    std::jthread thread;

    State(const config::Config& c, QueueWorkerOptions o) : cfg(c), options(std::move(o)) {}

    sql::Time now() const {
        if (options.clock) return options.clock();
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    }

    // Sleeps until the deadline; false once the loop must end.
    bool waitUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu);
        cv.wait_until(lock, stop, deadline, [] { return false; });
        return !stop.stop_requested();
    }

    Result<void> execute(sql::Queryable& q, const models::OutboxJob& job) const;
    // True when a job ran; `pause` is set when the claim failed.
    bool processOne(bool& pause);
    void loop(std::stop_token stop);
};

namespace {

sql::Time systemNow() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

}  // namespace

Result<void> QueueWorker::State::execute(sql::Queryable& q, const models::OutboxJob& job) const {
    auto user = db::getUser(q, job.email);
    if (!user) return failWith("get user: ", user.error());
    if (!*user) return fail("user not found: " + job.email);
    auto password = cfg.decryptPassword((*user)->encryptedPassword);
    if (!password) return failWith("decrypt password: ", password.error());
    const auto& ids = job.messageIDs;
    const auto& op = job.op;
    if (op == models::kOpSetSeen) return imapSetSeenFlag(q, job.email, *password, cfg, ids, job.flagValue);
    if (op == models::kOpSetFlagged) return imapSetFlaggedFlag(q, job.email, *password, cfg, ids, job.flagValue);
    if (op == models::kOpMoveToTrash) return imapMoveToTrash(q, job.email, *password, cfg, ids);
    if (op == models::kOpMoveToArchive) return imapMoveToArchive(q, job.email, *password, cfg, ids);
    if (op == models::kOpMoveToJunk) return imapMoveToJunk(q, job.email, *password, cfg, ids);
    if (op == models::kOpMoveToInbox) return imapMoveToInbox(q, job.email, *password, cfg, ids);
    if (op == models::kOpEmptyTrash) return imapEmptyTrash(job.email, *password, cfg, job.mailboxUIDs);
    if (op == models::kOpPurgeMessages) return imapPurgeMessages(q, job.email, *password, cfg, ids);
    return fail("unknown op: " + op);
}

bool QueueWorker::State::processOne(bool& pause) {
    pause = false;
    if (db::inMaintenance()) return false;
    auto pool = db::currentPool();
    if (!pool) {
        log::line("[outbox] error claiming job: {}", pool.error().message);
        pause = true;
        return false;
    }
    auto claimed = db::claimNextOutboxJob(**pool, db::OutboxClaim{options.nodeID, now(), options.lease});
    if (!claimed) {
        log::line("[outbox] error claiming job: {}", claimed.error().message);
        pause = true;
        return false;
    }
    if (!*claimed) return false;
    const auto& job = **claimed;
    log::line("[outbox] processing job #{}: {} for {} ({} messages, bool={})", job.id, job.op, job.email,
              job.messageIDs.size(), job.flagValue);
    Result<void> outcome;
    {
        // Keeps the claim alive while the job runs; ends with the job.
        std::jthread renew([&](std::stop_token stop) {
            auto next = std::chrono::steady_clock::now() + options.leaseRenewal;
            while (waitUntil(stop, next)) {
                if (auto r = db::extendOutboxLease(**pool, job.id, options.nodeID, now() + options.lease); !r)
                    log::line("[outbox] failed to extend the lease of job #{}: {}", job.id, r.error().message);
                next += options.leaseRenewal;
            }
        });
        outcome = execute(**pool, job);
    }
    if (auto& r = outcome; !r) {
        log::line("[outbox] job #{} failed: {}", job.id, r.error().message);
        if (auto m = db::markOutboxFailed(**pool, job.id, options.nodeID, r.error().message); !m)
            log::line("[outbox] failed to mark job #{} as failed: {}", job.id, m.error().message);
        return true;
    }
    // Left processing when the mark cannot be written: after its lease the
    // job is taken back, and a later change of the same flag then stops it.
    if (auto m = db::markOutboxDone(**pool, job.id, options.nodeID, now()); !m) {
        log::line("[outbox] failed to mark job #{} as done: {}", job.id, m.error().message);
        return true;
    }
    log::line("[outbox] job #{} completed", job.id);
    return true;
}

void QueueWorker::State::loop(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + options.tick;
    while (waitUntil(stop, next)) {
        bool pause = false;
        processOne(pause);
        if (pause && !waitUntil(stop, Clock::now() + options.claimErrorPause)) break;
        // Ticks missed during a long job fold into one: the next claim follows
        // at once, then the rhythm resumes.
        next += options.tick;
        if (auto t = Clock::now(); next < t) next = t;
    }
    log::line("[outbox] worker shutting down");
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
}

QueueWorker::QueueWorker(const config::Config& cfg, QueueWorkerOptions options)
    : state_(std::make_shared<State>(cfg, std::move(options))) {}

QueueWorker::~QueueWorker() { stop(); }

void QueueWorker::start(std::stop_token parent) {
    if (state_->thread.joinable()) return;
    auto requeued = db::onCurrentDb(
        [&](sql::Pool& q) { return db::requeueOrphanedJobs(q, state_->options.nodeID, state_->now()); });
    if (!requeued) log::line("[outbox] failed to requeue orphaned jobs: {}", requeued.error().message);
    else if (*requeued > 0) log::line("[outbox] requeued {} orphaned jobs from previous run", *requeued);

    state_->thread = std::jthread([state = state_, parent](std::stop_token own) {
        // Either the owner's stop or the parent's ends the loop.
        std::stop_source both;
        std::stop_callback onOwn(own, [&] { both.request_stop(); });
        std::stop_callback onParent(parent, [&] { both.request_stop(); });
        state->loop(both.get_token());
    });
}

void QueueWorker::stop(std::chrono::milliseconds timeout) {
    auto& t = state_->thread;
    if (!t.joinable()) return;
    t.request_stop();
    bool ended;
    {
        std::unique_lock lock(state_->mu);
        state_->cv.notify_all();
        ended = state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
    }
    if (ended) {
        t.join();
        log::line("[outbox] worker stopped gracefully");
    } else {
        if (timeout.count() % 1000 == 0)
            log::line("[outbox] worker stop timed out after {}",
                      std::chrono::duration_cast<std::chrono::seconds>(timeout));
        else log::line("[outbox] worker stop timed out after {}", timeout);
        // The loop holds its own share of the state and ends after its job;
        // the group's owner waits for it at its end.
        auto loop = std::make_shared<std::jthread>(std::move(t));
        // Out of the state: the loop must not hold the group that waits for it.
        if (auto tasks = std::move(state_->options.tasks)) {
            auto handed = tasks->spawn("outbox worker", [loop](TaskContext&) -> Result<void> {
                loop->join();
                return {};
            });
            if (handed) return;
            log::line("[outbox] worker not handed on: {}", handed.error().message);
        }
        loop->join();
        log::line("[outbox] worker stopped after its job");
    }
}

bool QueueWorker::processOne() {
    bool pause = false;
    return state_->processOne(pause);
}

Result<void> QueueWorker::execute(sql::Queryable& q, const models::OutboxJob& job) const {
    return state_->execute(q, job);
}

void QueueCleanup::start(std::stop_token parent) {
    thread_.start(
        [this](std::stop_token stop) {
            while (thread_.waitFor(stop, std::chrono::hours(24))) runOnce(systemNow());
        },
        parent);
}

void QueueCleanup::runOnce(sql::Time now) const {
    auto pool = db::currentPool();
    if (!pool) {
        log::line("[outbox] cleanup error: {}", pool.error().message);
        return;
    }
    auto n = db::cleanupOldOutboxJobs(**pool, days_, now);
    if (!n) log::line("[outbox] cleanup error: {}", n.error().message);
    else if (*n > 0) log::line("[outbox] cleaned up {} old completed jobs", *n);
}

}  // namespace quillmar::sync
