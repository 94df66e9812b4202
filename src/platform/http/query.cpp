/*
 * Escapes and unescapes URL text and gives Request its query lookups. Query components and paths
 * have separate functions because '+' means a space only in a query, and because malformed escapes
 * are kept in a query but make a path fail. The lookups parse rawQuery afresh on each call, so
 * they follow changes to it and return copies.
 */
#include "platform/http/request.h"

#include "platform/ascii.h"

namespace quillmar::http {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

// c must be unsigned: a negative char would index outside kHex. Byte 0xC3 becomes %C3.
void appendEscaped(std::string& out, unsigned char c) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
}

}  // namespace

std::string decodeQueryComponent(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            // A literal plus has to arrive as %2B.
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. In "%4" the second digit is missing, so
            // the text stays as it is.
            out.push_back(char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else {
            // A stray '%' is kept as it stands rather than losing the pair.
            out.push_back(c);
        }
    }
    return out;
}

std::string encodeQueryComponent(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 2);
    for (unsigned char c : s) {
        if (unreserved(c)) out.push_back(char(c));
        else if (c == ' ') out.push_back('+');
        else appendEscaped(out, c);
    }
    return out;
}

// Splits before decoding, so an escaped '&' or '=' stays inside its name or value. "a=1&&b&c=x=y"
// gives a with 1, b with an empty value and c with "x=y"; the empty piece is skipped. Order and
// duplicates are kept.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw.empty()) {
        size_t amp = raw.find('&');
        std::string_view piece = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos) out.emplace_back(decodeQueryComponent(piece), std::string());
        else out.emplace_back(decodeQueryComponent(piece.substr(0, eq)), decodeQueryComponent(piece.substr(eq + 1)));
    }
    return out;
}

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) {
        // Works even when the first name and value are empty, since that pair has already written
        // its '='.
        if (!out.empty()) out.push_back('&');
        out += encodeQueryComponent(k);
        out.push_back('=');
        out += encodeQueryComponent(v);
    }
    return out;
}

std::optional<std::string> decodePath(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Strict, unlike the query decoder: an incomplete or non-hex escape fails the whole path.
        if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::nullopt;
        out.push_back(char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
        i += 2;
    }
    return out;
}

// Expects a path not yet escaped: '%' itself is escaped, so "%20" would become "%2520". Slashes
// pass through, so a whole path can be given at once, while '?' and '#' are escaped and cannot end
// it.
std::string encodePath(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (unreserved(c) || c == '/' || c == ':' || c == '@' || c == '!' || c == '$' || c == '&' || c == '\'' ||
            c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=')
            out.push_back(char(c));
        else appendEscaped(out, c);
    }
    return out;
}

// Gives the first match, with letter case significant. Absent and empty look alike here; hasQuery
// tells them apart.
std::string Request::query(std::string_view name) const {
    for (auto& [k, v] : parseQuery(rawQuery))
        if (k == name) return v;
    return {};
}

bool Request::hasQuery(std::string_view name) const {
    for (auto& kv : parseQuery(rawQuery))
        if (kv.first == name) return true;
    return false;
}

std::vector<std::pair<std::string, std::string>> Request::queryPairs() const { return parseQuery(rawQuery); }

}  // namespace quillmar::http
