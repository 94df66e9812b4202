// An owned, editable copy of a parsed HTML document. Mail bodies are parsed
// once with the HTML5 parser into this tree; the sanitiser and the link and
// inline-image rewriting change it and write it back out with one serialiser.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::web {

enum class HtmlNamespace { Html, Svg, MathMl };

struct HtmlAttribute {
    std::string name;   // lower case; foreign attributes carry their prefix ("xlink:href")
    std::string value;  // entities decoded
};

struct HtmlNode {
    enum class Kind { Document, Element, Text, Comment };

    Kind kind = Kind::Element;
    std::string name;  // elements: lower case, SVG names in their own case
    HtmlNamespace ns = HtmlNamespace::Html;
    std::vector<HtmlAttribute> attributes;
    std::vector<HtmlNode> children;
    std::string text;      // text and comments, decoded; documents: the doctype name
    bool implied = false;  // an html, head or body element the parser supplied
    bool hasDoctype = false;
    bool truncated = false;  // documents: the body was cut short at the parse budget

    bool isElement(std::string_view n) const { return kind == Kind::Element && ns == HtmlNamespace::Html && name == n; }
    const std::string* attribute(std::string_view n) const;
    std::string* attribute(std::string_view n);
    void setAttribute(std::string_view n, std::string value);
    void removeAttribute(std::string_view n);
};

HtmlNode makeText(std::string text);
HtmlNode makeElement(std::string name);
HtmlNode makeDocument();

// Elements nested deeper than this keep only their text: every walk over the
// tree is recursive, and a hostile body can nest without end.
inline constexpr std::size_t kMaxHtmlDepth = 200;

// Elements whose content is never shown, text included: active content,
// document-level elements, forms and their controls, embedded media and
// anything that loads a frame.
bool isDroppedWithContent(std::string_view htmlName);

struct ParseOptions {
    // Comments stay in the tree (the sanitiser drops them anyway).
    bool keepComments = true;
    // Past this many nodes the rest of the document is left out and the
    // document marked truncated.
    std::size_t maxNodes = static_cast<std::size_t>(-1);
};

// Never fails: the HTML5 parser makes a document of any input.
HtmlNode parseHtml(std::string_view html, const ParseOptions& options = {});

// The node's children in HTML syntax. Text and attribute values are escaped;
// the text of script-like elements is written as it stands, so only trees
// that passed the sanitiser are safe to show.
std::string serializeChildren(const HtmlNode& node);
// The node itself (a document writes its doctype and children). Parser-supplied
// html, head and body elements are left out around their content.
std::string serializeHtml(const HtmlNode& node);

void appendEscapedText(std::string& out, std::string_view text);
// The text as those write it, unescaped: control characters other than
// blanks, and noncharacters, become U+FFFD.
std::string withControlsReplaced(std::string_view text);
void appendEscapedAttribute(std::string& out, std::string_view value);

// The document's body element, or null (a frameset document has none).
const HtmlNode* findBody(const HtmlNode& document);

}  // namespace quillmar::web
