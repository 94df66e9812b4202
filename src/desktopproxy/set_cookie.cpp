/*
 * Splits each Set-Cookie line at its semicolons: the first piece gives name and value, and the
 * later ones are searched for Max-Age alone.
 */
#include "desktopproxy/set_cookie.h"

#include <charconv>
#include <string_view>

namespace quillmar::desktopproxy {
namespace {

std::string_view trim(std::string_view s) {
    const auto ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// An optional "-" and one or more decimal digits, nothing else.
bool parseMaxAge(std::string_view v, int64_t& out) {
    std::string_view digits = v.starts_with('-') ? v.substr(1) : v;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    int64_t n = 0;
    // from_chars takes the minus sign itself. A number beyond 64 bits fails here and leaves out
    // untouched, so the cookie keeps maxAge 0.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return false;
    out = n;
    return true;
}

}  // namespace

std::vector<SetCookie> readSetCookies(const http::Headers& headers) {
    std::vector<SetCookie> out;
    for (std::string_view line : headers.all("Set-Cookie")) {
        auto semi = line.find(';');
        std::string_view first = line.substr(0, semi);
        // Only the first "=" splits, so a value may contain more of them.
        auto eq = first.find('=');
        if (eq == std::string_view::npos) continue;
        SetCookie c{std::string(trim(first.substr(0, eq))), std::string(trim(first.substr(eq + 1))), 0};
        // Each pass cuts the line after the last semicolon found. "authToken=abc; Path=/;
        // Max-Age=-1" passes over Path and gives maxAge -1; of several valid Max-Age pieces the
        // last counts.
        while (semi != std::string_view::npos) {
            line.remove_prefix(semi + 1);
            semi = line.find(';');
            std::string_view piece = trim(line.substr(0, semi));
            auto peq = piece.find('=');
            if (peq == std::string_view::npos) continue;
            std::string_view key = trim(piece.substr(0, peq));
            int64_t n = 0;
            if (http::equalsIgnoreCase(key, "Max-Age") && parseMaxAge(trim(piece.substr(peq + 1)), n)) c.maxAge = n;
        }
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace quillmar::desktopproxy
