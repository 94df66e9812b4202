#include "auth/imap_login.h"

#include "platform/imap/client.h"
#include "platform/imap/errors.h"

#include <chrono>

namespace quillmar::auth {

Result<void> authenticateWithIMAP(std::string_view email, std::string_view password, const config::Config& cfg) {
    // One consistent copy: the desktop settings may replace the server meanwhile.
    const auto server = cfg.imapServer();
    imap::ConnectOptions o;
    o.host = server.host;
    o.port = static_cast<int>(server.port);
    o.tls = server.tls;
    o.connectTimeout = std::chrono::seconds(30);
    o.commandTimeout = std::chrono::seconds(30);

    auto client = imap::Client::connect(o);
    if (!client) return failWith("imap connect failed: ", client.error());
    auto login = client->login(email, password);
    (void)client->logout();  // its answer changes nothing
    if (!login) return failWith("imap login failed: ", login.error());
    return {};
}

bool isAuthError(const Error& err) { return imap::isAuthFailed(err); }

}  // namespace quillmar::auth
