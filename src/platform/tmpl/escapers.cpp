/*
 * Carries out the escaping steps: applyEsc takes one step, the value's text and its Kind, and
 * appends the result to out. Replacement tables for HTML and scripts are built at compile time and
 * used by replaceHtml and replaceJs; URLs go through processUrl, and style values through
 * cssValueFilter or cssEscape. Steps that encode keep the value readable in its new place, while
 * steps that filter write kFilterFailsafe instead of a value they refuse. A Kind that matches the
 * place marks text already in that format, which is then copied or only normalized.
 */
#include "platform/tmpl/escapers.h"

#include "platform/tmpl/append.h"
#include "platform/tmpl/context.h"

#include <array>
#include <cctype>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmar::tmpl {
namespace {

using SV = std::string_view;
using Table = std::array<SV, 128>;

// Without amp the "&" stays, for text that is HTML already: "&lt;" must not turn into "&amp;lt;".
// nospace adds white space, "=" and "`", which matter in an attribute value written without
// quotes. An empty entry means the byte is kept.
constexpr Table makeHtml(bool amp, bool nospace) {
    Table t{};
    t['"'] = "&#34;";
    t['\''] = "&#39;";
    t['+'] = "&#43;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    if (amp) t['&'] = "&amp;";
    if (nospace) {
        t[0] = "&#xfffd;";
        t['\t'] = "&#9;";
        t['\n'] = "&#10;";
        t['\v'] = "&#11;";
        t['\f'] = "&#12;";
        t['\r'] = "&#13;";
        t[' '] = "&#32;";
        t['='] = "&#61;";
        t['`'] = "&#96;";
    } else {
        t[0] = "\uFFFD";
    }
    return t;
}

// What the html function writes: the five characters that end text or a
// quoted attribute, and NUL; '+' stays.
constexpr Table makeHtmlText() {
    Table t = makeHtml(true, false);
    t['+'] = {};
    return t;
}

enum class JsTable { Str, Regexp, Tmpl };

constexpr Table makeJs(JsTable kind) {
    Table t{};
    t[0] = "\\u0000";
    t['\t'] = "\\t";
    t['\n'] = "\\n";
    t['\v'] = "\\u000b";
    t['\f'] = "\\f";
    t['\r'] = "\\r";
    t['"'] = "\\u0022";
    t['`'] = "\\u0060";
    t['&'] = "\\u0026";
    t['\''] = "\\u0027";
    t['+'] = "\\u002b";
    t['/'] = "\\/";
    t['<'] = "\\u003c";
    t['>'] = "\\u003e";
    t['\\'] = "\\\\";
    // The characters with a meaning in a pattern are escaped too, so that the value matches itself
    // literally.
    if (kind == JsTable::Regexp) {
        t['$'] = "\\u0024";
        t['('] = "\\(";
        t[')'] = "\\)";
        t['*'] = "\\*";
        t['-'] = "\\-";
        t['.'] = "\\.";
        t['?'] = "\\?";
        t['['] = "\\[";
        t[']'] = "\\]";
        t['^'] = "\\^";
        t['{'] = "\\{";
        t['|'] = "\\|";
        t['}'] = "\\}";
    }
    // With these escaped a value cannot open a ${ substitution or close the one around it.
    if (kind == JsTable::Tmpl) {
        t['$'] = "\\u0024";
        t['{'] = "\\u007b";
        t['}'] = "\\u007d";
    }
    return t;
}

constexpr Table kJsStr = makeJs(JsTable::Str);
constexpr Table kJsRegexp = makeJs(JsTable::Regexp);
constexpr Table kJsTmpl = makeJs(JsTable::Tmpl);

// Which bytes a table replaces, one flag a byte, for the scan between them.
using Hits = std::array<bool, 256>;

// Flags from 128 up stay false, so the bytes of multi-byte UTF-8 characters are passed over. It
// also means that a hit is a valid index into the 128 entries of a Table.
constexpr Hits hitsOf(const Table& t) {
    Hits h{};
    for (size_t c = 0; c < t.size(); ++c) h[c] = !t[c].empty();
    return h;
}

struct HtmlTable {
    Table rep;
    Hits hit;
    // The bytes replaced, when there are at most eight, each sixteen times
    // for the scan of sixteen bytes at a time; the list is padded with its
    // first.
    alignas(16) std::array<std::array<char, 16>, 8> bytes;
    bool few;
};

// kHtml replaces seven bytes, so few is true and the eighth row repeats the first, which adds no
// new match. kNospace replaces fifteen: few is false, the rows hold only the first eight, and the
// scan must go by hit.
constexpr HtmlTable htmlTable(const Table& t) {
    HtmlTable h{t, hitsOf(t), {}, false};
    size_t n = 0;
    for (size_t c = 0; c < t.size(); ++c) {
        if (t[c].empty()) continue;
        if (n < h.bytes.size()) h.bytes[n].fill(char(c));
        ++n;
    }
    h.few = n > 0 && n <= h.bytes.size();
    for (size_t i = n; h.few && i < h.bytes.size(); ++i) h.bytes[i] = h.bytes[0];
    return h;
}

constexpr HtmlTable kHtmlText = htmlTable(makeHtmlText());
constexpr HtmlTable kHtml = htmlTable(makeHtml(true, false));
constexpr HtmlTable kHtmlNorm = htmlTable(makeHtml(false, false));
constexpr HtmlTable kNospace = htmlTable(makeHtml(true, true));
constexpr HtmlTable kNospaceNorm = htmlTable(makeHtml(false, true));

#if defined(__SSE2__)
// The bytes of the sixteen at p that the table replaces, one bit each.
class Hits16 {
public:
    // Only for a table with few set, as otherwise the rows are incomplete. The aligned load relies
    // on the alignas of bytes; each row is sixteen bytes long, so all eight are aligned.
    explicit Hits16(const HtmlTable& t) {
        for (size_t i = 0; i < 8; ++i) b_[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.bytes[i].data()));
    }
    // Bit i stands for p[i]. Sixteen bytes must be readable at p, which needs no alignment.
    unsigned at(const char* p) const {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i m = _mm_cmpeq_epi8(x, b_[0]);
        for (size_t i = 1; i < 8; ++i) m = _mm_or_si128(m, _mm_cmpeq_epi8(x, b_[i]));
        return unsigned(_mm_movemask_epi8(m));
    }

private:
    __m128i b_[8];
};
#endif

// Most text has nothing to replace, or little: the scan reads sixteen bytes
// at a time where it can and writes the runs between replaced bytes whole.
void replaceHtml(SV s, const HtmlTable& t, std::string& out) {
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;  // the start of what is not written yet
    // Writes the pending run and then the replacement for the byte at `at`. Calls must come in
    // ascending order, since run moves just past that byte.
    auto replace = [&](const char* at) {
        appendBytes(out, run, size_t(at - run));
        const SV rep = t.rep[static_cast<unsigned char>(*at)];
        appendBytes(out, rep.data(), rep.size());
        run = at + 1;
    };
#if defined(__SSE2__)
    if (t.few && s.size() >= 16) {
        const Hits16 hits(t);
        // m &= m - 1 clears the lowest bit set, so the hits of a block are taken from left to
        // right as replace needs.
        for (; end - p >= 16; p += 16)
            for (unsigned m = hits.at(p); m; m &= m - 1) replace(p + __builtin_ctz(m));
        if (p < end) {
            // The last sixteen bytes, less those read already.
            const char* last = end - 16;
            // With 20 bytes the loop stops at 16 and last is 4, so p - last is 12 and the mask
            // drops the bits of bytes 4 to 15. Without it their replacements would be written
            // twice. The shift is between 1 and 15 here, and the size check above keeps last
            // inside s.
            for (unsigned m = hits.at(last) & ~((1u << (p - last)) - 1); m; m &= m - 1)
                replace(last + __builtin_ctz(m));
        }
        appendBytes(out, run, size_t(end - run));
        return;
    }
#endif
    // Reached for short input, for tables with more than eight bytes to replace, and where there
    // is no SSE2.
    for (; p < end; ++p)
        if (t.hit[static_cast<unsigned char>(*p)]) replace(p);
    appendBytes(out, run, size_t(end - run));
}

void replaceJs(SV s, const Table& t, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    size_t written = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        SV rep;
        char buf[6];
        size_t len = 1;
        if (c < 128) {
            rep = t[c];
            if (rep.empty() && c < 0x20) {
                buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0', buf[4] = hex[c >> 4], buf[5] = hex[c & 15];
                // rep now points into buf, so it has to be appended before this round of the loop
                // ends.
                rep = SV(buf, 6);
            }
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            rep = static_cast<unsigned char>(s[i + 2]) == 0xA8 ? SV("\\u2028") : SV("\\u2029");
            len = 3;
        }
        if (rep.empty()) continue;
        out.append(s.data() + written, i - written);
        out.append(rep);
        // For a three-byte character at i = 5, written becomes 8 and i becomes 7, which the loop
        // raises to 8.
        written = i + len;
        i += len - 1;
    }
    out.append(s.data() + written, s.size() - written);
}

// The cast is needed because isxdigit is undefined for negative values, which a plain char above
// 127 can have.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool iequals(SV a, SV b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Only http, https, mailto and scheme-less (relative) URLs are followed.
bool isSafeUrl(SV s) {
    size_t colon = s.find(':');
    if (colon == SV::npos) return true;
    SV proto = s.substr(0, colon);
    // A "/" before the colon puts the colon in the path, as in a/b:c, so there is no scheme. For
    // javascript:x the part before the colon is none of the three names and the URL is refused.
    if (proto.find('/') != SV::npos) return true;
    return iequals(proto, "http") || iequals(proto, "https") || iequals(proto, "mailto");
}

// How processUrl treats a byte: kept, kept when normalizing (the reserved
// characters), a percent sign, or encoded.
enum class UrlByte : uint8_t { Keep, Reserved, Percent, Encode };

// What is not listed is encoded, including space, both quotes, parentheses and bytes from 128 up.
// So even a normalized URL cannot close a quoted attribute or a CSS url( ).
constexpr std::array<UrlByte, 256> makeUrlBytes() {
    std::array<UrlByte, 256> t{};
    for (auto& b : t) b = UrlByte::Encode;
    for (int c = 'a'; c <= 'z'; ++c) t[size_t(c)] = UrlByte::Keep;
    for (int c = 'A'; c <= 'Z'; ++c) t[size_t(c)] = UrlByte::Keep;
    for (int c = '0'; c <= '9'; ++c) t[size_t(c)] = UrlByte::Keep;
    for (char c : {'-', '.', '_', '~'}) t[size_t(c)] = UrlByte::Keep;
    for (char c : {'!', '#', '$', '&', '*', '+', ',', '/', ':', ';', '=', '?', '@', '[', ']'})
        t[size_t(c)] = UrlByte::Reserved;
    t['%'] = UrlByte::Percent;
    return t;
}

constexpr std::array<UrlByte, 256> kUrlBytes = makeUrlBytes();

// "%" is false in both tables, since what happens to it depends on the two bytes behind it;
// processUrl checks those itself.
constexpr std::array<bool, 256> urlKept(bool norm) {
    std::array<bool, 256> t{};
    for (size_t c = 0; c < 256; ++c)
        t[c] = kUrlBytes[c] == UrlByte::Keep || (norm && kUrlBytes[c] == UrlByte::Reserved);
    return t;
}

constexpr std::array<bool, 256> kUrlKept = urlKept(false), kUrlKeptNormalizing = urlKept(true);

// Percent-encodes what may not stand in a URL. Normalizing keeps the
// reserved characters and valid escapes; otherwise (a value inside a query
// or fragment) they are encoded as well.
void processUrl(SV s, bool norm, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    // The bytes kept whatever follows them: one look-up each.
    const auto& kept = norm ? kUrlKeptNormalizing : kUrlKept;
    size_t written = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (kept[static_cast<unsigned char>(c)]) continue;
        // Normalizing turns a b%20c%zz into a%20b%20c%25zz: the valid escape stays and the stray
        // percent sign is encoded. Without norm, %20 becomes %2520.
        if (norm && c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) continue;
        out.append(s.data() + written, i - written);
        unsigned char u = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(hex[u >> 4]);
        out.push_back(hex[u & 15]);
        written = i + 1;
    }
    out.append(s.data() + written, s.size() - written);
}

bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// One candidate of a srcset: a URL, then optionally a size. For " /a.png 2x" start is 1 and end is
// 7; the leading space and " 2x" are copied as they are and only the URL is normalized. Behind the
// URL only letters, digits and white space are accepted, otherwise the whole candidate is
// replaced.
void srcsetElement(SV s, std::string& out) {
    size_t start = 0;
    while (start < s.size() && isHtmlSpace(s[start])) ++start;
    size_t end = s.size();
    for (size_t i = start; i < s.size(); ++i) {
        if (isHtmlSpace(s[i])) {
            end = i;
            break;
        }
    }
    SV url = s.substr(start, end - start);
    if (isSafeUrl(url)) {
        bool metaOk = true;
        for (size_t i = end; i < s.size(); ++i) {
            char c = s[i];
            if (!isHtmlSpace(c) && !std::isalnum(static_cast<unsigned char>(c))) {
                metaOk = false;
                break;
            }
        }
        if (metaOk) {
            out.append(s.substr(0, start));
            processUrl(url, true, out);
            out.append(s.substr(end));
            return;
        }
    }
    out += "#";
    out += kFilterFailsafe;
}

// Expects cp up to 0x10FFFF, which decodeCss makes sure of. For 0xE9 the two-byte form gives C3
// A9.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) out.push_back(char(cp));
    else if (cp < 0x800) out += {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
    else if (cp < 0x10000) out += {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    else
        out += {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)),
                char(0x80 | (cp & 0x3F))};
}

// Undoes CSS escapes (\65 or \e) so that filters see what the browser sees.
std::string decodeCss(SV s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash that ends the text escapes nothing and is kept.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out.push_back(s[i]);
            continue;
        }
        size_t j = i + 1, k = j;
        while (k < s.size() && k - j < 6 && isHex(s[k])) ++k;
        // No hex digit follows, so the escape stands for the next character itself.
        if (k == j) {
            out.push_back(s[j]);
            i = j;
            continue;
        }
        // There are one to six hex digits here, so stoul neither throws nor overflows.
        uint32_t cp = uint32_t(std::stoul(std::string(s.substr(j, k - j)), nullptr, 16));
        if (cp > 0x10FFFF) cp = 0xFFFD;
        appendUtf8(out, cp);
        // One white space character ends the escape and belongs to it: in "\65 xpression" k moves
        // from 3 to 4 and the result is "expression".
        if (k < s.size() && (isHtmlSpace(s[k]))) ++k;
        i = k - 1;
    }
    return out;
}

// How cssValueFilter reads a byte: passed over, part of the identifier it
// checks (letters, digits, '_'), a '-' (also part of it), or refused.
enum class CssByte : uint8_t { Skip, Ident, Dash, Refuse };

// Bytes not set here are Skip, the zero value: white space, "#", "%", "." and "," among others are
// let through but do not count towards the identifier.
constexpr std::array<CssByte, 256> makeCssBytes() {
    std::array<CssByte, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[size_t(c)] = CssByte::Ident;
    for (int c = 'A'; c <= 'Z'; ++c) t[size_t(c)] = CssByte::Ident;
    for (int c = '0'; c <= '9'; ++c) t[size_t(c)] = CssByte::Ident;
    t['_'] = CssByte::Ident;
    t['-'] = CssByte::Dash;
    for (char c : {'\0', '"', '\'', '(', ')', '/', ';', '@', '[', '\\', ']', '`', '{', '}', '<', '>'})
        t[static_cast<unsigned char>(c)] = CssByte::Refuse;
    return t;
}

constexpr std::array<CssByte, 256> kCssBytes = makeCssBytes();

void cssValueFilter(SV s, Kind k, std::string& out) {
    if (k == Kind::Css) {
        out.append(s);
        return;
    }
    // Undo escapes only where there are some.
    bool escaped = s.find('\\') != SV::npos;
    std::string decoded = escaped ? decodeCss(s) : std::string();
    // b may view decoded, which therefore has to live to the end of the function.
    SV b = escaped ? SV(decoded) : s;
    // Refused bytes and "--"; the identifier's bytes are counted, since one
    // shorter than the words looked for cannot hold them.
    size_t idLength = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        switch (kCssBytes[static_cast<unsigned char>(b[i])]) {
            case CssByte::Skip: break;
            case CssByte::Ident: ++idLength; break;
            case CssByte::Dash:
                // Two dashes in a row are refused, as in a--b; the i != 0 test keeps the look back
                // inside b.
                if (i != 0 && b[i - 1] == '-') {
                    out += kFilterFailsafe;
                    return;
                }
                ++idLength;
                break;
            case CssByte::Refuse: out += kFilterFailsafe; return;
        }
    }
    // The shortest word must stay first, since its length of ten decides below whether the search
    // is needed at all.
    constexpr SV kRefusedWords[] = {"expression", "mozbinding", "moz-binding"};
    if (idLength >= kRefusedWords[0].size()) {
        std::string id;
        id.reserve(idLength);
        // Lower case and without the skipped bytes, so a word broken up by them is still found:
        // "ex pression" is collected as "expression".
        for (char c : b) {
            const CssByte t = kCssBytes[static_cast<unsigned char>(c)];
            if (t == CssByte::Ident || t == CssByte::Dash) id.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
        }
        for (SV word : kRefusedWords) {
            if (id.find(word) != std::string::npos) {
                out += kFilterFailsafe;
                return;
            }
        }
    }
    // Writes the decoded text, the same that was checked, and not s with its escapes.
    out += b;
}

// Replaces what could end a CSS string or the markup around it by hex escapes; bytes without an
// entry are copied.
void cssEscape(SV s, std::string& out) {
    auto rep = [](char c) -> SV {
        switch (c) {
            case 0: return "\\0";
            case '\t': return "\\9";
            case '\n': return "\\a";
            case '\f': return "\\c";
            case '\r': return "\\d";
            case '"': return "\\22";
            case '&': return "\\26";
            case '\'': return "\\27";
            case '(': return "\\28";
            case ')': return "\\29";
            case '+': return "\\2b";
            case '/': return "\\2f";
            case ':': return "\\3a";
            case ';': return "\\3b";
            case '<': return "\\3c";
            case '>': return "\\3e";
            case '\\': return "\\\\";
            case '{': return "\\7b";
            case '}': return "\\7d";
            default: return {};
        }
    };
    for (size_t i = 0; i < s.size(); ++i) {
        SV r = rep(s[i]);
        if (r.empty()) {
            out.push_back(s[i]);
            continue;
        }
        out.append(r);
        // A hex escape runs on into following hex digits and swallows one white space, so a space
        // is put behind it in those cases: "a gives \22 a, but "x gives \22x. At the end of the
        // value the text that follows is unknown, so it gets the space too. The escaped backslash
        // is not a hex escape and needs none.
        if (r != "\\\\" && (i + 1 == s.size() || isHex(s[i + 1]) || isHtmlSpace(s[i + 1]))) out.push_back(' ');
    }
}

bool isJsIdentPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

}  // namespace

void htmlEscape(SV s, std::string& out) { replaceHtml(s, kHtmlText, out); }

// True when replaceHtml with kHtml would change nothing in s.
bool attrClean(SV s) {
    const char* p = s.data();
    const char* end = p + s.size();
#if defined(__SSE2__)
    if (s.size() >= 16) {
        const Hits16 hits(kHtml);
        for (; end - p >= 16; p += 16)
            if (hits.at(p)) return false;
        // The last sixteen bytes may overlap those already read; for a yes or no answer this does
        // no harm, so no mask is needed as in replaceHtml.
        return p == end || !hits.at(end - 16);
    }
#endif
    for (; p < end; ++p)
        if (kHtml.hit[static_cast<unsigned char>(*p)]) return false;
    return true;
}

// A value of Kind::Js is written as it is, anything else as JSON. Numbers, true, false and null
// get a space on both sides; a JSON string begins and ends with a quote and gets none.
void jsValEscape(const Value& v, std::string& out) {
    if (v.kind() == Kind::Js) {
        out += v.str();
        return;
    }
    size_t start = out.size();
    if (!v.writeJson(out)) {
        // Drops whatever writeJson had appended before it failed, but keeps what was in out
        // earlier.
        out.resize(start);
        out += " /* json: unsupported value */null ";
        return;
    }
    // Keep literals from running into neighbouring identifiers: x in{{.}} .
    if (out.size() > start && (isJsIdentPart(out[start]) || isJsIdentPart(out.back()))) {
        out.insert(start, 1, ' ');
        out.push_back(' ');
    }
}

void applyEsc(Esc e, SV s, Kind k, std::string& out) {
    switch (e) {
        case Esc::Html:
            if (k == Kind::Html) out.append(s);
            else replaceHtml(s, kHtml, out);
            return;
        // Tags are not dropped here, since a textarea or title shows them as text; for HTML only
        // the "&" is left alone, so that character references keep their meaning.
        case Esc::Rcdata: replaceHtml(s, k == Kind::Html ? kHtmlNorm : kHtml, out); return;
        case Esc::Attr:
            // An attribute cannot hold elements, so only the text of the fragment is used: <b>a
            // &amp; b</b> gives a &amp; b.
            if (k == Kind::Html) replaceHtml(stripTags(s), kHtmlNorm, out);
            else replaceHtml(s, kHtml, out);
            return;
        case Esc::Nospace:
            // With nothing after the "=", a browser would take the next thing in the tag as the
            // value: <a title= id=x> gives title the value id=x.
            if (s.empty()) out += kFilterFailsafe;
            else if (k == Kind::Html) replaceHtml(stripTags(s), kNospaceNorm, out);
            else replaceHtml(s, kNospace, out);
            return;
        case Esc::AttrName: {
            if (k == Kind::HtmlAttr) {
                out.append(s);
                return;
            }
            std::string name(s);
            // attrType expects lower case, so this has to come first.
            for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            // A name that opens a script, style or URL value is refused, and so is an empty one or
            // one with anything but letters and digits.
            bool ok = !name.empty() && attrType(name) == AttrKind::None;
            for (char c : name)
                if (!std::isalnum(static_cast<unsigned char>(c))) ok = false;
            out += ok ? SV(name) : kFilterFailsafe;
            return;
        }
        case Esc::UrlFilter:
            // Only checks the scheme and encodes nothing; action puts UrlNorm behind it for that.
            // The "#" makes the replacement a mere fragment, and UrlNorm keeps it because it is
            // reserved.
            if (k == Kind::Url || isSafeUrl(s)) out.append(s);
            else out.append("#").append(kFilterFailsafe);
            return;
        case Esc::UrlNorm: processUrl(s, true, out); return;
        // A value of Kind::Url is only normalized, so its reserved characters and escapes survive;
        // other text has them encoded and stays one part of the query.
        case Esc::UrlEsc: processUrl(s, k == Kind::Url, out); return;
        case Esc::Srcset: {
            if (k == Kind::Url) {
                std::string b;
                processUrl(s, true, b);
                for (char c : b) {
                    // This is a single URL, but processUrl keeps commas, and in a srcset a comma
                    // would begin another candidate.
                    if (c == ',') out += "%2c";
                    else out.push_back(c);
                }
                return;
            }
            size_t start = 0;
            // Runs one past the end so that the last candidate is handled like the others. For "a
            // 1x,b 2x" the parts are 0 to 4 and 5 to 9, and the comma is written between them.
            for (size_t i = 0; i <= s.size(); ++i) {
                if (i == s.size() || s[i] == ',') {
                    srcsetElement(s.substr(start, i - start), out);
                    if (i < s.size()) out.push_back(',');
                    start = i + 1;
                }
            }
            return;
        }
        case Esc::JsStr: replaceJs(s, kJsStr, out); return;
        case Esc::JsTmpl: replaceJs(s, kJsTmpl, out); return;
        case Esc::JsRegexp: {
            size_t before = out.size();
            replaceJs(s, kJsRegexp, out);
            // An empty value would leave //, which starts a comment in a script; the empty group
            // matches the same.
            if (out.size() == before) out += "(?:)";
            return;
        }
        // Passes the kind along so that jsValEscape can tell script text from a string to be
        // quoted.
        case Esc::JsVal: jsValEscape(Value::trusted(k, std::string(s)), out); return;
        case Esc::CssValue: cssValueFilter(s, k, out); return;
        case Esc::CssStr: cssEscape(s, out); return;
        case Esc::Comment: return;
        // The function is not run here; the text is passed on unchanged.
        case Esc::Call: out.append(s); return;
    }
}

}  // namespace quillmar::tmpl
