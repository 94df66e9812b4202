// The answer shapes every handler shares.
#pragma once

#include "platform/http/response.h"

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace quillmar::handlers {

// The system's error shape: text/plain, {"error":"..."} and a line end.
void errorText(http::Response& res, int status, std::string_view message);

// 200 (or `status`) with application/json and the value written by the one
// JSON writer (keys sorted, a line end).
void jsonAnswer(http::Response& res, const nlohmann::json& value, int status = 200);

// 405 {"error":"Method not allowed"} of the method dispatchers.
void methodNotAllowed(http::Response& res);

// Plain-text 404 "404 page not found".
void notFound(http::Response& res);

// 501 {"error":"not built yet"}: a route of the interface whose operation is
// still to come.
void notBuilt(http::Response& res);

}  // namespace quillmar::handlers
