// The interface preferences of a user: one user_settings row per address,
// created with its defaults the first time it is read.
#pragma once

#include "models/user.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <string>
#include <string_view>

namespace quillmar::db {

// The list sort word: "asc" only when exactly "asc", otherwise "desc".
std::string normalizeSort(std::string_view sort);

// Creates the row with its defaults when the address has none.
Result<models::UserSettings> getUserSettings(sql::Queryable& q, const std::string& email);

// On error notifications count as on: callers read it with value_or(true).
Result<bool> getUserNotificationsEnabled(sql::Queryable& q, const std::string& email);

// Replaces every setting at once; read the others with getUserSettings first
// to change only some of them.
Result<void> updateUserSettingsNotifying(sql::Queryable& q, const std::string& email, bool darkMode,
                                         const std::string& signature, bool calendarNewTab, bool contactsNewTab,
                                         bool notificationsEnabled, const std::string& sortOrder);

// The upsert behind updateUserSettingsNotifying; the sort word is normalised first.
Result<void> updateUserSettingsFull(sql::Queryable& q, const std::string& email, bool darkMode,
                                    const std::string& signature, bool calendarNewTab, bool contactsNewTab,
                                    bool notificationsEnabled, const std::string& sortOrder);

}  // namespace quillmar::db
