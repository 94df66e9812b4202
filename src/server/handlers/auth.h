// Sign-in, sign-out and the session check: the routes that work without a
// session. The mail server checks the password; a first sign-in creates the
// user, the first user of the installation becomes administrator.
#pragma once

#include "config/config.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/handlers/background_sync.h"

namespace quillmar::handlers {

class AuthHandler {
public:
    // Without a starter every successful sign-in starts startFullSync on the
    // engine. `realtime` hears of a changed password.
    AuthHandler(const config::Config& cfg, sync::EngineContext engine, RealtimeSync realtime = {},
                SyncStarter startSync = {});

    // GET: the sign-in page; any other method signs in from the JSON body
    // {"email","password"}.
    void login(http::Request& req, http::Response& res) const;
    // POST only: expires the session cookie; the token itself stays valid
    // until its expiry.
    void logout(http::Request& req, http::Response& res) const;
    // Always 200: {"authenticated":false} or the address and admin flag.
    void check(http::Request& req, http::Response& res) const;

private:
    void signIn(http::Request& req, http::Response& res) const;

    const config::Config& cfg_;
    RealtimeSync realtime_;
    SyncStarter startSync_;
};

// The sign-in page as the template loader prepares it, read on each request.
void renderLoginPage(http::Request& req, http::Response& res);

// The display name of a new user: the address up to its first "@", or the
// whole address when it has none or begins with one.
std::string displayNameOf(const std::string& email);

}  // namespace quillmar::handlers
