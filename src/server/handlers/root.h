// The catch-all route and the version route.
#pragma once

#include "config/config.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace quillmar::handlers {

class RootHandler {
public:
    explicit RootHandler(const config::Config& cfg) : cfg_(cfg) {}
    // "/" sends a signed-in user to the inbox and everyone else to sign-in;
    // every other path nothing else claims is a 404.
    void serve(http::Request& req, http::Response& res) const;

private:
    const config::Config& cfg_;
};

void versionAPI(http::Request& req, http::Response& res);

}  // namespace quillmar::handlers
