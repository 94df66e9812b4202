// An account of the system and its interface preferences.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmar::models {

struct User {
    std::string email;
    std::string displayName;
    std::string encryptedPassword;  // never written to JSON
    bool isAdmin = false;
    int64_t lastSyncUID = 0;
    bool backfillComplete = false;
    // Raised by sign-out; a session token names the epoch it was issued in.
    int64_t sessionEpoch = 0;
    // Set by the database; absent only when a stored row holds NULL (written as the zero time).
    std::optional<Time> createdAt;
    std::optional<Time> updatedAt;
};

void to_json(Json& j, const User& u);

struct UserSettings {
    std::string email;
    bool darkMode = true;
    std::string signature;
    bool calendarNewTab = false;
    bool contactsNewTab = false;
    bool notificationsEnabled = true;
    std::string sortOrder = "desc";  // "asc" or "desc"
};

void to_json(Json& j, const UserSettings& s);
// The same members as to_json gives, as the answer's text (json::write's form).
std::string settingsAnswer(const UserSettings& s);

}  // namespace quillmar::models
