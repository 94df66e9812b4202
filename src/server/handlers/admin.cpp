/*
 * Serves the admin page and the calls that change or report on accounts. AdminHandler turns away
 * requests without the admin flag, then works through services::Administration on the current pool
 * and renders the page from templates. AdminAPIHandler reports sync progress and starts full syncs
 * through startSync_, which the creator may supply, and consults engine_.progress for syncs
 * already running.
 */
#include "server/handlers/admin.h"

#include "db/handle.h"
#include "db/user_settings.h"
#include "db/users.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/tmpl/template.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "services/admin.h"
#include "web/template_funcs.h"
#include "web/template_loader.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace quillmar::handlers {
namespace {

// The panels of other areas, each its own file with its own root element.
constexpr const char* kPanels[] = {"partials/admin_database_panel.html", "partials/admin_cluster_panel.html"};

// Parses the page and its panels anew on each call, so no parsed template is shared between
// requests. The panels go in before the page, each under its path as its name.
Result<std::string> renderPage(const tmpl::Value& record) {
    QM_TRY_ASSIGN(auto text, web::loadTemplate("pages/admin.html"));
    tmpl::Template t("admin", web::templateFuncsWithoutBodies());
    for (const char* panel : kPanels) {
        QM_TRY_ASSIGN(auto part, web::loadTemplate(panel));
        QM_TRY(t.parse(panel, part));
    }
    QM_TRY(t.parse(text));
    return t.execute(record);
}

}  // namespace

void AdminHandler::page(http::Request& req, http::Response& res) {
    if (!middleware::getIsAdmin(req)) return res.redirect(303, "/settings");
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[admin] AdminHandler::page", "Internal Server Error");
    const auto email = middleware::getEmail(req);
    auto rows = services::Administration(**db).users();
    auto settings = db::getUserSettings(**db, email);
    // Settings are not essential: without them the page is still rendered, with DarkMode false and
    // Settings empty.
    if (!settings) log::line("[admin] settings of {}: {}", email, settings.error().message);

    // The writer escapes <, > and &: the text can stand inside the script element.
    const auto usersJSON = json::compact(nlohmann::json(rows));
    auto html = renderPage(tmpl::Value::map({
        {"Email", email},
        {"IsAdmin", true},
        {"DarkMode", settings && settings->darkMode},
        {"Settings", settings ? tmpl::Value::fromJson(nlohmann::json(*settings)) : tmpl::Value()},
        {"UsersJSON", tmpl::Value::js(usersJSON)},
    }));
    // The page is rendered whole before anything is sent, so a template error can still become a
    // 500.
    if (!html) {
        log::line("[admin] page: {}", html.error().message);
        return plainText(res, 500, "Template error");
    }
    res.send(200, "text/html; charset=utf-8", *html);
}

void AdminHandler::toggleAdmin(http::Request& req, http::Response& res) {
    if (!middleware::getIsAdmin(req)) return errorText(res, 403, "Admin access required");
    const auto target = req.query("email");
    if (target.empty()) return errorText(res, 400, "Email required");
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[admin] AdminHandler::toggleAdmin", "Internal Server Error");
    auto r = services::Administration(**db).toggleAdmin(middleware::getEmail(req), target);
    if (!r) {
        // Invalid marks a request the service refuses, answered with 400 and not logged; other
        // errors are logged and give 500.
        if (r.error().is(ErrorKind::Invalid)) return errorText(res, 400, r.error().message);
        log::line("[admin] toggle admin of {}: {}", target, r.error().message);
        return errorText(res, 500, r.error().message);
    }
    res.send(200, "application/json", "{\"success\":true}");
}

std::filesystem::path exportsDirFromEnv() {
    // A variable set to nothing counts as unset; the default is relative to the working directory.
    const char* dir = std::getenv("EXPORTS_DIR");
    return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path("./exports");
}

// exports_ and seeding_ read engine_ and exportsDir_, because the parameters have been moved from
// by then. Members are initialised in the order of their declaration, so engine_ and exportsDir_
// must be declared before them.
AdminAPIHandler::AdminAPIHandler(const config::Config& cfg, sync::EngineContext engine,
                                 std::filesystem::path exportsDir, SyncStarter startSync, smtp::SenderOptions sender)
    : cfg_(cfg), engine_(std::move(engine)), exportsDir_(std::move(exportsDir)), startSync_(std::move(startSync)),
      exports_(cfg, engine_.tasks, services::ExportJobSettings{exportsDir_, std::move(sender)}),
      seeding_(cfg, engine_.tasks) {
    // The default starter holds its own copy of the engine context but only a reference to cfg, so
    // the configuration must outlive the syncs it starts. email is copied into the completion
    // callback, which may run after the request has ended.
    if (!startSync_)
        startSync_ = [engine = engine_, &cfg](const std::string& email, const std::string& password) {
            startFullSync(engine, email, password, cfg, [email](const Result<void>& r) {
                if (!r) log::line("[admin] background sync failed for {}: {}", email, r.error().message);
            });
        };
}

void AdminAPIHandler::syncProgress(http::Request& req, http::Response& res) {
    // Normalised before the test, so an address that comes out empty is refused too. resync() uses
    // the same form, so both look up progress under one key.
    const auto email = services::normalizeAddress(req.query("email"));
    if (email.empty()) return errorText(res, 400, "email required");
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[admin] syncProgress", "Internal Server Error");
    jsonAnswer(res, services::Administration(**db).syncProgress(email, *engine_.progress));
}

void AdminAPIHandler::resync(http::Request& req, http::Response& res) {
    const auto email = services::normalizeAddress(req.query("email"));
    if (email.empty()) return errorText(res, 400, "email required");
    // Tested before the database is touched: a request that finds a sync active starts nothing.
    if (engine_.progress->isActive(email)) return jsonAnswer(res, {{"email", email}, {"status", "already_syncing"}});
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[admin] resync", "Internal Server Error");
    auto user = db::getUser(**db, email);
    // A failed lookup and an unknown address get the same 404; only the former is logged. !user is
    // tested first because *user needs a value.
    if (!user || !*user) {
        if (!user) log::line("[admin] resync {}: {}", email, user.error().message);
        return errorText(res, 404, "user not found");
    }
    auto password = cfg_.decryptPassword((*user)->encryptedPassword);
    if (!password) {
        log::line("[admin] resync {}: decrypt password: {}", email, password.error().message);
        return errorText(res, 500, "failed to decrypt credentials");
    }
    // No result comes back here: "syncing" means that the start was asked for, and the default
    // starter writes a later failure to the log.
    startSync_(email, *password);
    jsonAnswer(res, {{"email", email}, {"status", "syncing"}});
}

}  // namespace quillmar::handlers
