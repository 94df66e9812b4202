// Dates in HTTP header fields ("Sun, 06 Nov 1994 08:49:37 GMT").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::http {

std::string formatHttpDate(std::chrono::system_clock::time_point t);
// Reads the preferred form and the two obsolete ones (RFC 850, asctime).
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

}  // namespace quillmar::http
