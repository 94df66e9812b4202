// The real-time loops: one per user, keeping an IMAP connection in IDLE on
// the inbox so that new mail reaches the store and the user's pages within
// moments, with a poll on a fresh connection every two minutes as a fallback,
// reconnection with a growing delay, and an end on a rejected password.
//
// Loops hold no thread while they wait: every idling connection sits in one
// poll set and a worker of a small pool takes a loop only when its socket or
// one of its timers has something for it. The registry keeps at most one
// loop per user.
#pragma once

#include "cluster/settings.h"
#include "config/config.h"
#include "platform/imap/client.h"
#include "platform/result.h"
#include "sync/engine_context.h"
#include "sync/events.h"
#include "sync/new_mail.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillmar::sync {

class Reactor;

// The delay before the next reconnection: doubles after each wait up to the
// cap and is never reset for the life of a loop.
class Backoff {
public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap) : next_(first), cap_(cap) {}
    std::chrono::milliseconds current() const { return next_; }
    // The delay to wait now; the following one is twice as long, at most the cap.
    std::chrono::milliseconds take() {
        auto d = next_;
        next_ = std::min(next_ * 2, cap_);
        return d;
    }

private:
    std::chrono::milliseconds next_, cap_;
};

// "5s", "1m20s", "5m0s", "1h0m0s"; below a second "250ms".
std::string formatDelay(std::chrono::milliseconds d);

struct RealtimeOptions {
    int workers = 8;
    std::chrono::milliseconds fallbackPollInterval = std::chrono::minutes(2);
    // The 29-minute IDLE renewal, and the NOOP interval on a server without IDLE.
    imap::IdleOptions idle;
    std::chrono::milliseconds firstRetryDelay = std::chrono::seconds(5);
    std::chrono::milliseconds maxRetryDelay = std::chrono::minutes(5);
};

struct RealtimeDeps {
    // A logged-in connection to the configured server.
    std::function<Result<imap::Client>(const std::string& email, const std::string& password)> connect;
    EventSinkRef events;                                               // the application's hub; none: nowhere
    FetchFullMessage fetchFullMessage;                                 // none: bodies are fetched when first opened
    std::shared_ptr<UserLocks> locks = std::make_shared<UserLocks>();  // ingest's, shared with the engine
    // In a cluster, a loop runs only while this node holds its user's lease,
    // so that no two nodes ingest one user at once. `acquireLease` takes or
    // renews it (false: another node holds it); `releaseLease` gives it up
    // once the loop has ended. Without them every start goes ahead.
    std::function<Result<bool>(const std::string& email)> acquireLease;
    std::function<void(const std::string& email)> releaseLease;
};

// How long a lease lasts unless renewed: the heartbeat's liveness window, so
// that a user of a node that died is free about when the node stops counting.
inline constexpr std::chrono::seconds kUserLeaseTTL{30};

// Sets the deps' lease operations to the database's user leases under this node's id.
void useUserLeases(RealtimeDeps& deps, const std::string& nodeID, std::chrono::seconds ttl = kUserLeaseTTL);

// Dependencies on the configured server and the engine's broadcaster and locks.
RealtimeDeps defaultRealtimeDeps(const config::Config& cfg, const EngineContext& engine);

class IdleRegistry {
public:
    IdleRegistry(RealtimeDeps deps, RealtimeOptions options = {});
    ~IdleRegistry();  // stop()
    IdleRegistry(const IdleRegistry&) = delete;
    IdleRegistry& operator=(const IdleRegistry&) = delete;

    // Starts the user's loop; false, leaving the running one untouched, when
    // the user has one already, and false when another node holds the
    // user's lease. Returns at once: the loop runs on the pool.
    bool startIdleLoop(const std::string& email, const std::string& password);
    // Renews the lease of a running loop's user; true without leases.
    Result<bool> renewLease(const std::string& email);
    bool isIdleRunning(const std::string& email) const;
    // Asks the loop to end and waits for it to unregister; false when there
    // was none or it was still registered at the timeout (it goes on ending).
    bool stopIdleLoop(const std::string& email, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Asks every loop to end and waits until none is left or the timeout
    // passes; the number registered at the call.
    std::size_t stopAllIdleLoops(std::chrono::milliseconds timeout);
    std::vector<std::string> runningIdleUsers() const;

    // A loop that ended on a rejected password is remembered with that
    // password (as a hash), so that the reconciler does not log in with it
    // again and again; a new stored password, or this call (sign-in and
    // password re-entry), lets the user's loop start again.
    void forgetRejectedPassword(const std::string& email);
    bool passwordRejected(const std::string& email, const std::string& password) const;

    // Ends every loop (waiting up to 5 s) and the pool. Idempotent.
    void stop();

    const RealtimeOptions& options() const { return options_; }
    const RealtimeDeps& deps() const { return deps_; }
    Reactor& reactor() { return *reactor_; }

private:
    friend class IdleLoop;
    void unregister(const std::string& email, const void* loop);
    void rememberRejected(const std::string& email, const std::string& password);

    RealtimeDeps deps_;
    RealtimeOptions options_;
    std::unique_ptr<Reactor> reactor_;

    mutable std::mutex mu_;  // idleMu: guards loops_ and rejected_
    std::condition_variable changed_;
    std::unordered_map<std::string, std::shared_ptr<class IdleLoop>> loops_;
    std::unordered_map<std::string, std::string> rejected_;  // address -> SHA-256 of the refused password
    bool stopped_ = false;
};

// Starts a loop for every user this node owns who has synchronised before
// and whose stored password decrypts.
void startIdleLoopsForAllUsers(IdleRegistry& registry, const cluster::ClusterConfig& node, const config::Config& cfg);

}  // namespace quillmar::sync
