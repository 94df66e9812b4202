/*
 * Passes key requests to the database layer together with the owner, whose keys they concern, and
 * checks the name first.
 */
#include "services/api_keys.h"

namespace quillmar::services {
namespace {

// Both engines' api_keys.name holds 255 characters.
constexpr size_t kMaxNameBytes = 255;

}  // namespace

Result<db::CreatedAPIKey> APIKeyService::generate(const std::string& owner, const std::string& name) {
    // This counts bytes, so 100 characters of three bytes each (300) are refused.
    if (name.size() > kMaxNameBytes) return fail("API key name is too long", ErrorKind::Invalid);
    return db::createAPIKey(ctx_.db, owner, name.empty() ? "Default" : name);
}

Result<std::vector<models::APIKey>> APIKeyService::list(const std::string& owner) {
    return db::listAPIKeys(ctx_.db, owner);
}

Result<void> APIKeyService::revoke(const std::string& owner, int64_t id) {
    return db::revokeAPIKey(ctx_.db, owner, id);
}

}  // namespace quillmar::services
