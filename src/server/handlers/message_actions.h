// Changes to one message from the list or the message view: star, archive,
// trash, read. The store changes first and the IMAP change is queued in the
// same transaction, so the server follows or the request fails.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/handlers/change_events.h"

namespace quillmar::handlers {

class MessageActionHandler {
public:
    explicit MessageActionHandler(HubRef hub) : hub_(std::move(hub)) {}

    void toggleStar(http::Request& req, http::Response& res);
    void archive(http::Request& req, http::Response& res);
    void remove(http::Request& req, http::Response& res);
    void markRead(http::Request& req, http::Response& res);

private:
    HubRef hub_;
};

}  // namespace quillmar::handlers
