// The sign-in check: the system keeps no passwords of its own, so an address
// and password are right when the configured IMAP server accepts them.
#pragma once

#include "config/config.h"
#include "platform/result.h"

#include <string_view>

namespace quillmar::auth {

// Connects to the configured IMAP server (implicit TLS when the flag is set,
// else STARTTLS whenever the server offers it; certificates verified; 30 s
// limits on connecting and on every answer), sends LOGIN, then LOGOUT.
// Fails with "imap connect failed: <cause>" or "imap login failed: <cause>".
Result<void> authenticateWithIMAP(std::string_view email, std::string_view password, const config::Config& cfg);

// Whether a failed login means wrong credentials rather than a server that
// cannot be reached or cannot check them now: the server refused LOGIN with a
// tagged NO (or named AUTHENTICATIONFAILED), whatever wording it used.
bool isAuthError(const Error& err);

}  // namespace quillmar::auth
