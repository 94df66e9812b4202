// Internet mail dates (RFC 5322, with the obsolete forms mail still carries).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace quillmar::mime {

// The instant a Date header value names, or none when it cannot be read
// (empty, garbage, or an impossible day such as 31 February). A missing zone
// reads as UTC.
std::optional<std::chrono::sys_seconds> parseDate(std::string_view raw);

}  // namespace quillmar::mime
