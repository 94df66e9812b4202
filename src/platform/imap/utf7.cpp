/*
 * Converts mailbox names between UTF-8 and IMAP's modified UTF-7, where printable ASCII stands for
 * itself and other text is base64 of UTF-16 between '&' and '-'. Encoding reads one code point at
 * a time, gathers neighbours outside printable ASCII as UTF-16 units and writes them as one run
 * when printable text or the end comes. Decoding rebuilds the units of each run and joins
 * surrogate pairs before writing UTF-8. Both directions fail on malformed input without returning
 * a partial name.
 */
#include "platform/imap/utf7.h"

#include <cstdint>
#include <vector>

namespace quillmar::imap {
namespace {

// Differs from ordinary base64 in its last character, ',' in place of '/'; alphabetIndex must stay
// its exact inverse.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int alphabetIndex(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

// Does no checking of its own: the decoder has already paired or refused surrogates. U+00E9
// becomes C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads one code point at text[i], advancing i; -1 on invalid UTF-8
// (truncated, overlong, surrogate or beyond U+10FFFF).
int64_t nextCodePoint(std::string_view text, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    size_t len;
    uint32_t cp;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return -1;
    }
    // Must come before the loop, which would otherwise read past the end of a truncated sequence.
    if (i + len > text.size()) return -1;
    for (size_t k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest value that needs each length, indexed by len; C0 80 gives 0, below 0x80, and is
    // refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += len;
    return cp;
}

// Packs 16-bit units into 6-bit characters, high bits first and without '=' padding. 00E9 gives 0,
// 14 and four left-over bits 1001, padded to 36: "&AOk-".
void appendBase64Run(std::string& out, const std::vector<uint16_t>& units) {
    out += '&';
    uint32_t bits = 0;
    int count = 0;
    for (uint16_t u : units) {
        bits = (bits << 16) | u;
        count += 16;
        while (count >= 6) {
            count -= 6;
            out += kAlphabet[(bits >> count) & 0x3F];
        }
        // Keeps only the unwritten bits, at most four, so the next 16-bit shift cannot lose any.
        bits &= (1u << count) - 1;
    }
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
    out += '-';
}

}  // namespace

Result<std::string> encodeModifiedUtf7(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::vector<uint16_t> run;
    size_t i = 0;
    while (i < utf8.size()) {
        int64_t cp = nextCodePoint(utf8, i);
        if (cp < 0) return fail("mailbox name is not valid UTF-8");
        if (cp >= 0x20 && cp <= 0x7E) {
            // The pending run has to be written before this character, or the text would change
            // order.
            if (!run.empty()) {
                appendBase64Run(out, run);
                run.clear();
            }
            if (cp == '&') out += "&-";
            else out += static_cast<char>(cp);
        } else if (cp >= 0x10000) {
            // Characters above U+FFFF take a surrogate pair: U+1F600 leaves 0xF600, split into
            // D83D and DE00.
            uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
            run.push_back(static_cast<uint16_t>(0xD800 + (v >> 10)));
            run.push_back(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            run.push_back(static_cast<uint16_t>(cp));
        }
    }
    if (!run.empty()) appendBase64Run(out, run);
    return out;
}

Result<std::string> decodeModifiedUtf7(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Bytes from 0x80 up are refused whether char is signed (negative, below 0x20) or unsigned
        // (above 0x7E).
        if (c < 0x20 || c > 0x7E) return fail("modified UTF-7: character outside printable ASCII");
        if (c != '&') {
            out += c;
            continue;
        }
        size_t dash = text.find('-', i + 1);
        if (dash == std::string_view::npos) return fail("modified UTF-7: unterminated base64 run");
        if (dash == i + 1) {
            out += '&';
            // Leaves i on the '-', which the loop's own increment then steps over.
            i = dash;
            continue;
        }
        std::vector<uint16_t> units;
        uint32_t bits = 0;
        int count = 0;
        for (size_t k = i + 1; k < dash; ++k) {
            int v = alphabetIndex(text[k]);
            if (v < 0) return fail("modified UTF-7: invalid base64 character");
            bits = (bits << 6) | static_cast<uint32_t>(v);
            count += 6;
            // A unit is complete once 16 bits are in; the rest, at most five bits, carries over to
            // the next.
            if (count >= 16) {
                count -= 16;
                units.push_back(static_cast<uint16_t>(bits >> count));
                bits &= (1u << count) - 1;
            }
        }
        // Only zero padding shorter than one character may remain: "&AOk-" leaves two zero bits
        // and passes, "&AOl-" leaves 01 and fails.
        if (count >= 6 || bits != 0) return fail("modified UTF-7: base64 run does not end on a character");
        for (size_t k = 0; k < units.size(); ++k) {
            uint32_t u = units[k];
            uint32_t cp = u;
            if (u >= 0xD800 && u <= 0xDBFF) {
                // The length test comes first, so a high surrogate at the end of the run never
                // reads past units.
                if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF)
                    return fail("modified UTF-7: unpaired surrogate");
                cp = 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00);
                ++k;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                return fail("modified UTF-7: unpaired surrogate");
            } else if (u >= 0x20 && u <= 0x7E) {
                return fail("modified UTF-7: printable ASCII inside a base64 run");
            }
            appendUtf8(out, cp);
        }
        i = dash;
    }
    return out;
}

}  // namespace quillmar::imap
