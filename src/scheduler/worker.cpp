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

}  // namespace

Worker::Worker(const config::Config& cfg, AppendToSent appendToSent, WorkerOptions options)
    : cfg_(cfg), append_(std::move(appendToSent)), options_(resolved(cfg, std::move(options))),
      sender_(cfg, options_.sender) {}

Worker::~Worker() {
    ctx_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(appendsMu_);
    for (auto& a : appends_)
        if (a.thread.joinable()) a.thread.join();
}

void Worker::start(std::stop_token parent) {
    if (started_) return;
    started_ = true;
    if (parent.stop_possible()) onParentStop_.emplace(parent, std::function<void()>([this] { ctx_.request_stop(); }));
    auto requeued = db::onCurrentDb([&](sql::Pool& q) { return db::requeueStaleScheduled(q, options_.node); });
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
        if (next < now) next = now;
    }
    log::line("[scheduler] worker shutting down");
    {
        std::lock_guard lock(mu_);
        done_ = true;
    }
    cv_.notify_all();
}

void Worker::stop(std::chrono::milliseconds timeout) {
    if (!started_) return;
    ctx_.request_stop();
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, timeout, [this] { return done_; })) log::line("[scheduler] worker stopped gracefully");
    else log::line("[scheduler] worker stop timed out after {}", imap::detail::formatDuration(timeout));
}

void Worker::processDue() {
    if (db::inMaintenance()) return;
    auto pool = db::currentPool();
    if (!pool) {
        log::line("[scheduler] error claiming jobs: {}", pool.error().message);
        return;
    }
    auto claimed = db::claimDueScheduledEmails(**pool, options_.node, options_.lease);
    if (!claimed) {
        log::line("[scheduler] error claiming jobs: {}", claimed.error().message);
        return;
    }
    for (const auto& m : *claimed) {
        log::line("[scheduler] processing scheduled email #{}: to={} subject={}", m.id, listText(m.to),
                  quote(m.subject));
        // A claim that outlived its lease may have been handed to another
        // node meanwhile; only a renewed claim is ours to send.
        auto held = db::renewScheduledClaim(**pool, m.id, options_.node, options_.lease);
        if (!held) {
            log::line("[scheduler] email #{}: cannot renew its claim, not sent now: {}", m.id, held.error().message);
            continue;
        }
        if (!*held) {
            log::line("[scheduler] email #{}: claim taken back, not sent by this node", m.id);
            continue;
        }
        if (options_.syncPoint && !options_.syncPoint(SendPoint::BeforeSend, m.id)) {
            ctx_.request_stop();
            return;
        }
        std::string password;
        auto raw = send(m, password);
        if (!raw) {
            log::line("[scheduler] email #{} failed: {}", m.id, raw.error().message);
            if (auto r = db::markScheduledFailed(**pool, m.id, raw.error().message); !r)
                log::line("[scheduler] failed to mark email #{} as failed: {}", m.id, r.error().message);
            continue;
        }
        if (options_.syncPoint && !options_.syncPoint(SendPoint::Accepted, m.id)) {
            ctx_.request_stop();
            return;
        }
        if (auto r = db::markScheduledSent(**pool, m.id); !r)
            log::line("[scheduler] failed to mark email #{} as sent: {}", m.id, r.error().message);
        log::line("[scheduler] email #{} sent successfully", m.id);
        if (options_.syncPoint && !options_.syncPoint(SendPoint::Recorded, m.id)) {
            ctx_.request_stop();
            return;
        }
        if (!raw->empty()) appendInBackground(m.id, m.email, std::move(password), std::move(*raw));
    }
}

Result<std::string> Worker::send(const models::ScheduledEmail& m, std::string& password) {
    QM_TRY_ASSIGN(auto pool, db::currentPool());
    auto user = db::getUser(*pool, m.email);
    if (!user) return failWith("get user: ", user.error());
    if (!*user) return fail("user not found: " + m.email);
    auto decrypted = cfg_.decryptPassword((*user)->encryptedPassword);
    if (!decrypted) return failWith("decrypt password: ", decrypted.error());
    password = std::move(*decrypted);

    smtp::SendRequest req;
    req.from = m.email;
    req.to = m.to.value_or(std::vector<std::string>{});
    req.cc = m.cc.value_or(std::vector<std::string>{});
    req.bcc = m.bcc.value_or(std::vector<std::string>{});
    req.subject = m.subject;
    req.textBody = m.bodyText;
    req.htmlBody = m.bodyHTML;
    req.username = m.email;
    req.password = password;
    return sender_.sendGetRaw(req);
}

void Worker::appendInBackground(int64_t id, std::string email, std::string password, std::string raw) {
    std::lock_guard lock(appendsMu_);
    // Finished appends are joined here, so the list holds only running ones.
    for (auto it = appends_.begin(); it != appends_.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = appends_.erase(it);
        } else {
            ++it;
        }
    }
    if (!append_) return;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    appends_.push_back(Append{std::jthread([this, id, finished, email = std::move(email),
                                            password = std::move(password), raw = std::move(raw)] {
                                  auto r = append_(email, password, cfg_, raw);
                                  if (!r)
                                      log::line("[scheduler] email #{}: failed to append to Sent: {}", id,
                                                r.error().message);
                                  finished->store(true);
                              }),
                              finished});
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
            next += interval;
            auto removed = db::onCurrentDb([&](sql::Pool& q) { return db::cleanupOldScheduledEmails(q, days); });
            if (!removed) log::line("[scheduler] cleanup error: {}", removed.error().message);
            else if (*removed > 0) log::line("[scheduler] cleaned up {} old scheduled emails", *removed);
        }
    });
    if (ctx.stop_possible()) onParentStop_.emplace(ctx, std::function<void()>([this] { thread_.request_stop(); }));
}

void CleanupLoop::stop() {
    onParentStop_.reset();
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace quillmar::scheduler
