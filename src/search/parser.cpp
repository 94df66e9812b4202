/*
 * Turns a line of search text into a ParsedQuery. parse() trims the text, tokenize() splits it
 * with quotes grouping, and a token without a colon becomes a free word. The others go to
 * applyKey(), which sets a field, keeps the token as a word or ignores it. A later text or date
 * filter replaces an earlier one of its kind, while flags only ever turn on. The free words are
 * joined at the end, in their order.
 */
#include "search/query.h"

#include "platform/ascii.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <vector>

namespace quillmar::search {
namespace {

// Words that name a state or a system view rather than a label slug.
enum class Effect { Unread, Read, Starred, Label };
struct VirtualLabel {
    std::string_view word;
    Effect effect;
    std::string_view label;
};
constexpr std::array<VirtualLabel, 10> kVirtualLabels{{
    {"unread", Effect::Unread, ""},
    {"read", Effect::Read, ""},
    {"starred", Effect::Starred, ""},
    {"sent", Effect::Label, "sent"},
    {"inbox", Effect::Label, "inbox"},
    {"trash", Effect::Label, "trash"},
    {"spam", Effect::Label, "spam"},
    {"drafts", Effect::Label, "drafts"},
    {"all-mail", Effect::Label, "all-mail"},
    {"all", Effect::Label, "all-mail"},
}};

// Returns false only for a word outside the table and then leaves q as it was, so the caller can
// treat the word otherwise.
bool applyVirtualLabel(ParsedQuery& q, std::string_view word) {
    for (const auto& v : kVirtualLabels) {
        if (v.word != word) continue;
        switch (v.effect) {
            case Effect::Unread: q.isUnread = true; break;
            case Effect::Read: q.isRead = true; break;
            case Effect::Starred: q.isStarred = true; break;
            case Effect::Label: q.label = std::string(v.label); break;
        }
        return true;
    }
    return false;
}

// Decodes the UTF-8 sequence at s[i]; a byte that starts no valid sequence
// decodes as U+FFFD with length 1, which is no space.
char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
    len = 1;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return b;
    // The lead byte gives the number of bytes that follow: 110xxxxx one, 1110xxxx two, 11110xxx
    // three; 0 marks a byte that cannot lead.
    size_t need = (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : 0;
    if (need == 0 || i + need >= s.size()) return 0xFFFD;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07. For C2 A0 that is 2, and (2 <<
    // 6) | 0x20 gives U+00A0.
    char32_t cp = b & (0x3F >> need);
    for (size_t k = 1; k <= need; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (c & 0x3F);
    }
    len = need + 1;
    return cp;
}

bool isSpace(char32_t c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

// White space at both ends, Unicode spaces included.
std::string_view trim(std::string_view s) {
    size_t len = 0;
    while (!s.empty() && isSpace(decodeAt(s, 0, len))) s.remove_prefix(len);
    while (!s.empty()) {
        // Steps back over at most three continuation bytes to find where the last character
        // begins.
        size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp = decodeAt(s, start, len);
        // The decoded character must end exactly at the end of s; otherwise the tail is broken
        // UTF-8 and stays.
        if (start + len != s.size() || !isSpace(cp)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

// Only the U+0020 space splits; quotes group and are dropped.
std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> tokens;
    std::string current;
    bool quoted = false;
    for (char c : text) {
        // A quote may open inside a token: subject:"two words" becomes the one token subject:two
        // words. An unclosed quote holds to the end of the text.
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            if (!current.empty()) tokens.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

enum class Edge { Start, End };

// 2024-03-05 or 2024-03-05T14:30:00[.fff], as UTC. Stored dates are whole
// seconds, so a fraction rounds towards the inside of the range: up for a
// start, down for an end, which keeps the comparison exact.
std::optional<Time> parseDate(const std::string& value, Edge edge) {
    static const RE2 pattern(R"((\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?)?)");
    int y = 0, mo = 0, d = 0;
    std::string h, mi, s, frac;
    // The time parts are read as strings because their group is optional: a missing one leaves
    // them empty, where an int would make the match fail.
    if (!RE2::FullMatch(value, pattern, &y, &mo, &d, &h, &mi, &s, &frac)) return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    // Rejects days the calendar lacks, such as 2023-02-29.
    if (!ymd.ok()) return std::nullopt;
    // A date alone means its midnight, for both edges.
    Time t = sys_days{ymd};
    if (!h.empty()) {
        int hh = std::stoi(h), mm = std::stoi(mi), ss = std::stoi(s);
        if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
        t += hours{hh} + minutes{mm} + seconds{ss};
        // 14:30:00.5 becomes 14:30:01 as a start and stays 14:30:00 as an end; .000 adds nothing.
        if (edge == Edge::Start && frac.find_first_not_of('0') != std::string::npos) t += seconds{1};
    }
    return t;
}

void applyKey(ParsedQuery& q, const std::string& key, const std::string& value, const std::string& token,
              std::vector<std::string>& words) {
    // is: takes only words of the table and ignores others, whereas label: keeps an unknown word
    // as a slug.
    if (key == "is") {
        applyVirtualLabel(q, asciiLower(value));
    } else if (key == "label") {
        std::string slug = asciiLower(value);
        if (!applyVirtualLabel(q, slug)) q.label = std::move(slug);
    } else if (key == "from") {
        q.from = value;
    } else if (key == "to") {
        q.to = value;
    } else if (key == "subject") {
        q.subject = value;
    } else if (key == "has") {
        std::string v = asciiLower(value);
        if (v == "attachment" || v == "attachments") q.hasAttachment = true;
    } else if (key == "after") {
        // An unreadable date is dropped and leaves an earlier one in place.
        if (auto t = parseDate(value, Edge::Start)) q.after = t;
    } else if (key == "before") {
        if (auto t = parseDate(value, Edge::End)) q.before = t;
    } else {
        // The whole token is kept, colon included, so re:invent stays a free word as written.
        words.push_back(token);
    }
}

}  // namespace

ParsedQuery parse(std::string_view text) {
    ParsedQuery q;
    text = trim(text);
    if (text.empty()) return q;

    auto tokens = tokenize(text);
    std::vector<std::string> words;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        // Split at the first colon, so the colons of after:2024-03-05T14:30:00 stay in the value.
        auto colon = token.find(':');
        if (colon == std::string::npos) {
            words.push_back(token);
            continue;
        }
        std::string key = asciiLower(std::string_view(token).substr(0, colon));
        std::string value = token.substr(colon + 1);
        // "from: ann" means "from:ann", whatever the key.
        if (value.empty() && i + 1 < tokens.size()) value = tokens[++i];
        applyKey(q, key, value, token, words);
    }

    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) q.fulltext += ' ';
        q.fulltext += words[i];
    }
    return q;
}

}  // namespace quillmar::search
