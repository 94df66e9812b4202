// Static files under a URL prefix: the built-in tree, or a folder "web/static"
// in the working directory that replaces it as a whole.
#pragma once

#include "platform/http/response.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmar::web {

// The folder below the working directory that replaces the built-in files.
inline constexpr std::string_view staticOverrideDir = "web/static";

// Serves the static files below `prefix` (e.g. "/static/"). Decides now, once,
// where they come from: `overrideDir` on disk when it exists (as a file or a
// folder), otherwise the built-in tree. An empty prefix serves paths as they are.
http::Handler staticHandler(std::string_view prefix,
                            const std::filesystem::path& overrideDir = std::filesystem::path(staticOverrideDir));

// The file servers without prefix handling: the request path names the file
// below the root. Content type from the extension, ranges and conditional
// requests, a folder's index.html or else a listing of the folder.
http::Handler embeddedFileServer();
http::Handler diskFileServer(std::filesystem::path root);

// Passes a copy of the request with `prefix` cut from its decoded and raw
// paths; a path outside the prefix is answered 404.
http::Handler stripPrefix(std::string prefix, http::Handler next);

// Static files are named with a version query, so browsers may keep them a
// year; error answers and redirects are not kept.
http::Handler cacheStatic(http::Handler next);

// The plain-text 404 answer of the file servers.
void notFound(http::Response& res);

}  // namespace quillmar::web
