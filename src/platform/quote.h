// Double-quoted text with backslash escapes, for log lines that show
// request-supplied text without letting it forge or break the line.
#pragma once

#include <string>
#include <string_view>

namespace quillmar {

// "\"a\\\"b\"" for a"b; control characters, DEL and invalid UTF-8 bytes are
// escaped (\n, \t, \x01, \u0085, ...); other UTF-8 is kept.
std::string quote(std::string_view s);

}  // namespace quillmar
