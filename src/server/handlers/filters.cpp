/*
 * Answers the filter requests by turning the HTTP input into calls on a filter service and its
 * results into JSON. Each handler takes the current database pool, builds a service for that one
 * request over the pool and the hub, and passes the signed-in user's email along with the call.
 * Input is checked before the pool is taken, so a malformed request gets 400 even while the
 * database is away. The page handler bypasses the service and fills a page record for the app
 * shell instead.
 */
#include "server/handlers/filters.h"

#include "db/handle.h"
#include "platform/log.h"
#include "server/handlers/app_shell.h"
#include "server/handlers/json_body.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "services/filters.h"
#include "web/funcs_values.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace quillmar::handlers {
namespace {

// name (text), conditions and actions (any JSON, kept as its text),
// is_active (optional boolean); a key of the wrong type fails the body.
std::optional<services::FilterInput> filterInput(const http::Request& req) {
    // Anything but an object, such as an array or a bare number, gives no input at all, which
    // create and update answer with 400.
    auto body = jsonBody(req);
    if (!body.is_object()) return std::nullopt;
    services::FilterInput in;
    // A null name is treated like a missing one and leaves the field at its default; only a
    // present value of another type fails the body.
    if (auto it = body.find("name"); it != body.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        in.name = it->get<std::string>();
    }
    if (auto it = body.find("is_active"); it != body.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::nullopt;
        in.isActive = it->get<bool>();
    }
    // The value is kept as compact JSON text, whatever its shape. An array such as [ 1, 2 ]
    // becomes [1,2], and a JSON string keeps its quotes, so the text can be parsed back later.
    // Object keys come out sorted, not in the order sent.
    if (auto it = body.find("conditions"); it != body.end() && !it->is_null()) in.conditions = it->dump();
    if (auto it = body.find("actions"); it != body.end() && !it->is_null()) in.actions = it->dump();
    return in;
}

}  // namespace

void FilterHandler::list(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[filters] list", "Failed to load filters");
    // The service holds no state between requests here. The hub reference is dereferenced on
    // construction, so the handler must have been given a hub.
    services::Filters filters({**pool, *hub_});
    const auto email = middleware::getEmail(req);
    auto all = filters.list(email);
    if (!all) return answerError(res, all.error(), "[filters] " + email + ": list", "Failed to load filters");
    // A user without filters gets null, not an empty array; a client has to accept both forms.
    jsonAnswer(res, all->empty() ? nlohmann::json(nullptr) : nlohmann::json(*all));
}

void FilterHandler::create(http::Request& req, http::Response& res) {
    auto input = filterInput(req);
    if (!input) return errorText(res, 400, "Invalid request");
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[filters] create", "Failed to create filter");
    services::Filters filters({**pool, *hub_});
    const auto email = middleware::getEmail(req);
    // The answer is built from the filter the service returns, not from the input, so the client
    // sees the id and the values as the service settled them.
    auto made = filters.create(email, *input);
    if (!made) return answerError(res, made.error(), "[filters] " + email + ": create", "Failed to create filter");
    // Conditions and actions are held as text and parsed here so that they nest as JSON instead of
    // appearing as quoted strings. This parse throws on invalid text, so the service must return
    // valid JSON for both, even when the request left them out.
    jsonAnswer(res,
               {{"id", made->id},
                {"name", made->name},
                {"conditions", nlohmann::json::parse(made->conditions)},
                {"actions", nlohmann::json::parse(made->actions)},
                {"is_active", made->isActive}},
               201);
}

void FilterHandler::update(http::Request& req, http::Response& res) {
    // The id comes from the query and the new values from the body; a bad id is answered before
    // the body is looked at.
    auto id = parseID(req.query("id"));
    if (!id) return errorText(res, 400, "Invalid id");
    auto input = filterInput(req);
    if (!input) return errorText(res, 400, "Invalid request");
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[filters] update", "Failed to update filter");
    services::Filters filters({**pool, *hub_});
    const auto email = middleware::getEmail(req);
    if (auto r = filters.update(email, *id, *input); !r)
        return answerError(res, r.error(), "[filters] " + email + ": update", "Failed to update filter");
    jsonAnswer(res, {{"success", true}});
}

// Needs only the id from the query; the body is not read.
void FilterHandler::remove(http::Request& req, http::Response& res) {
    auto id = parseID(req.query("id"));
    if (!id) return errorText(res, 400, "Invalid id");
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[filters] delete", "Failed to delete filter");
    services::Filters filters({**pool, *hub_});
    const auto email = middleware::getEmail(req);
    if (auto r = filters.remove(email, *id); !r)
        return answerError(res, r.error(), "[filters] " + email + ": delete", "Failed to delete filter");
    jsonAnswer(res, {{"success", true}});
}

void FilterHandler::runOnInbox(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[filters] run on inbox", "Failed to run filters");
    services::Filters filters({**pool, *hub_});
    const auto email = middleware::getEmail(req);
    auto run = filters.runOnInbox(email);
    // Unlike the other handlers, this one logs the failure itself and adds the service's own
    // message to the answer, with status 500 whatever the kind of error.
    if (!run) {
        log::line("[filters] {}: run on inbox: {}", email, run.error().message);
        return errorText(res, 500, "Failed to run filters: " + run.error().message);
    }
    jsonAnswer(res, {{"success", true}, {"processed", run->processed}, {"matched", run->matched}});
}

void FilterHandler::page(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[db] FilterHandler::page", "Internal Server Error");
    const auto email = middleware::getEmail(req);
    PageRecord record;
    record.kind = PageKind::Filters;
    // The sidebar must be filled before the template data is built, since the labels, totals, dark
    // mode and settings below are all read from the record.
    fillSidebar(**pool, record, email);

    tmpl::List labels;
    for (const auto& l : record.labels) labels.push_back(web::labelValue(l));
    // The record carries these values a second time, as the map the template reads by name.
    // Settings that are absent become an empty value, so the key still exists.
    record.data = tmpl::Value(tmpl::Map{
        {"Email", email},
        {"Labels", tmpl::Value(std::move(labels))},
        {"TotalUnread", record.totalUnread},
        {"TotalRead", record.totalRead},
        {"DarkMode", record.darkMode},
        {"IsAdmin", middleware::getIsAdmin(req)},
        {"Settings", record.settings ? tmpl::Value::fromJson(nlohmann::json(*record.settings)) : tmpl::Value()},
    });
    renderAppShell(**pool, req, res, "filters", record);
}

}  // namespace quillmar::handlers
