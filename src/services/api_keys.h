// Personal API keys of the signed-in user: made, listed and revoked. The
// plain key leaves the service once, in the answer to its creation.
#pragma once

#include "db/api_keys.h"
#include "services/context.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmar::services {

class APIKeyService {
public:
    explicit APIKeyService(Context ctx) : ctx_(std::move(ctx)) {}

    // An empty name becomes "Default"; a name longer than the column is refused.
    Result<db::CreatedAPIKey> generate(const std::string& owner, const std::string& name);
    Result<std::vector<models::APIKey>> list(const std::string& owner);
    // Another user's or an unknown id changes nothing and is no error.
    Result<void> revoke(const std::string& owner, int64_t id);

private:
    Context ctx_;
};

}  // namespace quillmar::services
