#include "models/user.h"

namespace quillmar::models {

void to_json(Json& j, const User& u) {
    j = Json{
        {"email", u.email},
        {"display_name", u.displayName},
        {"is_admin", u.isAdmin},
        {"last_sync_uid", u.lastSyncUID},
        {"backfill_complete", u.backfillComplete},
        {"created_at", timeText(u.createdAt)},
        {"updated_at", timeText(u.updatedAt)},
    };
}

void to_json(Json& j, const UserSettings& s) {
    j = Json{
        {"email", s.email},
        {"dark_mode", s.darkMode},
        {"signature", s.signature},
        {"calendar_new_tab", s.calendarNewTab},
        {"contacts_new_tab", s.contactsNewTab},
        {"notifications_enabled", s.notificationsEnabled},
        {"sort_order", s.sortOrder},
    };
}

}  // namespace quillmar::models
