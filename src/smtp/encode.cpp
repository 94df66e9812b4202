/*
 * Turns text and bytes into the forms that mail bodies and header values may take, on lines of
 * bounded length. The functions for subjects, recipients, parameters and the From address first
 * flatten their input with oneLine, so a CR or LF in it cannot start a header line, and then
 * choose between plain, quoted and encoded output. Encoded words and split parameters share
 * cutUtf8, which cuts before anything is encoded, so no character or escape is torn in two. The
 * base64 encoder and decoder share one alphabet. Nothing is kept between calls except the decode
 * table, which is built once.
 */
#include "smtp/encode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace quillmar::smtp {
namespace {

// A character's position is its six-bit value. base64Decode builds its reverse table from this
// same string, so the order must not change.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Upper case, since RFC 2045 requires upper-case digits in quoted-printable escapes; the percent
// escapes of headerParam use it too.
constexpr char kHex[] = "0123456789ABCDEF";

// ASCII only, and without the dot: a name such as "J. Doe" is therefore quoted by phrase, while
// angleAddress handles dots and bytes from 0x80 itself.
bool isAtext(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '/':
        case '=':
        case '?':
        case '^':
        case '_':
        case '`':
        case '{':
        case '|':
        case '}':
        case '~': return true;
        default: return false;
    }
}

// RFC 2045 token characters: visible ASCII less the tspecials.
bool isToken(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    switch (c) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '@':
        case ',':
        case ';':
        case ':':
        case '\\':
        case '"':
        case '/':
        case '[':
        case ']':
        case '?':
        case '=': return false;
        default: return true;
    }
}

// RFC 2231 attribute-char: a token character that needs no percent escape.
bool isAttributeChar(unsigned char c) { return isToken(c) && c != '*' && c != '\'' && c != '%'; }

// Tab counts as not printable, so a subject or file name that holds one takes the encoded form.
// Empty text passes.
bool plainPrintable(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// The length of the UTF-8 sequence that starts with c, 1 for a stray byte.
size_t sequenceLength(unsigned char c) {
    // Only the lead byte is looked at. 0xF5 and above fall through to the next test and give 1, as
    // do 0xC0, 0xC1 and continuation bytes, none of which can start a valid sequence.
    if (c >= 0xF0 && c <= 0xF4) return 4;
    if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
    if (c >= 0xC2) return 2;
    return 1;
}

// Cuts text into pieces of at most `limit` units, never inside a UTF-8
// sequence; `cost` says how many units one sequence takes.
template <class Cost>
std::vector<std::string_view> cutUtf8(std::string_view text, size_t limit, Cost cost) {
    // The pieces are views into `text`, so the caller's string must outlive them. Joined together
    // they give back the whole input.
    std::vector<std::string_view> out;
    size_t start = 0, used = 0, i = 0;
    while (i < text.size()) {
        // A sequence cut off by the end of the text is shortened to the bytes that are left.
        size_t n = std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
        size_t c = cost(text.substr(i, n));
        // With limit 45, 44 ASCII bytes followed by a two-byte character make 46, so the cut falls
        // before that character. The test on `i > start` lets a single sequence dearer than the
        // limit stand alone instead of producing an empty piece.
        if (used + c > limit && i > start) {
            out.push_back(text.substr(start, i - start));
            start = i;
            used = 0;
        }
        used += c;
        i += n;
    }
    // Empty text yields no pieces at all, so encodedWords of an empty string is empty.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Only the quote and the backslash are escaped. Line breaks pass through, so callers flatten the
// value with oneLine first.
std::string quoteString(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A display name as a phrase: atoms as they are, specials quoted, non-ASCII encoded.
std::string phrase(std::string_view name) {
    // Control characters clear `ascii` as well, because a quoted string would carry them raw while
    // base64 hides them.
    bool ascii = true, atoms = true;
    for (unsigned char c : name) {
        if (c >= 0x80 || c < 0x20 || c == 0x7F) ascii = false;
        if (!isAtext(c) && c != ' ') atoms = false;
    }
    // A literal "=?" in the name could be read as the start of an encoded word, so such a name is
    // encoded even when it is pure ASCII.
    if (!ascii || name.find("=?") != std::string_view::npos) return encodedWords(name);
    return atoms ? std::string(name) : quoteString(name);
}

}  // namespace

std::string normalizeCRLF(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Dropping the CR here keeps an existing CRLF from turning into CR CR LF.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF that follows writes CRLF
        if (c == '\n') {
            out += "\r\n";
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::string quotedPrintableEncode(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t count = 0;
    // Appends one unit that must stay whole, either a literal character or a three-character
    // escape. The limit is 75 because a soft break adds "=" as the 76th character: after 74
    // characters an escape would reach 77, so the break comes first.
    auto token = [&](std::string_view t) {
        if (count + t.size() > 75) {
            out += "=\r\n";
            count = 0;
        }
        out += t;
        count += t.size();
    };
    auto escaped = [&](unsigned char c) {
        char e[3] = {'=', kHex[c >> 4], kHex[c & 0xF]};
        token(std::string_view(e, 3));
    };
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r') {
            out += "\r\n";
            count = 0;
            // A CRLF pair is one line end; without this step its LF would add a second, empty
            // line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            continue;
        }
        if (c == ' ' || c == '\t') {
            // Looks at the raw next character, so a space before a hard line end becomes "=20"
            // while one in the middle of a line stays as it is.
            bool lineEnd = i + 1 == text.size() || text[i + 1] == '\r' || text[i + 1] == '\n';
            if (lineEnd) escaped(c);
            else token(std::string_view(text.data() + i, 1));
            continue;
        }
        // The equals sign introduces escapes and must itself be written "=3D". Bytes of a UTF-8
        // character are escaped one by one, and a soft break may fall between them because
        // decoding joins the lines again.
        if (c >= 0x21 && c <= 0x7E && c != '=') token(std::string_view(text.data() + i, 1));
        else escaped(c);
    }
    return out;
}

std::string base64Encode(std::string_view in) {
    std::string out;
    // The exact size of the result: 4 input bytes give 6 / 3 * 4 = 8 characters.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The cast to uint8_t comes before widening; a negative char would otherwise spread its
        // sign bits over the other bytes. "Man" becomes the values 19, 22, 5 and 46, written
        // "TWFu".
        uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    // One or two bytes remain. One byte gives two characters and "==", so "M" becomes "TQ=="; two
    // bytes give three characters and a single "=".
    if (i < in.size()) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64Lines(std::string_view bytes) {
    std::string encoded = base64Encode(bytes);
    std::string out;
    out.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
    for (size_t i = 0; i < encoded.size(); i += 76) {
        // append stops at the end of the string, so the last line may be shorter: 100 bytes encode
        // to 136 characters, in lines of 76 and 60.
        out.append(encoded, i, 76);
        out += "\r\n";
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    // Filled on the first call and only read afterwards; C++ makes this initialization
    // thread-safe. A value of -1 marks bytes outside the alphabet, line breaks included, so the
    // output of base64Lines must be joined before it is decoded.
    static const std::array<int8_t, 256> table = [] {
        std::array<int8_t, 256> t{};
        t.fill(-1);
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
        return t;
    }();
    // Empty text passes this test and decodes to an empty string, which is distinct from the
    // nullopt of malformed text.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c == '=') {
                // Padding only at the very end, in the last two places.
                if (i + 4 != text.size() || k < 2) return std::nullopt;
                v[k] = 0;
                ++pad;
                continue;
            }
            // Once a "=" has been seen only another may follow, so "QQ=A" is refused.
            if (pad > 0 || table[c] < 0) return std::nullopt;
            v[k] = table[c];
        }
        uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        // Each padding character takes away one output byte: "TQ==" gives one byte and "TWE="
        // gives two.
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

// Replaces character by character, so the length stays the same and a CRLF becomes two spaces.
std::string oneLine(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

std::string encodedWords(std::string_view utf8) {
    // "=?UTF-8?B?" and "?=" leave 63 of a word's 75 characters: 45 bytes.
    std::string out;
    // 45 bytes encode to 60 characters without padding, which makes a word of 72. Each piece is
    // encoded separately, so every word decodes on its own; 50 ASCII bytes become one word of 45
    // bytes and one of 5.
    for (auto piece : cutUtf8(utf8, 45, [](std::string_view s) { return s.size(); })) {
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?";
        out += base64Encode(piece);
        out += "?=";
    }
    return out;
}

std::string subjectValue(std::string_view subject) {
    std::string s = oneLine(subject);
    // The header name takes 9 of the 998 octets, so plain text may be up to 989 long. Longer text
    // is encoded even when it is plain, because encoded words can be folded.
    bool plain = plainPrintable(s) && s.find("=?") == std::string::npos &&
                 s.size() + std::string_view("Subject: ").size() <= kMaxLineOctets;
    return plain ? s : encodedWords(s);
}

std::string recipientValue(std::string_view entry) {
    std::string e = oneLine(entry);
    std::string_view v = trimSpace(e);
    // The last "<" opens the address, so an earlier one may belong to the display name. The views
    // here point into `e`, which has to stay alive and unchanged.
    size_t open = v.rfind('<');
    if (v.empty() || v.back() != '>' || open == std::string_view::npos || open == 0) return e;
    // The 2 stands for the two brackets: "A <b@c>" has size 7 and its bracket at 2, so the address
    // is 3 characters long.
    std::string_view addr = v.substr(open + 1, v.size() - open - 2);
    if (addr.find_first_of("<>") != std::string_view::npos) return e;
    std::string_view name = trimSpace(v.substr(0, open));
    // A name that is already quoted is unescaped before phrase decides afresh. Otherwise its
    // quotes would be escaped and quoted a second time.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        std::string unquoted;
        for (size_t i = 1; i + 1 < name.size(); ++i) {
            // Skips the backslash and keeps the character after it. A backslash directly before
            // the closing quote has nothing to escape and is kept.
            if (name[i] == '\\' && i + 2 < name.size()) ++i;
            unquoted.push_back(name[i]);
        }
        return phrase(unquoted) + " <" + std::string(addr) + ">";
    }
    return phrase(name) + " <" + std::string(addr) + ">";
}

std::string headerParam(std::string_view name, std::string_view value) {
    std::string v = oneLine(value);
    if (plainPrintable(v)) {
        std::string whole = std::string(name) + "=" + quoteString(v);
        if (whole.size() <= 70) return "; " + whole;
        std::string out = ";";
        size_t n = 0;
        // The cut is made on the raw value and each piece is then quoted, so an escape pair is
        // never split. A 120-character value gives sections 0, 1 and 2 of 50, 50 and 20
        // characters.
        for (auto piece : cutUtf8(v, 50, [](std::string_view s) { return s.size(); })) {
            if (n) out += ";";
            out += "\r\n " + std::string(name) + "*" + std::to_string(n++) + "=" + quoteString(piece);
        }
        return out;
    }
    auto pct = [](std::string_view s) {
        std::string out;
        for (unsigned char c : s) {
            if (isAttributeChar(c)) {
                out.push_back(static_cast<char>(c));
            } else {
                out.push_back('%');
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            }
        }
        return out;
    };
    // A piece is measured by its escaped length: a two-byte character costs 6 units, so at most
    // nine of them fit in 54.
    auto cost = [&](std::string_view s) { return pct(s).size(); };
    std::string encoded = pct(v);
    // Short values stay on one line, for example "; filename*=utf-8''%C3%A9.txt".
    if (encoded.size() + name.size() + 10 <= 70) return "; " + std::string(name) + "*=utf-8''" + encoded;
    std::string out = ";";
    size_t n = 0;
    for (auto piece : cutUtf8(v, 54, cost)) {
        if (n) out += ";";
        // RFC 2231 puts the charset in section 0 only. The star after the number marks every
        // section as percent-encoded.
        out += "\r\n " + std::string(name) + "*" + std::to_string(n) + "*=" + (n == 0 ? "utf-8''" : "") + pct(piece);
        ++n;
    }
    return out;
}

std::string safeContentType(std::string_view value) {
    std::string_view v = trimSpace(value);
    std::string_view rest;
    if (auto semi = v.find(';'); semi != std::string_view::npos) {
        rest = v.substr(semi + 1);
        v = trimSpace(v.substr(0, semi));
    }
    // The first slash separates type and subtype; a second one is not a token character and leads
    // to the fallback.
    size_t slash = v.find('/');
    // Type and subtype are at most 127 characters each.
    if (slash == std::string_view::npos || slash == 0 || slash > 127 || slash + 1 == v.size() ||
        v.size() - slash - 1 > 127)
        return "application/octet-stream";
    for (size_t i = 0; i < v.size(); ++i)
        if (i != slash && !isToken(static_cast<unsigned char>(v[i]))) return "application/octet-stream";
    std::string out(v);
    // Parameters (a calendar part's method, a charset) are kept when each is a
    // token name with a token value; anything else would let the value write
    // its own header text.
    while (!trimSpace(rest).empty()) {
        std::string_view param = rest;
        rest = {};
        // Splitting at every semicolon ignores quoting, which is enough because a quote is no
        // token character: charset="utf-8" ends in the fallback. A single trailing semicolon is
        // accepted, since the loop stops on blank rest.
        if (auto semi = param.find(';'); semi != std::string_view::npos) {
            rest = param.substr(semi + 1);
            param = param.substr(0, semi);
        }
        param = trimSpace(param);
        auto eq = param.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == param.size()) return "application/octet-stream";
        for (size_t i = 0; i < param.size(); ++i)
            if (i != eq && !isToken(static_cast<unsigned char>(param[i]))) return "application/octet-stream";
        out += "; ";
        out += param;
    }
    // Bounds the whole value, parameters included. Too long a value is replaced rather than
    // shortened, as a cut could leave half a parameter.
    if (out.size() > 200) return "application/octet-stream";
    return out;
}

std::string angleAddress(std::string_view address) {
    std::string a = oneLine(address);
    // The last "@" splits the address, so earlier ones belong to the local part and force quoting:
    // a@b@c becomes <"a@b"@c>.
    size_t at = a.rfind('@');
    std::string_view local = at == std::string::npos ? std::string_view(a) : std::string_view(a).substr(0, at);
    std::string_view domain = at == std::string::npos ? std::string_view() : std::string_view(a).substr(at + 1);
    // Dots are allowed only singly between other characters. One at either end is caught here, two
    // in a row in the loop, so a..b is quoted.
    bool quote = !local.empty() && (local.front() == '.' || local.back() == '.');
    for (size_t i = 0; i < local.size() && !quote; ++i) {
        unsigned char c = static_cast<unsigned char>(local[i]);
        if (c == '.') quote = i > 0 && local[i - 1] == '.';
        else quote = !isAtext(c) && c < 0x80;
    }
    std::string out = "<";
    if (quote) {
        out.push_back('"');
        for (unsigned char c : local) {
            bool visible = (c > 0x20 && c < 0x7F) || c >= 0x80;
            // Control characters other than tab are dropped, since a quoted string may not carry
            // them.
            if (!visible && c != ' ' && c != '\t') continue;
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(static_cast<char>(c));
        }
        out.push_back('"');
    } else {
        out += local;
    }
    out += "@";
    out += domain;
    out += ">";
    return out;
}

}  // namespace quillmar::smtp
