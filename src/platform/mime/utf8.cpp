/*
 * Reads, writes, checks and lower-cases UTF-8 by hand, leaving to GLib just the case mapping
 * beyond ASCII. The loops over text rest on readUtf8, which reports a length of at least 1 even
 * for a bad byte, so they always move forward and take up again at the very next byte.
 */
#include "platform/mime/utf8.h"

#include <glib.h>

#include <cstdint>
#include <cstring>

namespace quillmar::mime {

// pos must be less than text.size(), since the lead byte is read unchecked.
Utf8Char readUtf8(std::string_view text, size_t pos) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true};

    size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    // The ranges leave out continuation bytes, 0xC0 and 0xC1, which could only start overlong
    // forms, and 0xF5 upwards, which would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return {};
    }
    if (pos + length > text.size()) return {};
    for (size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return {};
        // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 130, then 8364,
        // which is U+20AC.
        code = (code << 6) | (b & 0x3F);
    }
    // The minimum catches overlong forms the lead byte does not show: E0 80 80 gives 0, below
    // 0x800.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
    return {code, length, true};
}

void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool isValidUtf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        // Runs of ASCII, the bulk of most mail, eight bytes at a time.
        uint64_t word;
        while (pos + 8 <= text.size()) {
            std::memcpy(&word, text.data() + pos, 8);
            // A set top bit in any of the eight bytes means non-ASCII text, which is then read one
            // character at a time.
            if (word & 0x8080808080808080ull) break;
            pos += 8;
        }
        if (pos >= text.size()) break;
        Utf8Char c = readUtf8(text, pos);
        if (!c.valid) return false;
        pos += c.length;
    }
    return true;
}

std::string toValidUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t pos = 0; pos < text.size();) {
        Utf8Char c = readUtf8(text, pos);
        if (c.valid) {
            out.append(text.substr(pos, c.length));
        } else {
            // A sequence cut short gives one mark per byte: a final E2 82 becomes two U+FFFD.
            appendUtf8(out, 0xFFFD);
        }
        pos += c.length;
    }
    return out;
}

char32_t lowerChar(char32_t code) {
    if (code < 0x80) return (code >= 'A' && code <= 'Z') ? code + ('a' - 'A') : code;
    return static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(code)));
}

std::string lowerUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        Utf8Char c = readUtf8(text, pos);
        if (c.valid && c.code >= 0x80) {
            // The lower-case form may differ in length: the Kelvin sign U+212A, three bytes,
            // becomes a one-byte k.
            appendUtf8(out, lowerChar(c.code));
        } else if (c.valid) {
            out += static_cast<char>(lowerChar(c.code));
        } else {
            out += text[pos];
        }
        pos += c.length;
    }
    return out;
}

}  // namespace quillmar::mime
