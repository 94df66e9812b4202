/*
 * Tracks where in an HTML page a piece of template text leaves off (plain text, tag, attribute
 * value, script, style, comment) and rewrites the text on the way. escapeText walks a text in
 * steps: contextAfterText bounds a step by the attribute delimiter or the element's end tag,
 * transition picks the t* function for the current state, and that returns the next Context and
 * the bytes it consumed. The Context returned for one text is the start for the next, so texts
 * must be fed in output order. Where branches meet, join reconciles their contexts. stripTags runs
 * the same transitions to keep text and drop markup.
 */
#include "platform/tmpl/context.h"

#include "platform/ascii.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quillmar::tmpl {
namespace {

using SV = std::string_view;
constexpr size_t npos = SV::npos;

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool alnum(char c) { return alpha(c) || (c >= '0' && c <= '9'); }

bool iequals(SV a, SV b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

size_t eatWhiteSpace(SV s, size_t i) {
    while (i < s.size() && isWs(s[i])) ++i;
    return i;
}

size_t indexAny(SV s, SV chars, size_t from = 0) { return s.find_first_of(chars, from); }

// Minimal entity decoding so that rules inside attribute values see the
// characters the browser will see: onclick="f(&quot;x&quot;)".
std::string htmlUnescape(SV s) {
    // Text without "&" is returned as it is, so the loop below runs just when there may be
    // something to decode.
    if (s.find('&') == npos) return std::string(s);
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out.push_back(s[i]);
            continue;
        }
        // The ";" must come within ten bytes of the "&". Otherwise the "&" is literal and the scan
        // goes on with the next byte, so a bare ampersand cannot swallow the text up to some
        // distant semicolon.
        size_t semi = s.find(';', i);
        if (semi == npos || semi - i > 10) {
            out.push_back('&');
            continue;
        }
        SV ent = s.substr(i + 1, semi - i - 1);
        uint32_t cp = 0;
        if (ent == "quot") cp = '"';
        else if (ent == "amp") cp = '&';
        else if (ent == "lt") cp = '<';
        else if (ent == "gt") cp = '>';
        else if (ent == "apos") cp = '\'';
        else if (ent.size() > 1 && ent[0] == '#') {
            // "&#x41;" gives ent "#x41", which is read in base 16 from index 2 and yields "A";
            // "&#65;" is read in base 10 from index 1 and yields the same.
            bool hex = ent[1] == 'x' || ent[1] == 'X';
            cp = uint32_t(std::strtoul(std::string(ent.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10));
        }
        // Zero means that no code point was recognised: an unknown name, digits that do not parse,
        // or a literal zero. The "&" is kept and the rest of the entity is then copied byte by
        // byte.
        if (cp == 0) {
            out.push_back('&');
            continue;
        }
        // Writes the code point as UTF-8 by size. For "&#233;" cp is 0xE9, so the two-byte form
        // gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
        if (cp < 0x80) out.push_back(char(cp));
        else if (cp < 0x800) out += {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
        else if (cp < 0x10000)
            out += {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
        else
            out += {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)),
                    char(0x80 | (cp & 0x3F))};
        i = semi;
    }
    return out;
}

// The state in which an element's content starts once its start tag is closed. Elements that need
// no special treatment are Element::None and fall to Text.
State elementContent(Element e) {
    switch (e) {
        case Element::Script: return State::Js;
        case Element::Style: return State::Css;
        case Element::Textarea:
        case Element::Title: return State::Rcdata;
        default: return State::Text;
    }
}

// States inside a start or end tag. stripTags asks this to tell a tag that is still being read
// from the content of the same element, since Context::element is set in both.
bool isInTag(State s) {
    return s == State::Tag || s == State::AttrName || s == State::AfterName || s == State::BeforeValue ||
           s == State::Attr;
}

// Script literals in which a "<" can be written as "\x3C" without changing the value.
// tSpecialTagEnd and escapeText both rely on this set: the first ignores end tags there, the
// second rewrites them, so the two must agree.
bool isInScriptLiteral(State s) {
    return s == State::JsDqStr || s == State::JsSqStr || s == State::JsTmplLit || s == State::JsRegexp;
}

using Step = std::pair<Context, size_t>;

// Returns the end of the tag name and its element. An end equal to i means that no name starts
// here, which tText takes as a sign that the "<" was plain text.
std::pair<size_t, Element> eatTagName(SV s, size_t i) {
    if (i == s.size() || !alpha(s[i])) return {i, Element::None};
    size_t j = i + 1;
    while (j < s.size()) {
        char x = s[j];
        if (alnum(x)) {
            ++j;
            continue;
        }
        // A colon or hyphen belongs to the name just when a letter or digit follows, so "svg:a" is
        // one name while "b-" ends before the hyphen.
        if ((x == ':' || x == '-') && j + 1 < s.size() && alnum(s[j + 1])) {
            j += 2;
            continue;
        }
        break;
    }
    std::string name = asciiLower(s.substr(i, j - i));
    Element e = name == "script"     ? Element::Script
                : name == "style"    ? Element::Style
                : name == "textarea" ? Element::Textarea
                : name == "title"    ? Element::Title
                                     : Element::None;
    return {j, e};
}

// npos when a quote or "<" stands in the name.
size_t eatAttrName(SV s, size_t i, std::string& err) {
    for (size_t j = i; j < s.size(); ++j) {
        // Anything not listed counts as part of the name, "/" included. In "<br/>" the slash is
        // therefore read as an attribute name of its own, and the ">" after it closes the tag.
        switch (s[j]) {
            case ' ':
            case '\t':
            case '\n':
            case '\f':
            case '\r':
            case '=':
            case '>': return j;
            case '\'':
            case '"':
            case '<': err = fmt::format("\"{}\" in attribute name: \"{}\"", s[j], s.substr(0, 32)); return npos;
            default: break;
        }
    }
    return s.size();
}

// Looks for the next "<" that opens a comment or a tag. Others, as in "a < b", are passed over
// with the state still Text, and escapeText later turns them into "&lt;".
Step tText(Context c, SV s) {
    size_t k = 0;
    while (true) {
        size_t i = s.find('<', k);
        if (i == npos || i + 1 == s.size()) return {c, s.size()};
        if (s.compare(i, 4, "<!--") == 0) {
            // A fresh Context rather than a copy, so nothing from before the comment is carried
            // through it.
            Context cm;
            cm.state = State::HtmlCmt;
            return {cm, i + 4};
        }
        ++i;
        bool end = false;
        if (s[i] == '/') {
            // A text ending in "<" or "</" has no tag name to read yet, so it counts as text to
            // its end.
            if (i + 1 == s.size()) return {c, s.size()};
            end = true;
            ++i;
        }
        auto [j, e] = eatTagName(s, i);
        if (j != i) {
            Context t;
            t.state = State::Tag;
            // An end tag has no content to follow. With the element left set, the ">" of
            // "</script>" would put the text after it into the Js state.
            t.element = end ? Element::None : e;
            return {t, j};
        }
        k = j;
    }
}

// Reads one attribute name, or the ">" that ends the tag. Value handling is left to tAfterName and
// tBeforeValue, so the attribute kind has to travel with the context.
Step tTag(Context c, SV s) {
    size_t i = eatWhiteSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    if (s[i] == '>') {
        Context t;
        t.state = elementContent(c.element);
        // The element stays set during its content, because tSpecialTagEnd needs it to know which
        // end tag to look for.
        t.element = c.element;
        return {t, i + 1};
    }
    std::string err;
    size_t j = eatAttrName(s, i, err);
    if (j == npos) return {Context::error(err), s.size()};
    // An empty name means that the tag continues with "=", as in "<a =x>", which cannot be given a
    // context.
    if (i == j)
        return {
            Context::error(fmt::format("expected space, attr name, or end of tag, but got \"{}\"", s.substr(i, 32))),
            s.size()};
    std::string name = asciiLower(s.substr(i, j - i));
    // "type" matters on a script element alone, where its value decides whether the content is
    // JavaScript; contextAfterText does that check when the value ends.
    AttrKind attr = c.element == Element::Script && name == "type" ? AttrKind::ScriptType : attrType(name);
    Context t;
    // A name that reaches the end of the text may go on in the next one, so the state stays
    // AttrName. The kind is settled from the part seen here, and tAttrName does not work it out
    // again.
    t.state = j == s.size() ? State::AttrName : State::AfterName;
    t.element = c.element;
    t.attr = attr;
    return {t, j};
}

Step tAttrName(Context c, SV s) {
    std::string err;
    size_t i = eatAttrName(s, 0, err);
    if (i == npos) return {Context::error(err), s.size()};
    if (i != s.size()) c.state = State::AfterName;
    return {c, i};
}

Step tAfterName(Context c, SV s) {
    size_t i = eatWhiteSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    // No "=" means an attribute without a value, such as "checked". The byte is not consumed,
    // since it starts the next name or is the ">" that tTag must see.
    if (s[i] != '=') {
        c.state = State::Tag;
        return {c, i};
    }
    c.state = State::BeforeValue;
    return {c, i + 1};
}

// The state in which a value of this kind starts. tBeforeValue and nudge share it, so a value that
// starts in literal text and one that starts with an action are treated alike.
State attrStart(AttrKind a) {
    switch (a) {
        case AttrKind::Script: return State::Js;
        case AttrKind::Style: return State::Css;
        case AttrKind::Url: return State::Url;
        case AttrKind::Srcset: return State::Srcset;
        default: return State::Attr;
    }
}

Step tBeforeValue(Context c, SV s) {
    size_t i = eatWhiteSpace(s, 0);
    // Blanks alone after the "=" do not settle the quoting, so the state waits for the next text.
    if (i == s.size()) return {c, s.size()};
    // Without a quote the first byte of the value is left unread, as it belongs to the value; an
    // opening quote is skipped.
    Delim d = Delim::SpaceOrTagEnd;
    if (s[i] == '\'') d = Delim::SingleQuote, ++i;
    else if (s[i] == '"') d = Delim::DoubleQuote, ++i;
    c.state = attrStart(c.attr);
    c.delim = d;
    return {c, i};
}

Step tHtmlCmt(Context c, SV s) {
    size_t i = s.find("-->");
    if (i != npos) return {Context{}, i + 3};
    return {c, s.size()};
}

// Finds "</name" followed by a tag end separator, ignoring case.
size_t indexTagEnd(SV s, SV tag) {
    size_t from = 0;
    while (true) {
        size_t i = s.find("</", from);
        if (i == npos) return npos;
        size_t t = i + 2;
        if (t + tag.size() <= s.size() && iequals(s.substr(t, tag.size()), tag)) {
            size_t after = t + tag.size();
            // The byte after the name must end it, so "</scripts>" does not close a script.
            if (after < s.size() && std::strchr("> \t\n\f/", s[after])) return i;
        }
        // Resumes after the "</" that failed, so a later end tag in the same text is still found.
        from = i + 2;
    }
}

SV endTagName(Element e) {
    return e == Element::Script     ? "script"
           : e == Element::Style    ? "style"
           : e == Element::Textarea ? "textarea"
                                    : "title";
}

// Where the next special end tag stands in a text, remembered between steps
// so that a long script is not searched again for each token.
struct EndTagCache {
    Element element = Element::None;
    size_t from = npos;  // searched from here...
    size_t at = npos;    // ...and found here (absolute), or npos
};

// Finds the end tag of the current element and returns the plain Text context at its "<", without
// consuming it; tText then reads the tag as usual. With no element or no end tag, the whole text
// is consumed in the context it came with.
Step tSpecialTagEnd(Context c, SV s, size_t base = 0, EndTagCache* cache = nullptr) {
    if (c.element != Element::None) {
        // "</script" inside a string or regexp is escaped rather than obeyed; in a comment it ends the element, as browsers do.
        if (c.element == Element::Script && isInScriptLiteral(c.state)) return {c, s.size()};
        size_t i;
        // A remembered search can be reused if it was for the same element, started at or before
        // base, and its hit is not behind base. With from 0 and at 500, a step at base 120 gets
        // 380 without searching; a remembered miss also holds for every later base.
        if (cache && cache->element == c.element && cache->from != npos && base >= cache->from &&
            (cache->at == npos || cache->at >= base)) {
            i = cache->at == npos ? npos : cache->at - base;
        } else {
            i = indexTagEnd(s, endTagName(c.element));
            // Positions are stored relative to the whole text, not to s, because s starts further
            // on at each step.
            if (cache) *cache = EndTagCache{c.element, base, i == npos ? npos : base + i};
        }
        if (i != npos) return {Context{}, i};
    }
    return {c, s.size()};
}

Step tAttr(Context c, SV s) { return {c, s.size()}; }

// Notes how far into a URL the text has come. "#" or "?" moves to QueryOrFrag from any part, and
// there is no way back; otherwise the first byte that is not blank moves None to PreQuery. An
// Unknown part stays Unknown until a "#" or "?" settles it.
Step tUrl(Context c, SV s) {
    if (indexAny(s, "#?") != npos) c.urlPart = UrlPart::QueryOrFrag;
    else if (s.size() != eatWhiteSpace(s, 0) && c.urlPart == UrlPart::None) c.urlPart = UrlPart::PreQuery;
    return {c, s.size()};
}

bool isJsIdentPart(char c) { return alnum(c) || c == '$' || c == '_'; }

// Decides from the last token of s whether a following "/" would start a regexp or divide.
// Trailing blanks and line separators say nothing, so they are cut off first, and when nothing
// else is left the earlier answer stands.
JsCtx nextJsCtx(SV s, JsCtx preceding) {
    while (!s.empty()) {
        char b = s.back();
        if (isWs(b)) {
            s.remove_suffix(1);
        } else if (s.size() >= 3 && s.substr(s.size() - 3) == "\u2028") {
            s.remove_suffix(3);
        } else if (s.size() >= 3 && s.substr(s.size() - 3) == "\u2029") {
            s.remove_suffix(3);
        } else {
            break;
        }
    }
    if (s.empty()) return preceding;
    char c = s.back();
    size_t n = s.size();
    switch (c) {
        case '+':
        case '-': {
            // Counts the run of equal signs. In "x++" it is 2, even, so a value precedes and "/"
            // divides; in "x+" it is 1, a binary operator, so "/" starts a regexp.
            size_t start = n - 1;
            while (start > 0 && s[start - 1] == c) --start;
            return ((n - start) & 1) ? JsCtx::Regexp : JsCtx::DivOp;
        }
        case '.':
            // "1." is a finished number, so "/" divides after it.
            if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::DivOp;
            return JsCtx::Regexp;
        case ',':
        case '<':
        case '>':
        case '=':
        case '*':
        case '%':
        case '&':
        case '|':
        case '^':
        case '?':
        case '!':
        case '~':
        case '(':
        case '[':
        case ':':
        case ';':
        case '{':
        case '}': return JsCtx::Regexp;
        default: {
            // Takes the identifier at the end of s. After ")" or "]" it is empty, matches no
            // keyword and gives DivOp, as it does after a variable or number. The listed keywords
            // expect an expression or statement next, so "return /x/" is a regexp.
            size_t j = n;
            while (j > 0 && isJsIdentPart(s[j - 1])) --j;
            SV w = s.substr(j);
            static const SV kw[] = {"break", "case",       "continue", "delete", "do",  "else",   "finally",
                                    "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
            for (SV k : kw)
                if (w == k) return JsCtx::Regexp;
            return JsCtx::DivOp;
        }
    }
}

// Advances to the next byte that can change the state and consumes it. Text before that byte is
// given to nextJsCtx first, because the "/" case depends on what stands just before it.
Step tJs(Context c, SV s) {
    size_t i = indexAny(s, "\"`'/{}<-#");
    if (i == npos) {
        c.jsCtx = nextJsCtx(s, c.jsCtx);
        return {c, s.size()};
    }
    c.jsCtx = nextJsCtx(s.substr(0, i), c.jsCtx);
    switch (s[i]) {
        case '"': c.state = State::JsDqStr, c.jsCtx = JsCtx::Regexp; break;
        case '\'': c.state = State::JsSqStr, c.jsCtx = JsCtx::Regexp; break;
        case '`': c.state = State::JsTmplLit, c.jsCtx = JsCtx::Regexp; break;
        case '/':
            if (i + 1 < s.size() && s[i + 1] == '/') c.state = State::JsLineCmt, ++i;
            else if (i + 1 < s.size() && s[i + 1] == '*') c.state = State::JsBlockCmt, ++i;
            else if (c.jsCtx == JsCtx::Regexp) c.state = State::JsRegexp;
            else if (c.jsCtx == JsCtx::DivOp) c.jsCtx = JsCtx::Regexp;
            else
                return {Context::error(fmt::format("'/' could start a division or regexp: \"{}\"", s.substr(i, 32))),
                        s.size()};
            break;
        case '<':
            // Inside a script "<!--" starts a comment up to the end of the line. i moves on by 3
            // here and by 1 in the return, which covers the four bytes.
            if (s.compare(i, 4, "<!--") == 0) c.state = State::JsHtmlOpenCmt, i += 3;
            break;
        case '-':
            if (s.compare(i, 3, "-->") == 0) c.state = State::JsHtmlCloseCmt, i += 2;
            break;
        case '#':
            if (i + 1 < s.size() && s[i + 1] == '!') c.state = State::JsLineCmt, ++i;
            break;
        case '{':
            c.jsCtx = JsCtx::Regexp;
            // Braces are counted just inside a "${...}" of a template literal; elsewhere the stack
            // is empty and they need no match.
            if (!c.jsBraceDepth.empty()) ++c.jsBraceDepth.back();
            break;
        case '}':
            c.jsCtx = JsCtx::Regexp;
            if (!c.jsBraceDepth.empty()) {
                // The count drops below zero at the brace that closes the "${" itself. For "${ {b}
                // }" it goes 0, 1, 0, -1, so the second "}" pops the entry and returns to the
                // literal, while the first stays in Js.
                if (--c.jsBraceDepth.back() < 0) {
                    c.jsBraceDepth.pop_back();
                    c.state = State::JsTmplLit;
                }
            }
            break;
    }
    return {c, i + 1};
}

// Scans a template literal up to its closing backtick or a "${". The latter pushes a zero for tJs
// to count on, so literals nested inside substitutions each have their own entry.
Step tJsTmpl(Context c, SV s) {
    size_t k = 0;
    while (true) {
        size_t i = indexAny(s, "`\\$", k);
        if (i == npos) break;
        if (s[i] == '\\') {
            ++i;
            // A backslash at the very end would escape the first byte of whatever is output next,
            // so it is refused; tJsDelimited and tCssStr do the same.
            if (i == s.size()) return {Context::error("unfinished escape sequence in JS string"), s.size()};
        } else if (s[i] == '$') {
            if (i + 1 < s.size() && s[i + 1] == '{') {
                c.jsBraceDepth.push_back(0);
                c.state = State::Js;
                return {c, i + 2};
            }
        } else {
            c.state = State::Js;
            // A finished literal is a value, so a "/" after it divides.
            c.jsCtx = JsCtx::DivOp;
            return {c, i + 1};
        }
        k = i + 1;
    }
    return {c, s.size()};
}

Step tJsDelimited(Context c, SV s) {
    // Strings and regexps share this loop and differ in the bytes that matter. Brackets are looked
    // for in regexps alone, so inCharset stays false for strings and their quote always closes
    // them.
    SV specials = c.state == State::JsSqStr ? SV("\\'") : c.state == State::JsRegexp ? SV("\\/[]") : SV("\\\"");
    size_t k = 0;
    bool inCharset = false;
    while (true) {
        size_t i = indexAny(s, specials, k);
        if (i == npos) break;
        switch (s[i]) {
            case '\\':
                ++i;
                if (i == s.size()) return {Context::error("unfinished escape sequence in JS string"), s.size()};
                break;
            case '[': inCharset = true; break;
            case ']': inCharset = false; break;
            case '/':
                // The slash of "</script" does not end the regexp. escapeText rewrites the "<"
                // before it, so the literal has to continue past this point.
                if (i > 0 && i + 7 <= s.size() && iequals(s.substr(i - 1, 8), "</script")) {
                    ++i;
                } else if (!inCharset) {
                    c.state = State::Js;
                    c.jsCtx = JsCtx::DivOp;
                    return {c, i + 1};
                }
                break;
            default:
                if (!inCharset) {
                    c.state = State::Js;
                    c.jsCtx = JsCtx::DivOp;
                    return {c, i + 1};
                }
        }
        k = i + 1;
    }
    // A text that stops inside a bracket set is refused, because the context has no field to say
    // so and the next text would take a "/" there for the end.
    if (inCharset) return {Context::error("unfinished JS regexp charset"), s.size()};
    return {c, s.size()};
}

Step tBlockCmt(Context c, SV s) {
    size_t i = s.find("*/");
    if (i == npos) return {c, s.size()};
    c.state = c.state == State::JsBlockCmt ? State::Js : State::Css;
    return {c, i + 2};
}

// The line break is left unread, so it survives when escapeText drops the comment, and in a script
// it still separates the statements on either side.
Step tLineCmt(Context c, SV s) {
    size_t i;
    State end;
    if (c.state == State::CssLineCmt) {
        i = indexAny(s, "\n\f\r");
        end = State::Css;
    } else {
        i = indexAny(s, "\n\r");
        size_t a = s.find("\u2028"), b = s.find("\u2029");
        // npos is the largest size_t, so min gives the earliest terminator that was found and npos
        // when none was.
        i = std::min({i, a, b});
        end = State::Js;
    }
    if (i == npos) return {c, s.size()};
    c.state = end;
    return {c, i};
}

// Tests for a whole keyword at the end of b. A letter, digit, "-", "_" or non-ASCII byte before it
// makes it part of a longer name, so "my-url" does not count as "url".
bool endsWithCssKeyword(SV b, SV kw) {
    size_t i = b.size() >= kw.size() ? b.size() - kw.size() : npos;
    if (i == npos) return false;
    if (i != 0) {
        char p = b[i - 1];
        if (alnum(p) || p == '-' || p == '_' || static_cast<unsigned char>(p) >= 0x80) return false;
    }
    return iequals(b.substr(i), kw);
}

Step tCss(Context c, SV s) {
    size_t k = 0;
    while (true) {
        size_t i = indexAny(s, "(\"'/", k);
        if (i == npos) return {c, s.size()};
        switch (s[i]) {
            case '(': {
                SV p = s.substr(0, i);
                while (!p.empty() && isWs(p.back())) p.remove_suffix(1);
                // Of the parentheses, those after "url" alone matter, since their content is a
                // URL. Blanks and an optional quote are consumed here, and the quote picks the
                // state and with it the terminator tCssStr looks for.
                if (endsWithCssKeyword(p, "url")) {
                    size_t j = eatWhiteSpace(s, i + 1);
                    if (j != s.size() && s[j] == '"') c.state = State::CssDqUrl, ++j;
                    else if (j != s.size() && s[j] == '\'') c.state = State::CssSqUrl, ++j;
                    else c.state = State::CssUrl;
                    return {c, j};
                }
                break;
            }
            case '/':
                if (i + 1 < s.size()) {
                    if (s[i + 1] == '/') {
                        c.state = State::CssLineCmt;
                        return {c, i + 2};
                    }
                    if (s[i + 1] == '*') {
                        c.state = State::CssBlockCmt;
                        return {c, i + 2};
                    }
                }
                break;
            case '"': c.state = State::CssDqStr; return {c, i + 1};
            case '\'': c.state = State::CssSqStr; return {c, i + 1};
        }
        k = i + 1;
    }
}

// Covers quoted strings, quoted URLs and bare url(...) values, which differ in their terminators;
// a bare one ends at a blank or ")". The content also goes through tUrl, so urlPart is known if
// the text stops in the middle.
Step tCssStr(Context c, SV s) {
    SV endAndEsc = (c.state == State::CssDqStr || c.state == State::CssDqUrl)   ? SV("\\\"")
                   : (c.state == State::CssSqStr || c.state == State::CssSqUrl) ? SV("\\'")
                                                                                : SV("\\\t\n\f\r )");
    size_t k = 0;
    while (true) {
        size_t i = indexAny(s, endAndEsc, k);
        if (i == npos) {
            auto [c2, n] = tUrl(c, s.substr(k));
            return {c2, k + n};
        }
        if (s[i] == '\\') {
            ++i;
            // Without a following byte the escape has nothing to act on in this text.
            if (i == s.size()) return {Context::error("unfinished escape sequence in CSS string"), s.size()};
        } else {
            c.state = State::Css;
            return {c, i + 1};
        }
        c = tUrl(c, s.substr(0, i + 1)).first;
        k = i + 1;
    }
}

// One step from the current state. The t* functions may consume nothing if they change the state,
// as tLineCmt does at a line break; a step that does neither would stop the callers' loops from
// advancing.
Step transition(Context c, SV s) {
    switch (c.state) {
        case State::Text: return tText(c, s);
        case State::Tag: return tTag(c, s);
        case State::AttrName: return tAttrName(c, s);
        case State::AfterName: return tAfterName(c, s);
        case State::BeforeValue: return tBeforeValue(c, s);
        case State::HtmlCmt: return tHtmlCmt(c, s);
        case State::Rcdata: return tSpecialTagEnd(c, s);
        case State::Attr: return tAttr(c, s);
        case State::Url:
        case State::Srcset: return tUrl(c, s);
        case State::Js: return tJs(c, s);
        case State::JsDqStr:
        case State::JsSqStr:
        case State::JsRegexp: return tJsDelimited(c, s);
        case State::JsTmplLit: return tJsTmpl(c, s);
        case State::JsBlockCmt:
        case State::CssBlockCmt: return tBlockCmt(c, s);
        case State::JsLineCmt:
        case State::JsHtmlOpenCmt:
        case State::JsHtmlCloseCmt:
        case State::CssLineCmt: return tLineCmt(c, s);
        case State::Css: return tCss(c, s);
        case State::CssDqStr:
        case State::CssSqStr:
        case State::CssDqUrl:
        case State::CssSqUrl:
        case State::CssUrl: return tCssStr(c, s);
        default: return {c, s.size()};
    }
}

SV delimEnds(Delim d) {
    return d == Delim::DoubleQuote ? SV("\"") : d == Delim::SingleQuote ? SV("'") : SV(" \t\n\f\r>");
}

// Says whether a script's type value means JavaScript or JSON. Parameters, case and outer blanks
// are ignored, so " Text/JavaScript; charset=utf-8" matches "text/javascript".
bool isJsType(SV t) {
    if (auto semi = t.find(';'); semi != npos) t = t.substr(0, semi);
    std::string m = asciiLower(t);
    m.erase(0, m.find_first_not_of(" \t\n\f\r"));
    while (!m.empty() && isWs(m.back())) m.pop_back();
    static const SV types[] = {"application/ecmascript",
                               "application/javascript",
                               "application/json",
                               "application/ld+json",
                               "application/x-ecmascript",
                               "application/x-javascript",
                               "module",
                               "text/ecmascript",
                               "text/javascript",
                               "text/javascript1.0",
                               "text/javascript1.1",
                               "text/javascript1.2",
                               "text/javascript1.3",
                               "text/javascript1.4",
                               "text/javascript1.5",
                               "text/jscript",
                               "text/livescript",
                               "text/x-ecmascript",
                               "text/x-javascript"};
    for (SV x : types)
        if (m == x) return true;
    return false;
}

// Bounds one step before handing it to transition. Outside attribute values the bound is the
// element's end tag; inside them it is the closing delimiter. base is the offset of s in the whole
// text, needed for the cache.
Step contextAfterText(Context c, SV s, size_t base, EndTagCache& cache) {
    if (c.delim == Delim::None) {
        auto [c1, i] = tSpecialTagEnd(c, s, base, &cache);
        // The end tag stands right here, so the element is left without consuming anything. The
        // state changes, which escapeText counts as progress.
        if (i == 0) return {c1, 0};
        return transition(c, s.substr(0, i));
    }
    size_t i = indexAny(s, delimEnds(c.delim));
    if (i == npos) i = s.size();
    // In an unquoted value these bytes usually mean a missing quote or space, and where the value
    // ends would be doubtful, so they are an error.
    if (c.delim == Delim::SpaceOrTagEnd) {
        size_t j = indexAny(s.substr(0, i), "\"'<=`");
        if (j != npos)
            return {Context::error(fmt::format("\"{}\" in unquoted attr: \"{}\"", s[j], s.substr(0, i))), s.size()};
    }
    // The value is still open at the end of the text, so whatever is output next lands inside it
    // and its inner state matters. The text is decoded first, then run through the transitions.
    // The decoded length can differ, so the count returned is that of the raw s.
    if (i == s.size()) {
        std::string u = htmlUnescape(s);
        SV rest(u);
        while (!rest.empty()) {
            auto [c1, n] = transition(c, rest);
            c = std::move(c1);
            rest.remove_prefix(n);
            if (c.state == State::Error) break;
        }
        return {c, s.size()};
    }
    // The value ends in this text. Its inner state is of no more use and is not computed; the
    // context goes back to Tag.
    Element element = c.element;
    // A script whose type is not in isJsType's list loses its element here, so its content is
    // handled as HTML text, as for type="text/template".
    if (c.state == State::Attr && c.element == Element::Script && c.attr == AttrKind::ScriptType &&
        !isJsType(s.substr(0, i)))
        element = Element::None;
    // A closing quote is consumed. For an unquoted value the blank or ">" is left for tTag, which
    // would otherwise miss the end of the tag.
    if (c.delim != Delim::SpaceOrTagEnd) ++i;
    Context t;
    t.state = State::Tag;
    t.element = element;
    return {t, i};
}

SV stateName(State s) {
    // Indexed by the value of State, so the names must stand in the order of that enum and grow
    // with it.
    static const SV names[] = {
        "Text",           "Tag",         "AttrName",   "AfterName",  "BeforeValue", "HTMLCmt",
        "RCDATA",         "Attr",        "URL",        "Srcset",     "JS",          "JSDqStr",
        "JSSqStr",        "JSTmplLit",   "JSRegexp",   "JSBlockCmt", "JSLineCmt",   "JSHTMLOpenCmt",
        "JSHTMLCloseCmt", "CSS",         "CSSDqStr",   "CSSSqStr",   "CSSDqURL",    "CSSSqURL",
        "CSSURL",         "CSSBlockCmt", "CSSLineCmt", "Error",      "Dead"};
    return names[size_t(s)];
}

bool containsSpecialScriptTag(SV s) {
    std::string l = asciiLower(s);
    return l.find("<script") != npos || l.find("</script") != npos || l.find("<!--") != npos;
}

// Rewrites the "<" of the sequences containsSpecialScriptTag looks for as "\x3C", and leaves other
// "<" alone. "</script>" becomes "\x3C/script>", which a script literal reads as the same
// characters.
std::string escapeSpecialScriptTags(SV s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '<' && (iequals(s.substr(i, 7), "<script") || iequals(s.substr(i, 8), "</script") ||
                            s.compare(i, 4, "<!--") == 0)) {
            out += "\\x3C";
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

bool isComment(State s) {
    return s == State::HtmlCmt || s == State::JsBlockCmt || s == State::JsLineCmt || s == State::JsHtmlOpenCmt ||
           s == State::JsHtmlCloseCmt || s == State::CssBlockCmt || s == State::CssLineCmt;
}

// Works out how an attribute's value is to be treated. The name must be in lower case, as tTag
// passes it, because the comparisons are exact.
AttrKind attrType(std::string_view name) {
    // The prefix is cut and the rest judged like a plain name, so "data-href" is a URL and
    // "data-onclick" a script. A namespace prefix is cut likewise, except for "xmlns", whose value
    // is itself a URL.
    if (name.starts_with("data-")) {
        name.remove_prefix(5);
    } else if (auto colon = name.find(':'); colon != npos) {
        if (name.substr(0, colon) == "xmlns") return AttrKind::Url;
        name.remove_prefix(colon + 1);
    }
    static const SV urls[] = {"action", "archive",    "background", "cite",   "classid",  "codebase",
                              "data",   "formaction", "href",       "icon",   "longdesc", "manifest",
                              "poster", "profile",    "src",        "usemap", "xmlns"};
    for (SV u : urls)
        if (name == u) return AttrKind::Url;
    if (name == "style") return AttrKind::Style;
    // These two contain "src" and have to be settled before the substring search further down,
    // which would make them URLs.
    if (name == "srcdoc" || name == "srclang") return AttrKind::None;
    if (name == "srcset") return AttrKind::Srcset;
    if (name.starts_with("on")) return AttrKind::Script;
    // Catches names that are not in the table but look like URLs, for example "data-imgurl".
    if (name.find("src") != npos || name.find("uri") != npos || name.find("url") != npos) return AttrKind::Url;
    return AttrKind::None;
}

// Readable form for join's error messages. Fields at their default are left out, so a script after
// a value reads "{JS jsCtxDivOp elementScript}".
std::string Context::describe() const {
    std::string s = fmt::format("{{{}", stateName(state));
    if (delim != Delim::None)
        s += fmt::format(" delim{}", delim == Delim::DoubleQuote   ? "DoubleQuote"
                                     : delim == Delim::SingleQuote ? "SingleQuote"
                                                                   : "SpaceOrTagEnd");
    if (urlPart != UrlPart::None)
        s += fmt::format(" urlPart{}", urlPart == UrlPart::PreQuery      ? "PreQuery"
                                       : urlPart == UrlPart::QueryOrFrag ? "QueryOrFrag"
                                                                         : "Unknown");
    if (jsCtx != JsCtx::Regexp) s += jsCtx == JsCtx::DivOp ? " jsCtxDivOp" : " jsCtxUnknown";
    if (attr != AttrKind::None) {
        static const SV a[] = {"", "Script", "ScriptType", "Style", "URL", "Srcset"};
        s += fmt::format(" attr{}", a[size_t(attr)]);
    }
    if (element != Element::None) {
        static const SV e[] = {"", "Script", "Style", "Textarea", "Title"};
        s += fmt::format(" element{}", e[size_t(element)]);
    }
    s += "}";
    return s;
}

// Gives a template a separate name for each context it starts in, since the same text needs
// different escaping there. The default context keeps the plain name. A field that affects
// escaping has to be part of the suffix, or two contexts would share one name.
std::string Context::mangle(const std::string& name) const {
    if (*this == Context{}) return name;
    std::string s = name + "$ctx_" + std::to_string(int(state)) + "_" + std::to_string(int(delim)) + "_" +
                    std::to_string(int(urlPart)) + "_" + std::to_string(int(jsCtx)) + "_" + std::to_string(int(attr)) +
                    "_" + std::to_string(int(element));
    for (int d : jsBraceDepth) s += "_" + std::to_string(d);
    return s;
}

// The context after the moves that need no input, for when something other than literal text comes
// next. In "<a title=" followed by an action, no byte arrives to show a quote, so the value starts
// unquoted. Nudging a second time changes nothing.
Context nudge(Context c) {
    switch (c.state) {
        case State::Tag: c.state = State::AttrName; break;
        case State::BeforeValue:
            c.state = attrStart(c.attr);
            c.delim = Delim::SpaceOrTagEnd;
            c.attr = AttrKind::None;
            break;
        case State::AfterName:
            c.state = State::AttrName;
            c.attr = AttrKind::None;
            break;
        default: break;
    }
    return c;
}

// Merges the contexts in which two branches end. An error wins over everything, and a Dead branch
// yields to the other one. A difference in urlPart alone or jsCtx alone becomes Unknown; any other
// difference must vanish by nudging or is an error.
Context join(const Context& a, const Context& b, std::string_view nodeName) {
    if (a.state == State::Error) return a;
    if (b.state == State::Error) return b;
    if (a.state == State::Dead) return b;
    if (b.state == State::Dead) return a;
    if (a == b) return a;
    Context c = a;
    c.urlPart = b.urlPart;
    if (c == b) {
        c.urlPart = UrlPart::Unknown;
        return c;
    }
    // Starts over from a, so just one of the two fields may differ; if both do, neither comparison
    // succeeds.
    c = a;
    c.jsCtx = b.jsCtx;
    if (c == b) {
        c.jsCtx = JsCtx::Unknown;
        return c;
    }
    Context na = nudge(a), nb = nudge(b);
    // For "<input" with a branch adding " checked" and one adding a blank, the ends are AttrName
    // and Tag; nudging turns Tag into AttrName and they agree. The recursion is one level deep,
    // because nudged contexts do not change again.
    if (!(na == a && nb == b)) {
        Context e = join(na, nb, nodeName);
        if (e.state != State::Error) return e;
    }
    return Context::error(
        fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", nodeName, a.describe(), b.describe()));
}

// Returns the context at the end of s and leaves the rewritten text in b, which is cleared first.
// Stray "<" become "&lt;", comments are dropped and script end tags in literals are escaped. After
// an error b holds just part of the text.
Context escapeText(Context c, std::string_view s, std::string& b) {
    b.clear();
    // Bytes of s before written are already in b or deliberately dropped. Each rewrite below
    // copies up to its own place and then moves written on, so unchanged stretches are copied in
    // one piece.
    size_t written = 0, i = 0;
    EndTagCache cache;
    while (i != s.size()) {
        auto [c1, nread] = contextAfterText(c, s.substr(i), i, cache);
        size_t i1 = i + nread;
        if (c.state == State::Text || c.state == State::Rcdata) {
            size_t end = i1;
            // The step left the text by way of a "<" that is real markup. The search runs back
            // from the end of the step to find it, and just the "<" before it are escaped: in "1 <
            // 2<b" the first is, the second is not.
            if (c1.state != c.state) {
                for (size_t j = end; j-- > i;) {
                    if (s[j] == '<') {
                        end = j;
                        break;
                    }
                }
            }
            for (size_t j = i; j < end; ++j) {
                // A doctype is not recognised by tText and passes as text, so it is spared here.
                if (s[j] == '<' && !iequals(s.substr(j, 9), "<!doctype")) {
                    b.append(s.substr(written, j - written));
                    b += "&lt;";
                    written = j + 1;
                }
            }
        } else if (isComment(c.state) && c.delim == Delim::None) {
            if (c.state == State::JsBlockCmt) {
                SV cm = s.substr(written, i1 - written);
                b.push_back(cm.find_first_of("\n\r") != npos || cm.find("\u2028") != npos || cm.find("\u2029") != npos
                                ? '\n'
                                : ' ');
            } else if (c.state == State::CssBlockCmt) {
                b.push_back(' ');
            }
            written = i1;
        }
        if (c.state != c1.state && isComment(c1.state) && c1.delim == Delim::None) {
            size_t cs = i1 - 2;
            if (c1.state == State::HtmlCmt || c1.state == State::JsHtmlOpenCmt) cs -= 2;
            else if (c1.state == State::JsHtmlCloseCmt) cs -= 1;
            if (cs > written) b.append(s.substr(written, cs - written));
            written = i1;
        }
        // Done for the piece inside the literal alone, where "\x3C" is a valid escape. The test
        // comes first so that ordinary literals are not copied twice.
        if (isInScriptLiteral(c.state) && containsSpecialScriptTag(s.substr(i, i1 - i))) {
            b.append(s.substr(written, i - written));
            b += escapeSpecialScriptTags(s.substr(i, i1 - i));
            written = i1;
        }
        if (i == i1 && c.state == c1.state) {
            // Cannot happen with the transitions above; stop rather than spin.
            return Context::error("internal error: no progress in context analysis");
        }
        c = std::move(c1);
        i = i1;
        if (c.state == State::Error) break;
    }
    // Copies what is left after the last rewrite. If the text ends inside a comment, the rest
    // belongs to it and is dropped, and the next text continues in the comment state.
    if (c.state != State::Error && (!isComment(c.state) || c.delim != Delim::None))
        b.append(s.substr(std::min(written, s.size())));
    return c;
}

// Keeps the text of an HTML fragment and drops tags, comments and the content of script and style:
// "a<b>c</b>" gives "ac". Entities are not decoded.
std::string stripTags(std::string_view html) {
    std::string b;
    SV s = html;
    Context c;
    size_t i = 0;
    bool allText = true;
    while (i != s.size()) {
        if (c.delim == Delim::None) {
            State st = c.state;
            // Element content is read as Rcdata whatever its real state, which makes transition
            // look for the end tag and nothing else. Quotes or comments in a script need no
            // analysis when all of it is dropped.
            if (c.element != Element::None && !isInTag(st)) st = State::Rcdata;
            Context cc = c;
            cc.state = st;
            auto [d, nread] = transition(cc, s.substr(i));
            size_t i1 = i + nread;
            // Tests c.state and not st, so the content of title and textarea is kept while that of
            // script and style, also read as Rcdata, is not.
            if (c.state == State::Text || c.state == State::Rcdata) {
                size_t j = i1;
                if (d.state != c.state) {
                    // As in escapeText, the last "<" of the step opens the markup, and the text
                    // kept stops before it.
                    for (size_t j1 = j; j1-- > i;) {
                        if (s[j1] == '<') {
                            j = j1;
                            break;
                        }
                    }
                }
                b.append(s.substr(i, j - i));
            } else {
                allText = false;
            }
            // Broken markup ends the work with the text gathered so far.
            if (d.state == State::Error) return b;
            // Forces the loop on by one byte if a step neither consumed anything nor changed the
            // context.
            if (i1 == i && d == c) ++i1;
            c = std::move(d);
            i = i1;
            continue;
        }
        // Attribute values are skipped up to their delimiter without looking inside. One that
        // never ends stops the loop, and nothing after it is kept.
        size_t i1 = indexAny(s, delimEnds(c.delim), i);
        if (i1 == npos) break;
        if (c.delim != Delim::SpaceOrTagEnd) ++i1;
        Context t;
        t.state = State::Tag;
        t.element = c.element;
        c = t;
        i = i1;
    }
    // No step began outside text, so the input is returned unchanged.
    if (allText) return std::string(html);
    if (c.state == State::Text || c.state == State::Rcdata) b.append(s.substr(std::min(i, s.size())));
    return b;
}

}  // namespace quillmar::tmpl
