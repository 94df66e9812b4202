// A mailbox export and the time-limited download token of a completed one.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmar::models {

struct Backup {
    int64_t id = 0;
    std::string email;
    std::string type;
    std::string status;  // pending, running, completed or failed
    int64_t messageCount = 0;
    std::string filePath;
    int64_t fileSize = 0;
    std::string sha256;
    std::optional<Time> fromDate;
    std::optional<Time> toDate;
    std::string error;
    Time createdAt{};
    std::optional<Time> completedAt;
};

// The optional times and the error are left out when absent or empty.
void to_json(Json& j, const Backup& b);

struct Download {
    int64_t id = 0;
    std::string token;  // only ever the token the caller presented or was given
    int64_t backupID = 0;
    std::string email;
    Time expiresAt{};
    bool downloaded = false;
    Time createdAt{};
};

void to_json(Json& j, const Download& d);

}  // namespace quillmar::models
