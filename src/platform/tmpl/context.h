// Where in an HTML document a point of the output stands: element text, a
// tag, an attribute of some kind, a script or a style sheet, and inside
// those the string, comment and URL parts. The escaper carries a Context
// through a template's static text to choose how each action is escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::tmpl {

enum class State : uint8_t {
    Text,
    Tag,
    AttrName,
    AfterName,
    BeforeValue,
    HtmlCmt,
    Rcdata,
    Attr,
    Url,
    Srcset,
    Js,
    JsDqStr,
    JsSqStr,
    JsTmplLit,
    JsRegexp,
    JsBlockCmt,
    JsLineCmt,
    JsHtmlOpenCmt,
    JsHtmlCloseCmt,
    Css,
    CssDqStr,
    CssSqStr,
    CssDqUrl,
    CssSqUrl,
    CssUrl,
    CssBlockCmt,
    CssLineCmt,
    Error,
    Dead,
};
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
// Whether a "/" in a script starts a regular expression or divides.
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
enum class AttrKind : uint8_t { None, Script, ScriptType, Style, Url, Srcset };
enum class Element : uint8_t { None, Script, Style, Textarea, Title };

struct Context {
    State state = State::Text;
    Delim delim = Delim::None;
    UrlPart urlPart = UrlPart::None;
    JsCtx jsCtx = JsCtx::Regexp;
    AttrKind attr = AttrKind::None;
    Element element = Element::None;
    std::vector<int> jsBraceDepth;  // open braces per ${ of enclosing template literals
    std::string err;                // State::Error only

    bool operator==(const Context& o) const {
        return state == o.state && delim == o.delim && urlPart == o.urlPart && jsCtx == o.jsCtx && attr == o.attr &&
               element == o.element && jsBraceDepth == o.jsBraceDepth;
    }
    std::string describe() const;
    // A template name made unique for this context: the name itself in text.
    std::string mangle(const std::string& name) const;

    static Context error(std::string msg) {
        Context c;
        c.state = State::Error;
        c.err = std::move(msg);
        return c;
    }
};

bool isComment(State s);

// Carries c across static text: returns the context after it and the text as
// it must be written (comments removed, a stray "<" in text made "&lt;").
Context escapeText(Context c, std::string_view text, std::string& rewritten);

// The context an action sees where the text leaves off, as in `<a {{.}}`
// (an attribute name) or `<a href={{.}}` (an unquoted value).
Context nudge(Context c);

// The context after two branches, or an error when they cannot agree.
Context join(const Context& a, const Context& b, std::string_view nodeName);

// Element text of an HTML fragment, tags dropped.
std::string stripTags(std::string_view html);

// The content kind of attribute `name` (lower case): 0 plain, or the
// AttrKind it opens.
AttrKind attrType(std::string_view name);

}  // namespace quillmar::tmpl
