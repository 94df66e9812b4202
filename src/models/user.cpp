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

// Pages ask for the settings on every load: written straight, without a json
// value, the keys in the order it holds them (none needs escaping).
std::string settingsAnswer(const UserSettings& s) {
    auto flag = [](bool v) { return v ? std::string_view("true") : std::string_view("false"); };
    std::string out;
    out.reserve(160 + s.email.size() + s.signature.size() + s.sortOrder.size());
    out += R"({"calendar_new_tab":)";
    out += flag(s.calendarNewTab);
    out += R"(,"contacts_new_tab":)";
    out += flag(s.contactsNewTab);
    out += R"(,"dark_mode":)";
    out += flag(s.darkMode);
    out += R"(,"email":)";
    json::appendString(out, s.email);
    out += R"(,"notifications_enabled":)";
    out += flag(s.notificationsEnabled);
    out += R"(,"signature":)";
    json::appendString(out, s.signature);
    out += R"(,"sort_order":)";
    json::appendString(out, s.sortOrder);
    out += "}\n";
    return out;
}

}  // namespace quillmar::models
