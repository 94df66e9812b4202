// A message composed now and sent later by the scheduled-send worker.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::models {

inline constexpr std::string_view kScheduledPending = "pending";
inline constexpr std::string_view kScheduledSending = "sending";
inline constexpr std::string_view kScheduledSent = "sent";
inline constexpr std::string_view kScheduledFailed = "failed";
inline constexpr std::string_view kScheduledCancelled = "cancelled";

struct ScheduledEmail {
    int64_t id = 0;
    std::string email;  // the owner, who is also the sender
    // No list (stored as JSON null) and an empty list both mean no
    // recipients; the JSON form writes them back as null and [].
    std::optional<std::vector<std::string>> to;
    std::optional<std::vector<std::string>> cc;
    std::optional<std::vector<std::string>> bcc;
    std::string subject;
    std::string bodyText;
    std::string bodyHTML;
    Time scheduledAt{};
    std::string status;
    std::string error;  // "" when none
    std::optional<Time> createdAt;
    std::optional<Time> sentAt;
    // The message text fixed before the first attempt, so that every attempt
    // submits the same message (same Message-ID and Date); "" until then.
    // Read by the claim only, never written to JSON.
    std::string message;
};

void to_json(Json& j, const ScheduledEmail& s);

}  // namespace quillmar::models
