// The text of the event-stream frames and of the stream's query values.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::sse {

// The first frame of every stream; the retry line tells the browser how long
// to wait before it reconnects.
inline constexpr std::string_view kConnectedFrame = "retry: 3000\nevent: connected\ndata: {\"type\":\"connected\"}\n\n";
inline constexpr std::string_view kHeartbeatFrame = ": heartbeat\n\n";
inline constexpr std::string_view kAuthExpiredFrame = "event: auth_expired\ndata: {\"type\":\"auth_expired\"}\n\n";

// "event: <type>\ndata: <json>\n\n".
std::string eventFrame(std::string_view type, std::string_view dataJson);

// The data line's JSON text; empty when the value cannot be encoded.
std::string encodeData(const nlohmann::json& data);

// A decimal integer after optional leading blanks and a sign; the leading
// number is taken and anything unreadable (or out of range) is 0.
int64_t parseLeadingInt(std::string_view text);

}  // namespace quillmar::sse
