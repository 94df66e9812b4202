#include "web/sanitize.h"

#include "platform/ascii.h"
#include "web/css_filter.h"
#include "web/parse_limits.h"
#include "web/url_policy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace quillmar::web {

namespace {

template <std::size_t N>
bool inSet(const std::array<const char*, N>& set, std::string_view name) {
    return std::ranges::any_of(set, [&](const char* s) { return name == s; });
}

// Written back out; any other HTML element gives way to its content.
constexpr std::array kAllowedElements{
    "a",      "abbr",    "address", "article", "aside", "b",          "bdi",      "bdo",     "big",    "blockquote",
    "br",     "caption", "center",  "cite",    "code",  "col",        "colgroup", "dd",      "del",    "details",
    "dfn",    "div",     "dl",      "dt",      "em",    "figcaption", "figure",   "font",    "footer", "h1",
    "h2",     "h3",      "h4",      "h5",      "h6",    "header",     "hr",       "i",       "img",    "ins",
    "kbd",    "li",      "main",    "mark",    "nav",   "ol",         "p",        "picture", "pre",    "q",
    "rp",     "rt",      "ruby",    "s",       "samp",  "section",    "small",    "source",  "span",   "strike",
    "strong", "sub",     "summary", "sup",     "table", "tbody",      "td",       "tfoot",   "th",     "thead",
    "time",   "tr",      "tt",      "u",       "ul",    "var",        "wbr",
};

// Presentation attributes that carry no URL and run nothing. class and id
// are left out on purpose: the mail would share the page's class names and
// element ids, which the page's styles and scripts rely on.
constexpr std::array kPlainAttributes{
    "title",  "dir",         "lang",        "align",       "valign",  "width",   "height",  "bgcolor", "color",
    "border", "bordercolor", "cellpadding", "cellspacing", "colspan", "rowspan", "face",    "size",    "nowrap",
    "span",   "start",       "type",        "reversed",    "summary", "scope",   "headers", "abbr",    "hspace",
    "vspace", "datetime",    "clear",       "noshade",     "value",   "alt",
};

constexpr std::array kBackgroundElements{"table", "thead", "tbody", "tfoot", "tr", "td", "th"};

bool isNumber(std::string_view v) {
    return !v.empty() && v.size() <= 9 && std::ranges::all_of(v, [](unsigned char c) { return std::isdigit(c); });
}

// Legacy size attributes as a browser reads them ("600", "600px", "100%",
// "50.5"), kept only within sizes no mail layout needs to exceed: a table far
// wider than the box, laid out right to left, would reach over the page.
bool saneSize(std::string_view v, long maxPixels) {
    std::string s = asciiLower(v);
    std::string_view t = s;
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    bool percent = false;
    if (t.ends_with('%')) {
        percent = true;
        t.remove_suffix(1);
    } else if (t.ends_with("px")) {
        t.remove_suffix(2);
    }
    std::string_view whole = t.substr(0, t.find('.'));
    if (!isNumber(whole)) return false;
    if (whole.size() < t.size() && !isNumber(t.substr(whole.size() + 1))) return false;
    const long n = std::stol(std::string(whole));
    return percent ? n <= 100 : n <= maxPixels;
}

constexpr long kMaxWidthAttribute = 2000;
constexpr long kMaxHeightAttribute = 4000;
constexpr std::array kDirValues{"ltr", "rtl", "auto"};
constexpr std::array kAlignValues{"left",   "right",    "center",    "justify",   "top",     "middle",
                                  "bottom", "baseline", "absmiddle", "absbottom", "texttop", "char"};

bool saneValue(std::string_view name, std::string_view value) {
    if (name == "width") return saneSize(value, kMaxWidthAttribute);
    if (name == "height") return saneSize(value, kMaxHeightAttribute);
    if (name == "dir") return inSet(kDirValues, asciiLower(value));
    if (name == "align") return inSet(kAlignValues, asciiLower(value));
    return true;
}

// A colour attribute of the body as it goes into CSS text: a hex colour
// (with or without its '#', as browsers read it) or a colour name.
std::optional<std::string> bodyColour(std::string_view v) {
    std::string c = asciiLower(v);
    while (!c.empty() && c.back() == ' ') c.pop_back();
    while (!c.empty() && c.front() == ' ') c.erase(0, 1);
    std::string_view hex = c;
    if (hex.starts_with('#')) hex.remove_prefix(1);
    const bool isHex =
        (hex.size() == 3 || hex.size() == 6) && std::ranges::all_of(hex, [](char ch) { return hexValue(ch) >= 0; });
    if (isHex) return "#" + std::string(hex);
    if (!c.empty() && c.size() <= 24 && std::ranges::all_of(c, [](unsigned char ch) { return std::isalpha(ch); }))
        return c;
    return std::nullopt;
}

void filterAttributes(const HtmlNode& in, HtmlNode& out, const SanitizeOptions& options) {
    const bool block = options.blockRemoteImages;
    const std::string_view own = options.own.host();
    for (const HtmlAttribute& parsed : in.attributes) {
        // Checked as it will be written: a control character the check let
        // through (say in a host) comes out as U+FFFD, which it might not.
        const HtmlAttribute a{parsed.name, withControlsReplaced(parsed.value)};
        const std::string& name = a.name;
        if (name == "style") {
            std::string style = filterStyle(a.value, !block);
            if (!style.empty()) out.attributes.push_back({name, std::move(style)});
        } else if (name == "href") {
            if (out.name != "a") continue;
            if (auto url = checkUrl(a.value, UrlUse::Link, own)) out.attributes.push_back({name, std::move(url->url)});
        } else if (name == "src") {
            if (out.name != "img") continue;
            if (auto url = checkUrl(a.value, UrlUse::Image, own)) {
                out.attributes.push_back({block && url->remote ? "data-src" : "src", std::move(url->url)});
            }
        } else if (name == "srcset") {
            if (block || (out.name != "img" && out.name != "source")) continue;
            if (auto set = checkSrcset(a.value, own)) out.attributes.push_back({name, std::move(*set)});
        } else if (name == "background") {
            if (!inSet(kBackgroundElements, out.name)) continue;
            auto url = checkUrl(a.value, UrlUse::Image, own);
            if (url && !(block && url->remote)) out.attributes.push_back({name, std::move(url->url)});
        } else if (out.name == "source" && (name == "media" || name == "sizes")) {
            out.attributes.push_back(a);
        } else if (inSet(kPlainAttributes, name) && saneValue(name, a.value)) {
            out.attributes.push_back(a);
        }
    }
}

// How much of the output is still to be written; reconstructed formatting
// elements can make a small body into a huge tree.
struct Budget {
    std::size_t nodes = kMaxSanitizedNodes;
    std::size_t bytes = kMaxSanitizedBytes;
    bool exhausted = false;

    bool take(std::size_t size) {
        if (exhausted || nodes == 0 || bytes < size) {
            exhausted = true;
            return false;
        }
        --nodes;
        bytes -= size;
        return true;
    }
};

std::size_t sizeOf(const HtmlNode& element) {
    std::size_t n = 2 * element.name.size() + 5;
    for (const HtmlAttribute& a : element.attributes) n += a.name.size() + a.value.size() + 4;
    return n;
}

// Where the walk is: inside a picture (its sources count), a link, a
// heading, a list item or a definition without a list of its own between.
struct Place {
    bool inPicture = false;
    bool inLink = false;
    bool inHeading = false;
    bool inListItem = false;
    bool inDefinition = false;
};

bool isHeading(std::string_view name) { return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6'; }

// The parser's repairs of misnested tags can build these, but a start tag of
// one of them closes the other when the page reads them: such an element
// gives way to its content so that the output reads back the same.
bool nestsOnlyInTheTree(const Place& place, std::string_view name) {
    return (place.inLink && name == "a") || (place.inHeading && isHeading(name)) ||
           (place.inListItem && name == "li") || (place.inDefinition && (name == "dd" || name == "dt"));
}

// Ruby annotations whose start tag would close the element around them
// (a p, a list item, another annotation), as the parser does with a ruby
// element in scope: the tree has them there only through an element that
// gave way.
bool annotationClosesItsParent(std::string_view parent, std::string_view name) {
    if (name != "rp" && name != "rt") return false;
    return parent == "p" || parent == "li" || parent == "dd" || parent == "dt" || parent == "rp" || parent == "rt";
}

// A marquee keeps the paragraph around it open for blocks (a div, a table, a
// list) that would close it anywhere else; once the marquee gives way, no
// written form reads such a paragraph back as one.
bool holdsMarquee(const HtmlNode& node) {
    return std::ranges::any_of(node.children, [](const HtmlNode& c) {
        return c.kind == HtmlNode::Kind::Element && (c.name == "marquee" || holdsMarquee(c));
    });
}

Place placeInside(const Place& place, std::string_view name) {
    Place p = place;
    p.inPicture = name == "picture";
    p.inLink = place.inLink || name == "a";
    p.inHeading = place.inHeading || isHeading(name);
    p.inListItem = name == "li" || (place.inListItem && name != "ul" && name != "ol");
    p.inDefinition = name == "dd" || name == "dt" || (place.inDefinition && name != "dl");
    return p;
}

void cleanInto(const HtmlNode& in, HtmlNode& out, const SanitizeOptions& options, Place place, Budget& budget) {
    for (const HtmlNode& child : in.children) {
        if (budget.exhausted) return;
        if (child.kind == HtmlNode::Kind::Text) {
            if (budget.take(child.text.size())) out.children.push_back(makeText(child.text));
            continue;
        }
        if (child.kind != HtmlNode::Kind::Element) continue;  // comments
        // SVG and MathML carry their own script and link elements, and are
        // where parser tricks live: none of it stays, text included.
        if (child.ns != HtmlNamespace::Html || isDroppedWithContent(child.name)) continue;
        if (!inSet(kAllowedElements, child.name) || nestsOnlyInTheTree(place, child.name) ||
            annotationClosesItsParent(out.name, child.name) || (child.name == "p" && holdsMarquee(child))) {
            cleanInto(child, out, options, place, budget);
            continue;
        }
        HtmlNode element = makeElement(child.name);
        filterAttributes(child, element, options);
        if (!budget.take(sizeOf(element))) return;
        if (child.name == "source") {
            // Only as an image choice inside picture, and only with something to load.
            if (place.inPicture && element.attribute("srcset")) out.children.push_back(std::move(element));
            continue;
        }
        cleanInto(child, element, options, placeInside(place, child.name), budget);
        out.children.push_back(std::move(element));
    }
}

// The body is shown inside a standards-mode page, so it is read in that mode
// whatever doctype it has: a quirks-mode reading (a table inside a p, say)
// would build a tree the page then builds differently.
HtmlNode parseAsPage(std::string_view html) {
    std::string text = "<!DOCTYPE html>";
    // What lies past the parser's byte bound is never read: not copied either.
    text.append(html.substr(0, kMaxParsedBytes + 1));
    return parseHtml(text, {.keepComments = false, .maxNodes = kMaxParsedNodes});
}

std::string render(std::string_view html, const SanitizeOptions& options, int64_t messageID,
                   const InlineImageReader* readImages, std::string_view mailbox = {}) {
    HtmlNode safe = sanitizeDocument(parseAsPage(html), options);
    // After sanitising: the attachment URLs are this application's own
    // paths, which the sanitiser would take out of a mail.
    if (readImages && *readImages && hasCIDRefs(safe)) {
        auto images = (*readImages)(messageID);
        if (images && !images->empty()) rewriteCIDRefs(safe, inlineImageMap(*images), mailbox);
    }
    addLinkTargets(safe);
    return serializeChildren(safe);
}

}  // namespace

HtmlNode sanitizeDocument(const HtmlNode& document, const SanitizeOptions& options) {
    HtmlNode out = makeDocument();
    const HtmlNode* body = findBody(document);
    if (!body) return out;
    // A div does not take the body's colour attributes: they move into its style.
    HtmlNode bodyStyle = makeElement("div");
    std::string style;
    for (const HtmlAttribute& a : body->attributes) {
        auto colour = a.name == "bgcolor" || a.name == "text" ? bodyColour(a.value) : std::nullopt;
        if (!colour) continue;
        style += (a.name == "bgcolor" ? "background-color: " : "color: ") + *colour + ";";
    }
    for (const HtmlAttribute& a : body->attributes) {
        if (a.name == "style") style += a.value;
        else if (a.name != "bgcolor" && a.name != "text" && a.name != "background") bodyStyle.attributes.push_back(a);
    }
    if (!style.empty()) bodyStyle.attributes.push_back({"style", style});
    HtmlNode wrapper = makeElement("div");
    filterAttributes(bodyStyle, wrapper, options);
    Budget budget;
    budget.bytes = std::min(options.maxBytes, kMaxSanitizedBytes);
    HtmlNode& content = wrapper.attributes.empty() ? out : wrapper;
    cleanInto(*body, content, options, {}, budget);
    if (budget.exhausted || document.truncated) {
        HtmlNode notice = makeElement("p");
        notice.children.push_back(makeText(std::string(kTruncatedNotice)));
        content.children.push_back(std::move(notice));
    }
    if (!wrapper.attributes.empty()) out.children.push_back(std::move(wrapper));
    return out;
}

std::string sanitizeHtml(std::string_view html, const SanitizeOptions& options) {
    SanitizeOptions bounded = options;
    bounded.maxBytes = std::min(options.maxBytes, sanitizedBytesFor(html.size()));
    return serializeChildren(sanitizeDocument(parseAsPage(html), bounded));
}

std::string safeHTML(std::string_view html, const OwnOrigin& own) {
    return render(html, {.own = own, .maxBytes = sanitizedBytesFor(html.size())}, 0, nullptr);
}

std::string safeHTMLWithCID(int64_t messageID, std::string_view html, const InlineImageReader& readImages,
                            const OwnOrigin& own, std::string_view mailbox) {
    return render(html, {.own = own, .maxBytes = sanitizedBytesFor(html.size())}, messageID, &readImages, mailbox);
}

std::string safeHTMLNoImages(std::string_view html, const OwnOrigin& own) {
    return render(html, {.own = own, .blockRemoteImages = true, .maxBytes = sanitizedBytesFor(html.size())}, 0,
                  nullptr);
}

}  // namespace quillmar::web
