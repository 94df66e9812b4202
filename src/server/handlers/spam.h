// The user's corrections of spam verdicts from the list and the message view.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/handlers/change_events.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmar::handlers {

class SpamHandler {
public:
    explicit SpamHandler(HubRef hub) : hub_(std::move(hub)) {}

    void markSpam(http::Request& req, http::Response& res);
    void markHam(http::Request& req, http::Response& res);
    void bulkNotSpam(http::Request& req, http::Response& res);

private:
    void markHamMessages(http::Response& res, const std::string& email, const std::vector<int64_t>& ids);

    HubRef hub_;
};

}  // namespace quillmar::handlers
