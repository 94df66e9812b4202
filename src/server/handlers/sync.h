// Starting and watching a mailbox's synchronisation from the pages: a manual
// full synchronisation in the background, its status with the stored folder
// positions, and the start of the mailbox's real-time task.
#pragma once

#include "cluster/settings.h"
#include "config/config.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"
#include "server/handlers/background_sync.h"
#include "server/handlers/sync_progress.h"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace quillmar::handlers {

// What the handler runs in the background; replaced by tests.
struct SyncWork {
    std::function<Result<void>(const std::string& email, const std::string& password, const config::Config& cfg)>
        fullSync;
    // Runs the named task in the background without waiting for it; an
    // error when it was refused (the work is shutting down or paused).
    std::function<Result<void>(std::string name, std::function<void()> task)> spawn;
    // Whether this node synchronises the mailbox (cluster role and shard).
    std::function<bool(const std::string& email)> ownsMailbox;
    // Whether any full synchronisation of the mailbox runs on this node (the
    // one a sign-in starts too); none: only the manual ones count.
    std::function<bool(const std::string& email)> fullSyncActive;
    // How far this node's full synchronisation of the mailbox has come.
    SyncProgressLookup progress;
};

// The engine's full sync in the engine's task group, ownership by the cluster
// rules of this node.
SyncWork defaultSyncWork(const sync::EngineContext& engine, const cluster::ClusterConfig& node);

class SyncHandler {
public:
    SyncHandler(const config::Config& cfg, RealtimeSync realtime, SyncWork work);

    void triggerSync(http::Request& req, http::Response& res);
    void syncStatus(http::Request& req, http::Response& res);
    void startIdle(http::Request& req, http::Response& res);

    bool isSyncing(const std::string& email) const;

private:
    // The stored password in the clear; false when it has answered the failure.
    bool readPassword(const std::string& email, http::Response& res, std::string& password) const;

    // Shared with the running syncs, which may end after the handler.
    struct Syncing {
        std::mutex mu;
        std::set<std::string> emails;  // guarded by mu: mailboxes whose manual sync runs
        void finish(const std::string& email);
    };

    const config::Config& cfg_;
    RealtimeSync realtime_;
    SyncWork work_;
    std::shared_ptr<Syncing> syncing_ = std::make_shared<Syncing>();
};

}  // namespace quillmar::handlers
