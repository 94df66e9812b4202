// The user's preferences: read and changed as JSON, and the settings page.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace quillmar::handlers {

struct SettingsHandler {
    static void getSettings(http::Request& req, http::Response& res);
    // Every key is optional: an absent key keeps the stored value.
    static void updateSettings(http::Request& req, http::Response& res);
    // The settings view inside the app shell (also /settings/filters).
    static void page(http::Request& req, http::Response& res);
};

// The installation page while no database is configured.
struct SetupHandler {
    static void page(http::Request& req, http::Response& res);
};

}  // namespace quillmar::handlers
