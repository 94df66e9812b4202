// The user's mail filters as JSON (list, create, update, delete, run over the
// inbox) and the filters page. They always act for the signed-in user.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/handlers/change_events.h"

namespace quillmar::handlers {

class FilterHandler {
public:
    explicit FilterHandler(HubRef hub) : hub_(std::move(hub)) {}

    void list(http::Request& req, http::Response& res);
    void create(http::Request& req, http::Response& res);
    void update(http::Request& req, http::Response& res);
    void remove(http::Request& req, http::Response& res);
    void runOnInbox(http::Request& req, http::Response& res);
    // The filters view inside the app shell.
    void page(http::Request& req, http::Response& res);

private:
    HubRef hub_;
};

}  // namespace quillmar::handlers
