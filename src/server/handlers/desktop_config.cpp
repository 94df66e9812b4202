/*
 * Loads, checks, stores and serves the desktop program's mail server settings. The constructor
 * reads the saved file once, and from then on the copy in memory answers current and get. A save
 * passes the gate, then the checks of body, content type and completeness, before the file is
 * written, the copy in memory replaced and the callback told, in that order. The same decoder
 * serves the file and the request body, so both follow one set of type rules.
 */
#include "server/handlers/desktop_config.h"

#include "platform/fileutil.h"
#include "platform/log.h"
#include "server/handlers/respond.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

namespace quillmar::handlers {
namespace {

// A missing or null key counts as success and leaves out at the default it already had. The type
// is tested before get, which would throw on a mismatch or cut a fraction: for a port, 993 passes,
// while "993" and 993.5 are refused.
template <class T>
bool field(const nlohmann::json& doc, const char* key, T& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    } else {
        if (!it->is_number_integer()) return false;
    }
    out = it->get<T>();
    return true;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

Result<MailServerConfig> decodeMailServerConfig(std::string_view json) {
    // The false turns exceptions off: broken or empty text comes back as a discarded value, tested
    // on the next line, instead of throwing out of the handler or the constructor.
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded()) return fail("invalid JSON");
    if (!doc.is_object()) return fail("not a JSON object");
    // Only types are checked here. An empty object decodes to the defaults and a port of -1 is
    // accepted, so callers that need usable servers must ask isConfigured as well.
    MailServerConfig c;
    if (!field(doc, "imapHost", c.imapHost)) return fail("imapHost: not a text");
    if (!field(doc, "imapPort", c.imapPort)) return fail("imapPort: not an integer");
    if (!field(doc, "imapTls", c.imapTls)) return fail("imapTls: not a boolean");
    if (!field(doc, "smtpHost", c.smtpHost)) return fail("smtpHost: not a text");
    if (!field(doc, "smtpPort", c.smtpPort)) return fail("smtpPort: not an integer");
    if (!field(doc, "smtpTls", c.smtpTls)) return fail("smtpTls: not a boolean");
    return c;
}

std::string encodeMailServerConfig(const MailServerConfig& c) {
    // The ordered variant writes keys in the order they are assigned, so moving these lines
    // changes the file's layout.
    nlohmann::ordered_json j;
    j["imapHost"] = c.imapHost;
    j["imapPort"] = c.imapPort;
    j["imapTls"] = c.imapTls;
    j["smtpHost"] = c.smtpHost;
    j["smtpPort"] = c.smtpPort;
    j["smtpTls"] = c.smtpTls;
    return j.dump(2);
}

DesktopConfigHandler::DesktopConfigHandler(std::string dataDir, DesktopGate gate)
    : dir_(std::move(dataDir)), gate_(std::move(gate)) {
    // No lock is taken in the constructor, since no other thread can hold the object yet. Without
    // a data folder there is nothing to read, and admitted refuses every request later.
    if (dir_.empty()) return;
    auto text = readFile(dir_ + "/mailserver.json");
    if (!text) return;
    // A file that fails to decode is passed over without an error, leaving empty hosts and ports
    // of 0, which isConfigured reports as false.
    if (auto c = decodeMailServerConfig(*text)) current_ = *c;
}

// Returns a copy made under the lock, so a caller keeps a consistent set of values while a save
// replaces them.
MailServerConfig DesktopConfigHandler::current() const {
    std::lock_guard lock(mu_);
    return current_;
}

void DesktopConfigHandler::setOnSave(std::function<void(const MailServerConfig&)> onSave) {
    std::lock_guard lock(mu_);
    onSave_ = std::move(onSave);
}

// The empty key must be ruled out first, because a request without the header would otherwise
// match it. The lengths are compared before the bytes, as CRYPTO_memcmp reads the same count from
// both sides; its running time does not depend on where the first difference lies.
bool DesktopConfigHandler::admitted(const http::Request& req) const {
    if (dir_.empty() || gate_.key.empty() || !req.fromLoopback()) return false;
    if (req.header("Host") != gate_.host) return false;
    std::string_view key = req.header(kDesktopGateHeader);
    return key.size() == gate_.key.size() && CRYPTO_memcmp(key.data(), gate_.key.data(), key.size()) == 0;
}

void DesktopConfigHandler::get(http::Request& req, http::Response& res) {
    if (!admitted(req)) return notFound(res);
    auto c = current();
    nlohmann::json config{{"imapHost", c.imapHost}, {"imapPort", c.imapPort}, {"imapTls", c.imapTls},
                          {"smtpHost", c.smtpHost}, {"smtpPort", c.smtpPort}, {"smtpTls", c.smtpTls}};
    jsonAnswer(res, nlohmann::json{{"config", config}, {"configured", c.isConfigured()}});
}

void DesktopConfigHandler::save(http::Request& req, http::Response& res) {
    if (!admitted(req)) return notFound(res);
    auto body = req.bodyText();
    if (!body) {
        log::line("[desktop] mail-config save: read body: {}", body.error().message);
        return errorText(res, 400, "Invalid request: could not read server details");
    }
    // Tested ahead of the decoder so that a body of nothing but spaces or line ends gets its own
    // log line and advice, not the general JSON error.
    if (blank(*body)) {
        log::line(
            "[desktop] mail-config save: EMPTY body received (webview body loss; no X-QM-Body-Mirror present: {})",
            !req.headers.has("X-QM-Body-Mirror"));
        return errorText(res, 400, "Request arrived empty (webview body loss). Please restart the app and try again.");
    }
    // Only a script of the app itself can send JSON here without a preflight.
    std::string_view type = req.header("Content-Type");
    // Parameters are dropped before the comparison: "application/json; charset=utf-8" becomes
    // "application/json". Without a semicolon, find gives npos and the whole value stays.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    if (!http::equalsIgnoreCase(type, "application/json"))
        return errorText(res, 415, "Content-Type must be application/json");
    auto c = decodeMailServerConfig(*body);
    if (!c) {
        log::line("[desktop] mail-config save: bad JSON: {}", c.error().message);
        return errorText(res, 400, "Invalid request: could not read server details");
    }
    if (!c->isConfigured()) return errorText(res, 400, "IMAP and SMTP host/port are required");
    // The file comes first: if the write fails, memory keeps the old servers and the callback is
    // not run. Mode 0600 limits the file to its owner.
    if (auto w = writeFileAtomic(dir_ + "/mailserver.json", encodeMailServerConfig(*c), 0600); !w)
        return errorText(res, 500, "Could not save: " + w.error().message);
    // The callback is copied out under the lock and run after it is released. The mutex is not
    // recursive, so a callback that asks for current() would otherwise deadlock.
    std::function<void(const MailServerConfig&)> onSave;
    {
        std::lock_guard lock(mu_);
        current_ = *c;
        onSave = onSave_;
    }
    if (onSave) onSave(*c);
    res.send(200, "application/json", R"({"success":true})");
}

}  // namespace quillmar::handlers
