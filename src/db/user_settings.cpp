/*
 * Reads and writes one row of preferences per address. A read that finds no row creates one and
 * answers with a default-built UserSettings, while an update is a single upsert of the whole row.
 * The sort word is normalised both when a stored row is read and when one is written.
 */
#include "db/user_settings.h"

#include <optional>

namespace quillmar::db {

// The comparison is exact, so "ASC" or an empty word gives "desc".
std::string normalizeSort(std::string_view sort) { return sort == "asc" ? "asc" : "desc"; }

Result<models::UserSettings> getUserSettings(sql::Queryable& q, const std::string& email) {
    // COALESCE turns NULL flags into false so that they fit plain bool; signature and
    // notifications_enabled stay optional because their NULLs are replaced below.
    QM_TRY_ASSIGN(
        auto row,
        q.selectOne<std::string, bool, std::optional<std::string>, bool, bool, std::optional<bool>, std::string>(
            "SELECT email, COALESCE(dark_mode, FALSE), signature, COALESCE(calendar_new_tab, FALSE), "
            "COALESCE(contacts_new_tab, FALSE), notifications_enabled, sort_order FROM user_settings WHERE email = ?",
            {email}));
    if (!row) {
        // An upsert that changes nothing rather than an ignored insert: it
        // survives a concurrent first read just the same, and a missing
        // account still fails on both engines instead of being swallowed.
        QM_TRY(q.exec(
            "INSERT INTO user_settings (email, dark_mode) VALUES (?, TRUE) ON DUPLICATE KEY UPDATE email = email",
            {email}));
        // The new row is not read back: this first answer carries the model's own defaults, so a
        // change to a column default has to be made there too.
        models::UserSettings fresh;
        fresh.email = email;
        return fresh;
    }
    auto& [rowEmail, dark, signature, calendarTab, contactsTab, notifications, sort] = *row;
    models::UserSettings s;
    s.email = std::move(rowEmail);
    s.darkMode = dark;
    s.signature = signature.value_or("");
    s.calendarNewTab = calendarTab;
    s.contactsNewTab = contactsTab;
    // NULL counts as on here, unlike the other flags, where it reads as off.
    s.notificationsEnabled = notifications.value_or(true);
    s.sortOrder = normalizeSort(sort);
    return s;
}

// Goes through the full read, so asking for this one flag can also create the row.
Result<bool> getUserNotificationsEnabled(sql::Queryable& q, const std::string& email) {
    QM_TRY_ASSIGN(auto s, getUserSettings(q, email));
    return s.notificationsEnabled;
}

Result<void> updateUserSettingsNotifying(sql::Queryable& q, const std::string& email, bool darkMode,
                                         const std::string& signature, bool calendarNewTab, bool contactsNewTab,
                                         bool notificationsEnabled, const std::string& sortOrder) {
    return updateUserSettingsFull(q, email, darkMode, signature, calendarNewTab, contactsNewTab, notificationsEnabled,
                                  sortOrder);
}

Result<void> updateUserSettingsFull(sql::Queryable& q, const std::string& email, bool darkMode,
                                    const std::string& signature, bool calendarNewTab, bool contactsNewTab,
                                    bool notificationsEnabled, const std::string& sortOrder) {
    // VALUES(column) stands for what the INSERT would have stored, so each parameter is bound once
    // for both branches.
    auto r = q.exec(
        "INSERT INTO user_settings (email, dark_mode, signature, calendar_new_tab, contacts_new_tab, "
        "notifications_enabled, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON DUPLICATE KEY UPDATE dark_mode = VALUES(dark_mode), signature = VALUES(signature), "
        "calendar_new_tab = VALUES(calendar_new_tab), contacts_new_tab = VALUES(contacts_new_tab), "
        "notifications_enabled = VALUES(notifications_enabled), sort_order = VALUES(sort_order)",
        {email, darkMode, signature, calendarNewTab, contactsNewTab, notificationsEnabled, normalizeSort(sortOrder)});
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace quillmar::db
