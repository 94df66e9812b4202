// Text in a charset a message names, to UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::mime {

// The bytes converted to UTF-8 through GMime's converters. The name is looked
// up without regard to case among the IANA names, their "cs" aliases and the
// WHATWG labels. Bytes that are invalid in the charset become U+FFFD and the
// conversion goes on, so nothing is cut short. None when the charset is
// unknown. UTF-8 and US-ASCII (and an empty name) only have invalid bytes replaced.
std::optional<std::string> toUtf8(std::string_view bytes, std::string_view charset);

// Whether the name is UTF-8 or US-ASCII (or empty), whose text needs no conversion.
bool isUtf8Charset(std::string_view charset);

// Whether toUtf8 knows the charset.
bool knownCharset(std::string_view charset);

}  // namespace quillmar::mime
