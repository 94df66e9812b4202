// Gzip-coded answers for clients that accept them. Only buffered answers to
// GET are coded: files and event streams go out as they are (a stream must
// reach the client frame by frame), and so do ranges, HEAD, small bodies and
// types that are compressed already.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar::http {

struct CompressOptions {
    int level = 1;  // fast, as answers are coded on every request (0 to 12)
    // Below this the coding saves less than a packet and costs more than it saves.
    std::size_t minBytes = 1024;
};

// Whether an Accept-Encoding value admits gzip (q=0 refuses it, "*" stands for it).
bool acceptsGzip(std::string_view acceptEncoding);

// Text, JSON, scripts, SVG and XML; never an event stream.
bool compressibleType(std::string_view contentType);

// The whole input as one gzip member.
Result<std::string> gzip(std::string_view data, int level);

// Codes a buffered answer in place when the rules allow it: `precompressed`,
// when given, is the body already coded (a static file). Adds
// "Vary: Accept-Encoding" to every answer whose coding depends on it.
void compressAnswer(const Request& req, Response& res, const CompressOptions& options = {},
                    std::string_view precompressed = {});

// Runs `next`, then compressAnswer on what it answered.
Handler compressAnswers(Handler next, CompressOptions options = {});

}  // namespace quillmar::http
