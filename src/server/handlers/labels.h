// The mailbox's labels: the list the page scripts keep for their menus, the
// sidebar's label tree with fresh counts, the inbox totals, and the making,
// changing and deleting of user labels.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/handlers/change_events.h"

#include <string_view>

namespace quillmar::handlers {

// A colour a label may be stored with: "#" and six hex digits.
bool isLabelColor(std::string_view color);

class LabelHandler {
public:
    explicit LabelHandler(HubRef hub) : hub_(std::move(hub)) {}

    void list(http::Request& req, http::Response& res);
    void sidebarTree(http::Request& req, http::Response& res);
    void counts(http::Request& req, http::Response& res);
    void create(http::Request& req, http::Response& res);
    void update(http::Request& req, http::Response& res);
    void remove(http::Request& req, http::Response& res);

private:
    HubRef hub_;
};

}  // namespace quillmar::handlers
