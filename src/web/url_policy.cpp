/*
 * Decides which URLs from a mail body may reach the page. checkUrl cleans the text, reads its
 * scheme and, for web URLs, cuts out the host, maps it as a browser would and refuses it when it
 * is local or the application's own; checkSrcset puts each candidate of an image list through the
 * same check. originHost uses the same host mapping, so that both sides of the own-host comparison
 * have one spelling. Nothing is shared between calls, and a host that cannot be read counts as
 * refused.
 */
#include "web/url_policy.h"

#include "platform/ascii.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

namespace quillmar::web {

namespace {

// Browsers drop tabs and line breaks anywhere in a URL and trim control
// characters and blanks at both ends before reading the scheme.
std::string clean(std::string_view raw) {
    // Tabs and line breaks go first, so that blanks behind them are trimmed as well.
    // "java\nscript:x" becomes "javascript:x", and the scheme test then sees the real scheme.
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    auto isTrim = [](unsigned char c) { return c <= 0x20; };
    while (!out.empty() && isTrim(static_cast<unsigned char>(out.back()))) out.pop_back();
    std::size_t start = 0;
    while (start < out.size() && isTrim(static_cast<unsigned char>(out[start]))) ++start;
    return out.substr(start);
}

// Lower-case scheme, or empty for a relative URL.
std::string schemeOf(std::string_view url) {
    if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return {};
    for (std::size_t i = 1; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (c == ':') return asciiLower(url.substr(0, i));
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return {};
}

// Reads one dotted piece with the C prefixes: "0x7f" and "0177" are both 127, "0x" alone is 0, and
// "08" is none because 8 is no octal digit.
std::optional<uint64_t> ipv4Part(std::string_view p) {
    int base = 10;
    if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p.remove_prefix(2);
    } else if (p.size() >= 2 && p[0] == '0') {
        base = 8;
        p.remove_prefix(1);
    }
    if (p.empty()) return base == 10 ? std::nullopt : std::optional<uint64_t>(0);
    uint64_t v = 0;
    for (char c : p) {
        int d = hexValue(c);
        if (d < 0 || d >= base) return std::nullopt;
        v = v * base + d;
        // Stopping here keeps the 64-bit value from overflowing on long digit strings; the
        // caller's largest limit is 2^32, so such a value is refused there.
        if (v > 0xFFFFFFFFull) return v;  // too big either way
    }
    return v;
}

// The host as a browser reads a number-like host name (127.1, 0x7f.0.0.1,
// 2130706433); none when it is a name.
enum class Ipv4 { NotNumeric, Invalid, Loopback, Other };

// The last part alone decides whether the host is a number: "1.a" is a name, but "a.1" is numeric
// and then Invalid, because "a" cannot be read.
Ipv4 classifyIpv4(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // One trailing dot leaves an empty last part, so "127.1." is judged like "127.1".
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    const std::string_view last = parts.back();
    const bool lastNumeric =
        !last.empty() && (std::ranges::all_of(last, [](unsigned char c) { return std::isdigit(c); }) ||
                          ((last.starts_with("0x") || last.starts_with("0X")) &&
                           std::ranges::all_of(last.substr(2), [](char c) { return hexValue(c) >= 0; })));
    if (!lastNumeric) return Ipv4::NotNumeric;
    if (parts.size() > 4) return Ipv4::Invalid;
    std::vector<uint64_t> values;
    for (std::string_view p : parts) {
        auto v = ipv4Part(p);
        if (!v) return Ipv4::Invalid;
        values.push_back(*v);
    }
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        if (values[i] > 255) return Ipv4::Invalid;
    }
    // The last part fills all bytes the others leave: below 2^8 with four parts, 2^24 with two,
    // 2^32 with one. "127.1" is therefore 127 * 2^24 + 1 = 2130706433, whose top byte 127 marks it
    // as loopback.
    const uint64_t limit = 1ull << (8 * (5 - values.size()));
    if (values.back() >= limit) return Ipv4::Invalid;
    uint64_t address = values.back();
    for (std::size_t i = 0; i + 1 < values.size(); ++i) address += values[i] << (8 * (3 - i));
    if ((address >> 24) == 127 || address == 0) return Ipv4::Loopback;
    return Ipv4::Other;
}

bool isLocalHost(std::string host) {
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return true;
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    if (host.front() == '[') {
        if (host.back() != ']') return true;
        std::string inner = host.substr(1, host.size() - 2);
        in6_addr a{};
        if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return true;
        if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            return a.s6_addr[12] == 127 || (a.s6_addr[12] | a.s6_addr[13] | a.s6_addr[14] | a.s6_addr[15]) == 0;
        return false;
    }
    Ipv4 v4 = classifyIpv4(host);
    return v4 == Ipv4::Loopback || v4 == Ipv4::Invalid;
}

// The host a browser connects to for the host text of a URL: percent-decoded,
// then mapped the way IDNA processing does (full-width forms, ideographic
// full stops, ignored characters such as soft hyphens, mathematical digits
// all become plain ASCII), so that the loopback and number tests below see
// what the browser sees. None when the browser would refuse the host.
std::optional<std::string> browserHost(std::string_view raw) {
    // Decoding comes before every test, so "%6cocalhost" is compared as "localhost".
    std::string host = percentDecode(raw);
    if (host.starts_with('[')) return asciiLower(host);
    if (std::ranges::all_of(host, [](unsigned char c) { return c < 0x80; })) {
        if (host.find('\0') != std::string::npos) return std::nullopt;
        return asciiLower(host);
    }
    char* ascii = nullptr;
    if (idn2_to_ascii_8z(host.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) return std::nullopt;
    // The library allocated the text, so it is copied before idn2_free releases it.
    std::string out = asciiLower(ascii);
    idn2_free(ascii);
    return out;
}

// http and https need an authority ("//host"): "http:/api/x" would resolve
// against this application's own origin.
bool isWebUrl(std::string_view url, std::string_view scheme, std::string_view ownHost) {
    // The caller has found the scheme at the start of the URL, so this skips it and its colon.
    // Backslashes count as slashes and extra ones are dropped, as browsers do: "http:/\\localhost"
    // still leads to localhost.
    std::string_view rest = url.substr(scheme.size() + 1);
    auto isSlash = [](char c) { return c == '/' || c == '\\'; };
    if (rest.size() < 2 || !isSlash(rest[0]) || !isSlash(rest[1])) return false;
    while (!rest.empty() && isSlash(rest.front())) rest.remove_prefix(1);
    std::size_t end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // An IPv6 host holds colons of its own, so it is taken up to its bracket and only other hosts
    // are cut at the port.
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        host = close == std::string_view::npos ? host : host.substr(0, close + 1);
    } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    auto mapped = browserHost(host);
    if (!mapped || isLocalHost(*mapped)) return false;
    while (mapped->ends_with('.')) mapped->pop_back();
    // An empty ownHost switches the own-host rule off. Trailing dots are gone from both sides, so
    // "mail.example.com." matches too.
    return ownHost.empty() || *mapped != ownHost;
}

}  // namespace

bool isDataImageUrl(std::string_view url) {
    // The prefix, the longest type name and its delimiter need 16 characters, so only the head is
    // copied and not a large image.
    std::string head = asciiLower(url.substr(0, 32));
    if (!head.starts_with("data:image/")) return false;
    std::string_view type = std::string_view(head).substr(11);
    for (std::string_view t : {"png", "gif", "jpeg", "jpg", "webp", "bmp"}) {
        // The name must end at ";" or ",", otherwise a longer type that merely begins with "png"
        // would pass.
        if (type.starts_with(t) && type.size() > t.size() && (type[t.size()] == ';' || type[t.size()] == ','))
            return true;
    }
    return false;
}

std::optional<std::string> originHost(std::string_view origin) {
    std::size_t sep = origin.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view rest = origin.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with('[')) {
        // Without a closing bracket find gives npos, npos + 1 wraps to 0, and the empty host ends
        // as none below.
        rest = rest.substr(0, rest.find(']') + 1);
    } else {
        rest = rest.substr(0, rest.find(':'));
    }
    auto host = browserHost(rest);
    if (!host) return std::nullopt;
    while (!host->empty() && host->back() == '.') host->pop_back();
    if (host->empty()) return std::nullopt;
    return host;
}

std::optional<CheckedUrl> checkUrl(std::string_view raw, UrlUse use, std::string_view ownHost) {
    std::string url = clean(raw);
    if (url.empty()) return std::nullopt;
    std::string scheme = schemeOf(url);
    if (scheme == "http" || scheme == "https") {
        if (!isWebUrl(url, scheme, ownHost)) return std::nullopt;
        // The cleaned text is returned rather than the raw one, so the caller can write exactly
        // what was checked.
        return CheckedUrl{url, true};
    }
    if (use == UrlUse::Link) {
        if (scheme == "mailto") return CheckedUrl{url, false};
        return std::nullopt;
    }
    if (scheme == "cid" && url.size() > 4) return CheckedUrl{url, false};
    if (scheme == "data" && isDataImageUrl(url)) return CheckedUrl{url, false};
    return std::nullopt;
}

std::optional<std::string> checkSrcset(std::string_view raw, std::string_view ownHost) {
    std::string out;
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t comma = raw.find(',', start);
        std::string_view candidate =
            raw.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Setting start one past the end finishes the loop; an empty piece, as after a final
        // comma, is skipped.
        start = comma == std::string_view::npos ? raw.size() + 1 : comma + 1;
        std::size_t b = candidate.find_first_not_of(" \t\n\r\f");
        if (b == std::string_view::npos) continue;
        candidate.remove_prefix(b);
        std::size_t e = candidate.find_first_of(" \t\n\r\f");
        std::string_view url = candidate.substr(0, e);
        std::string_view descriptor = e == std::string_view::npos ? std::string_view{} : candidate.substr(e);
        auto checked = checkUrl(url, UrlUse::Image, ownHost);
        // checkUrl also accepts cid: and data: images, which are not remote; one such candidate
        // refuses the whole list.
        if (!checked || !checked->remote) return std::nullopt;
        std::size_t d = descriptor.find_first_not_of(" \t\n\r\f");
        descriptor = d == std::string_view::npos ? std::string_view{} : descriptor.substr(d);
        while (!descriptor.empty() && std::isspace(static_cast<unsigned char>(descriptor.back())))
            descriptor.remove_suffix(1);
        // Only letters, digits, dots and blanks, as in "1.5x" or "100w", may follow the URL into
        // the result.
        if (!std::ranges::all_of(descriptor, [](unsigned char c) { return std::isalnum(c) || c == '.' || c == ' '; })) {
            return std::nullopt;
        }
        if (!out.empty()) out += ", ";
        out += checked->url;
        if (!descriptor.empty()) {
            out += ' ';
            out += descriptor;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace quillmar::web
