/*
 * Parses HTML with gumbo into an HtmlNode tree that owns its strings, and writes such a tree back
 * as HTML. parseHtml caps the input with limitParseCost, then convert and convertChildren copy
 * gumbo's nodes by mutual recursion, sharing one CopyBudget, before gumbo's own tree is freed. On
 * the way out write and writeChildren walk the copy, and escaped text passes through
 * appendReplacing, which swaps code points the parser would not read back unchanged. The node
 * methods edit attributes in place between the two.
 */
#include "web/html_tree.h"

#include "platform/ascii.h"
#include "web/parse_limits.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>

namespace quillmar::web {

namespace {

template <std::size_t N>
bool contains(const std::array<const char*, N>& set, std::string_view name) {
    // Comparing a string_view with a C string compares the characters, and case counts, so names
    // must come in lower case.
    return std::ranges::any_of(set, [&](const char* s) { return name == s; });
}

// The name of an unknown element as the tokenizer read it, up to an HTML
// blank, '/' or '>'. gumbo_tag_from_original_text stops at any isspace()
// character, so "<tr\v>" would pass for a tr element.
std::string unknownTagName(const GumboStringPiece& original) {
    // Elements the parser supplied have no source text and get an empty name.
    if (!original.data || original.length < 2 || original.data[0] != '<') return {};
    std::string_view tag(original.data + 1, original.length - 1);
    if (tag.starts_with('/')) tag.remove_prefix(1);
    // "<My-Tag/>" gives "my-tag"; with no delimiter found, the whole rest is the name.
    return asciiLower(tag.substr(0, tag.find_first_of(" \t\n\f\r/>")));
}

// Gumbo's plain names are all lower case, while SVG has mixed-case ones such as foreignObject. The
// SVG table is therefore asked first, and returns null for names that need no special case.
std::string elementName(const GumboElement& e) {
    if (e.tag != GUMBO_TAG_UNKNOWN) {
        if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
            // gumbo_tag_from_original_text narrows the piece in place, so it works on a copy and
            // the element keeps its source span.
            GumboStringPiece piece = e.original_tag;
            gumbo_tag_from_original_text(&piece);
            if (const char* svg = gumbo_normalize_svg_tagname(&piece)) return svg;
        }
        return gumbo_normalized_tagname(e.tag);
    }
    std::string name = unknownTagName(e.original_tag);
    if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
        // The piece borrows the buffer of `name`, which has to stay unchanged until the lookup is
        // done.
        const GumboStringPiece piece{name.data(), name.size()};
        if (const char* svg = gumbo_normalize_svg_tagname(&piece)) return svg;
    }
    return name;
}

// Gumbo splits a foreign attribute into namespace and local name; this joins them again, so "href"
// in the XLink namespace becomes "xlink:href". A bare "xmlns" is already whole and takes no
// prefix.
std::string attributeName(const GumboAttribute& a) {
    std::string name = a.name;
    switch (a.attr_namespace) {
        case GUMBO_ATTR_NAMESPACE_XLINK: return "xlink:" + name;
        case GUMBO_ATTR_NAMESPACE_XML: return "xml:" + name;
        case GUMBO_ATTR_NAMESPACE_XMLNS: return name == "xmlns" ? name : "xmlns:" + name;
        default: return name;
    }
}

HtmlNamespace namespaceOf(GumboNamespaceEnum ns) {
    switch (ns) {
        case GUMBO_NAMESPACE_SVG: return HtmlNamespace::Svg;
        case GUMBO_NAMESPACE_MATHML: return HtmlNamespace::MathMl;
        default: return HtmlNamespace::Html;
    }
}

// Shared by flattenText and isDroppedWithContent. Entries are lower case because the comparison is
// exact.
constexpr std::array kDroppedWithContent{
    "script", "style",  "title",    "head",     "iframe", "frame",    "frameset", "object",  "embed",    "applet",
    "param",  "base",   "basefont", "bgsound",  "meta",   "link",     "noscript", "noembed", "noframes", "template",
    "input",  "button", "select",   "textarea", "option", "optgroup", "datalist", "output",  "keygen",   "progress",
    "meter",  "canvas", "audio",    "video",    "track",  "map",      "area",     "portal",
};

// Documents keep their children in another union member than elements do. Every other type is read
// as an element, so text and comment nodes must not be passed in.
const GumboVector& childrenOf(const GumboNode* n) {
    return n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
}

bool hidesContent(const GumboElement& e) {
    // Foreign elements are hidden whole, whatever their name.
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML) return true;
    return e.tag != GUMBO_TAG_UNKNOWN && contains(kDroppedWithContent, gumbo_normalized_tagname(e.tag));
}

// Everything below a too-deep element collapses into its text, gathered
// without recursion; the content of elements that are never shown (and of
// SVG and MathML) stays out, as it would if the tree were not cut.
std::string flattenText(const GumboNode* root) {
    std::string out;
    // Each entry is a node and the index of its next child, so the stack holds just the path from
    // the root to the current node. "<p>a<b>b</b>c</p>" yields "abc".
    std::vector<std::pair<const GumboNode*, unsigned>> stack{{root, 0}};
    while (!stack.empty()) {
        // These are references into the vector: the emplace_back below may move its storage, so
        // neither may be used after it.
        auto& [node, next] = stack.back();
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
            out += node->v.text.text;
            stack.pop_back();
            continue;
        }
        // Next is 0 when an element is first reached, so the hidden test is not repeated after
        // each child. The root is exempt because convert keeps its tag, which still tells a later
        // pass what the text belonged to. Comments fall out here too.
        if ((node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) ||
            (next == 0 && node != root && hidesContent(node->v.element))) {
            stack.pop_back();
            continue;
        }
        const GumboVector& kids = node->v.element.children;
        if (next >= kids.length) {
            stack.pop_back();
            continue;
        }
        // The index moves on before the child is pushed, so the walk resumes at the next sibling
        // once the child is popped.
        const auto* child = static_cast<const GumboNode*>(kids.data[next++]);
        stack.emplace_back(child, 0);
    }
    return out;
}

// What the copy may still take: a parse can hold far more nodes than any
// sanitised body may, and copying them all costs as much as the parse.
struct CopyBudget {
    // Nodes that may still be copied, counted down across the whole recursion.
    std::size_t nodes;
    bool keepComments;
    // Set when a node is refused, not when the count reaches 0: a document of exactly the allowed
    // size is complete.
    bool exhausted = false;
};

void convertChildren(const GumboNode* from, HtmlNode& to, std::size_t depth, CopyBudget& budget);

// Copies one node and, through convertChildren, what lies below it. The document has depth 0, html
// 1 and body 2. The caller has already charged the budget for this node.
HtmlNode convert(const GumboNode* n, std::size_t depth, CopyBudget& budget) {
    HtmlNode node;
    switch (n->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            node.kind = HtmlNode::Kind::Text;
            node.text = n->v.text.text;
            return node;
        case GUMBO_NODE_COMMENT:
            node.kind = HtmlNode::Kind::Comment;
            node.text = n->v.text.text;
            return node;
        case GUMBO_NODE_DOCUMENT:
            node.kind = HtmlNode::Kind::Document;
            node.hasDoctype = n->v.document.has_doctype;
            // The name can be null even when there is a doctype; write then falls back to "html".
            if (node.hasDoctype && n->v.document.name) node.text = n->v.document.name;
            break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
            const GumboElement& e = n->v.element;
            node.name = elementName(e);
            node.ns = namespaceOf(e.tag_namespace);
            // Limited to these three because write leaves out the tags of implied elements. Others
            // the parser adds, such as tbody, stay ordinary elements and are written with their
            // tags.
            node.implied = (n->parse_flags & GUMBO_INSERTION_IMPLIED) != 0 &&
                           (e.tag == GUMBO_TAG_HTML || e.tag == GUMBO_TAG_HEAD || e.tag == GUMBO_TAG_BODY);
            node.attributes.reserve(e.attributes.length);
            for (unsigned i = 0; i < e.attributes.length; ++i) {
                const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
                node.attributes.push_back({attributeName(*a), a->value});
            }
            // An element at depth 200 keeps its name and attributes but gets at most one child, a
            // text node, which the budget is not charged for. Nothing in the tree is therefore
            // deeper than 201.
            if (depth >= kMaxHtmlDepth) {
                std::string text = flattenText(n);
                if (!text.empty()) node.children.push_back(makeText(std::move(text)));
                return node;
            }
            break;
        }
    }
    // Text and comment nodes have returned by now, which childrenOf relies on.
    convertChildren(n, node, depth + 1, budget);
    return node;
}

void convertChildren(const GumboNode* from, HtmlNode& to, std::size_t depth, CopyBudget& budget) {
    const GumboVector& kids = childrenOf(from);
    // Bounded by the budget as well: a parent with 1,000,000 children and 100 nodes left reserves
    // 100 places.
    to.children.reserve(std::min<std::size_t>(kids.length, budget.nodes));
    for (unsigned i = 0; i < kids.length; ++i) {
        const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
        // Skipped before the budget is looked at, so an unwanted comment neither uses it up nor
        // marks the document truncated.
        if (kid->type == GUMBO_NODE_COMMENT && !budget.keepComments) continue;
        if (budget.nodes == 0) {
            budget.exhausted = true;
            return;
        }
        // Charged before the recursion, so nodes are paid for in document order and a cut loses
        // the end of the document. After that, each enclosing loop stops at its next node.
        --budget.nodes;
        to.children.push_back(convert(kid, depth, budget));
    }
}

struct OutputDeleter {
    // The parse runs with a copy of these options that differs in max_errors alone, so the
    // allocator matches.
    void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};

// These get a start tag and nothing more: no content and no end tag.
constexpr std::array kVoidElements{"area", "base",  "basefont", "bgsound", "br",   "col",   "embed",  "frame", "hr",
                                   "img",  "input", "keygen",   "link",    "meta", "param", "source", "track", "wbr"};
// The parser does not decode character references inside these, so escaping "a > b" in a style
// element would change the CSS on the next parse.
constexpr std::array kRawTextElements{"script", "style", "xmp", "iframe", "noembed", "noframes", "plaintext"};

void write(std::string& out, const HtmlNode& node);

void writeChildren(std::string& out, const HtmlNode& node) {
    // A text node does not know its parent, so the choice is made here. An SVG style element is
    // parsed like normal markup, and its text is escaped.
    const bool raw =
        node.kind == HtmlNode::Kind::Element && node.ns == HtmlNamespace::Html && contains(kRawTextElements, node.name);
    for (const HtmlNode& child : node.children) {
        if (raw && child.kind == HtmlNode::Kind::Text) {
            out += child.text;
        } else {
            write(out, child);
        }
    }
}

void write(std::string& out, const HtmlNode& node) {
    switch (node.kind) {
        case HtmlNode::Kind::Document:
            if (node.hasDoctype) {
                out += "<!DOCTYPE ";
                // The tree keeps just the doctype's name, so public and system identifiers are not
                // written back.
                out += node.text.empty() ? "html" : node.text;
                out += '>';
            }
            writeChildren(out, node);
            return;
        case HtmlNode::Kind::Text: appendEscapedText(out, node.text); return;
        case HtmlNode::Kind::Comment:
            out += "<!--";
            out += node.text;
            out += "-->";
            return;
        case HtmlNode::Kind::Element: break;
    }
    // Lets "<p>x</p>" come back without the html, head and body the parser put around it. Once
    // such an element has attributes its tags are written, or the attributes would be lost.
    if (node.implied && node.attributes.empty()) {
        writeChildren(out, node);
        return;
    }
    out += '<';
    out += node.name;
    for (const HtmlAttribute& a : node.attributes) {
        out += ' ';
        out += a.name;
        out += "=\"";
        appendEscapedAttribute(out, a.value);
        out += '"';
    }
    const bool html = node.ns == HtmlNamespace::Html;
    if (html && contains(kVoidElements, node.name)) {
        out += '>';
        return;
    }
    // The short form works for foreign elements alone; in HTML the parser ignores the slash, and
    // "<div/>" would stay open.
    if (!html && node.children.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    // The parser drops one newline right after these start tags; keep a
    // leading newline of the content by writing it twice.
    if (html && (node.name == "pre" || node.name == "textarea" || node.name == "listing") && !node.children.empty() &&
        node.children.front().kind == HtmlNode::Kind::Text && node.children.front().text.starts_with('\n')) {
        // The text "\nx" in a pre is written as "<pre>\n\nx</pre>" and parses to "\nx" again.
        out += '\n';
    }
    writeChildren(out, node);
    out += "</";
    out += node.name;
    out += '>';
}

const HtmlNode* findChild(const HtmlNode& parent, std::string_view name) {
    for (const HtmlNode& c : parent.children) {
        if (c.isElement(name)) return &c;
    }
    return nullptr;
}

}  // namespace

bool isDroppedWithContent(std::string_view htmlName) { return contains(kDroppedWithContent, htmlName); }

// Null means the attribute is absent; one with an empty value gives a pointer to an empty string.
// The name must match exactly.
const std::string* HtmlNode::attribute(std::string_view n) const {
    for (const HtmlAttribute& a : attributes) {
        if (a.name == n) return &a.value;
    }
    return nullptr;
}

// Lets the caller change the value in place. Adding or removing attributes can invalidate the
// pointer.
std::string* HtmlNode::attribute(std::string_view n) {
    for (HtmlAttribute& a : attributes) {
        if (a.name == n) return &a.value;
    }
    return nullptr;
}

// An existing attribute keeps its position and a new one goes last, so the output order stays
// stable.
void HtmlNode::setAttribute(std::string_view n, std::string value) {
    if (std::string* v = attribute(n)) {
        *v = std::move(value);
    } else {
        attributes.push_back({std::string(n), std::move(value)});
    }
}

void HtmlNode::removeAttribute(std::string_view n) {
    std::erase_if(attributes, [&](const HtmlAttribute& a) { return a.name == n; });
}

HtmlNode makeText(std::string text) {
    HtmlNode n;
    n.kind = HtmlNode::Kind::Text;
    n.text = std::move(text);
    return n;
}

// Kind and namespace keep their defaults, which make this an HTML element.
HtmlNode makeElement(std::string name) {
    HtmlNode n;
    n.name = std::move(name);
    return n;
}

HtmlNode makeDocument() {
    HtmlNode n;
    n.kind = HtmlNode::Kind::Document;
    return n;
}

HtmlNode parseHtml(std::string_view html, const ParseOptions& parse) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // the parse errors are of no use here
    // Has to outlive the conversion: html may point into its text, and gumbo's nodes refer back to
    // that buffer for the original tags elementName reads.
    const LimitedBody limited = limitParseCost(html);
    if (limited.text) html = *limited.text;
    std::unique_ptr<GumboOutput, OutputDeleter> out(gumbo_parse_with_options(&options, html.data(), html.size()));
    CopyBudget budget{parse.maxNodes, parse.keepComments};
    // A null parse result becomes an empty document, so callers need no error path.
    HtmlNode document = out ? convert(out->document, 0, budget) : makeDocument();
    // Either cut counts, the one made to the input before parsing or the one made while copying.
    document.truncated = limited.truncated || budget.exhausted;
    return document;
}

// The node's own tags are left out, yet it still decides how its text is written: the text of a
// style element comes out unescaped.
std::string serializeChildren(const HtmlNode& node) {
    std::string out;
    writeChildren(out, node);
    return out;
}

std::string serializeHtml(const HtmlNode& node) {
    std::string out;
    write(out, node);
    return out;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code point at `at`: its length in bytes, and whether the parser would
// read it back as U+FFFD: control characters other than blanks (C1 ones
// included), noncharacters, and bytes that are no UTF-8 (as many as a decoder
// replaces by one U+FFFD). A character reference can put them in the tree
// (the parser's own reading of a reference past the last code point leaves a
// broken sequence), but written as they stand they come back replaced, and
// what the page gets must be what was checked.
struct CodePointAt {
    // At least 1 in every result, or appendReplacing would not move forward.
    std::size_t length = 1;
    bool odd = false;
};

// Needs at < s.size(), since the first byte is read unchecked.
CodePointAt codePointAt(std::string_view s, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return {1, (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7f};
    char32_t cp = 0;
    std::size_t n = 0;
    // The second byte's range rules out overlong forms, surrogates and code
    // points past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 could only start overlong forms, so they land in the last branch with stray
    // continuation bytes and F5 to FF.
    if (c >= 0xC2 && c <= 0xDF) {
        cp = c & 0x1F;
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        cp = c & 0x0F;
        n = 3;
        // E0 A0 80 is U+0800, the first code point that needs three bytes.
        if (c == 0xE0) low = 0xA0;
        // ED 9F BF is U+D7FF, the last code point before the surrogates.
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        cp = c & 0x07;
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return {1, true};
    }
    for (std::size_t i = 1; i < n; ++i) {
        // Returns the bytes accepted so far, leaving the bad one to be read afresh: E2 82 41 gives
        // one replacement for two bytes, and the "A" survives.
        if (at + i >= s.size() || b(i) < low || b(i) > high) return {i, true};
        // The narrowed range holds for the second byte only.
        low = 0x80;
        high = 0xBF;
        // C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // The last test catches the final two code points of every plane, such as U+FFFE and U+1FFFF.
    return {n, (cp >= 0x80 && cp <= 0x9F) || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE};
}

// A carriage return in the tree came from a character reference: one written
// as it stands is read back as a line feed.
constexpr std::string_view kCarriageReturn = "&#13;";

// `text` with odd code points replaced, each other byte through `escape`
// (which appends it, escaped or not).
template <class Escape>
void appendReplacing(std::string& out, std::string_view text, Escape escape) {
    // No increment here: both branches advance i by the length of the code point.
    for (std::size_t i = 0; i < text.size();) {
        const CodePointAt cp = codePointAt(text, i);
        if (cp.odd) {
            out += kReplacement;
            i += cp.length;
        } else {
            // Escape sees single bytes. Those of a multi-byte sequence are all 0x80 or above, so
            // they cannot match the ASCII characters it looks for.
            for (const std::size_t end = i + cp.length; i < end;) escape(out, text[i++]);
        }
    }
}

}  // namespace

std::string withControlsReplaced(std::string_view text) {
    std::string out;
    // A first guess, not a bound: one bad byte grows to the three bytes of the replacement.
    out.reserve(text.size());
    appendReplacing(out, text, [](std::string& o, char c) { o += c; });
    return out;
}

// The input is decoded text, so a literal "&amp;" in it rightly becomes "&amp;amp;". Quotes need
// no escape between tags.
void appendEscapedText(std::string& out, std::string_view text) {
    appendReplacing(out, text, [](std::string& o, char c) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '\r': o += kCarriageReturn; break;
            default: o += c;
        }
    });
}

// Escapes the double quote but not the single one, so the value must stand between double quotes,
// as write puts it.
void appendEscapedAttribute(std::string& out, std::string_view value) {
    appendReplacing(out, value, [](std::string& o, char c) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '"': o += "&quot;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '\r': o += kCarriageReturn; break;
            default: o += c;
        }
    });
}

// Follows document, html, body and searches no deeper. A body the parser supplied is found as
// well. The result points into `document`.
const HtmlNode* findBody(const HtmlNode& document) {
    const HtmlNode* html = findChild(document, "html");
    return html ? findChild(*html, "body") : nullptr;
}

}  // namespace quillmar::web
