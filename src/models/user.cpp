#include "models/user.h"

#include "platform/json.h"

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

// Pages ask for the settings on every load: written straight, without a json value.
std::string settingsAnswer(const UserSettings& s) {
    // In key order, which the writer then need not sort.
    return json::FlatObject()
        .add("calendar_new_tab", s.calendarNewTab)
        .add("contacts_new_tab", s.contactsNewTab)
        .add("dark_mode", s.darkMode)
        .add("email", s.email)
        .add("notifications_enabled", s.notificationsEnabled)
        .add("signature", s.signature)
        .add("sort_order", s.sortOrder)
        .write();
}

}  // namespace quillmar::models
