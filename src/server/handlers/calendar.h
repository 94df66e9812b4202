// The calendar page and its JSON actions under /calendar/: events, calendars,
// shares and each account's display settings. Reads are GET, changes POST.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/handlers/change_events.h"
#include "services/context.h"

namespace quillmar::handlers {

// Holds only what outlives a request, the event sink and the clock. The database pool, the service
// and the account are looked up anew in each call, so a handler leaves nothing behind for the next
// request.
class CalendarHandler {
public:
    // The clock is a parameter so that a caller can supply its own time; left out, it is the
    // system clock.
    explicit CalendarHandler(HubRef hub, services::Clock now = services::systemClock())
        : hub_(std::move(hub)), now_(std::move(now)) {}

    void page(http::Request& req, http::Response& res);
    void eventsAPI(http::Request& req, http::Response& res);
    void createEvent(http::Request& req, http::Response& res);
    void updateEvent(http::Request& req, http::Response& res);
    void deleteEvent(http::Request& req, http::Response& res);
    void createCalendar(http::Request& req, http::Response& res);
    void deleteCalendar(http::Request& req, http::Response& res);
    void calendarsAPI(http::Request& req, http::Response& res);
    void share(http::Request& req, http::Response& res);
    void unshare(http::Request& req, http::Response& res);
    void sharesAPI(http::Request& req, http::Response& res);
    void updateSettings(http::Request& req, http::Response& res);
    void sharableUsersAPI(http::Request& req, http::Response& res);

private:
    HubRef hub_;
    services::Clock now_;
};

}  // namespace quillmar::handlers
