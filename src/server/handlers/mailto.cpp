/*
 * Turns a mailto URL and direct query values into the fields of the compose page, and holds the
 * text helpers for address fields and header lines. parseMailtoPrefill lets parseMailtoURL fill
 * the fields first and then lays the direct values over them. The URL parser cuts the text at its
 * separators before it decodes the pieces, so an escaped comma or ampersand stays part of its
 * value. Malformed input raises no error: the part concerned is kept as written or skipped.
 */
#include "server/handlers/mailto.h"

#include "platform/ascii.h"

#include <cctype>
#include <optional>

namespace quillmar::handlers {
namespace {

// Percent escapes decoded; `plusIsSpace` for query components. None when an
// escape is malformed.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // An escape needs two more characters: in "a%4" i is 1 and i + 2 equals the size 3, so
            // the result is none. "%41" passes, with hi 4 and lo 1 giving 65, the letter A.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            // Skips the two digits; the loop's own increment passes the percent sign.
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trims form feed and vertical tab too, which `trim` leaves in place. The result is a view into
// the caller's text and must not outlive it.
std::string_view trimWhite(std::string_view s) {
    auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Calls `f` for each piece, empty ones included: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty piece. Callers have to skip empties themselves.
template <class F>
void forEachPiece(std::string_view s, char sep, F f) {
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(sep, start);
        if (end == std::string_view::npos) end = s.size();
        f(s.substr(start, end - start));
        // After the last piece `end` is the size, so `start` becomes size + 1 and the loop ends. A
        // trailing separator leaves `start` equal to the size, which still yields a final empty
        // piece.
        start = end + 1;
    }
}

}  // namespace

std::string trim(std::string_view s) {
    while (!s.empty() && isTrimmed(s.front())) s.remove_prefix(1);
    while (!s.empty() && isTrimmed(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::vector<std::string> splitAndTrim(std::string_view s) {
    std::vector<std::string> out;
    forEachPiece(s, ',', [&](std::string_view piece) {
        auto t = trim(piece);
        if (!t.empty()) out.push_back(std::move(t));
    });
    return out;
}

std::string stripLineBreaks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\r' && c != '\n') out.push_back(c);
    return out;
}

ComposePrefill parseMailtoURL(std::string_view raw) {
    ComposePrefill p;
    std::string_view s = trimWhite(raw);
    if (s.empty()) return p;

    if (auto colon = s.find(':');
        colon != std::string_view::npos && colon > 0 && equalsNoCase(s.substr(0, colon), "mailto")) {
        s.remove_prefix(colon + 1);
        // The slashes go only when at least two characters follow them: "//ab" becomes "ab", while
        // "//a" has size 3 and stays whole.
        if (s.starts_with("//") && s.size() > 3) s.remove_prefix(2);
    }

    std::string_view addresses = s, headers;
    bool hasHeaders = false;
    // The first question mark divides the text; later ones stay inside the header part.
    if (auto q = s.find('?'); q != std::string_view::npos) {
        addresses = s.substr(0, q);
        headers = s.substr(q + 1);
        hasHeaders = true;
    }

    forEachPiece(addresses, ',', [&](std::string_view piece) {
        piece = trimWhite(piece);
        if (piece.empty()) return;
        auto decoded = percentDecode(piece, false);
        if (!p.to.empty()) p.to += ", ";
        p.to += decoded ? *decoded : std::string(piece);
    });
    if (!hasHeaders) return p;

    forEachPiece(headers, '&', [&](std::string_view pair) {
        if (pair.empty()) return;
        std::string_view k = pair, v;
        // Cuts at the first equals sign, so "subject=a=b" has the value "a=b". A key without one
        // gets an empty value, so a bare "cc" clears an earlier cc.
        if (auto eq = pair.find('='); eq != std::string_view::npos) {
            k = pair.substr(0, eq);
            v = pair.substr(eq + 1);
        }
        auto key = percentDecode(k, true);
        auto value = percentDecode(v, true);
        if (!key || !value) return;
        if (*key == "to") {
            if (value->empty()) return;
            if (!p.to.empty()) p.to += ", ";
            p.to += *value;
        } else if (*key == "cc") {
            p.cc = *value;
        } else if (*key == "bcc") {
            p.bcc = *value;
        } else if (*key == "subject") {
            p.subject = *value;
        } else if (*key == "body") {
            p.body = *value;
        }
    });
    return p;
}

ComposePrefill parseMailtoPrefill(const std::function<std::string(std::string_view)>& query) {
    ComposePrefill p;
    if (auto m = query("mailto"); !m.empty()) p = parseMailtoURL(m);
    auto direct = [&](std::string_view name, std::string& field) {
        auto v = query(name);
        for (auto& c : v)
            if (c == '+') c = ' ';
        // A direct value replaces the whole field and is not appended, even for `to`; an empty one
        // leaves what the URL gave.
        if (!v.empty()) field = std::move(v);
    };
    direct("to", p.to);
    direct("cc", p.cc);
    direct("bcc", p.bcc);
    direct("subject", p.subject);
    direct("body", p.body);
    return p;
}

}  // namespace quillmar::handlers
