// The desktop program's IMAP and SMTP servers, kept in mailserver.json in the
// data folder and handed to the live configuration on every save. Only the
// desktop window reaches the route: its proxy sends the process's secret, the
// Host must be the loopback address served, and a save must be JSON, so that
// another local process or a rebound page cannot repoint the servers and
// catch the next password.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quillmar::handlers {

struct MailServerConfig {
    std::string imapHost;
    int64_t imapPort = 0;
    bool imapTls = false;
    std::string smtpHost;
    int64_t smtpPort = 0;
    bool smtpTls = false;

    // Both hosts set and both ports above 0; the TLS flags do not matter.
    bool isConfigured() const { return !imapHost.empty() && !smtpHost.empty() && imapPort > 0 && smtpPort > 0; }
    bool operator==(const MailServerConfig&) const = default;
};

// Lenient decoding: unknown keys ignored, missing or null ones left empty;
// a value of the wrong type or anything but an object fails.
Result<MailServerConfig> decodeMailServerConfig(std::string_view json);
// The six keys in order, indented by two spaces, no line end after the brace.
std::string encodeMailServerConfig(const MailServerConfig& c);

// The request header that carries the process's secret from the proxy.
inline constexpr std::string_view kDesktopGateHeader = "X-QM-Desktop-Key";

// What a request must show to reach the route.
struct DesktopGate {
    std::string key;   // the per-process secret; empty refuses everything
    std::string host;  // the Host the loopback server answers to, "127.0.0.1:<port>"
};

class DesktopConfigHandler {
public:
    // Reads dataDir/mailserver.json; an unreadable file is unconfigured.
    DesktopConfigHandler(std::string dataDir, DesktopGate gate);

    MailServerConfig current() const;
    void setOnSave(std::function<void(const MailServerConfig&)> onSave);

    void get(http::Request& req, http::Response& res);
    void save(http::Request& req, http::Response& res);

private:
    bool admitted(const http::Request& req) const;

    const std::string dir_;
    const DesktopGate gate_;
    mutable std::mutex mu_;  // guards current_ and onSave_; never held across the callback or the write
    MailServerConfig current_;
    std::function<void(const MailServerConfig&)> onSave_;
};

}  // namespace quillmar::handlers
