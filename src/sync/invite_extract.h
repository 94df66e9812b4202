// Whether a message carries a meeting invitation, answered cheapest first:
// the stored invitation, the calendar part stored with the body, and only
// when the caller allows it the raw message fetched again from the server.
// Whatever is parsed is stored, so the next call reads the record.
#pragma once

#include "config/config.h"
#include "models/invite.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::sync {

// None and no error: no usable invitation (or none readable without the fetch).
Result<std::optional<models::MessageInvite>> ensureMessageInvite(const std::string& email, const std::string& password,
                                                                 const config::Config* cfg, int64_t messageID,
                                                                 bool allowFetch);

// The first text/calendar file attachment of a raw message.
std::optional<std::string> extractCalendarPart(std::string_view raw);

}  // namespace quillmar::sync
