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

constexpr std::array kNotNesting{"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img",
                                 "input", "keygen", "link", "meta", "param", "source", "track", "wbr", "p", "li",
                                 "dt", "dd", "tr", "td", "th", "option", "optgroup", "rb", "rt", "rp", "thead",
                                 "tbody", "tfoot", "colgroup", "caption", "image", "html", "head", "body"};
constexpr std::array kRawContent{"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"};

bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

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
    std::size_t end = 0;  // past the '>'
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

bool isForeignRoot(std::string_view name) {
    return name == "svg" || name == "math";
}

}  // namespace

std::optional<std::string> limitParseCost(std::string_view html) {
    std::vector<std::string> open;
    std::size_t foreignOpen = 0;  // svg and math elements among them
    auto push = [&](std::string name) {
        if (isForeignRoot(name)) ++foreignOpen;
        open.push_back(std::move(name));
    };
    std::vector<std::pair<std::size_t, std::size_t>> cut;
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        if (html.compare(i, 4, "<!--") == 0) {
            // Ends as the parser ends it: at "-->", "--!>", or right away in "<!-->" and "<!--->".
            std::size_t from = i + 4;
            if (html.compare(from, 1, ">") == 0 || html.compare(from, 2, "->") == 0) {
                i = html.find('>', from);
                i = i == std::string_view::npos ? html.size() : i + 1;
                continue;
            }
            std::size_t a = html.find("-->", from);
            std::size_t b = html.find("--!>", from);
            std::size_t end = std::min(a, b);
            i = end == std::string_view::npos ? html.size() : end + (end == a ? 3 : 4);
            continue;
        }
        const bool closing = i + 1 < html.size() && html[i + 1] == '/';
        const std::size_t nameStart = i + (closing ? 2 : 1);
        if (nameStart >= html.size() || !isAsciiAlpha(html[nameStart])) {
            i = nameStart;
            continue;
        }
        std::size_t nameEnd = nameStart;
        while (nameEnd < html.size() && !std::strchr(" \t\n\r\f/>", html[nameEnd])) ++nameEnd;
        const std::string name = asciiLower(html.substr(nameStart, nameEnd - nameStart));
        const TagExtent tag = scanTag(html, i);
        const std::size_t end = tag.end;
        if (closing) {
            if (auto it = std::ranges::find(open.rbegin(), open.rend(), name); it != open.rend()) {
                auto from = std::next(it).base();
                foreignOpen -= std::count_if(from, open.end(), [](const std::string& n) { return isForeignRoot(n); });
                open.erase(from, open.end());
            }
        } else if (tag.attributes > kMaxAttributesBeforeParse) {
            cut.emplace_back(i, end);
        } else if (foreignOpen > 0) {
            // Inside SVG or MathML nothing is raw text; count everything.
            if (open.size() >= kMaxNestingBeforeParse) {
                cut.emplace_back(i, end);
            } else if (html[end - 2] != '/') {
                push(name);
            }
        } else if (name == "plaintext") {
            break;
        } else if (contains(kRawContent, name)) {
            std::size_t close = findNoCase(html, "</" + name, end);
            i = close == std::string_view::npos ? html.size() : close;
            continue;
        } else if (!contains(kNotNesting, name) && html[end - 2] != '/') {
            if (open.size() >= kMaxNestingBeforeParse) {
                cut.emplace_back(i, end);
            } else {
                push(name);
            }
        }
        i = end;
    }
    if (cut.empty()) return std::nullopt;
    std::string out;
    out.reserve(html.size());
    std::size_t at = 0;
    for (auto [from, to] : cut) {
        out.append(html.substr(at, from - at));
        at = to;
    }
    out.append(html.substr(at));
    return out;
}

}  // namespace quillmar::web
