// Serving a file or an in-memory resource: byte ranges, If-Modified-Since,
// If-None-Match, HEAD.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmar::http {

// Content type from the file name's extension; "application/octet-stream"
// when unknown.
std::string contentTypeFor(std::string_view fileName);

// A file on disk; 404 when it is missing or not a regular file.
void serveFile(const Request& req, Response& res, const std::filesystem::path& path, std::string_view contentType = {});

// Bytes held in memory (embedded files). `content` must outlive the answer.
void serveContent(const Request& req, Response& res, std::string_view content,
                  std::chrono::system_clock::time_point modified, std::string_view contentType,
                  std::string_view etag = {});

}  // namespace quillmar::http
