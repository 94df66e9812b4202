#include "sync/imap_connect.h"

#include <chrono>

namespace quillmar::sync {

Result<imap::Client> openIMAP(const config::Config& cfg) {
    // One consistent copy: the desktop settings may replace the server meanwhile.
    const auto server = cfg.imapServer();
    imap::ConnectOptions o;
    o.host = server.host;
    o.port = static_cast<int>(server.port);
    o.tls = server.tls;
    o.caFile = cfg.mailCAFile;
    o.connectTimeout = std::chrono::seconds(30);
    o.commandTimeout = std::chrono::seconds(30);
    return imap::Client::connect(o);
}

Result<imap::Client> connectIMAP(std::string_view email, std::string_view password, const config::Config& cfg) {
    QM_TRY_ASSIGN(auto c, openIMAP(cfg));
    if (auto r = c.login(email, password); !r) return std::unexpected(r.error());  // the destructor closes it
    return c;
}

}  // namespace quillmar::sync
