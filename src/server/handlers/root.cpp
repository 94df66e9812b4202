#include "server/handlers/root.h"

#include "auth/token.h"
#include "server/handlers/app_shell.h"
#include "server/handlers/respond.h"
#include "version/version.h"

#include <nlohmann/json.hpp>

namespace quillmar::handlers {

void RootHandler::serve(http::Request& req, http::Response& res) const {
    if (req.path != "/") {
        pageNotFound(cfg_, req, res);
        return;
    }
    if (auto token = req.cookie("authToken")) {
        // The user row is not read here: the middleware does that on the next request.
        if (auto email = auth::resolveEmail(*token, cfg_); email && !email->empty()) {
            res.redirect(303, "/mailbox/" + *email + "/inbox");
            return;
        }
    }
    res.redirect(303, "/login");
}

void versionAPI(http::Request&, http::Response& res) {
    // nlohmann's dump gives the double-quoted, backslash-escaped form.
    auto q = [](const std::string& s) { return nlohmann::json(s).dump(); };
    res.send(200, "application/json",
             "{\"version\":" + q(version::number()) + ",\"date\":" + q(version::buildDate()) +
                 ",\"edition\":" + q("Solo Edition") + "}");
}

}  // namespace quillmar::handlers
