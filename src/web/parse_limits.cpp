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

// An end tag finds its element only within these: beyond one (a table
// cell's content, say) the parser ignores it and the elements stay open.
constexpr std::array kScopeBoundaries{"applet", "caption", "html",   "table",   "td",
                                      "th",     "marquee", "object", "template"};
// When one of these is open inside a formatting element, that element's end
// tag moves it into a copy of the formatting element instead of closing it:
// the block and what it holds stay open.
constexpr std::array kSpecial{"address", "applet",   "article", "aside",    "blockquote", "center", "details",
                              "dir",     "div",      "dl",      "fieldset", "figcaption", "figure", "footer",
                              "form",    "h1",       "h2",      "h3",       "h4",         "h5",     "h6",
                              "header",  "hgroup",   "listing", "main",     "marquee",    "menu",   "nav",
                              "object",  "ol",       "pre",     "search",   "section",    "select", "summary",
                              "table",   "template", "ul",      "button",   "frameset",   "iframe", "noscript"};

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

// Where a long body is cut: a tag this close to the end is left out whole.
constexpr std::size_t kMaxTagBytesAtCut = 64u << 10;

bool isForeignRoot(std::string_view name) { return name == "svg" || name == "math"; }

}  // namespace

LimitedBody limitParseCost(std::string_view whole) {
    // A body beyond the byte bound ends at the last tag before it, or at the
    // bound itself (on a character boundary) in a long run of text.
    std::string_view html = whole.substr(0, kMaxParsedBytes);
    if (whole.size() > kMaxParsedBytes) {
        std::size_t at = html.rfind('<');
        if (at == std::string_view::npos || html.size() - at > kMaxTagBytesAtCut) {
            at = html.size();
            while (at > 0 && (static_cast<unsigned char>(whole[at]) & 0xC0) == 0x80) --at;
        }
        html = html.substr(0, at);
    }
    // The open elements, with what end tags need to know of them.
    struct Open {
        std::string name;
        bool boundary = false;
        bool special = false;
    };
    std::vector<Open> open;
    std::size_t foreignOpen = 0;  // svg and math elements among them
    std::size_t rubyOpen = 0;
    auto push = [&](std::string name) {
        if (isForeignRoot(name)) ++foreignOpen;
        if (name == "ruby") ++rubyOpen;
        const bool boundary = contains(kScopeBoundaries, name), special = contains(kSpecial, name);
        open.push_back({std::move(name), boundary, special});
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
    std::size_t nodes = 0;
    // Text on both sides of a tag that was cut is one text node.
    bool afterText = false;
    auto charge = [&](std::size_t at, std::size_t bytes, bool node = true) {
        afterText = false;
        if (reopen) {
            cost += activeCost;
            nodes += active.size();
            reopen = false;
        }
        cost += bytes + kNodeCost;
        nodes += node ? 1 : 0;
        if ((cost > kMaxParseCost || nodes > kMaxParsedNodes) && !truncated) {
            truncated = true;
            truncateAt = at;
        }
    };
    auto popFrom = [&](std::vector<Open>::iterator from) {
        foreignOpen -= std::count_if(from, open.end(), [](const Open& o) { return isForeignRoot(o.name); });
        rubyOpen -= std::count_if(from, open.end(), [](const Open& o) { return o.name == "ruby"; });
        open.erase(from, open.end());
    };
    // An end tag as the parser takes it, roughly: ignored unless its element
    // is in scope; a formatting element with a block open inside it leaves
    // that block open (its copy takes the block's content), so the depth does
    // not fall back; otherwise everything down to the element closes.
    auto closeElement = [&](const std::string& name, bool formatting) {
        auto it = open.rbegin();
        // Inside SVG or MathML an end tag closes whatever matches.
        while (it != open.rend() && it->name != name && (foreignOpen > 0 || !it->boundary)) ++it;
        const bool inScope = it != open.rend() && it->name == name;
        if (inScope) {
            auto from = std::next(it).base();
            auto block = formatting ? std::find_if(std::next(from), open.end(), [](const Open& o) { return o.special; })
                                    : open.end();
            if (block != open.end()) {
                open.erase(from);
            } else {
                popFrom(from);
            }
        }
        if (formatting && (inScope || it == open.rend())) {
            auto a = std::ranges::find(active.rbegin(), active.rend(), name, &Active::name);
            if (a != active.rend()) {
                activeCost -= a->tag.size() + kNodeCost;
                active.erase(std::next(a).base());
            }
        }
        if (!formatting) reopen = true;
    };
    std::size_t i = 0;
    std::size_t textFrom = 0;
    while (!truncated && (i = html.find('<', i)) != std::string_view::npos) {
        if (i > textFrom) {
            charge(textFrom, i - textFrom, !afterText);
            afterText = true;
        }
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
            closeElement(name, formatting);
            charge(i, 0, false);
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
            // A link start tag ends the link still open, and a nobr the nobr,
            // as their end tags would.
            if ((name == "a" && std::ranges::find(active, name, &Active::name) != active.end()) ||
                (name == "nobr" && std::ranges::find(open, name, &Open::name) != open.end()))
                closeElement(name, true);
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
    if (!truncated && textFrom < html.size() && i == std::string_view::npos)
        charge(textFrom, html.size() - textFrom, !afterText);
    if (html.size() < whole.size()) truncated = true;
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
