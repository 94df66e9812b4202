/*
 * Turns the SMTP test server's events file, one JSON object per line, into sessions and messages
 * that tests can search. Each query parses the whole file again through allSessions and so sees
 * what was logged up to that moment; only the server facts are kept, by requireSmtp. Queries pick
 * out their results by address, which is why uniqueSmtpAddress makes one that is not shared.
 */
#include "smtp.h"

#include "support.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace quillmar::test {
namespace {

// Collects six bits per character and emits a byte once eight are there, stopping at the first
// "=". For "TWE=", "W" brings the count to 12 and emits "M", "E" brings it to 10 and emits "a";
// the two bits left over are padding.
std::string decodeBase64(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int bits = 0, value = 0;
    for (char c : in) {
        if (c == '=') break;
        auto pos = chars.find(c);
        if (pos == std::string::npos) throw std::runtime_error("bad base64 in the SMTP events file");
        value = (value << 6) | static_cast<int>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

std::vector<SmtpSession> allSessions() {
    std::ifstream in(requireSmtp().eventsFile);
    if (!in) throw std::runtime_error("cannot read the SMTP events file");
    // Keyed by session id, so lines of connections that ran at the same time are sorted apart. The
    // result comes out in id order.
    std::map<int, SmtpSession> sessions;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;  // a line being written right now
        auto& s = sessions[j.value("session", 0)];
        s.id = j.value("session", 0);
        s.listener = j.value("listener", "");
        SmtpCommand c;
        c.event = j.value("event", "");
        c.address = j.value("address", "");
        c.user = j.value("user", "");
        // An event that does not say whether it was accepted counts as accepted.
        c.accepted = j.value("accepted", true);
        c.tls = j.value("tls", false);
        if (j.contains("options") && j["options"].is_array())
            for (const auto& o : j["options"]) c.options.push_back(o.get<std::string>());
        // A data event yields both a message and a command. Envelope and content are taken from
        // this one event, not pieced together from earlier mail and rcpt commands.
        if (c.event == "data") {
            SmtpMessage m;
            m.mailFrom = j.value("mail_from", "");
            for (const auto& r : j.value("rcpts", nlohmann::json::array())) m.rcpts.push_back(r.get<std::string>());
            m.content = decodeBase64(j.value("content", ""));
            m.accepted = c.accepted;
            s.messages.push_back(std::move(m));
        }
        s.commands.push_back(std::move(c));
    }
    std::vector<SmtpSession> out;
    for (auto& [id, s] : sessions) out.push_back(std::move(s));
    return out;
}

}  // namespace

std::optional<SmtpEnv> smtpEnv() {
    auto state = readStateFile("smtp.env");
    if (!state) return std::nullopt;
    auto& kv = *state;
    SmtpEnv env;
    env.host = kv["SMTP_HOST"];
    env.starttlsPort = std::atoi(kv["SMTP_STARTTLS_PORT"].c_str());
    env.plainPort = std::atoi(kv["SMTP_PLAIN_PORT"].c_str());
    env.tlsHost = kv["SMTP_TLS_HOST"];
    env.tlsPort = std::atoi(kv["SMTP_TLS_PORT"].c_str());
    env.caFile = kv["SMTP_CA_FILE"];
    env.eventsFile = kv["SMTP_EVENTS"];
    env.password = kv["SMTP_PASSWORD"];
    env.badPassword = kv["SMTP_BAD_PASSWORD"];
    // A missing or unreadable STARTTLS port counts as no server at all; the other fields are not
    // checked.
    if (env.starttlsPort == 0) return std::nullopt;
    return env;
}

const SmtpEnv& requireSmtp() {
    static const std::optional<SmtpEnv> env = smtpEnv();
    if (!env) throw std::runtime_error("the SMTP test server is not running (run the tests through ctest)");
    return *env;
}

std::vector<SmtpSession> smtpSessionsOf(const std::string& who) {
    std::vector<SmtpSession> out;
    for (auto& s : allSessions()) {
        // One matching command is enough, and the session is then returned whole, including
        // commands with other addresses.
        bool mine = false;
        for (const auto& c : s.commands)
            mine = mine || (c.event == "auth" && c.user == who) || (c.event == "mail" && c.address == who);
        if (mine) out.push_back(std::move(s));
    }
    return out;
}

// Ordered by session id, then by position within the session. Refused messages are left out.
std::vector<SmtpMessage> smtpMessagesFrom(const std::string& mailFrom) {
    std::vector<SmtpMessage> out;
    for (auto& s : allSessions())
        for (auto& m : s.messages)
            if (m.accepted && m.mailFrom == mailFrom) out.push_back(std::move(m));
    return out;
}

std::string uniqueSmtpAddress(const std::string& prefix, const std::string& domain) {
    static std::atomic<int> counter{0};
    static const std::string process = [] {
        std::random_device rd;
        return std::to_string(::getpid()) + "x" + std::to_string(rd() & 0xFFFFF);
    }();
    return prefix + "-" + process + "-" + std::to_string(++counter) + "@" + domain;
}

}  // namespace quillmar::test
