// The iTIP reply (METHOD:REPLY) that answers an invitation for one attendee.
#pragma once

#include "models/invite.h"
#include "platform/result.h"

#include <chrono>
#include <string>
#include <string_view>

namespace quillmar::ics {

// Fails only when the organizer or the attendee is not exactly one address:
// the reply is mailed to the organizer, so nothing else may stand there.
Result<std::string> buildReply(const models::Event& event, std::string_view attendee, std::string_view partStat,
                               std::chrono::sys_seconds now);

// YYYYMMDD "T" HHMMSS "Z".
std::string icsDateTime(std::chrono::sys_seconds t);

// Folds at 75 octets without splitting a UTF-8 sequence.
std::string foldLine(std::string_view line);

// Text-value escaping for replies: control characters other than line feeds
// are dropped and invalid UTF-8 becomes U+FFFD.
std::string escapeReplyText(std::string_view text);

}  // namespace quillmar::ics
