// Reads the meeting invitation of a calendar part: the first VEVENT of an
// iCalendar text. Tolerant: a line, a property or a date that cannot be read
// is skipped, and the rest of the event still counts.
#pragma once

#include "models/invite.h"
#include "platform/result.h"

#include <string_view>

namespace quillmar::ics {

// The method is the hint (trimmed, upper-cased) when given, else the first
// METHOD outside any event. Fails with "no VEVENT in calendar data" or
// "VEVENT has no usable properties".
Result<models::Event> parseCalendar(std::string_view text, std::string_view methodHint);

}  // namespace quillmar::ics
