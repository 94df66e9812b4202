// Re-entry of a mail password that the mail server stopped accepting: the
// page and its form's route, both for the signed-in user only.
#pragma once

#include "config/config.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/handlers/background_sync.h"

#include <string>

namespace quillmar::handlers {

class ReauthHandler {
public:
    // Without a starter a stored password starts startFullSync on the engine,
    // whose failure is logged. `realtime` hears of the changed password.
    ReauthHandler(const config::Config& cfg, sync::EngineContext engine, RealtimeSync realtime = {},
                  SyncStarter startSync = {});

    // /reauth, every method: the page naming the account.
    void page(http::Request& req, http::Response& res) const;
    // POST {"password"}: checked against the mail server, then stored.
    void update(http::Request& req, http::Response& res) const;

private:
    const config::Config& cfg_;
    RealtimeSync realtime_;
    SyncStarter startSync_;
};

// The page text with every "{{.Email}}" replaced by the address escaped as
// HTML, or by "your account" when there is none.
std::string fillReauthPage(std::string page, const std::string& email);

}  // namespace quillmar::handlers
