/*
 * Turns template text into trees of nodes, and copies or flattens the node lists in them.
 * parseInto() lexes the whole text into tokens ending in Eof before a recursive-descent parser
 * walks them, so a lexing error leaves the tree map as it was. The parser shares a cursor, a stack
 * of variable names in scope and a count of open range bodies among its methods, which lets it
 * reject undefined variables and stray breaks before anything runs. Function names are resolved
 * during parsing too, through findFunc(). stepsOf() works on nodes already built and borrows their
 * strings.
 */
#include "platform/tmpl/parse.h"

#include "platform/tmpl/builtins.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quillmar::tmpl {
namespace {

// true and false come out as Const, and nil as Keyword, so the parser tells nil from the other
// keywords by its text.
enum class Tok {
    Text,
    Left,
    Right,
    Ident,
    Keyword,
    Field,
    Var,
    Const,
    Dot,
    LParen,
    RParen,
    Bar,
    Declare,
    Assign,
    Comma,
    Eof
};

struct Token {
    Tok type;
    std::string text;
    int line = 1;
    // Decides how neighbours bind: in $x.A the field belongs to the variable, in $x .A it is a
    // separate argument.
    bool spaceBefore = false;
    // Offset in the text. Tokens within an action store where they start, Left stores the first
    // character after the opening delimiter and trim marker, and Text stores the offset just past
    // its end. sourceOf() relies on the first two.
    size_t pos = 0;
    Value constant;  // Const
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so a UTF-8 name stays in one piece without being decoded.
// The cast is needed because std::isalnum is undefined for negative char values.
bool isAlnum(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// nil is not in this list; the lexer marks it as a keyword on its own.
bool isKeyword(std::string_view w) {
    return w == "block" || w == "break" || w == "continue" || w == "define" || w == "else" || w == "end" || w == "if" ||
           w == "range" || w == "template" || w == "with";
}

// Writes one code point as one to four bytes. For example 0xE9 takes the second branch: 0xC0 | 3
// gives 0xC3 and 0x80 | 0x29 gives 0xA9.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

class Lexer {
public:
    // Both views are kept, not copied, so the name and the text must outlive the lexer.
    Lexer(std::string_view name, std::string_view s) : name_(name), s_(s) {}

    // Alternates between plain text and one action until the text is used up. The closing Eof
    // token means the vector is never empty, which the parser's peek() and next() need. The tokens
    // are moved out, so a lexer can run only once.
    Result<std::vector<Token>> run() {
        bool trimNext = false;
        while (pos_ < s_.size()) {
            size_t i = s_.find("{{", pos_);
            if (i == std::string_view::npos) i = s_.size();
            std::string_view text = s_.substr(pos_, i - pos_);
            int textLine = line_;
            // A dash trims only when a space follows it. So {{- 3}} trims the text before it,
            // while {{-3}} is the number minus three.
            bool trimLeft = i + 3 < s_.size() && s_[i + 2] == '-' && isSpace(s_[i + 3]);
            if (trimNext) {
                while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
            }
            // Trimming shortens only the view. The line count still sees the removed newlines,
            // because advanceTo() below walks the full stretch up to i.
            if (trimLeft) {
                while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
            }
            advanceTo(i);
            // Text trimmed down to nothing yields no token. The line was taken before advancing,
            // so it is the one where the untrimmed stretch began.
            if (!text.empty()) emit(Tok::Text, std::string(text), textLine);
            if (i == s_.size()) break;
            int actionLine = line_;
            // Skips the two braces, or with trimming the braces, the dash and the one space that
            // was checked above.
            size_t p = i + (trimLeft ? 4 : 2);
            advanceTo(p);
            QM_TRY(action(actionLine, trimNext));
        }
        emit(Tok::Eof, "", line_);
        return std::move(toks_);
    }

private:
    std::unexpected<Error> error(int line, std::string msg) {
        return fail(fmt::format("template: {}:{}: {}", name_, line, msg));
    }

    // The only place that moves pos_, so line_ always equals one plus the newlines before pos_.
    // Moving pos_ directly would make later error lines wrong.
    void advanceTo(size_t p) {
        for (; pos_ < p; ++pos_)
            if (s_[pos_] == '\n') ++line_;
    }

    // Records the current pos_, so for tokens within an action it must run before advanceTo()
    // steps over them.
    void emit(Tok t, std::string text, int line, bool space = false) {
        toks_.push_back(Token{t, std::move(text), line, space, pos_, Value()});
    }

    // Right delimiter at pos_ (after spaces were skipped): "}}" or, after a
    // space, "-}}" which also trims the following text.
    int rightDelim(bool spaced) {
        // pos_ may equal the text's size here: compare() then sees an empty piece and doesn't
        // match. It would throw only for a position beyond the end.
        if (s_.compare(pos_, 2, "}}") == 0) return 2;
        if (spaced && s_.compare(pos_, 3, "-}}") == 0) return 3;
        return 0;
    }

    // Lexes one action, with pos_ just after its opening delimiter. trimNext is cleared first and
    // set again only by a closing -}}, so each action decides just for the text right behind it.
    Result<void> action(int startLine, bool& trimNext) {
        trimNext = false;
        // A comment gives no tokens at all, so the parser sees only the text around it. It must
        // start directly after the opening delimiter or its trim marker.
        if (s_.compare(pos_, 2, "/*") == 0) {
            size_t e = s_.find("*/", pos_ + 2);
            if (e == std::string_view::npos) return error(startLine, "unclosed comment");
            advanceTo(e + 2);
            bool spaced = false;
            if (pos_ < s_.size() && isSpace(s_[pos_])) {
                spaced = true;
                advanceTo(pos_ + 1);
            }
            int r = rightDelim(spaced);
            if (r == 0) return error(startLine, "comment ends before closing delimiter");
            trimNext = r == 3;
            advanceTo(pos_ + size_t(r));
            return {};
        }
        emit(Tok::Left, "", startLine);
        // Counted here so that the parser can rely on balanced parentheses: a closing delimiter
        // inside an open one, or a surplus right one, fails before parsing begins.
        int parens = 0;
        while (true) {
            bool spaced = false;
            while (pos_ < s_.size() && isSpace(s_[pos_])) {
                spaced = true;
                advanceTo(pos_ + 1);
            }
            if (pos_ >= s_.size()) return error(startLine, "unclosed action");
            // Must come before the character tests below, since the dash of -}} starts neither a
            // number nor a name and would end up as an unexpected character.
            if (int r = rightDelim(spaced)) {
                if (parens > 0) return error(line_, "unclosed left paren");
                emit(Tok::Right, "", line_, spaced);
                trimNext = r == 3;
                advanceTo(pos_ + size_t(r));
                return {};
            }
            char c = s_[pos_];
            size_t start = pos_;
            int line = line_;
            auto simple = [&](Tok t, size_t len) {
                emit(t, std::string(s_.substr(start, len)), line, spaced);
                advanceTo(pos_ + len);
            };
            if (c == '(') {
                ++parens;
                simple(Tok::LParen, 1);
            } else if (c == ')') {
                if (--parens < 0) return error(line, "unexpected right paren");
                simple(Tok::RParen, 1);
            } else if (c == '|') {
                simple(Tok::Bar, 1);
            } else if (c == ',') {
                simple(Tok::Comma, 1);
            } else if (c == ':' && s_.compare(pos_, 2, ":=") == 0) {
                simple(Tok::Declare, 2);
            } else if (c == '=') {
                simple(Tok::Assign, 1);
            } else if (c == '"' || c == '`' || c == '\'') {
                auto r = quoted(c, line, spaced);
                if (!r) return r;
            } else if (c == '$') {
                // A lone $ is a valid token too; it names the variable that each template starts
                // with.
                size_t e = pos_ + 1;
                while (e < s_.size() && isAlnum(s_[e])) ++e;
                simple(Tok::Var, e - start);
            } else if (c == '.' && (pos_ + 1 >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])))) {
                // Takes one field name only, so .A.B becomes the two Field tokens .A and .B, which
                // operand() joins again. A dot before a digit is left to the number branch, as in
                // .5.
                size_t e = pos_ + 1;
                while (e < s_.size() && isAlnum(s_[e])) ++e;
                simple(e == pos_ + 1 ? Tok::Dot : Tok::Field, e - start);
            } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' ||
                       ((c == '-' || c == '+') && pos_ + 1 < s_.size() &&
                        (std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])) || s_[pos_ + 1] == '.'))) {
                auto r = number(line, spaced);
                if (!r) return r;
            } else if (isAlnum(c)) {
                size_t e = pos_;
                while (e < s_.size() && isAlnum(s_[e])) ++e;
                std::string w(s_.substr(pos_, e - pos_));
                Tok t = Tok::Ident;
                Value v;
                if (isKeyword(w)) t = Tok::Keyword;
                else if (w == "true" || w == "false") t = Tok::Const, v = Value(w == "true");
                else if (w == "nil") t = Tok::Keyword;
                // The token's text keeps the word as written, while the value of true or false
                // goes into constant.
                emit(t, w, line, spaced);
                toks_.back().constant = v;
                advanceTo(e);
            } else {
                // A stray character with no "}}" before the next action means the action was never closed.
                size_t close = s_.find("}}", pos_), open = s_.find("{{", pos_);
                if (close == std::string_view::npos || (open != std::string_view::npos && open < close))
                    return error(startLine, "unclosed action");
                return error(line, fmt::format("unexpected \"{}\" in command", c));
            }
        }
    }

    // Reads a string, raw string or character constant that starts at pos_. It scans with a local
    // index and moves pos_ only at the end, so the token gets the offset of its opening quote.
    Result<void> quoted(char q, int line, bool spaced) {
        size_t start = pos_;
        std::string out;
        size_t i = pos_ + 1;
        // Raw strings take no escapes and may span lines. advanceTo() at the end counts the
        // newlines inside.
        if (q == '`') {
            size_t e = s_.find('`', i);
            if (e == std::string_view::npos) return error(line, "unterminated raw quoted string");
            out = std::string(s_.substr(i, e - i));
            i = e + 1;
        } else {
            while (true) {
                if (i >= s_.size() || s_[i] == '\n')
                    return error(line, q == '"' ? "unterminated quoted string" : "unterminated character constant");
                char c = s_[i];
                if (c == q) {
                    ++i;
                    break;
                }
                if (c != '\\') {
                    out.push_back(c);
                    ++i;
                    continue;
                }
                if (i + 1 >= s_.size()) return error(line, "unterminated quoted string");
                char e = s_[i + 1];
                // Steps past the backslash and the letter, so i stands on the first digit for the
                // numeric escapes.
                i += 2;
                switch (e) {
                    case 'n': out.push_back('\n'); break;
                    case 't': out.push_back('\t'); break;
                    case 'r': out.push_back('\r'); break;
                    case 'a': out.push_back('\a'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'v': out.push_back('\v'); break;
                    case '\\':
                    case '"':
                    case '\'': out.push_back(e); break;
                    case 'x':
                    case 'u':
                    case 'U': {
                        size_t len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                        if (i + len > s_.size()) return error(line, "invalid syntax in quoted string");
                        uint32_t cp = 0;
                        auto r = std::from_chars(s_.data() + i, s_.data() + i + len, cp, 16);
                        if (r.ptr != s_.data() + i + len) return error(line, "invalid syntax in quoted string");
                        if (e == 'x') out.push_back(char(cp));
                        else appendUtf8(out, cp);
                        i += len;
                        break;
                    }
                    default:
                        if (e >= '0' && e <= '7' && i + 1 < s_.size()) {
                            out.push_back(char(((e - '0') << 6) | ((s_[i] - '0') << 3) | (s_[i + 1] - '0')));
                            i += 2;
                            break;
                        }
                        return error(line, "invalid syntax in quoted string");
                }
            }
        }
        Value v(out);
        if (q == '\'') {
            // A character constant is its code point.
            uint32_t cp = 0;
            // Bytes must be read as unsigned, or lead bytes of 0xC0 and up would be negative where
            // char is signed. For the bytes C3 A9 the two-byte case gives (3 << 6) | 0x29 = 233.
            auto u = [&](size_t k) { return static_cast<unsigned char>(out[k]); };
            if (out.empty()) return error(line, "empty character constant");
            if (u(0) < 0x80) cp = u(0);
            else if (out.size() >= 2 && u(0) < 0xE0) cp = ((u(0) & 0x1F) << 6) | (u(1) & 0x3F);
            else if (out.size() >= 3 && u(0) < 0xF0) cp = ((u(0) & 0x0F) << 12) | ((u(1) & 0x3F) << 6) | (u(2) & 0x3F);
            else if (out.size() >= 4)
                cp = ((u(0) & 0x07) << 18) | ((u(1) & 0x3F) << 12) | ((u(2) & 0x3F) << 6) | (u(3) & 0x3F);
            v = Value(int64_t(cp));
        }
        // The token's text is the source with its quotes, which is what error messages print; the
        // decoded value goes into constant.
        emit(Tok::Const, std::string(s_.substr(start, i - start)), line, spaced);
        toks_.back().constant = v;
        advanceTo(i);
        return {};
    }

    // Reads a number by trying a whole integer first and then a floating-point value. The token
    // keeps the spelling from the text, with sign and underscores.
    Result<void> number(int line, bool spaced) {
        size_t e = pos_;
        if (s_[e] == '+' || s_[e] == '-') ++e;
        // Takes letters as well, so 3abc is one token that fails as a bad number and not a 3
        // followed by a name. A sign is taken only after e or E, as in 1e-3.
        while (e < s_.size() && (isAlnum(s_[e]) || s_[e] == '.' ||
                                 ((s_[e] == '+' || s_[e] == '-') && (s_[e - 1] == 'e' || s_[e - 1] == 'E'))))
            ++e;
        std::string raw(s_.substr(pos_, e - pos_));
        std::string digits;
        for (char c : raw)
            if (c != '_') digits.push_back(c);
        bool neg = !digits.empty() && digits[0] == '-';
        std::string_view body(digits);
        // The sign comes off so that a base prefix is at the front, and because std::from_chars
        // doesn't accept a leading plus. neg puts it back on the result.
        if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
        Value v;
        int base = 10;
        std::string_view intPart = body;
        if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X'))
            base = 16, intPart = body.substr(2);
        else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O'))
            base = 8, intPart = body.substr(2);
        else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B'))
            base = 2, intPart = body.substr(2);
        else if (body.size() > 1 && body[0] == '0' && body.find_first_of(".eE") == std::string_view::npos)
            base = 8, intPart = body.substr(1);
        int64_t n = 0;
        // A partial match doesn't count. For 1.5 this stops at the dot with n = 1, the end check
        // fails and the floating-point branch reads the whole body. 0x1F has had its prefix cut
        // off and gives 31, and 017 is read as octal 15.
        auto r = std::from_chars(intPart.data(), intPart.data() + intPart.size(), n, base);
        if (r.ec == std::errc() && r.ptr == intPart.data() + intPart.size()) {
            v = Value(neg ? -n : n);
        } else if (base == 10 || base == 8) {
            double d = 0;
            auto f = std::from_chars(body.data(), body.data() + body.size(), d);
            if (f.ec != std::errc() || f.ptr != body.data() + body.size())
                return error(line, fmt::format("bad number syntax: \"{}\"", raw));
            v = Value(neg ? -d : d);
        } else {
            return error(line, fmt::format("bad number syntax: \"{}\"", raw));
        }
        emit(Tok::Const, raw, line, spaced);
        toks_.back().constant = v;
        advanceTo(e);
        return {};
    }

    std::string_view name_;
    std::string_view s_;
    size_t pos_ = 0;
    int line_ = 1;
    std::vector<Token> toks_;
};

// What ended a list: {{end}}, {{else}} (with what follows it) or the text's end.
enum class Stop { End, Else, Eof };

class Parser {
public:
    // text must be the same text the tokens came from, as their offsets index into it. trees,
    // funcs and both views are only referenced and must outlive the parser.
    Parser(TreeMap& trees, std::string_view parseName, std::string_view text, std::vector<Token> toks,
           const FuncMap& funcs)
        : trees_(trees), parseName_(parseName), text_(text), toks_(std::move(toks)), funcs_(funcs) {}

    // Builds the main tree and, beside it, one tree for each define. A define doesn't split the
    // main tree: text before and after it is appended to the same root.
    Result<void> run(std::string_view name) {
        auto tree = std::make_shared<Tree>();
        tree->name = std::string(name);
        tree->parseName = std::string(parseName_);
        vars_ = {"$"};
        // Defines wait here and reach trees_ only once the whole text has parsed. If a name is
        // defined twice in one text, the later body wins.
        TreeMap defined;
        while (peek().type != Tok::Eof) {
            if (peek().type == Tok::Left && peek(1).type == Tok::Keyword && peek(1).text == "define") {
                auto r = define(defined);
                if (!r) return r;
                continue;
            }
            // Set by listUntil() whenever it succeeds. Eof also covers a stop at a define, in
            // which case the loop condition still holds and the next round takes it.
            Stop stop;
            auto r = listUntil(tree->root, stop, true);
            if (!r) return r;
            if (stop == Stop::End) return error(cur().line, "unexpected {{end}}");
            if (stop == Stop::Else) return error(cur().line, "unexpected {{else}}");
        }
        // The main tree goes in last. If the text defines a template under its own name, the main
        // tree replaces that one unless it is empty and the defined one is not.
        for (auto& [n, t] : defined) add(t);
        add(tree);
        return {};
    }

private:
    std::unexpected<Error> error(int line, std::string msg) {
        return fail(fmt::format("template: {}:{}: {}", parseName_, line, msg));
    }

    // Looking past the end gives the last token, Eof, so callers need no bounds checks. The vector
    // doesn't change during parsing, so references to tokens stay valid across next().
    const Token& peek(size_t k = 0) const { return toks_[std::min(i_ + k, toks_.size() - 1)]; }
    // The token last consumed. After a closing delimiter has been read, this is the Right token
    // whose offset sourceOf() uses.
    const Token& cur() const { return toks_[i_ == 0 ? 0 : i_ - 1]; }
    const Token& next() {
        const Token& t = toks_[std::min(i_, toks_.size() - 1)];
        if (i_ < toks_.size()) ++i_;
        return t;
    }

    // Empty means no nodes, or only whitespace text. A single action makes the tree count as
    // filled, even if it would print nothing.
    static bool emptyTree(const Tree& t) {
        for (const auto& n : t.root) {
            if (n->type != Node::Type::Text) return false;
            for (char c : n->orig)
                if (!isSpace(c)) return false;
        }
        return true;
    }

    // An empty tree never replaces a filled one. So parsing a text that holds just defines and
    // blank lines keeps an earlier template stored under that text's name. An empty tree is still
    // stored if the name is new.
    void add(const std::shared_ptr<Tree>& t) {
        auto it = trees_.find(t->name);
        if (it != trees_.end() && emptyTree(*t) && !emptyTree(*it->second)) return;
        trees_[t->name] = t;
    }

    // Expects the cursor on the opening delimiter of a define. Since the body is parsed with
    // topLevel off, a define inside a define is an error.
    Result<void> define(TreeMap& defined) {
        int line = peek().line;
        next();  // {{
        next();  // define
        const Token& nameTok = next();
        if (nameTok.type != Tok::Const || !nameTok.constant.isText())
            return error(line, "define: expected a template name in quotes");
        if (next().type != Tok::Right) return error(line, "unexpected token in define clause");
        Stop stop;
        QM_TRY_ASSIGN(auto t, namedBody(std::string(nameTok.constant.str()), stop));
        if (stop != Stop::End) return error(cur().line, stop == Stop::Eof ? "unexpected EOF" : "unexpected {{else}}");
        defined[t->name] = t;
        return {};
    }

    // The body of a {{define}} or {{block}} up to its {{end}}, as a template
    // of its own: its variables start afresh with $.
    Result<std::shared_ptr<Tree>> namedBody(std::string name, Stop& stop) {
        auto t = std::make_shared<Tree>();
        t->name = std::move(name);
        t->parseName = std::string(parseName_);
        auto saved = vars_;
        vars_ = {"$"};
        auto r = listUntil(t->root, stop, false);
        // Restored before the result is checked, so the enclosing template gets its own variables
        // back.
        vars_ = saved;
        if (!r) return std::unexpected(r.error());
        return t;
    }

    // Gives the source of an action without its delimiters, from the given token to the last one
    // consumed, which must be the closing Right. For {{if .A}} and the token if, the result is "if
    // .A".
    std::string sourceOf(size_t fromTok) const {
        size_t a = toks_[fromTok].pos, b = cur().pos;
        std::string s(text_.substr(a, b > a ? b - a : 0));
        while (!s.empty() && isSpace(s.back())) s.pop_back();
        while (!s.empty() && s.back() == '-') s.pop_back();
        while (!s.empty() && isSpace(s.back())) s.pop_back();
        return s;
    }

    // Parses nodes until {{end}}, {{else}} or the end of the text; at the top
    // level a {{define}} also stops the list so that run() can take it.
    Result<void> listUntil(NodeList& list, Stop& stop, bool topLevel) {
        while (true) {
            const Token& t = peek();
            if (t.type == Tok::Eof) {
                stop = Stop::Eof;
                return {};
            }
            if (t.type == Tok::Text) {
                auto n = std::make_unique<Node>();
                n->type = Node::Type::Text;
                n->line = t.line;
                // orig holds the text as parsed, and emptyTree() reads that one and not text.
                n->text = n->orig = t.text;
                list.push_back(std::move(n));
                next();
                continue;
            }
            // t is {{
            const Token& k = peek(1);
            if (k.type == Tok::Keyword) {
                if (k.text == "end") {
                    next();
                    next();
                    // An end is consumed whole, closing delimiter included, so the caller goes on
                    // with what follows it.
                    if (next().type != Tok::Right) return error(k.line, "unexpected token in end");
                    stop = Stop::End;
                    return {};
                }
                if (k.text == "else") {
                    next();
                    next();
                    // The cursor is left just behind the word else, before its closing delimiter,
                    // because control() has to see whether if or with comes next.
                    stop = Stop::Else;
                    return {};
                }
                if (k.text == "define") {
                    if (topLevel) {
                        // Nothing of the define has been consumed, so run() finds its opening
                        // delimiter still at the cursor.
                        stop = Stop::Eof;
                        return {};
                    }
                    return error(k.line, "unexpected <define> in command");
                }
            }
            auto r = action(list);
            if (!r) return r;
        }
    }

    // Handles one action other than end, else and define, which listUntil() has already taken. It
    // sends keywords to their own methods and treats everything else as a pipeline whose value is
    // the action.
    Result<void> action(NodeList& list) {
        size_t start = i_;
        next();  // {{
        const Token& k = peek();
        int line = k.line;
        if (k.type == Tok::Keyword) {
            std::string kw = k.text;
            next();
            if (kw == "if" || kw == "range" || kw == "with") return control(list, kw, line, start);
            if (kw == "template" || kw == "block") return templateCall(list, kw, line, start);
            if (kw == "break" || kw == "continue") {
                // In an fmt string each printed brace is written twice, so this reads "{{break}}
                // outside {{range}}".
                if (rangeDepth_ == 0) return error(line, fmt::format("{{{{{}}}}} outside {{{{range}}}}", kw));
                if (next().type != Tok::Right) return error(line, fmt::format("unexpected token in {{{{{}}}}}", kw));
                auto n = std::make_unique<Node>();
                n->type = kw == "break" ? Node::Type::Break : Node::Type::Continue;
                n->line = line;
                list.push_back(std::move(n));
                return {};
            }
            if (kw != "nil") return error(line, fmt::format("unexpected <{}> in command", kw));
            // Steps back so that the pipeline meets nil itself. As the first word it is then
            // refused by command() with a message of its own.
            --i_;  // nil is an operand
        }
        auto n = std::make_unique<Node>();
        n->type = Node::Type::Action;
        n->line = line;
        auto r = pipeline(n->pipe, "command", true);
        if (!r) return r;
        n->hasPipe = true;
        n->src = sourceOf(start + 1);
        list.push_back(std::move(n));
        return {};
    }

    // Parses if, range and with from just behind the keyword through the matching end. start is
    // the index of the token before the keyword, so start + 1 is where the recorded source begins.
    Result<void> control(NodeList& list, const std::string& kw, int line, size_t start) {
        auto n = std::make_unique<Node>();
        n->type = kw == "if" ? Node::Type::If : kw == "range" ? Node::Type::Range : Node::Type::With;
        n->line = line;
        // Two marks give two scopes. In {{with $x := .A}} the name $x lies between mark and
        // declMark, so both the body and the else part see it, while names declared in the body
        // are dropped before the else part.
        size_t mark = vars_.size();
        auto r = pipeline(n->pipe, kw, true, kw == "range");
        if (!r) return r;
        n->hasPipe = true;
        n->src = sourceOf(start + 1);
        // pipeline() accepts an empty pipeline that declares nothing, so a bare {{if}} is caught
        // here.
        if (n->pipe.cmds.empty()) return error(line, fmt::format("missing value for {}", kw));
        size_t declMark = vars_.size();
        if (kw == "range") ++rangeDepth_;
        Stop stop;
        auto lr = listUntil(n->list, stop, false);
        // Lowered before the else part is parsed: that part isn't a loop body, so a break there
        // needs another range around it.
        if (kw == "range") --rangeDepth_;
        if (!lr) return lr;
        vars_.resize(declMark);
        if (stop == Stop::Eof) return error(cur().line, "unexpected EOF");
        if (stop == Stop::Else) {
            // {{else if ...}} and {{else with ...}} nest a node that shares our {{end}}.
            const Token& t = peek();
            if (kw != "range" && t.type == Tok::Keyword && (t.text == "if" || t.text == "with")) {
                std::string kw2 = t.text;
                int line2 = t.line;
                // The else token stands in for the opening delimiter, so the nested node's source
                // begins at its own if or with.
                size_t start2 = i_ - 1;
                next();
                // The nested call reads through the shared end. No further end may be looked for
                // here, or the chain would swallow the one of an enclosing node.
                auto er = control(n->elseList, kw2, line2, start2);
                if (!er) return er;
            } else {
                if (next().type != Tok::Right) return error(t.line, "unexpected token in else");
                auto er = listUntil(n->elseList, stop, false);
                if (!er) return er;
                if (stop == Stop::Eof) return error(cur().line, "unexpected EOF");
                if (stop == Stop::Else) return error(cur().line, "expected end; found {{else}}");
            }
        }
        vars_.resize(mark);
        list.push_back(std::move(n));
        return {};
    }

    // Parses template and block alike: a quoted name and then an optional pipeline. A block is in
    // effect a define plus a call at the same place, so it also stores its body as a template and
    // leaves a Template node in the list.
    Result<void> templateCall(NodeList& list, const std::string& kw, int line, size_t start) {
        const Token& nameTok = next();
        if (nameTok.type != Tok::Const || !nameTok.constant.isText())
            return error(line, fmt::format("unexpected \"{}\" in {} clause", nameTok.text, kw));
        auto n = std::make_unique<Node>();
        n->type = Node::Type::Template;
        n->line = line;
        n->text = nameTok.constant.str();
        if (peek().type != Tok::Right) {
            auto r = pipeline(n->pipe, kw, false);
            if (!r) return r;
            n->hasPipe = true;
        } else {
            next();
        }
        // Both branches above have consumed the closing delimiter, which sourceOf() needs as the
        // last token. For a block this must come before the body is read.
        n->src = sourceOf(start + 1);
        if (kw == "block") {
            Stop stop;
            QM_TRY_ASSIGN(auto t, namedBody(n->text, stop));
            if (stop != Stop::End) return error(cur().line, "unexpected EOF");
            // Stored at once, ahead of the defines of this text. A define of the same name in the
            // same text therefore replaces the block's body, unless the define is empty.
            add(t);
        }
        list.push_back(std::move(n));
        return {};
    }

    // Reads a pipeline up to and including "}}" (or ")" when inParens).
    Result<void> pipeline(Pipe& p, const std::string& context, bool allowDecl, bool rangeDecl = false,
                          bool inParens = false) {
        int line = peek().line;
        if (allowDecl && peek().type == Tok::Var) {
            // $x := ... / $x = ... / range $i, $v := ...
            size_t save = i_;
            std::vector<std::string> names{peek().text};
            next();
            if (rangeDecl && peek().type == Tok::Comma && peek(1).type == Tok::Var) {
                next();
                names.push_back(next().text);
            }
            // Only a single variable may be assigned with =. The two-name form of range must
            // declare with := or it fails below.
            if (peek().type == Tok::Declare || (peek().type == Tok::Assign && names.size() == 1)) {
                p.assign = next().type == Tok::Assign;
                if (p.assign) {
                    if (!known(names[0])) return error(line, fmt::format("undefined variable \"{}\"", names[0]));
                } else {
                    // The names stay in scope until control() or namedBody() cuts the stack back.
                    // A plain assignment adds none, as its variable must already be known.
                    for (auto& nm : names) vars_.push_back(nm);
                }
                p.decl = std::move(names);
            } else if (names.size() > 1) {
                return error(line, "range can only initialize variables");
            } else {
                // The variable was an ordinary operand, as in {{$x.A}}, so the cursor goes back
                // and the loop below reads it.
                i_ = save;
            }
        }
        while (true) {
            const Token& t = peek();
            if ((!inParens && t.type == Tok::Right) || (inParens && t.type == Tok::RParen)) {
                next();
                if (p.cmds.empty() && (inParens || !p.decl.empty()))
                    return error(t.line, fmt::format("missing value for {}", context));
                return {};
            }
            Cmd c;
            auto r = command(c, inParens);
            if (!r) return r;
            if (!p.cmds.empty()) {
                // Later stages must be something that can be run, so {{.A | 3}} fails with stage 2
                // in the message. The first stage may be a plain value.
                auto ty = c.args[0].type;
                if (ty == Arg::Type::Const || ty == Arg::Type::Nil || ty == Arg::Type::Dot)
                    return error(t.line, fmt::format("non executable command in pipeline stage {}", p.cmds.size() + 1));
            }
            p.cmds.push_back(std::move(c));
            if (peek().type == Tok::Bar) {
                next();
                const Token& after = peek();
                // Without this check the top of the loop would take {{.A |}} as a finished
                // pipeline and drop the dangling bar unnoticed.
                if (after.type == Tok::Right || after.type == Tok::RParen || after.type == Tok::Bar)
                    return error(after.line, "missing command after |");
            }
        }
    }

    bool known(const std::string& v) const {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
            if (*it == v) return true;
        return false;
    }

    // Collects operands up to a bar or the end of the pipeline and leaves that token for
    // pipeline() to read.
    Result<void> command(Cmd& c, bool inParens) {
        while (true) {
            const Token& t = peek();
            if (t.type == Tok::Right || t.type == Tok::Bar || (inParens && t.type == Tok::RParen)) break;
            // Arguments must be separated by whitespace, so two strings written back to back are
            // an error. The first operand is exempt, as it may touch the delimiter or the bar.
            if (!c.args.empty() && !t.spaceBefore && t.type != Tok::RParen)
                return error(t.line, fmt::format("missing space before \"{}\"", t.text));
            Arg a;
            auto r = operand(a);
            if (!r) return r;
            c.args.push_back(std::move(a));
        }
        if (c.args.empty()) return error(peek().line, "empty command");
        if (c.args[0].type == Arg::Type::Nil) return error(peek().line, "nil is not a command");
        // Only a function name, a field or a variable may be followed by arguments, so {{3 4}} is
        // refused here.
        if (c.args.size() > 1) {
            auto ty = c.args[0].type;
            if (ty != Arg::Type::Ident && ty != Arg::Type::Field && ty != Arg::Type::Var)
                return error(peek().line, "can't give argument to non-function");
        }
        return {};
    }

    Result<void> operand(Arg& a) {
        const Token& t = next();
        switch (t.type) {
            case Tok::Ident: {
                a.type = Arg::Type::Ident;
                a.name = t.text;
                // An unknown function is an error at parse time. The pointer stored in the tree
                // leads into the function map or the built-ins, so the map given to parseInto()
                // must outlive the trees.
                a.fn = findFunc(funcs_, t.text, &a.special);
                if (!a.fn) return error(t.line, fmt::format("function \"{}\" not defined", t.text));
                break;
            }
            case Tok::Dot: a.type = Arg::Type::Dot; break;
            case Tok::Field:
                a.type = Arg::Type::Field;
                a.chain.push_back(t.text.substr(1));
                break;
            case Tok::Var:
                if (!known(t.text)) return error(t.line, fmt::format("undefined variable \"{}\"", t.text));
                a.type = Arg::Type::Var;
                a.name = t.text;
                break;
            case Tok::Const:
                a.type = Arg::Type::Const;
                a.constant = t.constant;
                break;
            case Tok::Keyword:
                if (t.text == "nil") {
                    a.type = Arg::Type::Nil;
                    break;
                }
                return error(t.line, fmt::format("unexpected <{}> in operand", t.text));
            case Tok::LParen: {
                // A parenthesized pipeline is parsed by recursion and can't declare variables. The
                // call consumes the right parenthesis, so a field directly behind it can still be
                // chained on.
                auto p = std::make_shared<Pipe>();
                auto r = pipeline(*p, "parenthesized pipeline", false, false, true);
                if (!r) return r;
                a.type = Arg::Type::Pipe;
                a.pipe = std::move(p);
                break;
            }
            default: return error(t.line, fmt::format("unexpected \"{}\" in operand", t.text.empty() ? "}}" : t.text));
        }
        // Field chains bind without spaces: .A.B, $x.A, (pipe).A
        while (peek().type == Tok::Field && !peek().spaceBefore) {
            if (a.type == Arg::Type::Const || a.type == Arg::Type::Nil || a.type == Arg::Type::Ident)
                return error(peek().line, fmt::format("unexpected . after term \"{}\"", t.text));
            // A dot followed by fields is stored as a Field. A variable or parenthesized pipeline
            // keeps its type and just gains names, so $x.A.B is the variable $x with the chain A,
            // B.
            if (a.type == Arg::Type::Dot) a.type = Arg::Type::Field;
            a.chain.push_back(next().text.substr(1));
        }
        return {};
    }

    TreeMap& trees_;
    std::string_view parseName_;
    std::string_view text_;
    std::vector<Token> toks_;
    const FuncMap& funcs_;
    size_t i_ = 0;
    // Names in scope, innermost last, each with its leading $. Scopes end by shrinking the vector,
    // so names must only be pushed at the end.
    std::vector<std::string> vars_;
    // Number of range bodies around the cursor; break and continue are errors at zero.
    int rangeDepth_ = 0;
};

}  // namespace

// The caller's functions win over built-ins of the same name. In that case special stays None, so
// a replaced eq is reported as an ordinary function. The result is null for an unknown name and
// otherwise points into one of the two maps.
const Func* findFunc(const FuncMap& funcs, std::string_view name, Special* special) {
    if (special) *special = Special::None;
    if (auto it = funcs.find(name); it != funcs.end()) return &it->second;
    const auto& b = builtins();
    auto it = b.find(name);
    if (it == b.end()) return nullptr;
    if (special) {
        static const std::map<std::string_view, Special> specials = {
            {"and", Special::And}, {"or", Special::Or}, {"not", Special::Not}, {"eq", Special::Eq}, {"ne", Special::Ne},
            {"lt", Special::Lt},   {"le", Special::Le}, {"gt", Special::Gt},   {"ge", Special::Ge},
        };
        auto sp = specials.find(name);
        *special = sp == specials.end() ? Special::None : sp->second;
    }
    return &it->second;
}

// The same name serves as the key of the main tree and as the name in error messages. Existing
// trees stay in the map unless this text replaces them, so several texts can be parsed into one
// map.
Result<void> parseInto(TreeMap& trees, std::string_view name, std::string_view text, const FuncMap& funcs) {
    QM_TRY_ASSIGN(auto toks, Lexer(name, text).run());
    return Parser(trees, name, text, std::move(toks), funcs).run(name);
}

// Copies the child lists node by node, so the copy's nodes can be changed apart from the
// original's. Fields are copied by hand: a new Node field must be added here or clones will lose
// it.
std::unique_ptr<Node> Node::clone() const {
    auto n = std::make_unique<Node>();
    n->type = type;
    n->line = line;
    n->text = text;
    n->orig = orig;
    n->src = src;
    n->pipe = pipe;
    n->hasPipe = hasPipe;
    n->list = cloneList(list);
    n->elseList = cloneList(elseList);
    n->esc = esc;
    n->predef = predef;
    n->target = target;
    return n;
}

namespace {

// The step of an action that is one field of the dot, {{.Subject}}.
bool fieldStep(const Node& n, Step& s) {
    if (n.predef != 0 || n.pipe.cmds.size() != 1 || !n.pipe.decl.empty()) return false;
    const auto& args = n.pipe.cmds[0].args;
    if (args.size() != 1 || args[0].type != Arg::Type::Field || args[0].chain.size() != 1) return false;
    s.kind = Step::Kind::Field;
    // These point into the node's own strings and hints, so the step is valid only while the node
    // lives and its pipe isn't changed.
    s.data = args[0].chain[0].data();
    s.size = static_cast<uint32_t>(args[0].chain[0].size());
    s.hint = &args[0].hints[0];
    // Needs exactly one escaper, and neither Call nor JsVal. With none or several, plain is false
    // and s.esc keeps its default.
    s.plain = n.esc.size() == 1 && n.esc[0].esc != Esc::Call && n.esc[0].esc != Esc::JsVal;
    if (s.plain) s.esc = n.esc[0].esc;
    return true;
}

}  // namespace

// Makes one step per node in the same order. Nodes that fit neither special form keep the default
// kind and are reached through node. The steps borrow from the list, so they must be rebuilt after
// its nodes change.
Steps stepsOf(const NodeList& list) {
    Steps out;
    out.reserve(list.size());
    for (const auto& n : list) {
        Step s;
        s.node = n.get();
        // size has 32 bits, so a longer text keeps the default kind and its length isn't cut off.
        if (n->type == Node::Type::Text && n->text.size() <= UINT32_MAX) {
            s.kind = Step::Kind::Text;
            s.data = n->text.data();
            s.size = static_cast<uint32_t>(n->text.size());
        } else if (n->type == Node::Type::Action) {
            fieldStep(*n, s);
        }
        out.push_back(s);
    }
    return out;
}

NodeList cloneList(const NodeList& list) {
    NodeList out;
    out.reserve(list.size());
    for (const auto& n : list) out.push_back(n->clone());
    return out;
}

}  // namespace quillmar::tmpl
