/*
 * Builds a quoted, escaped copy of a text in one pass. ASCII bytes go through a switch, while
 * anything from 0x80 up is checked by utf8Sequence as a whole character and then kept, escaped as
 * a code point, or escaped as a single bad byte.
 */
#include "platform/quote.h"

#include <fmt/format.h>

namespace quillmar {
namespace {

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
size_t utf8Sequence(std::string_view s, size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, cp = b0 & 0x1F, min = 0x80;
    else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, cp = b0 & 0x0F, min = 0x800;
    else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, cp = b0 & 0x07, min = 0x10000;
    else return 0;
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum refuses overlong forms, such as E0 80 80 for 0. After a 0 cp may hold a partial
    // value, so test the length before using it.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        // Made unsigned so that bytes from 0x80 up do not turn negative and pass for ASCII.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    // Control characters without a short form take two hex digits: byte 1 becomes
                    // \x01.
                    if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
                    else out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        const size_t len = utf8Sequence(s, i, cp);
        if (len == 0) {
            // Just this byte is consumed, and the next gets a fresh start: C3 followed by "("
            // comes out as \xc3 and then a plain "(".
            out += fmt::format("\\x{:02x}", c);
            ++i;
        } else if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029) {
            // C1 controls and the Unicode line separators would break a log line too.
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
            i += len;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace quillmar
