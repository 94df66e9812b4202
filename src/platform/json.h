// The one JSON writer for answers and stored JSON: object keys sorted,
// "<" ">" "&" written as \u003c \u003e \u0026 (safe inside HTML), invalid
// UTF-8 replaced by U+FFFD, a trailing line break, and no exceptions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar::json {

// With the trailing line break, as HTTP answers carry it.
std::string write(const nlohmann::json& value);

// The same text without the line break, for values stored in a column or
// embedded in another text.
std::string compact(const nlohmann::json& value);

// Two-space indentation, no trailing line break (configuration files).
std::string indented(const nlohmann::json& value);

// Arrays and objects a request body may nest.
inline constexpr std::size_t kMaxRequestDepth = 64;

// Parses outside input: a discarded value when the text is not JSON or nests
// deeper than maxDepth (checked before any value is built).
nlohmann::json parse(std::string_view text, std::size_t maxDepth = kMaxRequestDepth);

}  // namespace quillmar::json
