// A user's saved search: a name and the query text as typed.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <string>

namespace quillmar::models {

struct SavedSearch {
    int64_t id = 0;
    std::string email;
    std::string name;
    std::string query;  // kept as given, parsed only when run
};

void to_json(Json& j, const SavedSearch& s);

}  // namespace quillmar::models
