// Byte-wise text helpers for protocol and markup names, which are ASCII:
// other bytes (UTF-8 sequences) pass unchanged, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace quillmar {

std::string asciiLower(std::string_view text);
// Equal but for the case of ASCII letters.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// The value of one hexadecimal digit, -1 for any other character.
int hexValue(char c);

// %XX sequences decoded; a % without two hex digits stays as it is.
std::string percentDecode(std::string_view s);

}  // namespace quillmar
