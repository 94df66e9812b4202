// UTF-8 reading, repair and Unicode lower-casing of header and folder texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar::mime {

// One character read at a position. A byte that does not start a well-formed
// sequence (overlong forms, surrogates and code points above U+10FFFF are not
// well-formed) reads as an invalid character of length 1.
struct Utf8Char {
    char32_t code = 0;
    size_t length = 1;
    bool valid = false;
};
Utf8Char readUtf8(std::string_view text, size_t pos);

// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t code);

bool isValidUtf8(std::string_view text);

// Replaces every invalid byte with U+FFFD.
std::string toValidUtf8(std::string_view text);

// Simple (one-to-one) Unicode lower-casing; invalid bytes are kept as they are.
char32_t lowerChar(char32_t code);
std::string lowerUtf8(std::string_view text);

}  // namespace quillmar::mime
