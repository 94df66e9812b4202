/*
 * Serves the page that asks for a mail password again and takes the new one. A submitted password
 * is first tried against the IMAP server, then encrypted and stored, and only after that is the
 * real-time task told and a full sync started. Each failure returns at its step, so the later
 * steps see just a password that the server accepted and the database holds.
 */
#include "server/handlers/reauth.h"

#include "auth/imap_login.h"
#include "db/handle.h"
#include "db/users.h"
#include "platform/json.h"
#include "platform/log.h"
#include "server/handlers/json_body.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "web/funcs_text.h"
#include "web/template_loader.h"

#include <nlohmann/json.hpp>

namespace quillmar::handlers {
namespace {

constexpr std::string_view kRejected = "Mail server rejected that password. Please check it and try again.";

}  // namespace

std::string fillReauthPage(std::string page, const std::string& email) {
    constexpr std::string_view marker = "{{.Email}}";
    const std::string value = email.empty() ? std::string("your account") : web::htmlEscape(email);
    // The search resumes behind the inserted text, so a value that itself contains the marker is
    // not replaced again. A marker found at 5 and filled with the 12 characters of "your account"
    // continues at 17.
    for (size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + value.size()))
        page.replace(at, marker.size(), value);
    return page;
}

ReauthHandler::ReauthHandler(const config::Config& cfg, sync::EngineContext engine, RealtimeSync realtime,
                             SyncStarter startSync)
    : cfg_(cfg), realtime_(std::move(realtime)), startSync_(std::move(startSync)) {
    // The default starter keeps a reference to the configuration, so that object has to outlive
    // the handler and the syncs it starts. The address is copied into the callback, which
    // therefore does not depend on the caller's string.
    if (!startSync_)
        startSync_ = [engine = std::move(engine), &cfg](const std::string& email, const std::string& password) {
            startFullSync(engine, email, password, cfg, [email](const Result<void>& r) {
                if (!r) log::line("[reauth] {}: post-reauth sync failed: {}", email, r.error().message);
            });
        };
}

void ReauthHandler::page(http::Request& req, http::Response& res) const {
    auto page = web::loadTemplate("pages/reauth.html");
    if (!page) {
        log::line("[reauth] {}", page.error().message);
        return errorText(res, 500, "Template error");
    }
    // The page names the account: no copy of it may outlive the visit.
    res.setHeader("Cache-Control", "no-store");
    res.send(200, "text/html; charset=utf-8", fillReauthPage(std::move(*page), middleware::getEmail(req)));
}

void ReauthHandler::update(http::Request& req, http::Response& res) const {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] ReauthHandler::update", "Internal Server Error");
    auto pool = *db;
    if (req.method != "POST") return methodNotAllowed(res);
    const auto email = middleware::getEmail(req);
    if (email.empty()) return errorText(res, 401, "Not authenticated");
    auto fields = textFields(req, {"password"});
    if (!fields) return errorText(res, 400, "Invalid request");
    const std::string& password = (*fields)[0];
    if (password.empty()) return errorText(res, 400, "Password required");

    if (auto ok = auth::authenticateWithIMAP(email, password, cfg_); !ok) {
        // A refused login is the user's to fix; anything else is the server's.
        const int status = auth::isAuthError(ok.error()) ? 401 : 503;
        if (status == 503) log::line("[reauth] {}: mail server check failed: {}", email, ok.error().message);
        return jsonAnswer(res, nlohmann::json{{"error", kRejected}}, status);
    }
    // The clear password stays in this call for the sync; the database gets only the encrypted
    // form.
    auto encrypted = cfg_.encryptPassword(password);
    if (!encrypted) return errorText(res, 500, "Encryption error");
    if (auto r = db::updateUserPassword(*pool, email, *encrypted); !r) {
        log::line("[reauth] {}: storing the password failed: {}", email, r.error().message);
        return errorText(res, 500, "Failed to save password");
    }
    log::line("[reauth] {}: IMAP password updated", email);
    // The real-time task holding the old password ends; the sync below and
    // the next page load start it again with the new one.
    if (realtime_.passwordChanged) realtime_.passwordChanged(email);  // none may be running
    // The sync takes the clear text just checked, which saves reading and decrypting the stored
    // row. Its outcome is not part of the answer: success means that the password was stored.
    startSync_(email, password);
    jsonAnswer(res, nlohmann::json{{"email", email}, {"success", true}});
}

}  // namespace quillmar::handlers
