/*
 * Passes calendar requests to services::CalendarService and turns its results into JSON, an error
 * or the rendered page. QM_CALENDAR_SERVICE opens each handler: it gets the current pool, builds a
 * service for this request and reads the account. Handlers with a JSON body read it through Body,
 * and those with an id parameter through parseID, so that malformed input is answered with 400
 * before the service is called. Failures of a change go through answerFailure, while some of the
 * list routes put the message into the JSON next to an empty list.
 */
#include "server/handlers/calendar.h"

#include "db/handle.h"
#include "db/labels.h"
#include "db/user_settings.h"
#include "platform/best_effort.h"
#include "platform/log.h"
#include "server/handlers/app_shell.h"
#include "server/handlers/json_body.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "services/calendar.h"
#include "web/funcs_values.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace quillmar::handlers {
namespace {

// A JSON object body read leniently: absent or null fields keep their zero
// value; a field of the wrong type makes the whole body invalid.
class Body {
public:
    // The field j_ is declared before ok_, so it is already filled when ok_ looks at it; swapping
    // the two declarations would break that. An array or a number as the body makes ok_ false from
    // the start.
    explicit Body(const http::Request& req) : j_(jsonBody(req)), ok_(j_.is_object()) {}

    // Returns the body itself so that reads can be chained and ok() asked once at the end. An
    // absent or null key leaves out as the caller set it, so defaults survive.
    Body& text(const char* key, std::string& out) {
        if (auto* v = field(key)) v->is_string() ? void(out = v->get<std::string>()) : void(ok_ = false);
        return *this;
    }
    Body& flag(const char* key, bool& out) {
        if (auto* v = field(key)) v->is_boolean() ? void(out = v->get<bool>()) : void(ok_ = false);
        return *this;
    }
    // Lets a caller tell a flag that was not sent from one sent as false: out stays as it was
    // unless the key holds a boolean.
    Body& flag(const char* key, std::optional<bool>& out) {
        if (auto* v = field(key)) v->is_boolean() ? void(out = v->get<bool>()) : void(ok_ = false);
        return *this;
    }
    Body& integer(const char* key, int64_t& out) {
        if (auto* v = field(key)) {
            // A value above INT64_MAX is held as unsigned and must be refused before the
            // conversion changes it: 9223372036854775807 passes, 9223372036854775808 does not. A
            // number written as 3.0 is a float and is refused too.
            if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
                out = v->get<int64_t>();
            else ok_ = false;
        }
        return *this;
    }
    bool ok() const { return ok_; }

private:
    // After the first bad field this answers null, so the rest of the chain does nothing and ok_
    // stays false. The same test keeps find away from a body that is no object. The pointer leads
    // into j_ and ends with this Body.
    const nlohmann::json* field(const char* key) const {
        if (!ok_) return nullptr;
        auto it = j_.find(key);
        return it == j_.end() || it->is_null() ? nullptr : &*it;
    }
    nlohmann::json j_;
    bool ok_;
};

// The list as the events route writes it: no entries is null.
nlohmann::json listOrNull(const auto& list) { return list.empty() ? nlohmann::json(nullptr) : nlohmann::json(list); }

void answerFailure(http::Response& res, const Error& e, std::string_view what) {
    answerError(res, e, fmt::format("[calendar] {}", what), e.message);
}

// With id given, the body's id is read as well, which an update needs; without it an id in the
// body is ignored. None means that the body is no object or has a field of the wrong type. Empty
// titles and odd dates pass here and are left to the service.
std::optional<services::EventInput> eventInput(const http::Request& req, int64_t* id = nullptr) {
    services::EventInput in;
    Body b(req);
    b.integer("calendar_id", in.calendarID)
        .text("title", in.title)
        .text("description", in.description)
        .text("location", in.location)
        .text("start_at", in.startAt)
        .text("end_at", in.endAt)
        .flag("is_all_day", in.allDay);
    if (id) b.integer("id", *id);
    if (!b.ok()) return std::nullopt;
    return in;
}

}  // namespace

// Expands to the declarations the handler goes on to use (pool_, calendar, account), so it cannot
// be put in a block of its own and must come first. It uses the names req, res, hub_ and now_ and
// may return from the handler, so it fits only void members with those parameter names.
#define QM_CALENDAR_SERVICE(name)                                                                               \
    auto pool_ = db::currentPool();                                                                             \
    if (!pool_) return answerError(res, pool_.error(), "[db] CalendarHandler::" name, "Internal Server Error"); \
    services::CalendarService calendar({**pool_, *hub_, now_});                                                 \
    const auto account = middleware::getEmail(req)

void CalendarHandler::page(http::Request& req, http::Response& res) {
    QM_CALENDAR_SERVICE("page");
    if (account.empty()) return res.redirect(303, "/login");
    auto& pool = **pool_;
    PageRecord record;
    record.kind = PageKind::Calendar;
    std::vector<models::Calendar> calendars;
    // From here on a read may fail by itself: the failure is logged, its part of the page stays
    // empty and the page is still rendered.
    if (auto c = calendar.calendars(account)) calendars = std::move(*c);
    else log::line("[calendar] GetCalendars failed for {}: {}", account, c.error().message);
    std::vector<models::CalendarEvent> events;
    if (auto e = calendar.pageEvents(account); logIfFailed(e, fmt::format("[calendar] {}: page events", account)))
        events = std::move(*e);
    if (auto s = db::getUserSettings(pool, account); logIfFailed(s, fmt::format("[calendar] {}: settings", account)))
        record.settings = *s;
    if (auto l = db::getLabels(pool, account); logIfFailed(l, fmt::format("[calendar] {}: labels", account)))
        record.labels = std::move(*l);
    record.darkMode = record.settings && record.settings->darkMode;
    tmpl::List labels;
    for (const auto& l : record.labels) labels.push_back(web::labelValue(l));
    // The month's events go into the page as JSON text, written straight away.
    std::string eventsJson;
    models::appendJson(eventsJson, events);
    record.data = tmpl::Value(tmpl::Map{
        {"Email", account},
        {"Calendars", tmpl::Value::fromJson(nlohmann::json(calendars))},
        {"EventsJSON", tmpl::Value::js(std::move(eventsJson))},
        {"DarkMode", record.darkMode},
        {"IsAdmin", middleware::getIsAdmin(req)},
        {"Settings", record.settings ? tmpl::Value::fromJson(nlohmann::json(*record.settings)) : tmpl::Value()},
        {"Labels", tmpl::Value(std::move(labels))},
    });
    renderAppShell(pool, req, res, "calendar", record);
}

void CalendarHandler::eventsAPI(http::Request& req, http::Response& res) {
    QM_CALENDAR_SERVICE("eventsAPI");
    services::EventWindowQuery q{req.query("start"), req.query("end"), std::nullopt, std::nullopt};
    // Year and month count only as a pair; with one of them missing, both stay unset and the
    // service gets just start and end.
    if (req.hasQuery("year") && req.hasQuery("month")) {
        q.year = req.query("year");
        q.month = req.query("month");
    }
    auto listing = calendar.events(account, q);
    // Only invalid input is answered as an error. Other failures are answered below as JSON, with
    // the message and an empty events array.
    if (!listing && listing.error().is(ErrorKind::Invalid)) return answerFailure(res, listing.error(), "events");
    res.setHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    if (!listing) {
        log::line("[calendar] {}: events: {}", account, listing.error().message);
        return jsonAnswer(res, {{"error", listing.error().message}, {"events", nlohmann::json::array()}});
    }
    nlohmann::json out{{"events", listOrNull(listing->events)}};
    // The events are sent even when the calendars could not be read; the error then stands next to
    // an empty calendars array. A list that was read but is empty becomes null instead.
    if (!listing->calendarsError.empty()) {
        out["calendars"] = nlohmann::json::array();
        out["error"] = listing->calendarsError;
    } else {
        out["calendars"] = listOrNull(listing->calendars);
    }
    jsonAnswer(res, out);
}

void CalendarHandler::createEvent(http::Request& req, http::Response& res) {
    QM_CALENDAR_SERVICE("createEvent");
    auto in = eventInput(req);
    if (!in) return errorText(res, 400, "Invalid request");
    auto id = calendar.createEvent(account, *in);
    if (!id) return answerFailure(res, id.error(), "create event");
    jsonAnswer(res, {{"id", *id}, {"success", true}});
}

void CalendarHandler::updateEvent(http::Request& req, http::Response& res) {
    QM_CALENDAR_SERVICE("updateEvent");
    int64_t id = 0;
    auto in = eventInput(req, &id);
    if (!in) return errorText(res, 400, "Invalid request");
    // An absent or null id leaves the 0 set above and ends here, as negative ones do; an id of the
    // wrong type was refused just before.
    if (id <= 0) return errorText(res, 400, "Invalid ID");
    if (auto r = calendar.updateEvent(account, id, *in); !r) return answerFailure(res, r.error(), "update event");
    jsonAnswer(res, {{"id", id}, {"success", true}});
}

void CalendarHandler::deleteEvent(http::Request& req, http::Response& res) {
    QM_CALENDAR_SERVICE("deleteEvent");
    auto id = parseID(req.query("id"));
    // The parameter counts as a whole or not at all: "12" is used, while "12x" and an empty text
    // get the 400.
    if (!id) return errorText(res, 400, "Invalid ID");
    if (auto r = calendar.deleteEvent(account, *id); !r) return answerFailure(res, r.error(), "delete event");
    jsonAnswer(res, {{"success", true}});
}

void CalendarHandler::createCalendar(http::Request& req, http::Response& res) {
    QM_CALENDAR_SERVICE("createCalendar");
    std::string name, color;
    if (!Body(req).text("name", name).text("color", color).ok()) return errorText(res, 400, "Invalid request");
    auto id = calendar.createCalendar(account, name, color);
    if (!id) return answerFailure(res, id.error(), "create calendar");
    jsonAnswer(res, {{"id", *id}, {"success", true}});
}

void CalendarHandler::deleteCalendar(http::Request& req, http::Response& res) {
    QM_CALENDAR_SERVICE("deleteCalendar");
    auto id = parseID(req.query("id"));
    if (!id) return errorText(res, 400, "Invalid ID");
    if (auto r = calendar.deleteCalendar(account, *id); !r) return answerFailure(res, r.error(), "delete calendar");
    jsonAnswer(res, {{"success", true}});
}

void CalendarHandler::calendarsAPI(http::Request& req, http::Response& res) {
    QM_CALENDAR_SERVICE("calendarsAPI");
    auto list = calendar.calendars(account);
    // The failure is sent as JSON with an empty array, so a caller has to look at error to tell it
    // from having no calendars.
    if (!list) {
        log::line("[calendar] GetCalendars failed for {}: {}", account, list.error().message);
        return jsonAnswer(res, {{"calendars", nlohmann::json::array()}, {"error", list.error().message}});
    }
    jsonAnswer(res, {{"calendars", *list}});
}

void CalendarHandler::share(http::Request& req, http::Response& res) {
    QM_CALENDAR_SERVICE("share");
    services::ShareInput in;
    if (!Body(req)
             .integer("calendar_id", in.calendarID)
             .text("shared_with", in.sharedWith)
             .flag("can_create", in.canCreate)
             .flag("can_read", in.canRead)
             .flag("can_update", in.canUpdate)
             .flag("can_delete", in.canDelete)
             .ok())
        return errorText(res, 400, "Invalid request");
    if (auto r = calendar.share(account, in); !r) return answerFailure(res, r.error(), "share");
    jsonAnswer(res, {{"success", true}});
}

void CalendarHandler::unshare(http::Request& req, http::Response& res) {
    QM_CALENDAR_SERVICE("unshare");
    int64_t id = 0;
    std::string sharedWith;
    if (!Body(req).integer("calendar_id", id).text("shared_with", sharedWith).ok())
        return errorText(res, 400, "Invalid request");
    if (auto r = calendar.unshare(account, id, sharedWith); !r) return answerFailure(res, r.error(), "unshare");
    jsonAnswer(res, {{"success", true}});
}

void CalendarHandler::sharesAPI(http::Request& req, http::Response& res) {
    QM_CALENDAR_SERVICE("sharesAPI");
    auto id = parseID(req.query("id"));
    if (!id) return errorText(res, 400, "Invalid ID");
    auto shares = calendar.shares(account, *id);
    if (!shares) return answerFailure(res, shares.error(), "shares");
    if (shares->shares.empty()) return jsonAnswer(res, {{"shares", nlohmann::json::array()}});
    jsonAnswer(res, {{"shares", shares->shares}, {"users", shares->users}});
}

void CalendarHandler::updateSettings(http::Request& req, http::Response& res) {
    QM_CALENDAR_SERVICE("updateSettings");
    int64_t id = 0;
    std::string color;
    std::optional<bool> enabled;
    if (!Body(req).integer("calendar_id", id).text("color_override", color).flag("is_enabled", enabled).ok())
        return errorText(res, 400, "Invalid request");
    // An is_enabled that is absent or null is passed on as true; only an explicit false turns into
    // false.
    if (auto r = calendar.updateSettings(account, id, color, enabled.value_or(true)); !r)
        return answerFailure(res, r.error(), "update settings");
    jsonAnswer(res, {{"success", true}});
}

void CalendarHandler::sharableUsersAPI(http::Request& req, http::Response& res) {
    QM_CALENDAR_SERVICE("sharableUsersAPI");
    auto users = calendar.sharableUsers(account);
    // A failure gives the same answer as having no users: an empty array without an error key.
    jsonAnswer(res, {{"users", users ? nlohmann::json(*users) : nlohmann::json::array()}});
}

#undef QM_CALENDAR_SERVICE

}  // namespace quillmar::handlers
