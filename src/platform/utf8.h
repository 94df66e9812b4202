// UTF-8 sequence checks shared by the JSON writer and the text helpers.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmar::utf8 {

// Length of the well-formed UTF-8 sequence starting at s[i] (1 to 4), or 0
// when the bytes there are not one (overlong forms and surrogates included).
std::size_t sequenceLength(std::string_view s, std::size_t i);

// The longest start of `s` of at most `maxBytes` bytes that does not end
// inside a character: a cut that falls in a multi-byte sequence moves back
// to that sequence's first byte. `s` itself when it is short enough.
std::string_view prefixWithin(std::string_view s, std::size_t maxBytes);

}  // namespace quillmar::utf8
