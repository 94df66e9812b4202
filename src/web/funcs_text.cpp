/*
 * Turns raw message and invitation text into short, displayable strings and markup. Address lists
 * take one of two routes: a reader that yields views without building a JSON document, and the
 * full parser for whatever that reader declines; both apply the same display rule, so the route
 * does not change which entries appear. The location markup chains shortening, direction-control
 * marking and HTML escaping, in that order. No state outlives a call, but the views returned for
 * addresses point into the caller's text.
 */
#include "web/funcs_text.h"

#include "platform/tmpl/escapers.h"
#include "platform/utf8.h"
#include "web/funcs_utf8.h"
#include "web/meeting_link.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quillmar::web {
namespace {

// Folds A-Z alone; bytes of non-ASCII characters must match exactly, so the sizes can be compared
// first.
bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The first characters of the first two words, or empty for fewer than two.
std::string twoWordInitials(std::string_view s) {
    // Runs of white space separate words, so " ada  king lovelace" gives "AK"; the third word is
    // ignored.
    auto words = utf8::fields(s);
    if (words.size() < 2) return {};
    return utf8::firstUpper(words[0]) + utf8::firstUpper(words[1]);
}

// A JSON string or null read as text; false for any other kind.
bool textField(const nlohmann::json& obj, const char* key, std::string& out) {
    // A missing or null member leaves out untouched and still succeeds, so the caller must pass a
    // string that already holds the default.
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// The pieces of the plain form of an address list, left to right.
struct PlainReader {
    // The reader's position is i, the offset of the next unread byte. A failed read does not
    // restore it: take may have skipped white space and text may stop inside a string, so after a
    // failed text the caller gives up.
    std::string_view s;
    size_t i = 0;

    void space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    bool take(char c) {
        space();
        if (i == s.size() || s[i] != c) return false;
        ++i;
        return true;
    }
    // A string with neither escapes nor control characters, in well-formed
    // UTF-8 (anything else is the parser's to judge).
    bool text(std::string_view& out) {
        if (!take('"')) return false;
        const size_t from = i;
        while (i < s.size()) {
            const auto c = static_cast<unsigned char>(s[i]);
            // The closing quote is tested at character starts, and the result is a view into s
            // with the quotes left out.
            if (c == '"') {
                out = s.substr(from, i - from);
                ++i;
                return true;
            }
            if (c == '\\' || c < 0x20) return false;
            if (c < 0x80) {
                ++i;
                continue;
            }
            const size_t n = ::quillmar::utf8::sequenceLength(s, i);
            if (n == 0) return false;
            i += n;
        }
        return false;
    }
};

// Entries with neither name nor address are not shown, and a name that only
// repeats the address is dropped.
bool shown(std::string_view& name, std::string_view address) {
    if (name.empty() && address.empty()) return false;
    // Trimming only shortens: a shorter name cannot match.
    if (!address.empty() && name.size() >= address.size() && equalFoldAscii(utf8::trimSpace(name), address)) name = {};
    return true;
}

}  // namespace

std::string formatSize(int64_t bytes) {
    // Negative counts also end here and print as plain bytes. 1536 gives "1.5KB", and 1048576 is
    // the first value written in MB.
    if (bytes < 1024) return fmt::format("{}B", bytes);
    if (bytes >= 1048576) return fmt::format("{:.1f}MB", double(bytes) / 1048576.0);
    return fmt::format("{:.1f}KB", double(bytes) / 1024.0);
}

size_t truncatedLength(std::string_view text, int64_t n) {
    // The sign is tested before the cast, since a negative n would turn into a huge unsigned limit
    // and let any text fit. A negative n keeps nothing, so truncateText returns just "...".
    if (n >= 0 && text.size() <= uint64_t(n)) return std::string_view::npos;
    size_t limit = n < 0 ? 0 : size_t(n), cut = 0;
    while (cut < text.size()) {
        // Stops before a character that would cross the limit: "aéb" is 4 bytes, and with n = 2
        // the two-byte "é" would end at 3, so the cut is 1 and truncateText gives "a...". The dots
        // are not counted in n.
        size_t len = utf8::charLength(text, cut);
        if (cut + len > limit) break;
        cut += len;
    }
    return cut;
}

std::string truncateText(std::string_view text, int64_t n) {
    size_t cut = truncatedLength(text, n);
    if (cut == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, cut)) + "...";
}

std::string initials(std::string_view name) {
    if (name.empty()) return "?";
    if (std::string two = twoWordInitials(name); !two.empty()) return two;
    return utf8::firstUpper(name);
}

std::string initialsOr(std::string_view name, std::string_view fallback) {
    std::string_view s = name.empty() ? fallback : name;
    if (s.empty()) return "?";
    if (size_t at = s.find('@'); at != std::string_view::npos && at > 0) s = s.substr(0, at);
    if (std::string two = twoWordInitials(s); !two.empty()) return two;
    // Only the first occurrence of each separator counts, and it must have a
    // character on either side.
    for (char sep : {'.', '_', '-'}) {
        // The separators are tried in the order listed, not by position: "a_b.c" splits at the dot
        // and gives "AC".
        size_t i = s.find(sep);
        if (i != std::string_view::npos && i > 0 && i + 1 < s.size())
            return utf8::firstUpper(s) + utf8::firstUpper(s.substr(i + 1));
    }
    return utf8::firstUpper(s);
}

std::optional<std::vector<AddressView>> plainAddrs(std::string_view jsonText) {
    std::vector<AddressView> out;
    std::string_view t = utf8::trimSpace(jsonText);
    // These are known empty lists, returned as such; nullopt is kept for text the full parser has
    // to read.
    if (t.empty() || t == "null" || t == "[]") return out;
    PlainReader r{t};
    if (!r.take('[')) return std::nullopt;
    if (!r.take(']')) {
        // After a comma another entry is required, so "[{},]" fails at the missing brace and goes
        // to the parser.
        do {
            if (!r.take('{')) return std::nullopt;
            AddressView e;
            if (!r.take('}')) {
                do {
                    std::string_view key, value;
                    if (!r.text(key) || !r.take(':') || !r.text(value)) return std::nullopt;
                    // A repeated member counts with its last value, as the parser reads it.
                    if (key == "name") e.name = value;
                    else if (key == "address") e.address = value;
                } while (r.take(','));
                if (!r.take('}')) return std::nullopt;
            }
            if (shown(e.name, e.address)) out.push_back(e);
        } while (r.take(','));
        if (!r.take(']')) return std::nullopt;
    }
    // Text left after the closing bracket means this was not one plain array, so the entries read
    // so far are dropped.
    if (r.i != t.size()) return std::nullopt;
    return out;
}

std::vector<AddressEntry> parseAddrs(std::string_view jsonText) {
    // The views are copied into strings, so the result does not depend on jsonText staying alive.
    if (auto plain = plainAddrs(jsonText)) {
        std::vector<AddressEntry> out;
        out.reserve(plain->size());
        for (const auto& e : *plain) out.push_back({std::string(e.name), std::string(e.address)});
        return out;
    }
    std::string_view t = utf8::trimSpace(jsonText);
    // The last argument turns exceptions off; malformed text comes back as a discarded value.
    nlohmann::json parsed = nlohmann::json::parse(t, nullptr, false);
    if (parsed.is_discarded()) return {};
    return parseAddrs(parsed);
}

std::vector<AddressEntry> parseAddrs(const nlohmann::json& list) {
    if (!list.is_array()) return {};
    std::vector<AddressEntry> out;
    for (const auto& item : list) {
        AddressEntry e;
        if (item.is_null()) continue;  // decodes as an entry with neither name nor address
        // An entry of the wrong kind, such as {"name":7}, empties the whole list instead of being
        // skipped. Other members are ignored here whatever their kind.
        if (!item.is_object() || !textField(item, "name", e.name) || !textField(item, "address", e.address)) return {};
        std::string_view name = e.name;
        if (!shown(name, e.address)) continue;
        // The local view refers to e.name, so the string is cleared after shown has decided, and
        // before the entry is moved out.
        if (name.empty()) e.name.clear();
        out.push_back(std::move(e));
    }
    return out;
}

std::string urlQueryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // The unsigned cast keeps the table indexes below within 0 to 15 for bytes above 0x7F.
        // Escaping goes byte by byte: "a b&é" becomes "a+b%26%C3%A9".
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::vector<int64_t> seq(int64_t n) {
    std::vector<int64_t> out;
    // Returning early also keeps a negative n from becoming an enormous reserve.
    if (n < 1) return out;
    out.reserve(size_t(n));
    for (int64_t i = 1; i <= n; ++i) out.push_back(i);
    return out;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    tmpl::htmlEscape(text, out);
    return out;
}

std::string iconMapHTML(std::string_view location) {
    std::string link = meetingJoinURL(location);
    // The order matters: cutting first means a "[U+202E]" marker is never split, and escaping last
    // means no entity such as "&amp;" is. The result can therefore be longer than kShownTextBytes.
    const std::string shown = htmlEscape(visibleDirectionControls(truncateText(location, kShownTextBytes)));
    if (link.empty()) return shown;
    // The link is escaped because it stands inside a quoted attribute; the shown text is already
    // escaped and must not be escaped again.
    return "<a href=\"" + htmlEscape(link) +
           "\" target=\"_blank\" rel=\"noopener noreferrer\" class=\"text-blue-600 dark:text-blue-400 hover:underline inline-flex items-center gap-1\">"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" class=\"w-4 h-4 inline\" "
           "fill=\"none\" viewBox=\"0 0 24 24\" stroke=\"currentColor\" stroke-width=\"2\" aria-hidden=\"true\">"
           "<path stroke-linecap=\"round\" stroke-linejoin=\"round\" d=\"M15 10l4.553-2.276A1 1 0 0121 "
           "8.618v6.764a1 1 0 01-1.447.894L15 14M5 18h8a2 2 0 002-2V8a2 2 0 00-2-2H5a2 2 0 00-2 2v8a2 2 0 002 2z\"/>"
           "</svg>" +
           shown + "</a>";
}

std::string darkModeClass(bool dark) { return dark ? "dark" : ""; }

std::string visibleDirectionControls(std::string_view name) {
    // Every control begins with one of these two bytes; most texts hold neither.
    if (name.find_first_of("\xE2\xD8") == std::string_view::npos) return std::string(name);
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Reads a byte as unsigned so it compares with values above 0x7F. It does no bounds check,
        // so the size test must stand first in each condition.
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(name[i + k]); };
        unsigned code = 0;
        // The last byte's low six bits are added to the base for its lead bytes: E2 80 AE gives
        // 0x2000 + 0x2E = 0x202E, and E2 81 A6 gives 0x2040 + 0x26 = 0x2066.
        if (i + 2 < name.size() && b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0x8E || b(2) == 0x8F))
            code = 0x2000 + (b(2) - 0x80);  // LRM, RLM
        else if (i + 2 < name.size() && b(0) == 0xE2 && b(1) == 0x80 && b(2) >= 0xAA && b(2) <= 0xAE)
            code = 0x2000 + (b(2) - 0x80);  // LRE, RLE, PDF, LRO, RLO
        else if (i + 2 < name.size() && b(0) == 0xE2 && b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9)
            code = 0x2040 + (b(2) - 0x80);                                            // LRI, RLI, FSI, PDI
        else if (i + 1 < name.size() && b(0) == 0xD8 && b(1) == 0x9C) code = 0x061C;  // ALM
        // Other characters may share these lead bytes, so whatever matched no control is copied
        // through one byte at a time.
        if (code == 0) {
            out += name[i];
            continue;
        }
        out += fmt::format("[U+{:04X}]", code);
        // Skips the rest of the sequence; the loop's own increment supplies the last step, two
        // bytes in total for U+061C and three for the others.
        i += code == 0x061C ? 1 : 2;
    }
    return out;
}

}  // namespace quillmar::web
