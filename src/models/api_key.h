// A personal API key as its owner sees it; the key's digest never leaves the store.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmar::models {

struct APIKey {
    int64_t id = 0;
    std::string email;
    std::string name;
    std::string keyPrefix;  // "qml_" and the first 8 hexadecimal characters
    Time createdAt{};
    std::optional<Time> lastUsedAt;  // the zero time in JSON when never used
    bool isRevoked = false;
};

void to_json(Json& j, const APIKey& k);

}  // namespace quillmar::models
