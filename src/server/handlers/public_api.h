// The public read-only calendar route, behind an API key: the key owner's
// events of a window and the owner's calendars.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/handlers/change_events.h"

namespace quillmar::handlers {

class PublicCalendarAPI {
public:
    // Nothing is published here; without a hub (a route table under test) none is needed.
    explicit PublicCalendarAPI(HubRef hub)
        : hub_(hub ? std::move(hub)
                   : sync::sinkOf([](const std::string&, const std::string&, const nlohmann::json&) {})) {}

    // Query: `start` and `end`, or `year` and `month`; none gives this month.
    void events(http::Request& req, http::Response& res);

private:
    HubRef hub_;
};

}  // namespace quillmar::handlers
