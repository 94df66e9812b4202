#include "web/parse_limits.h"

#include "platform/ascii.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

namespace quillmar::web {

namespace {

template <std::size_t N>
bool contains(const std::array<const char*, N>& set, std::string_view name) {
    return std::ranges::any_of(set, [&](const char* s) { return name == s; });
}

// The parser's cost grows with the square of the nesting depth (its scope
// checks walk the stack of open elements), so a body of nothing but "<div>"
// could hold a request for minutes. Before parsing, start tags that would nest
// beyond a generous depth are cut out; their content stays. The count is
// rough (it knows void elements and those that close themselves, not the
// whole tree-building algorithm), which is all a bound needs.
constexpr std::size_t kMaxNestingBeforeParse = 256;
// Its check for repeated attribute names is quadratic as well: a start tag
// with more attributes than any real mail uses goes, content kept.
constexpr std::size_t kMaxAttributesBeforeParse = 256;

constexpr std::array kNotNesting{"area",  "base",   "basefont", "bgsound", "br",    "col",   "embed",    "frame",
                                 "hr",    "img",    "input",    "keygen",  "link",  "meta",  "param",    "source",
                                 "track", "wbr",    "p",        "li",      "dt",    "dd",    "tr",       "td",
                                 "th",    "option", "optgroup", "thead",   "tbody", "tfoot", "colgroup", "caption",
                                 "image", "html",   "head",     "body"};
// rb, rt, rtc and rp close one another only inside ruby; elsewhere they nest.
constexpr std::array kRubyParts{"rb", "rt", "rtc", "rp"};
// The parser keeps these in its list of active formatting elements and
// reopens every one of them after each block that closed them, so a body
// that opens many and then many paragraphs builds a tree far larger than
// itself. Identical ones (same tag text) count at most three times, as in
// the parser.
constexpr std::array kFormatting{"a",    "b", "big",   "code",   "em",     "font", "i",
                                 "nobr", "s", "small", "strike", "strong", "tt",   "u"};
constexpr std::size_t kMaxActiveFormatting = 16;
constexpr std::size_t kNodeCost = 64;

constexpr std::array kRawContent{"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"};

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::size_t findNoCase(std::string_view hay, std::string_view needle, std::size_t from) {
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
        bool match = true;
        for (std::size_t j = 0; j < needle.size() && match; ++j) {
            match = std::tolower(static_cast<unsigned char>(hay[i + j])) == needle[j];
        }
        if (match) return i;
    }
    return std::string_view::npos;
}

struct TagExtent {
    std::size_t end = 0;         // past the '>'
    std::size_t attributes = 0;  // roughly: runs of non-blanks outside quotes
};

// A tag that starts at `i` ('<'); quoted attribute values may hold '>'.
TagExtent scanTag(std::string_view html, std::size_t i) {
    TagExtent t{html.size(), 0};
    char quote = 0;
    bool afterEquals = false;
    bool inWord = true;  // the tag name
    for (std::size_t k = i + 1; k < html.size(); ++k) {
        char c = html[k];
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if ((c == '"' || c == '\'') && afterEquals) {
            quote = c;
        } else if (c == '>') {
            t.end = k + 1;
            return t;
        }
        if (c == '=') {
            afterEquals = true;
        } else if (!blank) {
            afterEquals = false;
        }
        if (!blank && !inWord && c != '=') ++t.attributes;
        inWord = !blank;
    }
    return t;
}

bool isForeignRoot(std::string_view name) { return name == "svg" || name == "math"; }

}  // namespace

LimitedBody limitParseCost(std::string_view html) {
    std::vector<std::string> open;
    std::size_t foreignOpen = 0;  // svg and math elements among them
    std::size_t rubyOpen = 0;
    auto push = [&](std::string name) {
        if (isForeignRoot(name)) ++foreignOpen;
        if (name == "ruby") ++rubyOpen;
        open.push_back(std::move(name));
    };
    struct Active {
        std::string name;
        std::string_view tag;
    };
    std::vector<Active> active;
    std::size_t activeCost = 0;
    bool reopen = false;  // a tag since the last insertion may have closed them
    std::size_t cost = 0;
    bool truncated = false;
    std::size_t truncateAt = html.size();
    // Where the next "-->" and "--!>" start, found once for all comments:
    // searching afresh from every comment is quadratic.
    std::size_t nextEnd = 0, nextBangEnd = 0;
    bool endKnown = false, bangKnown = false;
    std::vector<std::pair<std::size_t, std::size_t>> cut;
    auto charge = [&](std::size_t at, std::size_t bytes) {
        if (reopen) {
            cost += activeCost;
            reopen = false;
        }
        cost += bytes + kNodeCost;
        if (cost > kMaxParseCost && !truncated) {
            truncated = true;
            truncateAt = at;
        }
    };
    std::size_t i = 0;
    std::size_t textFrom = 0;
    while (!truncated && (i = html.find('<', i)) != std::string_view::npos) {
        if (i > textFrom) charge(textFrom, i - textFrom);
        if (truncated) break;
        textFrom = i;
        if (html.compare(i, 4, "<!--") == 0) {
            // Ends as the parser ends it: at "-->", "--!>", or right away in "<!-->" and "<!--->".
            std::size_t from = i + 4;
            if (html.compare(from, 1, ">") == 0 || html.compare(from, 2, "->") == 0) {
                i = html.find('>', from);
                i = i == std::string_view::npos ? html.size() : i + 1;
                textFrom = i;
                continue;
            }
            if (!endKnown || (nextEnd != std::string_view::npos && nextEnd < from)) {
                nextEnd = html.find("-->", from);
                endKnown = true;
            }
            if (!bangKnown || (nextBangEnd != std::string_view::npos && nextBangEnd < from)) {
                nextBangEnd = html.find("--!>", from);
                bangKnown = true;
            }
            std::size_t end = std::min(nextEnd, nextBangEnd);
            i = end == std::string_view::npos ? html.size() : end + (end == nextEnd ? 3 : 4);
            textFrom = i;
            continue;
        }
        const bool closing = i + 1 < html.size() && html[i + 1] == '/';
        const std::size_t nameStart = i + (closing ? 2 : 1);
        if (nameStart >= html.size() || !isAsciiAlpha(html[nameStart])) {
            i = nameStart;  // a '<' that is text
            continue;
        }
        std::size_t nameEnd = nameStart;
        while (nameEnd < html.size() && !std::strchr(" \t\n\r\f/>", html[nameEnd])) ++nameEnd;
        const std::string name = asciiLower(html.substr(nameStart, nameEnd - nameStart));
        const TagExtent tag = scanTag(html, i);
        const std::size_t end = tag.end;
        const bool formatting = contains(kFormatting, name);
        textFrom = end;
        if (closing) {
            if (auto it = std::ranges::find(open.rbegin(), open.rend(), name); it != open.rend()) {
                auto from = std::next(it).base();
                foreignOpen -= std::count_if(from, open.end(), [](const std::string& n) { return isForeignRoot(n); });
                rubyOpen -= std::count(from, open.end(), std::string("ruby"));
                open.erase(from, open.end());
            }
            if (formatting) {
                auto it = std::ranges::find(active.rbegin(), active.rend(), name, &Active::name);
                if (it != active.rend()) {
                    activeCost -= it->tag.size() + kNodeCost;
                    active.erase(std::next(it).base());
                }
            } else {
                reopen = true;
            }
            charge(i, 0);
        } else if (tag.attributes > kMaxAttributesBeforeParse) {
            cut.emplace_back(i, end);
        } else if (foreignOpen > 0) {
            // Inside SVG or MathML nothing is raw text; count everything.
            if (open.size() >= kMaxNestingBeforeParse) {
                cut.emplace_back(i, end);
            } else {
                if (html[end - 2] != '/') push(name);
                charge(i, end - i);
            }
        } else if (name == "plaintext") {
            break;
        } else if (contains(kRawContent, name)) {
            std::size_t close = findNoCase(html, "</" + name, end);
            i = close == std::string_view::npos ? html.size() : close;
            charge(end, i - end);
            textFrom = i;
            continue;
        } else if (formatting && active.size() >= kMaxActiveFormatting) {
            cut.emplace_back(i, end);
        } else if ((contains(kNotNesting, name) || (rubyOpen > 0 && contains(kRubyParts, name))) ||
                   html[end - 2] == '/') {
            reopen = true;
            charge(i, end - i);
        } else if (open.size() >= kMaxNestingBeforeParse) {
            cut.emplace_back(i, end);
        } else {
            push(name);
            charge(i, end - i);
            if (formatting) {
                const std::string_view text = html.substr(i, end - i);
                if (std::ranges::count(active, text, &Active::tag) >= 3) {
                    auto first = std::ranges::find(active, text, &Active::tag);
                    activeCost -= first->tag.size() + kNodeCost;
                    active.erase(first);
                }
                active.push_back({name, text});
                activeCost += text.size() + kNodeCost;
            } else {
                reopen = true;
            }
        }
        i = end;
    }
    if (!truncated && textFrom < html.size() && i == std::string_view::npos) charge(textFrom, html.size() - textFrom);
    if (cut.empty() && !truncated) return {};
    std::string out;
    out.reserve(truncateAt);
    std::size_t at = 0;
    for (auto [from, to] : cut) {
        if (from >= truncateAt) break;
        out.append(html.substr(at, from - at));
        at = to;
    }
    if (at < truncateAt) out.append(html.substr(at, truncateAt - at));
    return {std::move(out), truncated};
}

}  // namespace quillmar::web
