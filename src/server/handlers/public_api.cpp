/*
 * Answers a calendar query for the address that the request's context carries. The window
 * parameters go to the calendar service as optionals, and its result is turned into JSON where an
 * empty calendar list and an unread one look different.
 */
#include "server/handlers/public_api.h"

#include "db/handle.h"
#include "platform/log.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "services/public_calendar.h"

#include <nlohmann/json.hpp>

namespace quillmar::handlers {
namespace {

// Keeps an absent parameter apart from a present one whose text is empty; the service gets nullopt
// only for the first.
std::optional<std::string> param(const http::Request& req, std::string_view name) {
    if (!req.hasQuery(name)) return std::nullopt;
    return req.query(name);
}

template <class T>
nlohmann::json listOrNull(const std::vector<T>& items) {
    return items.empty() ? nlohmann::json(nullptr) : nlohmann::json(items);
}

}  // namespace

void PublicCalendarAPI::events(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[calendar] public API", "Internal Server Error");
    services::CalendarWindowQuery query{param(req, "start"), param(req, "end"), param(req, "year"),
                                        param(req, "month")};
    const auto owner = middleware::getEmail(req);
    auto found = services::PublicCalendarService({**pool, *hub_}).events(owner, query);
    if (!found) {
        if (found.error().is(ErrorKind::Invalid)) return errorText(res, 400, found.error().message);
        log::line("[calendar] public API events failed for {}: {}", owner, found.error().message);
        return jsonAnswer(res, {{"error", found.error().message}, {"events", nlohmann::json::array()}}, 500);
    }
    // Calendars that could not be read give [], while a successful read without calendars gives
    // null; an empty event list gives null too.
    auto calendars = found->calendarsUnread ? nlohmann::json::array() : listOrNull(found->calendars);
    jsonAnswer(res, {{"calendars", std::move(calendars)}, {"events", listOrNull(found->events)}});
}

}  // namespace quillmar::handlers
