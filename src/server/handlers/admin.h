// The administration console: its page, the administrator flag, a user's
// synchronisation (progress and resync), mailbox exports with their
// downloads, and the seeding of an account from an export file. Every route
// but the token download sits behind the route table's administrator check.
#pragma once

#include "config/config.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/handlers/background_sync.h"
#include "services/mailbox_exports.h"
#include "services/seeding.h"
#include "sync/engine_context.h"

#include <filesystem>
#include <string>

namespace quillmar::handlers {

class AdminHandler {
public:
    // The standalone page with the user list.
    void page(http::Request& req, http::Response& res);
    void toggleAdmin(http::Request& req, http::Response& res);
};

// The exports folder: EXPORTS_DIR when set and not empty, else "./exports".
std::filesystem::path exportsDirFromEnv();

class AdminAPIHandler {
public:
    // `startSync` starts a user's full synchronisation in the background;
    // empty: the engine's, on its task group.
    AdminAPIHandler(const config::Config& cfg, sync::EngineContext engine, std::filesystem::path exportsDir,
                    SyncStarter startSync = {}, smtp::SenderOptions sender = {});

    void syncProgress(http::Request& req, http::Response& res);
    void resync(http::Request& req, http::Response& res);

    void exportMailbox(http::Request& req, http::Response& res);
    void exportStatus(http::Request& req, http::Response& res);
    void adminDownload(http::Request& req, http::Response& res);

    void uploadSeedFile(http::Request& req, http::Response& res);
    void seedAccount(http::Request& req, http::Response& res);
    void seedStatus(http::Request& req, http::Response& res);

private:
    const config::Config& cfg_;
    sync::EngineContext engine_;
    std::filesystem::path exportsDir_;
    SyncStarter startSync_;
    services::MailboxExports exports_;
    services::Seeding seeding_;
};

// The download behind the token of a mailed link, without a session.
void downloadByToken(http::Request& req, http::Response& res);

}  // namespace quillmar::handlers
