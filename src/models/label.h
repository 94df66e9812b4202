// A mail label (system, folder or user label) and the per-label count record.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmar::models {

struct Label {
    int64_t id = 0;
    std::string email;
    std::string name;
    std::string slug;
    std::string color;
    bool isSystem = false;
    bool isHidden = false;
    int sortOrder = 0;
    std::optional<int64_t> parentID;
    // Not a column: request handlers fill it from the unread counts.
    int unreadCount = 0;
};

// `unread_count` is left out when zero.
void to_json(Json& j, const Label& l);

struct LabelCount {
    std::string slug;
    std::string name;
    int64_t count = 0;
};

void to_json(Json& j, const LabelCount& c);

}  // namespace quillmar::models
