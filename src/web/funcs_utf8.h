// UTF-8 stepping for the text helpers: where a character ends, what counts
// as white space, words and trimming. Invalid bytes count as one character
// each, so no input makes these loop or read past the end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::web::utf8 {

// Byte length of the character starting at s[i] (1 for an invalid byte).
size_t charLength(std::string_view s, size_t i);

// Byte length of the white-space character at s[i] (Unicode White_Space), 0
// when s[i] does not start one.
size_t spaceLength(std::string_view s, size_t i);

// Runs of non-white-space, in order.
std::vector<std::string_view> fields(std::string_view s);

std::string_view trimSpace(std::string_view s);

// The first character of s with an ASCII letter upper-cased; a non-ASCII
// character is kept whole. Empty for empty s.
std::string firstUpper(std::string_view s);

}  // namespace quillmar::web::utf8
