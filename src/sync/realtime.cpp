/*
 * Keeps an IDLE session per user on a shared reactor and checks for new mail when the server
 * reports a change, with a slower poll on a second connection as a fallback. IdleRegistry takes
 * the user's lease, registers a loop and begins it; the loop turns reactor callbacks into queued
 * events and handles them one at a time, so its session state needs no lock. A loop ends on a stop
 * request or on rejected credentials: it closes the session, gives up the lease and then
 * unregisters, which wakes whoever waits for its end.
 */
#include "sync/realtime.h"

#include "db/handle.h"
#include "db/sync_import.h"
#include "db/user_leases.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "sync/body_fetch.h"
#include "sync/imap_connect.h"
#include "sync/reactor.h"

#include <atomic>
#include <deque>
#include <optional>

namespace quillmar::sync {
namespace {

using namespace std::chrono_literals;

// Lets rejected_ hold a digest instead of the password; equal passwords give equal digests, so
// comparing still works.
std::string passwordHash(const std::string& password) { return crypto::sha256Hex(password); }

}  // namespace

// Units above the largest non-zero one are left out, those below it are kept: 750 gives "750ms",
// 1500 gives "1.5s", 90000 gives "1m30s" and 3600000 gives "1h0m0s".
std::string formatDelay(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms < 1000) return fmt::format("{}ms", ms);
    auto h = ms / 3'600'000, m = ms / 60'000 % 60;
    double s = static_cast<double>(ms % 60'000) / 1000.0;
    std::string sec = (ms % 1000 == 0) ? fmt::format("{}s", ms % 60'000 / 1000) : fmt::format("{}s", s);
    if (h > 0) return fmt::format("{}h{}m{}", h, m, sec);
    if (m > 0) return fmt::format("{}m{}", m, sec);
    return sec;
}

RealtimeDeps defaultRealtimeDeps(const config::Config& cfg, const EngineContext& engine) {
    RealtimeDeps deps;
    deps.events = engine.events;
    deps.locks = engine.locks;
    // cfg is captured by reference, so it must outlive these deps and every registry built from
    // them.
    deps.connect = [&cfg](const std::string& email, const std::string& password) {
        return connectIMAP(email, password, cfg);
    };
    deps.fetchFullMessage = fetchFullMessage;
    return deps;
}

void useUserLeases(RealtimeDeps& deps, const std::string& nodeID, std::chrono::seconds ttl) {
    // The database is looked up at each call, not captured here, so the callbacks follow a change
    // of the current pool.
    deps.acquireLease = [nodeID, ttl](const std::string& email) {
        return db::onCurrentDb([&](sql::Pool& q) { return db::acquireUserLease(q, email, nodeID, ttl); });
    };
    deps.releaseLease = [nodeID](const std::string& email) {
        auto pool = db::currentPool();
        if (!pool) return log::line("[cluster] release the lease of {}: {}", email, pool.error().message);
        db::releaseUserLease(**pool, email, nodeID);
    };
}

// One user's loop. Everything that touches the IDLE session runs in order,
// one step at a time, on some worker (a strand of its own); the fallback
// poll runs beside it on its own connection.
class IdleLoop : public std::enable_shared_from_this<IdleLoop> {
public:
    IdleLoop(IdleRegistry& registry, std::string email, std::string password)
        : reg_(registry), email_(std::move(email)), password_(std::move(password)),
          backoff_(registry.options().firstRetryDelay, registry.options().maxRetryDelay) {}

    void begin() {
        auto idling = db::onCurrentDb([&](sql::Pool& q) { return db::setIdling(q, email_, kInbox, true); });
        if (!idling) log::line("[sync] {}: mark INBOX idling: {}", email_, idling.error().message);
        log::line("[sync] {}: IDLE loop started", email_);
        armFallback();
        kick(Ev::Connect, gen_);
    }

    void requestStop() {
        // The flag reaches a step already at work, which tests it before it waits or reconnects;
        // the event wakes a loop that is only waiting. The 0 is not compared, as handle() takes
        // Stop before it looks at the number.
        stopRequested_ = true;
        kick(Ev::Stop, 0);
    }

private:
    enum class Ev { Connect, Readable, Renew, Noop, Stop };

    Reactor& reactor() { return reg_.reactor(); }
    const RealtimeOptions& opts() const { return reg_.options(); }
    CheckDeps checkDeps() const { return {reg_.deps().events, reg_.deps().fetchFullMessage, reg_.deps().locks}; }

    void kick(Ev ev, uint64_t gen) {
        bool post = false;
        {
            std::lock_guard lock(strandMu_);
            events_.emplace_back(ev, gen);
            // scheduled_ stays true from this post until run() finds the queue empty, so the
            // reactor holds one run() of this loop at most. When Readable and Renew come at once
            // on two workers, the first posts and the second only queues.
            if (!scheduled_) scheduled_ = post = true;
        }
        if (post) reactor().post([self = shared_from_this()] { self->run(); });
    }

    void run() {
        for (;;) {
            std::pair<Ev, uint64_t> ev;
            {
                std::lock_guard lock(strandMu_);
                // The empty test and the reset share one lock with kick(); otherwise an event
                // queued between them would find scheduled_ still true and be left with nobody to
                // run it.
                if (events_.empty()) {
                    scheduled_ = false;
                    return;
                }
                ev = events_.front();
                events_.pop_front();
            }
            handle(ev.first, ev.second);
        }
    }

    void handle(Ev ev, uint64_t gen) {
        if (finished_) return;
        if (ev == Ev::Stop) return shutDown();
        // With waits armed under 4, news raises gen_ to 5; a Renew that was queued with 4
        // meanwhile is dropped here instead of ending the next IDLE early.
        if (gen != gen_) return;  // a wait that was given up
        if (stopRequested_) return shutDown();
        switch (ev) {
            case Ev::Connect: return openSession();
            case Ev::Readable: return onReadable();
            case Ev::Renew: return onRenew();
            case Ev::Noop: return onNoop();
            case Ev::Stop: return;
        }
    }

    // Forgets every wait of the session: later events of it are stale.
    void disarm() {
        // Needed besides unwatch() and cancel(), which cannot take back a task that the reactor
        // has already handed to its workers.
        ++gen_;
        if (watchedFd_ >= 0) reactor().unwatch(watchedFd_);
        watchedFd_ = -1;
        if (timer_) reactor().cancel(timer_);
        timer_ = 0;
    }

    void openSession() {
        auto c = reg_.deps().connect(email_, password_);
        if (!c) return sessionFailed(wrap("imap connect: ", c.error()));
        conn_.emplace(std::move(*c));
        auto sel = conn_->select(kInbox);
        if (!sel) return sessionFailed(wrap("select INBOX: ", sel.error()));
        // Checked before the first wait, so that mail which came while there was no session is
        // found at once. A failed check does not end the session; it only sets recheck_.
        check(*sel, "initial check error");
        count_ = sel->exists;
        waitForNews();
    }

    void waitForNews() {
        if (stopRequested_) return shutDown();
        disarm();
        // Read after disarm() has raised it; a number taken earlier would make the new waits stale
        // from the start.
        const uint64_t gen = gen_;
        auto self = shared_from_this();
        if (!conn_->hasCapability("IDLE")) {
            // Without IDLE the loop asks with NOOP on a timer. If the last check failed, the
            // shorter time counts: a poll interval of 60 s and a first retry delay of 5 s give 5
            // s.
            const auto wait =
                recheck_ ? std::min(opts().idle.pollInterval, opts().firstRetryDelay) : opts().idle.pollInterval;
            timer_ = reactor().after(wait, [self, gen] { self->kick(Ev::Noop, gen); });
            return;
        }
        if (auto r = conn_->beginIdle(); !r) return sessionFailed(wrap("idle: ", r.error()));
        // Asked before watching: what the client has already read no longer makes the socket
        // readable, so such news would lie until the renewal.
        auto news = conn_->idleNews();
        if (!news) return sessionFailed(wrap("idle: ", news.error()));
        if (*news) return onNews();
        watchedFd_ = conn_->socket();
        reactor().watch(watchedFd_, [self, gen] { self->kick(Ev::Readable, gen); });
        // IDLE is ended and begun anew at this interval, since servers may drop a client that
        // idles too long.
        const auto renew =
            recheck_ ? std::min(opts().idle.restartInterval, opts().firstRetryDelay) : opts().idle.restartInterval;
        timer_ = reactor().after(renew, [self, gen] { self->kick(Ev::Renew, gen); });
    }

    void onReadable() {
        watchedFd_ = -1;  // the one-shot wait has fired
        auto news = conn_->idleNews();
        if (!news) return sessionFailed(wrap("idle: ", news.error()));
        if (!*news) {
            // Only keep-alives: wait on.
            watchedFd_ = conn_->socket();
            // The renewal timer is still running under this number, so the new watch shares it.
            // Calling disarm() here would let regular keep-alives push the renewal off again and
            // again.
            const uint64_t gen = gen_;
            reactor().watch(watchedFd_, [self = shared_from_this(), gen] { self->kick(Ev::Readable, gen); });
            return;
        }
        onNews();
    }

    void onNews() {
        log::line("[sync] {}: IDLE push notification received", email_);
        // The waits go first, so that the server's answer to the end of IDLE does not fire the
        // watch.
        disarm();
        auto done = conn_->endIdle();
        if (!done) return sessionFailed(wrap("idle: ", done.error()));
        afterNews();
    }

    void onRenew() {
        disarm();
        auto done = conn_->endIdle();
        if (!done) return sessionFailed(wrap("idle: ", done.error()));
        // Ending IDLE can itself bring updates, which count as news. After a failed check the
        // mailbox is checked even without any, which is how the retry comes about.
        if (done->any() || recheck_) return afterNews();
        waitForNews();
    }

    void onNoop() {
        disarm();
        auto upd = conn_->noopUpdate();
        if (!upd) return sessionFailed(wrap("idle: ", upd.error()));
        // As after a renewal, a failed check is repeated here even if the server reports no
        // change.
        if (upd->any() || recheck_) return afterNews();
        waitForNews();
    }

    void afterNews() {
        auto sel = conn_->select(kInbox);
        if (!sel) return sessionFailed(wrap("re-select INBOX: ", sel.error()));
        // The count serves the log only; the check runs whatever it says, because one message
        // deleted and one arrived leave 12 at 12.
        if (sel->exists != count_)
            log::line("[sync] {}: IDLE notification, count {} -> {}", email_, count_, sel->exists);
        check(*sel, "checkNewMessages error");
        count_ = sel->exists;
        waitForNews();
    }

    // A failed check (the database away) is tried again after the first
    // retry delay, for as long as it fails: what it missed must not wait for
    // the next message or the fallback poll.
    void check(const imap::SelectedMailbox& sel, std::string_view what) {
        std::lock_guard lock(checkMu_);
        auto r = checkNewMessages(email_, *conn_, sel, checkDeps());
        if (!r) log::line("[sync] {}: {}: {}", email_, what, r.error().message);
        // True shortens the next wait and makes its Renew or Noop check again; the first check
        // that succeeds clears it.
        recheck_ = !r;
    }

    void closeSession() {
        // Must come before the connection closes: the kernel may give the same descriptor number
        // to another user's socket, and a late unwatch() would then remove that one's task.
        disarm();
        if (!conn_) return;
        // IDLE has to end before LOGOUT can be sent. Failures are ignored, as the connection is
        // dropped in any case.
        if (conn_->idling()) (void)conn_->endIdle();
        if (conn_->connected()) (void)conn_->logout();
        conn_.reset();
    }

    void sessionFailed(const Error& e) {
        closeSession();
        if (isAuthError(e)) {
            log::line("[sync] {}: IDLE auth failed, stopping loop (stored credentials stale): {}", email_, e.message);
            // Retrying with the same password would fail again, so the loop ends for good and
            // passwordRejected() can tell callers why.
            reg_.rememberRejected(email_, password_);
            publish("imap_auth_failed", authFailedPayload(email_));
            return finish();
        }
        auto delay = backoff_.take();
        log::line("[sync] {}: IDLE error: {} (reconnecting in {})", email_, e.message, formatDelay(delay));
        if (stopRequested_) return finish();
        // closeSession() has raised gen_, so this Connect is current while events of the failed
        // session are not. Keeping the timer in timer_ lets a stop during the delay cancel it.
        const uint64_t gen = gen_;
        timer_ = reactor().after(delay, [self = shared_from_this(), gen] { self->kick(Ev::Connect, gen); });
    }

    void shutDown() {
        closeSession();
        finish();
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        log::line("[sync] {}: IDLE loop stopped", email_);
        // Set before fallbackMu_ is taken. armFallback() tests it under that mutex, so it either
        // sees the end and arms nothing, or has stored a timer that is cancelled below.
        done_ = true;
        {
            std::lock_guard lock(fallbackMu_);
            if (fallbackTimer_) reactor().cancel(fallbackTimer_);
            fallbackTimer_ = 0;
        }
        // The lease goes only once nothing of the loop ingests any more (a
        // fallback poll may be at work), and before the loop unregisters, so
        // that a new loop of this node keeps the lease it takes.
        if (reg_.deps().releaseLease) {
            { std::lock_guard drained(checkMu_); }
            // A poll that held checkMu_ has finished its check by now, and one that takes it later
            // sees done_ and skips.
            reg_.deps().releaseLease(email_);
        }
        // Drops the registry's reference; the task that runs this step holds another, so the loop
        // lives through the lines below.
        reg_.unregister(email_, this);
        auto idling = db::onCurrentDb([&](sql::Pool& q) { return db::setIdling(q, email_, kInbox, false); });
        if (!idling) log::line("[sync] {}: clear INBOX idling: {}", email_, idling.error().message);
    }

    void publish(const std::string& type, const nlohmann::json& data) {
        if (reg_.deps().events) reg_.deps().events->publish(email_, type, data);
    }

    // The fallback poll: its own connection, beside whatever the session does.
    void armFallback() {
        std::lock_guard lock(fallbackMu_);
        if (done_) return;
        fallbackTimer_ = reactor().after(opts().fallbackPollInterval, [self = shared_from_this()] { self->poll(); });
    }

    // Runs straight on a worker, not as a strand event, so it must leave conn_, gen_ and the other
    // strand state alone.
    void poll() {
        if (done_) return;
        auto c = reg_.deps().connect(email_, password_);
        if (!c) {
            log::line("[sync] {}: fallback poll connect error: {}", email_, c.error().message);
        } else {
            auto sel = c->select(kInbox);
            if (!sel) {
                log::line("[sync] {}: fallback poll select error: {}", email_, sel.error().message);
            } else {
                std::lock_guard check(checkMu_);
                // A loop that ended meanwhile may have given its user up.
                auto r = done_ ? Result<void>{} : checkNewMessages(email_, *c, *sel, checkDeps());
                if (!r) log::line("[sync] {}: fallback poll error: {}", email_, r.error().message);
            }
            if (c->connected()) (void)c->logout();
        }
        // Armed again only after the poll is over and whatever its outcome, so polls of one user
        // never overlap and an error does not end them.
        armFallback();
    }

    // A plain reference: the registry must outlive the loop's tasks, and its stop() joins the
    // reactor's workers before it is destroyed.
    IdleRegistry& reg_;
    const std::string email_;
    const std::string password_;

    std::mutex strandMu_;  // guards events_ and scheduled_
    std::deque<std::pair<Ev, uint64_t>> events_;
    bool scheduled_ = false;

    // The strand's own state: touched only by the step that runs.
    std::optional<imap::Client> conn_;
    uint64_t gen_ = 0;
    int watchedFd_ = -1;
    // 0 means no timer, which is free for this because the reactor's ids start at 1.
    uint64_t timer_ = 0;
    uint32_t count_ = 0;
    Backoff backoff_;
    bool recheck_ = false;  // the last check failed
    bool finished_ = false;

    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> done_{false};
    std::mutex fallbackMu_;  // guards fallbackTimer_
    uint64_t fallbackTimer_ = 0;
    // The session's check and the fallback poll's never run at once: both
    // could otherwise find the same new UID and insert it twice.
    std::mutex checkMu_;
};

IdleRegistry::IdleRegistry(RealtimeDeps deps, RealtimeOptions options)
    : deps_(std::move(deps)), options_(std::move(options)), reactor_(std::make_unique<Reactor>(options_.workers)) {}

IdleRegistry::~IdleRegistry() { stop(); }

bool IdleRegistry::startIdleLoop(const std::string& email, const std::string& password) {
    {
        std::lock_guard lock(mu_);
        // A first look that spares the lease call. The lease is taken without mu_, so both
        // conditions are tested again afterwards.
        if (stopped_ || loops_.contains(email)) return false;
    }
    if (deps_.acquireLease) {
        auto held = deps_.acquireLease(email);
        if (!held) {
            log::line("[sync] {}: IDLE not started, lease unknown: {}", email, held.error().message);
            return false;
        }
        if (!*held) {
            log::line("[sync] {}: IDLE not started, another node still holds the user", email);
            return false;
        }
    }
    std::shared_ptr<IdleLoop> loop;
    bool release = false;
    {
        std::lock_guard lock(mu_);
        // A loop registered meanwhile shares this node's lease; a stopped
        // registry starts nothing and gives the lease back.
        if (stopped_ || loops_.contains(email)) {
            // If a loop is registered, the lease is that loop's to release when it finishes, even
            // in a stopped registry.
            release = stopped_ && !loops_.contains(email);
        } else {
            loop = std::make_shared<IdleLoop>(*this, email, password);
            // Registered before it begins, so that a loop which ends at once finds its entry to
            // remove.
            loops_.emplace(email, loop);
        }
    }
    if (!loop) {
        if (release && deps_.releaseLease) deps_.releaseLease(email);
        return false;
    }
    loop->begin();
    return true;
}

// Renewing is acquiring again under the same node name; without leases the answer is true. The
// loop is left running whatever the result, so the caller has to act on it.
Result<bool> IdleRegistry::renewLease(const std::string& email) {
    if (!deps_.acquireLease) return true;
    return deps_.acquireLease(email);
}

bool IdleRegistry::isIdleRunning(const std::string& email) const {
    std::lock_guard lock(mu_);
    return loops_.contains(email);
}

bool IdleRegistry::stopIdleLoop(const std::string& email, std::chrono::milliseconds timeout) {
    std::shared_ptr<IdleLoop> loop;
    {
        std::lock_guard lock(mu_);
        auto it = loops_.find(email);
        if (it == loops_.end()) return false;
        loop = it->second;
    }
    loop->requestStop();
    std::unique_lock lock(mu_);
    // A different loop under the same address also counts as stopped. Holding the old one here
    // keeps its address from being reused, so the comparison is reliable. False after the timeout
    // does not withdraw the request.
    return changed_.wait_for(lock, timeout, [&] {
        auto it = loops_.find(email);
        return it == loops_.end() || it->second != loop;
    });
}

std::size_t IdleRegistry::stopAllIdleLoops(std::chrono::milliseconds timeout) {
    std::vector<std::shared_ptr<IdleLoop>> all;
    {
        std::lock_guard lock(mu_);
        for (auto& [email, loop] : loops_) all.push_back(loop);
    }
    for (auto& l : all) l->requestStop();
    if (all.empty()) return 0;
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return loops_.empty(); });
    // Counts the loops asked to stop, including those still running when the timeout passed.
    return all.size();
}

std::vector<std::string> IdleRegistry::runningIdleUsers() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(loops_.size());
    for (const auto& [email, loop] : loops_) out.push_back(email);
    return out;
}

void IdleRegistry::unregister(const std::string& email, const void* loop) {
    {
        std::lock_guard lock(mu_);
        auto it = loops_.find(email);
        // The pointer test keeps an ending loop from removing a successor registered under the
        // same address.
        if (it != loops_.end() && it->second.get() == loop) loops_.erase(it);
    }
    changed_.notify_all();
}

void IdleRegistry::rememberRejected(const std::string& email, const std::string& password) {
    std::lock_guard lock(mu_);
    rejected_[email] = passwordHash(password);
}

void IdleRegistry::forgetRejectedPassword(const std::string& email) {
    std::lock_guard lock(mu_);
    rejected_.erase(email);
}

// False for a password other than the last one rejected, so a changed one gets its try.
// startIdleLoop() does not ask this; its callers have to.
bool IdleRegistry::passwordRejected(const std::string& email, const std::string& password) const {
    std::lock_guard lock(mu_);
    auto it = rejected_.find(email);
    return it != rejected_.end() && it->second == passwordHash(password);
}

void IdleRegistry::stop() {
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
    }
    // The loops finish on the reactor's workers, so they are asked to end while those still run.
    // After 5 s the reactor stops anyway, dropping queued steps but waiting for the running ones.
    stopAllIdleLoops(5s);
    reactor_->stop();
    // Taken only after the join, since a worker may need mu_ in unregister() to finish its step.
    std::lock_guard lock(mu_);
    loops_.clear();
}

}  // namespace quillmar::sync
