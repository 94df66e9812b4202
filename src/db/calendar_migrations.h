// Calendar changes older databases need once: event times in a type that
// holds years after 2038 on MySQL/MariaDB, and invitation markers moved out of
// the recurrence rule into their own column.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

namespace quillmar::db {

inline constexpr const char* kCalendarTimesAndInviteMarkers = "calendar_event_datetimes_and_invite_markers";

Result<void> migrateCalendarTimesAndInviteMarkers(sql::Queryable& q);

}  // namespace quillmar::db
