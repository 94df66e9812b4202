/*
 * Tries the address and password in one short IMAP session and reports which step failed.
 */
#include "auth/imap_login.h"

#include "platform/imap/errors.h"
#include "sync/imap_connect.h"

namespace quillmar::auth {

Result<void> authenticateWithIMAP(std::string_view email, std::string_view password, const config::Config& cfg) {
    auto client = sync::openIMAP(cfg);
    if (!client) return failWith("imap connect failed: ", client.error());
    auto login = client->login(email, password);
    (void)client->logout();  // its answer changes nothing
    // Looked at only after the logout, so a refused login also ends its session.
    if (!login) return failWith("imap login failed: ", login.error());
    return {};
}

bool isAuthError(const Error& err) { return imap::isAuthFailed(err); }

}  // namespace quillmar::auth
