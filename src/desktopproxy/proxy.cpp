/*
 * Forwards page requests to the configured host and port and adapts both directions for a desktop
 * web view. A request is copied, given the stored token if it carries none, has its body rebuilt
 * from the mirror field, and is sent on without hop-by-hop fields. The answer's status, fields and
 * body are copied back before rewriteRedirect reads its cookies into the session and may replace
 * the page. The session is the only changing state that requests share, and the cookie step has to
 * come before the checks for a missing session and for logout.
 */
#include "desktopproxy/proxy.h"

#include "desktopproxy/set_cookie.h"
#include "platform/http/client.h"
#include "platform/log.h"
#include "platform/utf8.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace quillmar::desktopproxy {
namespace {

constexpr std::string_view kMirror = "X-QM-Body-Mirror";
constexpr std::string_view kLogout = "/api/auth/logout";

// Fields of one hop only; never forwarded either way.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "TE",
    "Trailer",    "Transfer-Encoding", "Upgrade",
};

// The caller passes the same header set the name came from, since Connection speaks only for its
// own message. With "Connection: close, X-Trace" a field named x-trace is dropped too.
bool hopByHop(std::string_view name, const http::Headers& headers) {
    for (auto h : kHopByHop)
        if (http::equalsIgnoreCase(name, h)) return true;
    // Fields the sender named in Connection are hop-by-hop as well.
    for (std::string_view list : headers.all("Connection")) {
        while (!list.empty()) {
            auto comma = list.find(',');
            std::string_view token = list.substr(0, comma);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
            if (!token.empty() && http::equalsIgnoreCase(name, token)) return true;
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        }
    }
    return false;
}

// An authToken with no value counts as missing, the same as no cookie at all.
bool lacksSession(const http::Request& req) {
    auto c = req.cookie("authToken");
    return !c || c->empty();
}

// Drops every authToken pair and appends the stored one, so the server's
// first authToken is the stored token and not an empty leftover.
void putSessionCookie(http::Request& req, const std::string& token) {
    // With the token t, the line "a=1; authToken=; b=2" becomes "a=1; b=2; authToken=t".
    std::string merged;
    for (std::string_view line : req.headers.all("Cookie")) {
        while (!line.empty()) {
            auto semi = line.find(';');
            std::string_view piece = line.substr(0, semi);
            line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
            while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
            while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
            if (piece.empty()) continue;
            auto eq = piece.find('=');
            std::string_view name = piece.substr(0, eq);
            while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
            if (name == "authToken") continue;
            if (!merged.empty()) merged += "; ";
            merged += piece;
        }
    }
    if (!merged.empty()) merged += "; ";
    merged += "authToken=" + token;
    req.headers.set("Cookie", merged);
}

// A script string literal: backslash escapes for backslashes and control
// bytes, <, > and & as \u escapes, bytes outside valid UTF-8 as \x escapes.
std::string scriptQuote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // A valid sequence is copied whole; zero marks an invalid byte, and stepping by one
            // lets the scan pick up again at the next byte.
            std::size_t n = utf8::sequenceLength(s, i);
            if (n == 0) {
                out += fmt::format("\\x{:02x}", c);
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\v': out += "\\v"; break;
            // With the angle bracket written as an escape, a closing script tag inside the text
            // cannot end the script element that holds the literal.
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
                else out += char(c);
        }
        ++i;
    }
    return out + "\"";
}

// A body that did arrive wins over the mirror. If the mirror does not decode, or decodes to
// nothing, the request goes on with an empty body.
void rebuildMirroredBody(http::Request& req) {
    std::string mirror(req.header(kMirror));
    if (!mirror.empty()) {
        if (req.bodySize == 0) {
            auto decoded = http::decodePath(mirror);
            if (decoded && !decoded->empty()) {
                log::line("[desktop] body mirror used: {} {} (rebuilt {} bytes)", req.method, req.path,
                          decoded->size());
                // Body, file and size change together, and Content-Length follows: {"a":1} gives
                // 7.
                req.body = std::move(*decoded);
                req.bodyFile.clear();
                req.bodySize = req.body.size();
                req.headers.set("Content-Length", itoa(int64_t(req.bodySize)));
                req.headers.set("Content-Type", "application/json");
            }
        }
        // Removed even when unused, so the mirror is not forwarded as a field.
        req.headers.remove(kMirror);
        return;
    }
    if (req.method != "GET" && req.method != "HEAD" && req.method != "DELETE" && req.bodySize == 0 &&
        req.path != kLogout)
        log::line("[desktop] WARNING: {} {} arrived with empty body and no {} header — handler will reject it",
                  req.method, req.path, kMirror);
}

}  // namespace

std::string itoa(int64_t n) { return std::to_string(n); }

void rewriteRedirect(const http::Request& req, http::Response& res, Session* session) {
    if (session) {
        // Cookies are read before any of the early returns below, so a token is recorded whatever
        // the status, script requests included.
        for (const auto& c : readSetCookies(res.headers)) {
            if (c.name != "authToken") continue;
            // maxAge 0 can also mean that no Max-Age was given, so zero signs out only together
            // with an empty value, while a negative one does so with any value.
            if (c.maxAge < 0 || (c.maxAge == 0 && c.value.empty())) session->clear();
            else if (!c.value.empty()) session->set(c.value);
        }
    }
    if (res.status < 300 || res.status > 399) return;
    std::string location(res.headers.get("Location"));
    if (location.empty() || req.method != "GET" || !req.header("HX-Request").empty()) return;
    if (req.header("Accept").find("application/json") != std::string_view::npos) return;
    if (req.header("Sec-Fetch-Mode").find("cors") != std::string_view::npos) return;

    std::string safe;
    for (char ch : location) safe += ch == '"' ? std::string("%22") : std::string(1, ch);
    std::string body =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Redirecting…</title></head>\n"
        "<body><script>window.location.replace(" +
        scriptQuote(safe) + ");</script></body></html>";
    res.status = 200;
    res.headers.remove("Location");
    // The page is the proxy's own: the policy sent with the redirect's body
    // admits no inline script and would refuse this one.
    res.headers.remove("Content-Security-Policy");
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.setHeader("Cache-Control", "no-store");
    // The length of the redirect's own body no longer holds once the body is replaced; the new one
    // is taken here, before body is moved away.
    res.setHeader("Content-Length", itoa(int64_t(body.size())));
    res.mutableBody() = std::move(body);
}

http::Handler newProxy(ProxyOptions options, std::shared_ptr<Session> session) {
    return [options = std::move(options), session](http::Request& in, http::Response& res) {
        http::Request req = in;
        if (session) {
            auto token = session->token();
            // A token the page sent itself is left alone; the stored one only fills a gap. From
            // here on lacksSession() is false for such a request, so its start page is not swapped
            // for the sign-in page.
            if (!token.empty() && lacksSession(req)) putSessionCookie(req, token);
        }
        rebuildMirroredBody(req);

        std::string path = req.rawPath.empty() ? std::string("/") : req.rawPath;
        // Only the path is swapped, so the query stays: "/?a=1" without a session is fetched as
        // "/login?a=1".
        if (req.path == "/" && req.header("HX-Request").empty() && lacksSession(req)) {
            log::line("[desktop] {} {} → login (no session)", req.method, req.path);
            path = "/login";
        }
        // The request already carries its cookie from the step above, so the server still gets the
        // token to sign out although the stored one is gone.
        if (req.path == kLogout && session) session->clear();

        http::ClientRequest out;
        out.method = req.method;
        out.target = req.rawQuery.empty() ? path : path + "?" + req.rawQuery;
        for (const auto& [name, value] : req.headers.items()) {
            if (hopByHop(name, req.headers) || http::equalsIgnoreCase(name, "Host")) continue;
            out.headers.add(name, value);
        }
        // The server checks Host against the address it serves (no rebinding).
        out.headers.set("Host", options.host + ":" + std::to_string(options.port));
        for (const auto& [name, value] : options.headers) out.headers.set(name, value);
        if (req.bodySize > 0) {
            // A body that cannot be read ends in 502 before the server is contacted, so it never
            // acts on half a request.
            auto body = req.bodyText();
            if (!body) {
                log::line("[desktop] proxy: read body of {} {}: {}", req.method, req.path, body.error().message);
                res.send(502, "text/plain; charset=utf-8", "Bad Gateway\n");
                return;
            }
            out.body = std::move(*body);
        }

        http::ClientOptions copts;
        copts.host = options.host;
        copts.port = options.port;
        copts.readTimeout = options.timeout;
        auto answer = http::fetch(copts, out);
        if (!answer) {
            log::line("[desktop] proxy: {} {}: {}", req.method, req.path, answer.error().message);
            res.send(502, "text/plain; charset=utf-8", "Bad Gateway\n");
            return;
        }
        res.status = answer->status;
        // Adding rather than setting keeps repeated fields such as Set-Cookie, each of which
        // rewriteRedirect has to see.
        for (const auto& [name, value] : answer->headers.items())
            if (!hopByHop(name, answer->headers)) res.headers.add(name, value);
        res.mutableBody() = std::move(answer->body);
        rewriteRedirect(req, res, session.get());
    };
}

}  // namespace quillmar::desktopproxy
