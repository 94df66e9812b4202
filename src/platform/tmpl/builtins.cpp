/*
 * Implements the functions a template can call by name, and the comparing and printing beneath
 * them. builtins() maps each name to a function that takes its arguments already evaluated and
 * returns a Value, or a failure when their number or kinds do not fit. The comparisons go through
 * valuesEqual and valueLess, which first sort both operands into a Basic group; print, html, js
 * and urlquery join their arguments with printArgs before doing anything else. formatPrintf is the
 * exception on errors: it writes them into its output and never returns a failure.
 */
#include "platform/tmpl/builtins.h"

#include "platform/tmpl/escapers.h"

#include <fmt/format.h>

#include <cstdio>

namespace quillmar::tmpl {
namespace {

// The groups within which values compare with each other; Other holds lists and maps, which do not
// compare at all.
enum class Basic { Null, Bool, Number, Text, Time, Other };

Basic basic(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return Basic::Null;
        case Kind::Bool: return Basic::Bool;
        case Kind::Int:
        case Kind::Double: return Basic::Number;
        case Kind::Time: return Basic::Time;
        case Kind::List:
        case Kind::Map: return Basic::Other;
        // String and the marked kinds (Html, HtmlAttr, Url, Js, Css) are one group, compared by
        // their characters alone. A new Kind would land here too and be read through str().
        default: return Basic::Text;
    }
}

Result<Value> fnNot(std::span<const Value> a) {
    if (a.size() != 1) return fail("wrong number of args for not: want 1 got " + std::to_string(a.size()));
    return Value(!a[0].truthy());
}

// Returns the deciding argument itself, not a bool: the first one that is not truthy, or else the
// last. For 1, "x" and 2 that is 2.
Result<Value> fnAnd(std::span<const Value> a) {
    if (a.empty()) return fail("wrong number of args for and: want at least 1 got 0");
    for (const auto& v : a)
        if (!v.truthy()) return v;
    return a.back();
}

// The mirror of fnAnd: the first truthy argument, or else the last one, even though that is not
// truthy.
Result<Value> fnOr(std::span<const Value> a) {
    if (a.empty()) return fail("wrong number of args for or: want at least 1 got 0");
    for (const auto& v : a)
        if (v.truthy()) return v;
    return a.back();
}

Result<Value> fnLen(std::span<const Value> a) {
    if (a.size() != 1) return fail("wrong number of args for len: want 1 got " + std::to_string(a.size()));
    const Value& v = a[0];
    // Counts bytes, not characters: "é" in UTF-8 has length 2.
    if (v.isText()) return Value(int64_t(v.str().size()));
    if (v.kind() == Kind::List) return Value(int64_t(v.items().size()));
    if (v.kind() == Kind::Map) return Value(int64_t(v.entries().size()));
    return fail(fmt::format("len of type {}", kindName(v.kind())));
}

// Accepts 0 up to and including cap, because a slice may end at the size; fnIndex refuses that
// last value itself. The sign is tested first, since a negative number cast to size_t would be
// huge.
Result<int64_t> indexArg(const Value& v, size_t cap) {
    if (v.kind() != Kind::Int) return fail(fmt::format("cannot index slice/array with type {}", kindName(v.kind())));
    int64_t i = v.asInt();
    if (i < 0 || size_t(i) > cap) return fail(fmt::format("index out of range: {}", i));
    return i;
}

// Applies the keys from left to right, each to the result of the one before, so index m "a" 1 is
// item 1 of the list at m's key "a". With no keys the item itself comes back.
Result<Value> fnIndex(std::span<const Value> a) {
    if (a.empty()) return fail("wrong number of args for index: want at least 1 got 0");
    Value cur = a[0];
    for (size_t k = 1; k < a.size(); ++k) {
        const Value& key = a[k];
        if (cur.kind() == Kind::List) {
            QM_TRY_ASSIGN(auto i, indexArg(key, cur.items().size()));
            if (size_t(i) == cur.items().size()) return fail(fmt::format("index out of range: {}", i));
            // The element lives in the list that cur holds, so it is copied out before cur is
            // overwritten.
            Value next = cur.items()[size_t(i)];
            cur = std::move(next);
        } else if (cur.kind() == Kind::Map) {
            if (!key.isText()) return fail(fmt::format("value has type {}; should be string", kindName(key.kind())));
            const Value* f = cur.find(key.str());
            // A missing key is no error but gives a null; only a further key after it fails, as an
            // index of nil. Both branches yield a separate Value, so cur is not assigned from its
            // own inside.
            cur = f ? *f : Value();
        } else if (cur.isText()) {
            QM_TRY_ASSIGN(auto i, indexArg(key, cur.str().size()));
            if (size_t(i) == cur.str().size()) return fail(fmt::format("index out of range: {}", i));
            // One byte as a number from 0 to 255. Without the cast, bytes from 0x80 up would come
            // out negative where char is signed.
            cur = Value(int64_t(static_cast<unsigned char>(cur.str()[size_t(i)])));
        } else if (cur.isNull()) {
            return fail("index of untyped nil");
        } else {
            return fail(fmt::format("can't index item of type {}", kindName(cur.kind())));
        }
    }
    return cur;
}

// Takes the half-open range from the first index to the second, with the start and the size as
// defaults: slice "hello" 1 3 gives "el". Text is cut by bytes, so an index can fall inside a
// UTF-8 character.
Result<Value> fnSlice(std::span<const Value> a) {
    if (a.empty()) return fail("wrong number of args for slice: want at least 1 got 0");
    const Value& v = a[0];
    size_t size;
    if (v.isText()) size = v.str().size();
    else if (v.kind() == Kind::List) size = v.items().size();
    else return fail(fmt::format("can't slice item of type {}", kindName(v.kind())));
    if (a.size() > 3) return fail(fmt::format("too many slice indexes: {}", a.size() - 1));
    size_t from = 0, to = size;
    if (a.size() > 1) {
        QM_TRY_ASSIGN(auto i, indexArg(a[1], size));
        from = size_t(i);
    }
    if (a.size() > 2) {
        QM_TRY_ASSIGN(auto j, indexArg(a[2], size));
        to = size_t(j);
    }
    // Both bounds are already within 0 to size, so only their order is left to test; equal bounds
    // give an empty result.
    if (from > to) return fail(fmt::format("invalid slice index: {} > {}", from, to));
    if (v.isText()) return Value(v.str().substr(from, to - from));
    return Value(List(v.items().begin() + long(from), v.items().begin() + long(to)));
}

Result<Value> fnPrint(std::span<const Value> a) {
    std::string s;
    printArgs(s, a);
    return Value(std::move(s));
}

// Unlike printArgs, puts a space between all neighbours, text or not, and ends with a newline.
Result<Value> fnPrintln(std::span<const Value> a) {
    std::string s;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i) s.push_back(' ');
        a[i].print(s);
    }
    s.push_back('\n');
    return Value(std::move(s));
}

Result<Value> fnPrintf(std::span<const Value> a) {
    if (a.empty()) return fail("wrong number of args for printf: want at least 1 got 0");
    if (!a[0].isText()) return fail(fmt::format("printf: format has type {}; should be string", kindName(a[0].kind())));
    return Value(formatPrintf(a[0].str(), a.subspan(1)));
}

Result<Value> fnEvalArgs(std::span<const Value> a) {
    // Only a plain String is handed back as it is. A single value of a marked kind such as Html is
    // printed into a new string and so does not carry its mark along.
    if (a.size() == 1 && a[0].kind() == Kind::String) return a[0];
    return fnPrint(a);
}

// True when the first argument equals at least one of the others. It stops at the first match, so
// eq 1 1 "a" is true although comparing 1 with "a" would fail.
Result<Value> fnEq(std::span<const Value> a) {
    if (a.size() < 2) return fail("missing argument for comparison");
    for (size_t i = 1; i < a.size(); ++i) {
        QM_TRY_ASSIGN(auto r, valuesEqual(a[0], a[i]));
        if (r) return Value(true);
    }
    return Value(false);
}

Result<Value> fnNe(std::span<const Value> a) {
    if (a.size() != 2) return fail("wrong number of args for ne: want 2 got " + std::to_string(a.size()));
    QM_TRY_ASSIGN(auto r, valuesEqual(a[0], a[1]));
    return Value(!r);
}

// All four orders are built from valueLess: lt is a < b, ge its negation, gt is b < a and le the
// negation of that. For 2 and 2 both calls give false, so le and ge are true, lt and gt false.
template <int Op>  // 0 lt, 1 le, 2 gt, 3 ge
Result<Value> fnOrder(std::span<const Value> a) {
    if (a.size() != 2) return fail("wrong number of args for comparison: want 2 got " + std::to_string(a.size()));
    QM_TRY_ASSIGN(auto lt, valueLess(a[0], a[1]));
    if (Op == 0) return Value(lt);
    if (Op == 3) return Value(!lt);
    // Only le and gt get here, as they need the operands swapped.
    QM_TRY_ASSIGN(auto gt, valueLess(a[1], a[0]));
    return Value(Op == 1 ? !gt : gt);
}

Result<Value> fnHtml(std::span<const Value> a) {
    std::string s, out;
    printArgs(s, a);
    out.reserve(s.size());
    htmlEscape(s, out);
    return Value(std::move(out));
}

Result<Value> fnJs(std::span<const Value> a) {
    std::string s, out;
    printArgs(s, a);
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '"': out += "\\\""; break;
            case '<': out += "\\u003C"; break;
            case '>': out += "\\u003E"; break;
            case '&': out += "\\u0026"; break;
            case '=': out += "\\u003D"; break;
            default:
                if (u < 0x20) out += fmt::format("\\u{:04X}", u);
                else out.push_back(c);
        }
    }
    return Value(std::move(out));
}

// Encodes byte by byte in the form style, with a space as "+": "a b/é" gives "a+b%2F%C3%A9". The
// cast to unsigned char matters to isalnum as well, whose behaviour is undefined for negative
// values other than EOF.
Result<Value> fnUrlquery(std::span<const Value> a) {
    std::string s, out;
    printArgs(s, a);
    static const char hex[] = "0123456789ABCDEF";
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // The high four bits first, then the low four: 0x2F gives "2" and "F".
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 15]);
        }
    }
    return Value(std::move(out));
}

// Widths count bytes. A width of -1, meaning none was given, makes n negative and the body goes
// out unpadded. Left alignment pads with spaces whatever the fill, since zeros after a number
// would change it.
void pad(std::string& out, std::string_view body, int width, bool left, char fill = ' ') {
    int n = width - int(body.size());
    if (n <= 0 || left) {
        out.append(body);
        if (n > 0) out.append(size_t(n), ' ');
        return;
    }
    // Zeros go between the sign and the digits: "-7" at width 5 gives "-0007", not "000-7".
    if (fill == '0' && !body.empty() && (body[0] == '-' || body[0] == '+')) {
        out.push_back(body[0]);
        out.append(size_t(n), '0');
        out.append(body.substr(1));
        return;
    }
    out.append(size_t(n), fill);
    out.append(body);
}

void quote(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                // Other control characters are written as two hex digits, 0x01 as \x01; bytes from
                // 0x80 up stay as they are, which keeps UTF-8 readable.
                if (u < 0x20 || u == 0x7f) out += fmt::format("\\x{:02x}", u);
                else out.push_back(c);
        }
    }
    out.push_back('"');
}

}  // namespace

// These names appear in error messages and in printf output. The switch has no default, so a
// compiler that warns about unhandled enumerators can point out a new Kind.
std::string_view kindName(Kind k) {
    switch (k) {
        case Kind::Null: return "nil";
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::Double: return "float64";
        case Kind::String: return "string";
        case Kind::Time: return "time";
        case Kind::List: return "list";
        case Kind::Map: return "map";
        case Kind::Html: return "HTML";
        case Kind::HtmlAttr: return "HTMLAttr";
        case Kind::Url: return "URL";
        case Kind::Js: return "JS";
        case Kind::Css: return "CSS";
    }
    return "?";
}

void printArgs(std::string& out, std::span<const Value> args) {
    for (size_t i = 0; i < args.size(); ++i) {
        // A space goes only between two neighbours that are both not text: 1, 2, "a", 3 prints as
        // "1 2a3".
        if (i > 0 && !args[i].isText() && !args[i - 1].isText()) out.push_back(' ');
        args[i].print(out);
    }
}

Result<bool> valuesEqual(const Value& a, const Value& b) {
    Basic x = basic(a), y = basic(b);
    // Tested before null, so comparing a list with nil fails instead of giving false.
    if (x == Basic::Other || y == Basic::Other)
        return fail(fmt::format("non-comparable type {}", kindName(x == Basic::Other ? a.kind() : b.kind())));
    // Null equals only null; against a bool, number, time or text the answer is false, not a
    // failure.
    if (x == Basic::Null || y == Basic::Null) return x == y;
    if (x != y) return fail("incompatible types for comparison");
    switch (x) {
        case Basic::Bool: return a.asBool() == b.asBool();
        case Basic::Number:
            // Two ints are compared as ints, since a double cannot hold every integer above 2^53.
            // A mixed pair goes through double, so 1 equals 1.0.
            if (a.kind() == Kind::Int && b.kind() == Kind::Int) return a.asInt() == b.asInt();
            return a.asDouble() == b.asDouble();
        case Basic::Time: return a.time() == b.time();
        default: return a.str() == b.str();
    }
}

// Stricter than valuesEqual: nulls and bools have no order, so they fail here even against their
// own kind.
Result<bool> valueLess(const Value& a, const Value& b) {
    Basic x = basic(a), y = basic(b);
    if (x == Basic::Bool || x == Basic::Null || x == Basic::Other || y == Basic::Bool || y == Basic::Null ||
        y == Basic::Other)
        return fail("invalid type for comparison");
    if (x != y) return fail("incompatible types for comparison");
    switch (x) {
        case Basic::Number:
            if (a.kind() == Kind::Int && b.kind() == Kind::Int) return a.asInt() < b.asInt();
            return a.asDouble() < b.asDouble();
        case Basic::Time: return a.time() < b.time();
        // Byte order, not numeric or alphabetical order: "10" comes before "9" and "Z" before "a".
        default: return a.str() < b.str();
    }
}

// Reads each directive as flags, width, precision and verb, and uses up one argument for it,
// except for "%%". Problems show up in the text as "%!" notes, so the result is always a string.
std::string formatPrintf(std::string_view f, std::span<const Value> args) {
    std::string out;
    size_t argi = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            out.push_back(f[i]);
            continue;
        }
        ++i;
        bool left = false, plus = false, zero = false, space = false, sharp = false;
        for (; i < f.size(); ++i) {
            char c = f[i];
            if (c == '-') left = true;
            else if (c == '+') plus = true;
            else if (c == '0') zero = true;
            else if (c == ' ') space = true;
            else if (c == '#') sharp = true;
            else break;
        }
        // A width or precision past a million is no format anyone meant: the
        // rest of the text is the bad verb, as with a format that just stops.
        constexpr int kTooLarge = 1'000'000;
        bool tooLarge = false;
        // Reads digits at i into a number that starts at -1 for "not given"; max turns that into 0
        // at the first digit, so "12" goes -1, 1, 12. Stopping just past the limit also keeps the
        // int from overflowing.
        auto number = [&](int& into) {
            while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
                into = std::max(into, 0) * 10 + (f[i++] - '0');
                if (into > kTooLarge) tooLarge = true;
                if (tooLarge) return;
            }
        };
        int width = -1, prec = -1;
        number(width);
        if (!tooLarge && i < f.size() && f[i] == '.') {
            ++i;
            // A dot with no digits after it means precision 0, not "not given".
            prec = 0;
            number(prec);
        }
        if (tooLarge || i >= f.size()) {
            out += "%!(NOVERB)";
            // Leaves the main loop, so the rest of the format is dropped; arguments not used by
            // then are still listed as extra below.
            break;
        }
        char verb = f[i];
        if (verb == '%') {
            out.push_back('%');
            continue;
        }
        if (argi >= args.size()) {
            out += fmt::format("%!{}(MISSING)", verb);
            continue;
        }
        const Value& v = args[argi++];
        std::string body;
        // The "-" flag overrides "0".
        char fill = zero && !left ? '0' : ' ';
        switch (verb) {
            case 'd':
            case 'x':
            case 'X':
            case 'o':
            case 'b':
            case 'c': {
                // Text under x or X is dumped byte by byte: "hi" gives "6869".
                if (v.isText() && (verb == 'x' || verb == 'X')) {
                    for (unsigned char c : v.str())
                        body += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
                    break;
                }
                if (!v.isNumber()) {
                    body = fmt::format("%!{}({}={})", verb, kindName(v.kind()), v.toString());
                    break;
                }
                int64_t n = v.asInt();
                if (verb == 'c') {
                    std::string tmp;
                    uint32_t cp = uint32_t(n);
                    if (cp < 0x80) tmp.push_back(char(cp));
                    else if (cp < 0x800) tmp += {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
                    else tmp += {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
                    body = tmp;
                    break;
                }
                // Negating the smallest int64_t would overflow, so the magnitude is worked out in
                // unsigned arithmetic, where 0 - 2^63 wraps to 2^63. The sign is put back in front
                // of the digits below, so %x of -255 is "-ff".
                uint64_t mag = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
                std::string digits = verb == 'd'   ? fmt::format("{}", mag)
                                     : verb == 'x' ? fmt::format("{:x}", mag)
                                     : verb == 'X' ? fmt::format("{:X}", mag)
                                     : verb == 'o' ? fmt::format("{:o}", mag)
                                                   : fmt::format("{:b}", mag);
                // For integers the precision is a least number of digits: %.3d of 7 gives "007".
                // The 0x prefix and the sign are added afterwards and do not count towards it.
                if (prec >= 0 && int(digits.size()) < prec) digits.insert(0, size_t(prec) - digits.size(), '0');
                if (sharp && verb == 'x') digits.insert(0, "0x");
                if (sharp && verb == 'X') digits.insert(0, "0X");
                body = (n < 0 ? "-" : plus ? "+" : space ? " " : "") + digits;
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'g': {
                if (!v.isNumber()) {
                    body = fmt::format("%!{}({}={})", verb, kindName(v.kind()), v.toString());
                    break;
                }
                double d = v.asDouble();
                std::string pattern = "{:";
                if (plus) pattern += '+';
                else if (space) pattern += ' ';
                // Without a precision, fmt's default form gives the shortest digits that read back
                // as the same double.
                if (verb == 'g' && prec < 0) {
                    body = fmt::format(fmt::runtime(pattern + "}"), d);
                    break;
                }
                // Builds a pattern for fmt such as "{:+.2f}", with six places when no precision
                // was given. The width is left out because pad applies it to the finished body.
                pattern += '.' + std::to_string(prec < 0 ? 6 : prec) + (verb == 'F' ? 'f' : verb) + '}';
                body = fmt::format(fmt::runtime(pattern), d);
                break;
            }
            case 't':
                body = v.kind() == Kind::Bool ? (v.asBool() ? "true" : "false")
                                              : fmt::format("%!t({}={})", kindName(v.kind()), v.toString());
                break;
            case 'q':
                if (v.isText()) quote(body, v.str());
                else body = v.toString();
                // Resets the fill, so that the "0" flag cannot put zeros in front of quoted text.
                fill = ' ';
                break;
            default:  // s, v
                body = v.toString();
                // Cuts text to at most prec bytes; numbers and other kinds are left whole.
                if (prec >= 0 && v.isText() && int(body.size()) > prec) body.resize(size_t(prec));
                // Unknown verbs end up here too and are reported with the value's kind, so %y of 5
                // gives "%!y(int=5)".
                if (verb != 's' && verb != 'v') body = fmt::format("%!{}({}={})", verb, kindName(v.kind()), body);
                fill = ' ';
                break;
        }
        pad(out, body, width, left, fill);
    }
    // Arguments that no verb used are listed at the end: "%d" with 1 and 2 gives "1%!(EXTRA
    // int=2)".
    if (argi < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = argi; k < args.size(); ++k) {
            if (k > argi) out += ", ";
            out += fmt::format("{}={}", kindName(args[k].kind()), args[k].toString());
        }
        out.push_back(')');
    }
    return out;
}

// Built on the first call and never changed afterwards, so a pointer to one of its entries, as
// Arg::fn can hold, stays valid until the statics are destroyed at exit.
const FuncMap& builtins() {
    static const FuncMap m = {
        {"and", fnAnd},
        {"or", fnOr},
        {"not", fnNot},
        {"len", fnLen},
        {"index", fnIndex},
        {"slice", fnSlice},
        {"print", fnPrint},
        {"printf", fnPrintf},
        {"println", fnPrintln},
        {"eq", fnEq},
        {"ne", fnNe},
        {"lt", fnOrder<0>},
        {"le", fnOrder<1>},
        {"gt", fnOrder<2>},
        {"ge", fnOrder<3>},
        {"html", fnHtml},
        {"js", fnJs},
        {"urlquery", fnUrlquery},
        {"_eval_args_", fnEvalArgs},
    };
    return m;
}

}  // namespace quillmar::tmpl
