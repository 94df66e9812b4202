// UTF-8 sequence checks shared by the JSON writer and the text helpers.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmar::utf8 {

// Length of the well-formed UTF-8 sequence starting at s[i] (1 to 4), or 0
// when the bytes there are not one (overlong forms and surrogates included).
std::size_t sequenceLength(std::string_view s, std::size_t i);

}  // namespace quillmar::utf8
