// How the mail engine opens every IMAP connection: the configured server,
// verified TLS, the user's login.
#pragma once

#include "config/config.h"
#include "platform/imap/client.h"
#include "platform/result.h"

#include <string>
#include <string_view>

namespace quillmar::sync {

// A connection to the configured server, not yet logged in: verified TLS (the
// system's trust store and the configuration's mailCAFile), 30 s limits on
// connecting and on every answer.
Result<imap::Client> openIMAP(const config::Config& cfg);

// A logged-in connection; the caller ends it with logout(). A rejected
// password fails with imap::isAuthFailed(err) true.
Result<imap::Client> connectIMAP(std::string_view email, std::string_view password, const config::Config& cfg);

}  // namespace quillmar::sync
