// The header table the spam rules read.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quillmar::spam {

// Lower-case header name to one value.
using HeaderMap = std::map<std::string, std::string, std::less<>>;

// The value under a lower-case name; a missing key reads as the empty text.
std::string_view headerValue(const HeaderMap& headers, std::string_view name);

// Reads a raw header block up to its first empty line (or its end). Folded
// lines are joined with single spaces; of a repeated header the last one wins;
// lines without a colon are skipped.
HeaderMap parseHeadersFromRaw(std::string_view raw);

}  // namespace quillmar::spam
