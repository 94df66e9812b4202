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

// Filled member by member: a braced list copies every pair twice.
void to_json(Json& j, const UserSettings& s) {
    j = Json::object();
    j["email"] = s.email;
    j["dark_mode"] = s.darkMode;
    j["signature"] = s.signature;
    j["calendar_new_tab"] = s.calendarNewTab;
    j["contacts_new_tab"] = s.contactsNewTab;
    j["notifications_enabled"] = s.notificationsEnabled;
    j["sort_order"] = s.sortOrder;
}

}  // namespace quillmar::models
