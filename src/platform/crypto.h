// Digests and random tokens in lower-case hexadecimal.
#pragma once

#include "platform/result.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar::crypto {

std::string sha256Hex(std::string_view data);

// n bytes from the cryptographic random source as 2n hexadecimal characters.
Result<std::string> randomHex(std::size_t n);

}  // namespace quillmar::crypto
