// Personal API keys: only the SHA-256 of a key and its visible prefix are
// stored; the plain key exists only in the answer to its creation.
#pragma once

#include "models/api_key.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::db {

// Creates api_keys with the connected dialect's definition when it is missing.
Result<void> ensureAPIKeysTable(sql::Queryable& db);

struct GeneratedKey {
    std::string key;     // "qml_" + 64 hexadecimal characters
    std::string digest;  // SHA-256 of the whole key
    std::string prefix;  // the key's first 12 characters
};
Result<GeneratedKey> generateAPIKey();

struct CreatedAPIKey {
    models::APIKey record;
    std::string plainKey;
};
Result<CreatedAPIKey> createAPIKey(sql::Queryable& db, const std::string& owner, const std::string& name);

// An unknown and a revoked key are both none. The answer's last use is the
// one before this call.
Result<std::optional<models::APIKey>> resolveAPIKey(sql::Queryable& db, const std::string& presented);

// The owner's keys that are not revoked, newest first.
Result<std::vector<models::APIKey>> listAPIKeys(sql::Queryable& db, const std::string& owner);

// Another user's or an unknown id changes nothing and is no error.
Result<void> revokeAPIKey(sql::Queryable& db, const std::string& owner, int64_t id);

}  // namespace quillmar::db
