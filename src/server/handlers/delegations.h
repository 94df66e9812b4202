// Managing delegations (the grants a user made and received), the switch into
// a mailbox granted to the user, and the delegates page. They always act for
// the signed-in user.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/handlers/change_events.h"

namespace quillmar::handlers {

class DelegationHandler {
public:
    explicit DelegationHandler(HubRef hub) : hub_(std::move(hub)) {}

    void list(http::Request& req, http::Response& res);
    void create(http::Request& req, http::Response& res);
    void update(http::Request& req, http::Response& res);
    void remove(http::Request& req, http::Response& res);
    void accounts(http::Request& req, http::Response& res);
    void switchAccount(http::Request& req, http::Response& res);
    // The delegates view inside the app shell.
    void page(http::Request& req, http::Response& res);

private:
    HubRef hub_;
};

}  // namespace quillmar::handlers
