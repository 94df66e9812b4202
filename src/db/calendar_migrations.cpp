/*
 * Converts the event time columns except on SQLite, then moves the 'INVITE:' markers into
 * invite_marker on either kind of database.
 */
#include "db/calendar_migrations.h"

namespace quillmar::db {

Result<void> migrateCalendarTimesAndInviteMarkers(sql::Queryable& q) {
    if (!q.isSQLite()) {
        // TIMESTAMP ends in 2038; DATETIME keeps the same local wall-clock values.
        for (const char* stmt : {"ALTER TABLE calendar_events MODIFY start_at DATETIME NOT NULL, "
                                 "MODIFY end_at DATETIME NOT NULL",
                                 "ALTER TABLE message_invites MODIFY start_at DATETIME NULL, "
                                 "MODIFY end_at DATETIME NULL"})
            if (auto r = q.exec(stmt); !r) return std::unexpected(r.error());
    }
    // MySQL applies SET from left to right, so the marker must be copied before the rule is
    // cleared; the other way round it would copy NULL.
    auto r = q.exec(
        "UPDATE calendar_events SET invite_marker = recurrence_rule, recurrence_rule = NULL "
        "WHERE recurrence_rule LIKE 'INVITE:%' AND invite_marker IS NULL");
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace quillmar::db
