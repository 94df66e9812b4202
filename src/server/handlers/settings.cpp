/*
 * Reads and changes a user's stored preferences and builds the pages around them. An update is a
 * merge: the body is checked as a whole, the stored settings are loaded, the keys present are laid
 * over them and the full set is written back. The page path collects settings, labels and flags
 * into a PageRecord, partly as typed fields and partly as template values, and gives it to the app
 * shell. The setup page stands apart and depends on whether a database is configured.
 */
#include "server/handlers/settings.h"

#include "config/db_override.h"
#include "db/handle.h"
#include "db/labels.h"
#include "db/user_settings.h"
#include "models/user.h"
#include "platform/best_effort.h"
#include "platform/log.h"
#include "server/handlers/app_shell.h"
#include "server/handlers/json_body.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "web/funcs_values.h"
#include "web/template_loader.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace quillmar::handlers {
namespace {

// A present key of the wrong type makes the request invalid; null counts as absent.
template <class T>
bool readOptional(const nlohmann::json& body, const char* key, std::optional<T>& out) {
    auto it = body.find(key);
    // `out` stays nullopt here, which later tells the caller to keep the stored value.
    if (it == body.end() || it->is_null()) return true;
    // Only bool and string are told apart: a T other than bool is checked as a string.
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    } else {
        if (!it->is_string()) return false;
    }
    out = it->get<T>();
    return true;
}

}  // namespace

void SettingsHandler::getSettings(http::Request& req, http::Response& res) {
    auto db = middleware::readDb(req);
    if (!db) return answerError(res, db.error(), "[db] SettingsHandler::getSettings", "Internal Server Error");
    const auto email = middleware::getEmail(req);
    auto settings = db::getUserSettings(**db, email);
    // The log line is made only for a failure: pages ask for this often.
    if (!settings) {
        log::line("[settings] {}: load settings: {}", email, settings.error().message);
        return errorText(res, 500, "Failed to load settings");
    }
    res.send(200, "application/json", models::settingsAnswer(*settings));
}

void SettingsHandler::updateSettings(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] SettingsHandler::updateSettings", "Internal Server Error");
    auto pool = *db;
    auto body = jsonBody(req);
    // An optional marks presence, not content. For {"dark_mode":false,"signature":null} darkMode
    // holds false and is stored, while signature stays nullopt and the old text is kept.
    std::optional<bool> darkMode, calendarNewTab, contactsNewTab, notifications;
    std::optional<std::string> signature, sortOrder;
    // One wrong type rejects the whole request before the settings are read, so no part of a bad
    // body is stored.
    if (!body.is_object() || !readOptional(body, "dark_mode", darkMode) ||
        !readOptional(body, "signature", signature) || !readOptional(body, "calendar_new_tab", calendarNewTab) ||
        !readOptional(body, "contacts_new_tab", contactsNewTab) ||
        !readOptional(body, "notifications_enabled", notifications) || !readOptional(body, "sort_order", sortOrder))
        return errorText(res, 400, "Invalid request");

    const auto email = middleware::getEmail(req);
    // The write below takes all six values, so those the request leaves out must come from the
    // stored settings.
    auto current = db::getUserSettings(*pool, email);
    if (!logIfFailed(current, fmt::format("[settings] {}: load settings", email)))
        return errorText(res, 500, "Failed to load settings");
    auto s = *current;
    if (darkMode) s.darkMode = *darkMode;
    // A present signature replaces the stored one, an empty one clears it.
    if (signature) s.signature = *signature;
    if (calendarNewTab) s.calendarNewTab = *calendarNewTab;
    if (contactsNewTab) s.contactsNewTab = *contactsNewTab;
    if (notifications) s.notificationsEnabled = *notifications;
    // The raw text is normalized first, so the stored order is one that normalizeSort returned.
    if (sortOrder) s.sortOrder = db::normalizeSort(*sortOrder);
    if (!logIfFailed(db::updateUserSettingsNotifying(*pool, email, s.darkMode, s.signature, s.calendarNewTab,
                                                     s.contactsNewTab, s.notificationsEnabled, s.sortOrder),
                     fmt::format("[settings] {}: update settings", email)))
        return errorText(res, 500, "Failed to update");
    res.send(200, "application/json", "{\"success\":true}\n");
}

PageRecord settingsPageRecord(sql::Queryable& q, http::Request& req, std::string_view tag) {
    const auto email = middleware::getEmail(req);
    PageRecord record;
    record.kind = PageKind::Settings;
    // Unreadable settings or labels leave the page without them, not unserved.
    if (auto s = db::getUserSettings(q, email); logIfFailed(s, fmt::format("[{}] {}: load settings", tag, email)))
        record.settings = *s;
    if (auto l = db::getLabels(q, email); logIfFailed(l, fmt::format("[{}] {}: load labels", tag, email)))
        record.labels = std::move(*l);
    // Without readable settings this is false, so the page is not shown in dark mode.
    record.darkMode = record.settings && record.settings->darkMode;

    // The template needs its own value type, so each label is converted; record.labels keeps the
    // typed originals.
    tmpl::List labels;
    for (const auto& l : record.labels) labels.push_back(web::labelValue(l));
    // Unreadable settings become an empty template value, so the key "Settings" exists in either
    // case.
    record.data = tmpl::Value(tmpl::Map{
        {"Email", email},
        {"Labels", tmpl::Value(std::move(labels))},
        {"DarkMode", record.darkMode},
        {"IsAdmin", middleware::getIsAdmin(req)},
        {"Settings", record.settings ? tmpl::Value::fromJson(nlohmann::json(*record.settings)) : tmpl::Value()},
    });
    return record;
}

void SettingsHandler::page(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] SettingsHandler::page", "Internal Server Error");
    renderAppShell(**db, req, res, "settings", settingsPageRecord(**db, req, "settings"));
}

void SetupHandler::page(http::Request&, http::Response& res) {
    // A configured database closes this page: visitors are sent to sign-in before the template is
    // loaded.
    if (config::dbConfigured()) return res.redirect(303, "/login");
    auto page = web::loadTemplate("pages/setup.html");
    // The installation page arrives with the desktop setup work; until then
    // this route answers like the catch-all.
    if (!page) return notFound(res);
    res.send(200, "text/html; charset=utf-8", *page);
}

}  // namespace quillmar::handlers
