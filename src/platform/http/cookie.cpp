/*
 * Turns a cookie into the value of its response header, and finds a cookie by name in the
 * request's headers. Writing drops the bytes that would break the header and quotes values holding
 * spaces or commas; reading takes one surrounding pair of quotes off again, so such values come
 * back as they were written.
 */
#include "platform/http/httpdate.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/wire.h"

namespace quillmar::http {

namespace {

// Bytes a cookie value may not carry unquoted; the rest are dropped, as a
// browser would refuse the whole header otherwise.
bool valueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Spaces and commas pass the filter but need quotes around the value: a b becomes "a b", while a;b
// becomes ab. The filter has removed inner quotes by then, so the added pair is the only one.
std::string sanitizeValue(std::string_view v) {
    std::string out;
    for (unsigned char c : v)
        if (valueByte(c)) out.push_back(char(c));
    if (out.find_first_of(" ,") != std::string::npos) return '"' + out + '"';
    return out;
}

// A semicolon would start another attribute, so it is dropped along with control and non-ASCII
// bytes: /a;b becomes /ab.
std::string sanitizeAttribute(std::string_view v) {
    std::string out;
    for (unsigned char c : v)
        if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(char(c));
    return out;
}

}  // namespace

std::string Cookie::headerValue() const {
    std::string out = name;
    out.push_back('=');
    out += sanitizeValue(value);
    if (!path.empty()) out += "; Path=" + sanitizeAttribute(path);
    if (!domain.empty()) out += "; Domain=" + sanitizeAttribute(domain);
    if (expires) out += "; Expires=" + formatHttpDate(*expires);
    // Zero or less is written as Max-Age=0, which makes the browser drop the cookie; an unset
    // maxAge writes no attribute at all.
    if (maxAge) out += "; Max-Age=" + std::to_string(*maxAge > 0 ? *maxAge : 0);
    if (httpOnly) out += "; HttpOnly";
    if (secure) out += "; Secure";
    if (!sameSite.empty()) out += "; SameSite=" + sanitizeAttribute(sameSite);
    return out;
}

// Copies the value, for callers that keep it longer than the request's headers.
std::optional<std::string> Request::cookie(std::string_view name) const {
    if (auto v = cookieView(name)) return std::string(*v);
    return std::nullopt;
}

// Returns a view into the request's own headers, valid only while they are unchanged. The first
// match wins, across several Cookie fields too, and the name is compared with its case.
std::optional<std::string_view> Request::cookieView(std::string_view name) const {
    for (const auto& [field, value] : headers.items()) {
        if (!equalsIgnoreCase(field, "Cookie")) continue;
        std::string_view line = value;
        while (!line.empty()) {
            size_t semi = line.find(';');
            std::string_view piece = trimOWS(line.substr(0, semi));
            line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
            // Splits at the first equals sign, so t=x=y gives the value x=y.
            size_t eq = piece.find('=');
            if (eq == std::string_view::npos) continue;
            if (trimOWS(piece.substr(0, eq)) != name) continue;
            std::string_view v = trimOWS(piece.substr(eq + 1));
            // The size check keeps a lone quote from counting as both ends. A value of "" gives an
            // empty view, which differs from no cookie at all.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return std::nullopt;
}

}  // namespace quillmar::http
