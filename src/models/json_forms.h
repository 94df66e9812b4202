// The JSON forms that records share: times as RFC 3339 text, nullable
// integers and times as {"Int64"/"Time", "Valid"} objects, raw JSON embedded
// as stored, and the "left out when empty" rule.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace quillmar::models {

using Time = std::chrono::sys_seconds;
using Json = nlohmann::json;

// "2024-03-05T07:08:09Z"; an unset time is written as the zero time.
std::string timeText(const std::optional<Time>& t);
inline constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

Json nullableInt(const std::optional<int64_t>& v);  // {"Int64": n, "Valid": true}
Json nullableTime(const std::optional<Time>& v);    // {"Time": "...", "Valid": true}

// Stored JSON text embedded as a value; empty or invalid text becomes null.
Json rawJson(const std::string& text);

}  // namespace quillmar::models
