// A user's mail filter rule. Conditions and actions are kept as the JSON text
// the user's client sent; the mail engine gives them meaning.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <string>

namespace quillmar::models {

struct Filter {
    int64_t id = 0;
    std::string email;
    std::string name;
    bool isActive = true;
    std::string conditions;  // raw JSON text, stored and returned byte for byte
    std::string actions;     // raw JSON text
    int sortOrder = 0;
};

// `conditions` and `actions` are embedded as JSON values, not quoted text.
void to_json(Json& j, const Filter& f);

}  // namespace quillmar::models
