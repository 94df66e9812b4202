// The answer shapes every handler shares.
#pragma once

#include "platform/http/response.h"
#include "platform/result.h"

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

// How an error answer's body is written: the system's JSON error shape, or
// the bare text that page fragments show.
enum class ErrorBody { Json, Plain };

// A failed operation's answer, its status chosen by the error's kind: not
// found 404, duplicate 409, timeout 504, refused input 400 and a forbidden
// change 403 (both with the error's own message as the body), anything else
// 500 (logged with `context`, since the answer does not say what went wrong).
// `text` is the body.
void answerError(http::Response& res, const Error& e, std::string_view context, std::string_view text,
                 ErrorBody body = ErrorBody::Json);

// A plain-text answer (errors of the page routes).
void plainText(http::Response& res, int status, std::string_view text);

// Plain-text 404 "404 page not found".
void notFound(http::Response& res);

// 501 {"error":"not built yet"}: a route of the interface whose operation is
// still to come.
void notBuilt(http::Response& res);

}  // namespace quillmar::handlers
