/*
 * Writes an API key record as a JSON object with a fixed set of keys and both times as text.
 */
#include "models/api_key.h"

namespace quillmar::models {

void to_json(Json& j, const APIKey& k) {
    j = Json{{"id", k.id},
             {"email", k.email},
             {"name", k.name},
             {"key_prefix", k.keyPrefix},
             {"created_at", timeText(k.createdAt)},
             {"last_used_at", timeText(k.lastUsedAt)},
             {"is_revoked", k.isRevoked}};
}

}  // namespace quillmar::models
