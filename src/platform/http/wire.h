// The bytes of an answer's head, written by hand so that a buffered answer,
// a file and an event stream share one form.
#pragma once

#include "platform/http/headers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::http {

std::string_view reasonPhrase(int status);

// Statuses whose answers never carry a body.
bool bodyless(int status);

struct HeadShape {
    int status = 200;
    int httpMinor = 1;  // HTTP/1.<minor> of the request
    bool keepAlive = true;
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
};

// Status line, the handler's fields (CR and LF removed from names and values;
// framing fields replaced by ours) and the blank line.
std::string renderHead(const Headers& headers, const HeadShape& shape);

// A header value piece without the optional white space around it.
std::string_view trimOWS(std::string_view s);

// One piece of a chunked body.
void appendChunk(std::string& out, std::string_view data);

}  // namespace quillmar::http
