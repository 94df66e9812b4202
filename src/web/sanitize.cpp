#include "web/sanitize.h"

#include "web/css_filter.h"
#include "web/url_policy.h"

#include <algorithm>
#include <array>

namespace quillmar::web {

namespace {

template <std::size_t N>
bool inSet(const std::array<const char*, N>& set, std::string_view name) {
    return std::ranges::any_of(set, [&](const char* s) { return name == s; });
}

// Gone with everything inside: active content, document-level elements,
// forms and their controls, embedded media and anything that loads a frame.
constexpr std::array kDroppedWithContent{
    "script", "style", "title", "head", "iframe", "frame", "frameset", "object", "embed", "applet",
    "param", "base", "basefont", "bgsound", "meta", "link", "noscript", "noembed", "noframes", "template",
    "input", "button", "select", "textarea", "option", "optgroup", "datalist", "output", "keygen",
    "progress", "meter", "canvas", "audio", "video", "track", "map", "area", "portal",
};

// Written back out; any other HTML element gives way to its content.
constexpr std::array kAllowedElements{
    "a", "abbr", "address", "article", "aside", "b", "bdi", "bdo", "big", "blockquote", "br", "caption",
    "center", "cite", "code", "col", "colgroup", "dd", "del", "details", "dfn", "div", "dl", "dt", "em",
    "figcaption", "figure", "font", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "i", "img",
    "ins", "kbd", "li", "main", "mark", "nav", "ol", "p", "picture", "pre", "q", "rp", "rt", "ruby", "s",
    "samp", "section", "small", "source", "span", "strike", "strong", "sub", "summary", "sup", "table",
    "tbody", "td", "tfoot", "th", "thead", "time", "tr", "tt", "u", "ul", "var", "wbr",
};

// Presentation attributes that carry no URL and run nothing. class and id
// are left out on purpose: the mail would share the page's class names and
// element ids, which the page's styles and scripts rely on.
constexpr std::array kPlainAttributes{
    "title", "dir", "lang", "align", "valign", "width", "height", "bgcolor", "color", "border",
    "bordercolor", "cellpadding", "cellspacing", "colspan", "rowspan", "face", "size", "nowrap", "span",
    "start", "type", "reversed", "summary", "scope", "headers", "abbr", "hspace", "vspace", "datetime",
    "clear", "noshade", "value", "alt",
};

constexpr std::array kBackgroundElements{"table", "thead", "tbody", "tfoot", "tr", "td", "th"};

void filterAttributes(const HtmlNode& in, HtmlNode& out, const SanitizeOptions& options) {
    const bool block = options.blockRemoteImages;
    for (const HtmlAttribute& a : in.attributes) {
        const std::string& name = a.name;
        if (name == "style") {
            std::string style = filterStyle(a.value, !block);
            if (!style.empty()) out.attributes.push_back({name, std::move(style)});
        } else if (name == "href") {
            if (out.name != "a") continue;
            if (auto url = checkUrl(a.value, UrlUse::Link)) out.attributes.push_back({name, std::move(url->url)});
        } else if (name == "src") {
            if (out.name != "img") continue;
            if (auto url = checkUrl(a.value, UrlUse::Image)) {
                out.attributes.push_back({block && url->remote ? "data-src" : "src", std::move(url->url)});
            }
        } else if (name == "srcset") {
            if (block || (out.name != "img" && out.name != "source")) continue;
            if (auto set = checkSrcset(a.value)) out.attributes.push_back({name, std::move(*set)});
        } else if (name == "background") {
            if (!inSet(kBackgroundElements, out.name)) continue;
            auto url = checkUrl(a.value, UrlUse::Image);
            if (url && !(block && url->remote)) out.attributes.push_back({name, std::move(url->url)});
        } else if (out.name == "source" && (name == "media" || name == "sizes")) {
            out.attributes.push_back(a);
        } else if (inSet(kPlainAttributes, name)) {
            out.attributes.push_back(a);
        }
    }
}

void cleanInto(const HtmlNode& in, HtmlNode& out, const SanitizeOptions& options, bool inPicture) {
    for (const HtmlNode& child : in.children) {
        if (child.kind == HtmlNode::Kind::Text) {
            out.children.push_back(makeText(child.text));
            continue;
        }
        if (child.kind != HtmlNode::Kind::Element) continue;  // comments
        // SVG and MathML carry their own script and link elements, and are
        // where parser tricks live: none of it stays, text included.
        if (child.ns != HtmlNamespace::Html || inSet(kDroppedWithContent, child.name)) continue;
        if (!inSet(kAllowedElements, child.name)) {
            cleanInto(child, out, options, inPicture);
            continue;
        }
        HtmlNode element = makeElement(child.name);
        filterAttributes(child, element, options);
        if (child.name == "source") {
            // Only as an image choice inside picture, and only with something to load.
            if (inPicture && element.attribute("srcset")) out.children.push_back(std::move(element));
            continue;
        }
        cleanInto(child, element, options, child.name == "picture");
        out.children.push_back(std::move(element));
    }
}

// The body is shown inside a standards-mode page, so it is read in that mode
// whatever doctype it has: a quirks-mode reading (a table inside a p, say)
// would build a tree the page then builds differently.
HtmlNode parseAsPage(std::string_view html) {
    std::string text = "<!DOCTYPE html>";
    text.append(html);
    return parseHtml(text);
}

std::string render(std::string_view html, const SanitizeOptions& options, int64_t messageID,
                   const InlineImageReader* readImages) {
    HtmlNode safe = sanitizeDocument(parseAsPage(html), options);
    // After sanitising: the attachment URLs are this application's own
    // paths, which the sanitiser would take out of a mail.
    if (readImages && *readImages && hasCIDRefs(safe)) {
        auto images = (*readImages)(messageID);
        if (images && !images->empty()) rewriteCIDRefs(safe, inlineImageMap(*images));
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
        if (a.name == "bgcolor") style += "background-color: " + a.value + ";";
        if (a.name == "text") style += "color: " + a.value + ";";
    }
    for (const HtmlAttribute& a : body->attributes) {
        if (a.name == "style") style += a.value;
        else if (a.name != "bgcolor" && a.name != "text" && a.name != "background") bodyStyle.attributes.push_back(a);
    }
    if (!style.empty()) bodyStyle.attributes.push_back({"style", style});
    HtmlNode wrapper = makeElement("div");
    filterAttributes(bodyStyle, wrapper, options);
    if (wrapper.attributes.empty()) {
        cleanInto(*body, out, options, false);
    } else {
        cleanInto(*body, wrapper, options, false);
        out.children.push_back(std::move(wrapper));
    }
    return out;
}

std::string sanitizeHtml(std::string_view html, const SanitizeOptions& options) {
    return serializeChildren(sanitizeDocument(parseAsPage(html), options));
}

std::string safeHTML(std::string_view html) {
    return render(html, {}, 0, nullptr);
}

std::string safeHTMLWithCID(int64_t messageID, std::string_view html, const InlineImageReader& readImages) {
    return render(html, {}, messageID, &readImages);
}

std::string safeHTMLNoImages(std::string_view html) {
    return render(html, {.blockRemoteImages = true}, 0, nullptr);
}

}  // namespace quillmar::web
