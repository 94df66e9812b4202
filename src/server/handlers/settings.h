// The user's preferences: read and changed as JSON, and the settings page.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/sql/pool.h"
#include "server/handlers/app_shell.h"

#include <string_view>

namespace quillmar::handlers {

struct SettingsHandler {
    static void getSettings(http::Request& req, http::Response& res);
    // Every key is optional: an absent key keeps the stored value.
    static void updateSettings(http::Request& req, http::Response& res);
    // The settings view inside the app shell (also /settings/filters).
    static void page(http::Request& req, http::Response& res);
};

// The shell record of a page of the settings area (settings, delegates): the
// user's settings and labels; `tag` names the page in the log.
PageRecord settingsPageRecord(sql::Queryable& q, http::Request& req, std::string_view tag);

// The installation page while no database is configured.
struct SetupHandler {
    static void page(http::Request& req, http::Response& res);
};

}  // namespace quillmar::handlers
