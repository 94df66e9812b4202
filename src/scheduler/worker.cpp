/*
 * Claims due messages from the database, submits them over SMTP and then files copies in the
 * owners' Sent folders. loop() calls processDue() at each tick; that runs sendOne() for the claims
 * it still holds and copyToSent() after the batch, while a ClaimRenewal thread extends the claims.
 * The loop ends through ctx_, on which the parent token, stop(), the destructor and a refusing
 * sync point request the stop. CleanupLoop is independent and deletes old rows on its own thread.
 */
#include "scheduler/worker.h"

#include "cluster/node.h"
#include "db/handle.h"
#include "db/scheduled_mail.h"
#include "db/users.h"
#include "platform/imap/tls_stream.h"
#include "platform/log.h"
#include "platform/quote.h"

#include <fmt/format.h>

namespace quillmar::scheduler {
namespace {

WorkerOptions resolved(const config::Config& cfg, WorkerOptions o) {
    if (o.node.empty()) o.node = cluster::nodeID(cfg);
    if (o.sender.caFile.empty()) o.sender.caFile = cfg.mailCAFile;
    return o;
}

// A list as "[a b]".
std::string listText(const std::optional<std::vector<std::string>>& list) {
    std::string out = "[";
    if (list)
        for (size_t i = 0; i < list->size(); ++i) {
            if (i) out += ' ';
            out += (*list)[i];
        }
    return out + "]";
}

// A failed Sent copy is tried again after 10, 20, 40 and 80 seconds.
constexpr int kSentCopyAttempts = 5;
constexpr std::chrono::seconds kSentCopyRetry{10};

// Renews the claims of a tick on a thread of its own, every `every` until
// it goes out of scope, so that one long send cannot outlast its claim.
class ClaimRenewal {
public:
    // The predicate never holds, so each wait ends by timeout, which renews, or by a stop. The
    // jthread's destructor requests that stop and joins, so renew and what it refers to are not
    // used once this object is gone.
    ClaimRenewal(std::chrono::milliseconds every, std::function<void()> renew)
        : thread_([every, renew = std::move(renew)](std::stop_token stop) {
              std::mutex mu;
              std::condition_variable_any cv;
              std::unique_lock lock(mu);
              while (!cv.wait_for(lock, stop, every, [] { return false; }) && !stop.stop_requested()) renew();
          }) {}

private:
    std::jthread thread_;
};

}  // namespace

Worker::Worker(const config::Config& cfg, AppendToSent appendToSent, WorkerOptions options)
    : cfg_(cfg), append_(std::move(appendToSent)), options_(resolved(cfg, std::move(options))),
      sender_(cfg, options_.sender) {}

Worker::~Worker() {
    // The loop listens to ctx_ and not to the token of thread_, so without this request the join
    // could wait without end.
    ctx_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void Worker::start(std::stop_token parent) {
    // started_ is never set back: a Worker runs one loop in its life.
    if (started_) return;
    started_ = true;
    if (parent.stop_possible()) onParentStop_.emplace(parent, std::function<void()>([this] { ctx_.request_stop(); }));
    // This runs before the thread exists, so no claim made by the new loop can be put back. A
    // failure is logged and the loop starts all the same.
    auto requeued = db::onCurrentDb([&](sql::Pool& q) { return db::requeueStaleScheduled(q, options_.node, now()); });
    if (!requeued) log::line("[scheduler] failed to requeue stale jobs: {}", requeued.error().message);
    else if (*requeued > 0) log::line("[scheduler] requeued {} stale scheduled emails", *requeued);
    thread_ = std::jthread([this](std::stop_token) { loop(ctx_.get_token()); });
}

void Worker::loop(std::stop_token stop) {
    auto next = std::chrono::steady_clock::now() + options_.interval;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            cv_.wait_until(lock, stop, next, [] { return false; });
        }
        if (stop.stop_requested()) break;
        processDue();
        ++ticks_;
        // Ticks keep their rhythm; a batch that overran one starts the next at once.
        next += options_.interval;
        auto now = std::chrono::steady_clock::now();
        // With a 10 s interval, a tick due at 20 s that ends at 45 s has next at 30 s; it is moved
        // to 45 s, and the tick after that is due at 55 s. Missed ticks are not made up.
        if (next < now) next = now;
    }
    log::line("[scheduler] worker shutting down");
    {
        std::lock_guard lock(mu_);
        // Set under mu_, which stop() holds while it tests done_, so the notification cannot be
        // lost.
        done_ = true;
    }
    cv_.notify_all();
}

void Worker::stop(std::chrono::milliseconds timeout) {
    // Without a loop done_ would stay false and the wait below would use up the whole timeout.
    if (!started_) return;
    ctx_.request_stop();
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, timeout, [this] { return done_; })) log::line("[scheduler] worker stopped gracefully");
    else log::line("[scheduler] worker stop timed out after {}", imap::detail::formatDuration(timeout));
}

sql::Time Worker::now() const {
    return std::chrono::floor<std::chrono::seconds>(options_.now ? options_.now() : std::chrono::system_clock::now());
}

std::chrono::milliseconds Worker::renewEvery() const {
    if (options_.renewEvery > std::chrono::milliseconds::zero()) return options_.renewEvery;
    // The default lease of 60 s gives 20 s, so one failed renewal still leaves time for another
    // before the claim runs out.
    return std::chrono::duration_cast<std::chrono::milliseconds>(options_.lease) / 3;
}

bool Worker::reached(SendPoint point, int64_t id) {
    // Without a sync point this is always true. A refusal stops the whole worker, so callers must
    // return at once and write nothing more.
    if (!options_.syncPoint || options_.syncPoint(point, id)) return true;
    ctx_.request_stop();
    return false;
}

void Worker::processDue() {
    if (db::inMaintenance()) return;
    auto pool = db::currentPool();
    if (!pool) {
        log::line("[scheduler] error claiming jobs: {}", pool.error().message);
        return;
    }
    // pool is declared before renewal and so destroyed after it: the renewing thread has ended by
    // the time the handle goes.
    sql::Pool& q = **pool;
    // The claims of this tick, sends and copies alike, hold as long as it runs.
    ClaimRenewal renewal(renewEvery(), [&] {
        if (auto r = db::renewScheduledClaims(q, options_.node, now(), options_.lease); !r)
            log::line("[scheduler] failed to renew claims: {}", r.error().message);
    });
    auto claimed = db::claimDueScheduledEmails(q, options_.node, now(), options_.lease);
    if (!claimed) {
        log::line("[scheduler] error claiming jobs: {}", claimed.error().message);
        return;
    }
    for (auto& m : *claimed) {
        log::line("[scheduler] processing scheduled email #{}: to={} subject={}", m.id, listText(m.to),
                  quote(m.subject));
        // A claim that outlived its lease may have been handed to another
        // node meanwhile; only a renewed claim is ours to send.
        auto held = db::renewScheduledClaim(q, m.id, options_.node, now(), options_.lease);
        if (!held) {
            log::line("[scheduler] email #{}: cannot renew its claim, not sent now: {}", m.id, held.error().message);
            continue;
        }
        if (!*held) {
            log::line("[scheduler] email #{}: claim taken back, not sent by this node", m.id);
            continue;
        }
        // Leaving here or on the next line skips the Sent copies as well; the claims on the rest
        // of the batch are not given back.
        if (!reached(SendPoint::BeforeSend, m.id)) return;
        if (!sendOne(q, m)) return;
    }
    copyToSent(q);
}

Result<std::string> Worker::ownerPassword(sql::Pool& pool, const std::string& email) const {
    auto user = db::getUser(pool, email);
    if (!user) return failWith("get user: ", user.error());
    if (!*user) return fail("user not found: " + email);
    auto decrypted = cfg_.decryptPassword((*user)->encryptedPassword);
    if (!decrypted) return failWith("decrypt password: ", decrypted.error());
    return std::move(*decrypted);
}

bool Worker::sendOne(sql::Pool& pool, models::ScheduledEmail& m) {
    // Returns true, since a message that failed does not end the batch; false is kept for a sync
    // point that ended the worker.
    auto failed = [&](const Error& e) {
        log::line("[scheduler] email #{} failed: {}", m.id, e.message);
        if (auto r = db::markScheduledFailed(pool, m.id, e.message); !r)
            log::line("[scheduler] failed to mark email #{} as failed: {}", m.id, r.error().message);
        return true;
    };
    auto password = ownerPassword(pool, m.email);
    if (!password) return failed(password.error());

    smtp::SendRequest req;
    req.from = m.email;
    req.to = m.to.value_or(std::vector<std::string>{});
    req.cc = m.cc.value_or(std::vector<std::string>{});
    req.bcc = m.bcc.value_or(std::vector<std::string>{});
    req.subject = m.subject;
    req.textBody = m.bodyText;
    req.htmlBody = m.bodyHTML;
    req.username = m.email;
    req.password = *password;

    // The message is fixed before the first attempt: an attempt repeated
    // after a stop carries the same Message-ID and Date, so a copy that
    // reached the server before is recognisably the same message.
    if (m.message.empty()) {
        auto built = smtp::buildMessage(req);
        if (!built) return failed(built.error());
        auto kept = db::prepareScheduledMessage(pool, m.id, *built);
        if (!kept) {
            // Sent unstored, a repeat could not be told from a new message;
            // the claim runs out and the message is tried again.
            log::line("[scheduler] email #{}: cannot store the message, not sent now: {}", m.id, kept.error().message);
            return true;
        }
        m.message = std::move(*kept);
    }

    // Both are set by the callback below. accepted, not the result of submitBuilt(), decides the
    // outcome: an error that follows the server's acceptance must not mark the message as failed.
    bool accepted = false, ended = false;
    auto sent = sender_.submitBuilt(req, m.message, [&] {
        accepted = true;
        if (!reached(SendPoint::Accepted, m.id)) {
            ended = true;
            return;
        }
        // Nothing comes between the server's acceptance and this write.
        auto r = sql::withRetriedTx(pool, [&](sql::Tx& tx) { return db::markScheduledSent(tx, m.id); });
        if (!r) log::line("[scheduler] failed to mark email #{} as sent: {}", m.id, r.error().message);
    });
    if (ended) return false;
    if (!accepted) return failed(sent ? Error{"smtp: the message was not accepted"} : sent.error());
    log::line("[scheduler] email #{} sent successfully", m.id);
    return reached(SendPoint::Recorded, m.id);
}

void Worker::copyToSent(sql::Pool& pool) {
    // Without an append function no copy is claimed here, and queued ones are left alone.
    if (!append_) return;
    auto stop = ctx_.get_token();
    while (!stop.stop_requested()) {
        auto job = db::claimSentCopy(pool, options_.node, now(), options_.lease);
        if (!job) {
            log::line("[scheduler] error claiming Sent copies: {}", job.error().message);
            return;
        }
        if (!*job) return;
        const auto& j = **job;
        // A password that cannot be read counts as a failed append and uses up an attempt, like a
        // refusal by the server.
        auto password = ownerPassword(pool, j.email);
        auto appended =
            password ? append_(j.email, *password, cfg_, j.message) : Result<void>(std::unexpected(password.error()));
        // A job whose outcome cannot be written stays claimed by this node:
        // the copies wait for the next tick rather than being redone at once.
        if (appended) {
            if (auto r = db::markSentCopyDone(pool, j.id); !r) {
                log::line("[scheduler] email #{}: failed to record its Sent copy: {}", j.id, r.error().message);
                return;
            }
            continue;
        }
        log::line("[scheduler] email #{}: failed to append to Sent: {}", j.id, appended.error().message);
        // With j.attempts at 3, attempts is 4 and the delay is 10 s * 8 = 80 s; with j.attempts at
        // 4 it is 5, and retryAt stays empty.
        int attempts = j.attempts + 1;
        std::optional<sql::Time> retryAt;
        if (attempts < kSentCopyAttempts) retryAt = now() + kSentCopyRetry * (1 << (attempts - 1));
        else log::line("[scheduler] email #{}: no copy in Sent after {} attempts", j.id, attempts);
        if (auto r = db::markSentCopyFailed(pool, j.id, retryAt); !r) {
            log::line("[scheduler] email #{}: failed to record its Sent copy: {}", j.id, r.error().message);
            return;
        }
    }
}

void CleanupLoop::start(std::stop_token ctx, int days, std::chrono::milliseconds interval) {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this, days, interval](std::stop_token stop) {
        auto next = std::chrono::steady_clock::now() + interval;
        for (;;) {
            {
                std::unique_lock lock(mu_);
                cv_.wait_until(lock, stop, next, [] { return false; });
            }
            if (stop.stop_requested()) return;
            // Counted from the planned time and not from now, so the time a clean-up takes does
            // not shift the next one.
            next += interval;
            auto removed = db::onCurrentDb([&](sql::Pool& q) { return db::cleanupOldScheduledEmails(q, days); });
            if (!removed) log::line("[scheduler] cleanup error: {}", removed.error().message);
            else if (*removed > 0) log::line("[scheduler] cleaned up {} old scheduled emails", *removed);
        }
    });
    // Registered after thread_ is assigned, because the callback uses it and runs at once when ctx
    // is already cancelled.
    if (ctx.stop_possible()) onParentStop_.emplace(ctx, std::function<void()>([this] { thread_.request_stop(); }));
}

void CleanupLoop::stop() {
    // Must come first: reset() waits for a callback that is running, so none can touch thread_
    // during the join.
    onParentStop_.reset();
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace quillmar::scheduler
