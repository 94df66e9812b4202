#include "web/css_filter.h"

#include "platform/ascii.h"
#include "web/url_policy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

namespace quillmar::web {

namespace {

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// A comment can hide a keyword from a plain text test ("exp/**/ression").
std::string withoutComments(std::string_view css) {
    std::string out;
    out.reserve(css.size());
    for (std::size_t i = 0; i < css.size();) {
        if (css.compare(i, 2, "/*") == 0) {
            std::size_t end = css.find("*/", i + 2);
            i = end == std::string_view::npos ? css.size() : end + 2;
            out += ' ';
            continue;
        }
        out += css[i++];
    }
    return out;
}

// Split at semicolons outside quotes and parentheses.
std::vector<std::string_view> declarations(std::string_view css) {
    std::vector<std::string_view> out;
    char quote = 0;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < css.size(); ++i) {
        char c = css[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth > 0) --depth;
        } else if (c == ';' && depth == 0) {
            out.push_back(css.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(css.substr(start));
    return out;
}

bool isFamily(std::string_view name, std::string_view family) {
    return name == family || (name.starts_with(family) && name.size() > family.size() && name[family.size()] == '-');
}

constexpr std::array kProperties{
    "color",        "width",           "height",         "max-width",   "min-width",      "max-height",
    "min-height",   "line-height",     "vertical-align", "display",     "letter-spacing", "word-spacing",
    "word-break",   "word-wrap",       "overflow-wrap",  "white-space", "float",          "clear",
    "table-layout", "border-collapse", "border-spacing", "empty-cells", "caption-side",   "direction",
    "visibility",   "overflow",        "overflow-x",     "overflow-y",  "box-sizing",
};
constexpr std::array kPropertyFamilies{"font", "text", "margin", "padding", "border", "background", "list-style"};

bool allowedProperty(std::string_view name) {
    // A name with anything but letters, digits and hyphens ("background-x
    // position", made by a comment) is no property at all.
    if (!std::ranges::all_of(name, [](unsigned char c) { return std::isalnum(c) || c == '-'; })) return false;
    if (isFamily(name, "border-image")) return false;
    if (std::ranges::any_of(kProperties, [&](const char* p) { return name == p; })) return true;
    return std::ranges::any_of(kPropertyFamilies, [&](const char* f) { return isFamily(name, f); });
}

constexpr std::array kDisplayValues{
    "none",
    "block",
    "inline",
    "inline-block",
    "list-item",
    "table",
    "inline-table",
    "table-row",
    "table-cell",
    "table-row-group",
    "table-header-group",
    "table-footer-group",
    "table-column",
    "table-column-group",
    "table-caption",
    "flex",
    "inline-flex",
};

bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// The argument of url(...) starting at `open` (the parenthesis); none when unterminated.
std::optional<std::string_view> urlArgument(std::string_view value, std::size_t open, std::size_t& close) {
    close = value.find(')', open);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view arg = trim(value.substr(open + 1, close - open - 1));
    if (arg.size() >= 2 && (arg.front() == '"' || arg.front() == '\'') && arg.back() == arg.front()) {
        arg = arg.substr(1, arg.size() - 2);
    }
    return arg;
}

bool safeDataImage(std::string_view url) {
    if (!isDataImageUrl(url)) return false;
    std::size_t comma = url.find(',');
    if (comma == std::string_view::npos) return false;
    return std::ranges::all_of(url.substr(comma + 1), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == ' ';
    });
}

// A number of a value with its unit ("12px", "-0.5em", "150%"), outside
// functions and colour hashes.
struct Quantity {
    double value = 0;
    std::string unit;
    bool afterSlash = false;  // the line height of a font shorthand
};

std::vector<Quantity> quantities(std::string_view v) {
    std::vector<Quantity> out;
    int depth = 0;
    bool slash = false;
    for (std::size_t i = 0; i < v.size();) {
        char c = v[i];
        if (c == '(') ++depth;
        if (c == ')' && depth > 0) --depth;
        if (c == '/') slash = true;
        const bool startsNumber = std::isdigit(static_cast<unsigned char>(c)) ||
                                  ((c == '-' || c == '+' || c == '.') && i + 1 < v.size() &&
                                   (std::isdigit(static_cast<unsigned char>(v[i + 1])) || v[i + 1] == '.'));
        if (depth > 0 || !startsNumber || (i > 0 && (isIdentChar(v[i - 1]) || v[i - 1] == '#'))) {
            // Skip a whole word so that digits inside "#1a2b3c" or "h1x" are not read.
            if (depth == 0 && (isIdentChar(c) || c == '#')) {
                while (i < v.size() && (isIdentChar(v[i]) || v[i] == '#')) ++i;
            } else {
                ++i;
            }
            continue;
        }
        std::size_t end = i + 1;
        while (end < v.size() && (std::isdigit(static_cast<unsigned char>(v[end])) || v[end] == '.')) ++end;
        Quantity q;
        q.value = std::strtod(std::string(v.substr(i, end - i)).c_str(), nullptr);
        std::size_t unitEnd = end;
        while (unitEnd < v.size() && (std::isalpha(static_cast<unsigned char>(v[unitEnd])) || v[unitEnd] == '%'))
            ++unitEnd;
        q.unit = std::string(v.substr(end, unitEnd - end));
        q.afterSlash = slash;
        slash = false;
        out.push_back(std::move(q));
        i = unitEnd;
    }
    return out;
}

// The size of a quantity in CSS pixels at the default 16px font; none for
// units that grow with the window or are unknown.
std::optional<double> inPixels(const Quantity& q) {
    if (q.value == 0) return 0.0;
    if (q.unit == "px") return q.value;
    if (q.unit == "em" || q.unit == "rem") return q.value * 16;
    if (q.unit == "%") return q.value * 0.16;
    if (q.unit == "pt") return q.value * 4 / 3;
    if (q.unit == "ex" || q.unit == "ch") return q.value * 8;
    return std::nullopt;
}

constexpr double kMaxShadowOffset = 4;  // px
constexpr double kMaxFontSize = 64;     // px

bool withinFontSize(const Quantity& q) {
    auto px = inPixels(q);
    return q.unit.empty() ? q.value <= kMaxFontSize : px && *px <= kMaxFontSize;
}

// A line box squeezed below its text lets large glyphs spill out over
// whatever sits above and below the mail.
bool withinLineHeight(const Quantity& q) {
    if (q.unit.empty() || q.unit == "em" || q.unit == "rem") return q.value >= 0.8;
    if (q.unit == "%") return q.value >= 80;
    auto px = inPixels(q);
    return px && *px >= 8;
}

// Values that would draw the mail's text outside its own box, over the
// page's controls: negative margins, indents and spacing; text shadows cast
// far away; very large type on a line height that does not hold it.
bool withinBox(std::string_view name, std::string_view v) {
    const bool spacing =
        isFamily(name, "margin") || name == "text-indent" || name == "letter-spacing" || name == "word-spacing";
    if (!spacing && name != "text-shadow" && name != "font-size" && name != "line-height" && name != "font") {
        return true;
    }
    const std::vector<Quantity> qs = quantities(v);
    if (spacing) {
        return std::ranges::none_of(qs, [](const Quantity& q) { return q.value < 0; });
    }
    if (name == "text-shadow") {
        return std::ranges::all_of(qs, [](const Quantity& q) {
            auto px = inPixels(q);
            return px && *px >= -kMaxShadowOffset && *px <= kMaxShadowOffset;
        });
    }
    if (name == "font-size") return std::ranges::all_of(qs, withinFontSize);
    if (name == "line-height") return std::ranges::all_of(qs, withinLineHeight);
    if (name == "font") {
        return std::ranges::all_of(qs, [](const Quantity& q) {
            return q.afterSlash ? withinLineHeight(q) : (q.unit.empty() || withinFontSize(q));
        });
    }
    return true;
}

bool safeValue(std::string_view name, std::string_view value, bool allowDataImages) {
    if (value.empty()) return false;
    for (char ch : value) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Escapes and at-rules are how filters get walked around; markup
        // characters have no business in a value.
        if (c < 0x20 || c == 0x7f || c == '\\' || c == '<' || c == '>' || c == '{' || c == '}' || c == '@' ||
            c == '`') {
            return false;
        }
    }
    const std::string v = asciiLower(value);
    for (const char* bad : {"expression", "javascript", "vbscript", "behavior", "binding"}) {
        if (v.find(bad) != std::string::npos) return false;
    }
    // With images held back no url( stays, not even inside a string, so that
    // the output can be checked for it as text.
    if (!allowDataImages && v.find("url(") != std::string::npos) return false;
    char quote = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            continue;
        }
        if (c != '(') continue;
        std::size_t start = i;
        while (start > 0 && isIdentChar(v[start - 1])) --start;
        std::string_view fn = std::string_view(v).substr(start, i - start);
        if (fn == "rgb" || fn == "rgba" || fn == "hsl" || fn == "hsla") continue;
        if (fn != "url" || !allowDataImages) return false;
        std::size_t close = 0;
        auto arg = urlArgument(value, i, close);
        if (!arg || !safeDataImage(*arg)) return false;
        i = close;
    }
    if (quote) return false;
    if (!withinBox(name, v)) return false;
    if (name == "display") {
        return std::ranges::any_of(kDisplayValues, [&](const char* d) { return v == d; });
    }
    return true;
}

struct Declaration {
    std::string name;
    std::string value;
    bool important = false;
};

bool isNone(const Declaration& d) { return asciiLower(d.value) == "none"; }

// A float must stay within the width of what holds it, and a box given a
// height keeps its content inside: text overflowing a zero-height box would
// be drawn over whatever follows the mail.
void keepInBox(std::vector<Declaration>& ds) {
    auto has = [&](std::string_view n) {
        return std::ranges::any_of(ds, [&](const Declaration& d) { return d.name == n; });
    };
    const bool floating = std::ranges::any_of(ds, [](const Declaration& d) { return d.name == "float" && !isNone(d); });
    if (floating) {
        std::erase_if(ds, [](const Declaration& d) {
            if (d.name == "min-width" || d.name == "min-height" || d.name == "max-width") return true;
            if (d.name != "height" && d.name != "max-height") return false;
            const std::vector<Quantity> qs = quantities(asciiLower(d.value));
            return std::ranges::any_of(qs, [](const Quantity& q) {
                if (q.unit == "%") return q.value > 100;
                auto px = inPixels(q);
                return !px || *px > 1000;
            });
        });
        ds.push_back({"max-width", "100%", true});
    }
    if (has("height") || has("max-height")) {
        std::erase_if(ds, [](const Declaration& d) {
            if (d.name != "overflow" && d.name != "overflow-y") return false;
            const std::string v = asciiLower(d.value);
            return v.find("visible") != std::string::npos;
        });
        if (!has("overflow") && !has("overflow-y")) ds.push_back({"overflow", "hidden", false});
    }
}

}  // namespace

std::string filterStyle(std::string_view style, bool allowDataImages) {
    const std::string css = withoutComments(style);
    std::vector<Declaration> kept;
    for (std::string_view decl : declarations(css)) {
        std::size_t colon = decl.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = asciiLower(trim(decl.substr(0, colon)));
        std::string_view value = trim(decl.substr(colon + 1));
        bool important = false;
        if (std::size_t bang = value.rfind('!'); bang != std::string_view::npos) {
            if (asciiLower(trim(value.substr(bang + 1))) != "important") continue;
            important = true;
            value = trim(value.substr(0, bang));
        }
        if (!allowedProperty(name) || !safeValue(name, value, allowDataImages)) continue;
        kept.push_back({name, std::string(value), important});
    }
    keepInBox(kept);
    std::string out;
    for (const Declaration& d : kept) {
        if (!out.empty()) out += "; ";
        out += d.name;
        out += ": ";
        out += d.value;
        if (d.important) out += " !important";
    }
    return out;
}

}  // namespace quillmar::web
