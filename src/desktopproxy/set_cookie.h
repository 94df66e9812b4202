// The answer's Set-Cookie lines as far as the proxy needs them: name, value
// and Max-Age.
#pragma once

#include "platform/http/headers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmar::desktopproxy {

struct SetCookie {
    std::string name;
    std::string value;
    int64_t maxAge = 0;  // 0 also when absent or not a whole number
};

// In header order; a line whose first piece has no "=" is skipped.
std::vector<SetCookie> readSetCookies(const http::Headers& headers);

}  // namespace quillmar::desktopproxy
