// Request bodies of the sign-in routes: a JSON object whose named fields are
// texts. Other keys are ignored; a missing or null field reads as empty.
#pragma once

#include "platform/http/request.h"

#include <nlohmann/json_fwd.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::handlers {

// True when the body is labelled application/json: a cross-site form or
// text/plain post cannot carry that label without the browser asking first.
bool labelledJSON(const http::Request& req);

// The body as JSON: discarded when it is not labelled application/json, not
// JSON, or nested deeper than the request limit.
nlohmann::json jsonBody(const http::Request& req);

// The fields in the order named; none when the body is not a JSON object or
// a named field is not a text.
std::optional<std::vector<std::string>> textFields(const http::Request& req,
                                                   std::initializer_list<std::string_view> names);

}  // namespace quillmar::handlers
