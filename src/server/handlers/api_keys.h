// The signed-in user's personal API keys: generate (the plain key is in this
// answer only), list and revoke.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/handlers/change_events.h"

namespace quillmar::handlers {

class APIKeyHandler {
public:
    // Nothing is published here; without a hub (a route table under test) none is needed.
    explicit APIKeyHandler(HubRef hub)
        : hub_(hub ? std::move(hub)
                   : sync::sinkOf([](const std::string&, const std::string&, const nlohmann::json&) {})) {}

    // Body: an optional JSON object with the text `name`.
    void generate(http::Request& req, http::Response& res);
    void list(http::Request& req, http::Response& res);
    // Query `id`.
    void revoke(http::Request& req, http::Response& res);

private:
    HubRef hub_;
};

}  // namespace quillmar::handlers
