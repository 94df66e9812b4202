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
// system's trust store and the file given to setIMAPCAFile), 30 s limits on
// connecting and on every answer.
Result<imap::Client> openIMAP(const config::Config& cfg);

// A logged-in connection; the caller ends it with logout(). A rejected
// password fails with imap::isAuthFailed(err) true.
Result<imap::Client> connectIMAP(std::string_view email, std::string_view password, const config::Config& cfg);

// A PEM file of further certificate authorities to trust beside the system's
// (a private CA); empty: the system's only.
void setIMAPCAFile(std::string path);
// The file given to setIMAPCAFile; outgoing mail trusts the same authorities.
std::string imapCAFile();

}  // namespace quillmar::sync
