#include "server/handlers/auth.h"
#include "server/handlers/desktop_config.h"

#include "auth/imap_login.h"
#include "auth/token.h"
#include "db/handle.h"
#include "db/labels.h"
#include "db/user_settings.h"
#include "db/users.h"
#include "platform/json.h"
#include "platform/log.h"
#include "server/handlers/json_body.h"
#include "server/handlers/respond.h"
#include "server/middleware/auth.h"
#include "web/template_loader.h"

#include <nlohmann/json.hpp>

namespace quillmar::handlers {
namespace {

// The success answers carry no content type of their own: the server's
// default for unlabelled text.
void plainJSON(http::Response& res, const nlohmann::json& value) {
    res.send(200, "text/plain; charset=utf-8", json::write(value));
}

// Over https the cookie must never travel in the clear.
http::Cookie sessionCookie(std::string token, const config::Config& cfg) {
    http::Cookie c;
    c.secure = cfg.origin.starts_with("https://");
    c.name = middleware::kAuthCookie;
    c.value = std::move(token);
    c.path = "/";
    c.maxAge = static_cast<int>(auth::kTokenLifetime.count());
    c.httpOnly = true;
    c.sameSite = "Lax";
    return c;
}

}  // namespace

std::string displayNameOf(const std::string& email) {
    auto at = email.find('@');
    if (at == std::string::npos || at == 0) return email;
    return email.substr(0, at);
}

AuthHandler::AuthHandler(const config::Config& cfg, sync::EngineContext engine, RealtimeSync realtime,
                         SyncStarter startSync)
    : cfg_(cfg), realtime_(std::move(realtime)), startSync_(std::move(startSync)) {
    if (!startSync_)
        startSync_ = [engine = std::move(engine), &cfg](const std::string& email, const std::string& password) {
            startFullSync(engine, email, password, cfg);
        };
}

void renderLoginPage(http::Request& req, http::Response& res) {
    auto page = web::loadTemplate("pages/login.html");
    if (!page) {
        log::line("[login] {}", page.error().message);
        return errorText(res, 500, "Template error");
    }
    // Only the desktop window asks whether its mail servers are set up: its
    // proxy puts its key on the request. A plain browser asks nothing.
    if (!req.header(kDesktopGateHeader).empty())
        if (auto at = page->find("<head>"); at != std::string::npos)
            page->insert(at + 6, "\n<meta name=\"qm-desktop-window\" content=\"1\">");
    res.send(200, "text/html; charset=utf-8", *page);
}

void AuthHandler::login(http::Request& req, http::Response& res) const {
    if (req.method == "GET") return renderLoginPage(req, res);
    signIn(req, res);
}

void AuthHandler::signIn(http::Request& req, http::Response& res) const {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] AuthHandler::signIn", "Internal Server Error");
    auto pool = *db;
    auto fields = textFields(req, {"email", "password"});
    if (!fields) return errorText(res, 400, "Invalid request");
    // The address is the mail server's user name: used exactly as typed.
    const std::string& email = (*fields)[0];
    const std::string& password = (*fields)[1];
    if (email.empty() || password.empty()) return errorText(res, 400, "Email and password required");

    if (auto ok = auth::authenticateWithIMAP(email, password, cfg_); !ok) {
        // The user only learns that sign-in failed; whoever runs the server
        // needs to know when the mail server itself is the cause.
        if (!auth::isAuthError(ok.error()))
            log::line("[login] {}: mail server check failed: {}", email, ok.error().message);
        return errorText(res, 401, "Invalid credentials");
    }

    auto user = db::getUser(*pool, email);
    if (!user) {
        log::line("[login] {}: reading the user failed: {}", email, user.error().message);
        return errorText(res, 500, "Database error");
    }

    bool isAdmin = false;
    if (*user) {
        isAdmin = (*user)->isAdmin;
        auto stored = cfg_.decryptPassword((*user)->encryptedPassword);
        if (!stored || *stored != password) {
            auto encrypted = cfg_.encryptPassword(password);
            if (!encrypted) return errorText(res, 500, "Encryption error");
            if (auto r = db::updateUserPassword(*pool, email, *encrypted); !r) {
                log::line("[login] {}: storing the changed password failed: {}", email, r.error().message);
                return errorText(res, 500, "Failed to update stored credentials");
            }
            // The real-time task still holds the old password: it ends here
            // and starts again with the new one.
            if (realtime_.passwordChanged) realtime_.passwordChanged(email);  // none may be running
            log::line("[login] {}: stored IMAP password refreshed (changed on mail server)", email);
        }
    } else {
        auto encrypted = cfg_.encryptPassword(password);
        if (!encrypted) return errorText(res, 500, "Encryption error");
        auto created = db::createUserAdminIfFirst(*pool, email, displayNameOf(email), *encrypted);
        if (!created) {
            log::line("[login] {}: creating the user failed: {}", email, created.error().message);
            return errorText(res, 500, "Failed to create user");
        }
        isAdmin = *created;
        if (auto r = db::ensureSystemLabels(*pool, email); !r) {
            log::line("[login] {}: creating the system labels failed: {}", email, r.error().message);
            return errorText(res, 500, "Failed to create labels");
        }
        // Creates the default settings row; a failure shows as defaults later.
        if (auto s = db::getUserSettings(*pool, email); !s)
            log::line("[login] {}: creating the settings failed: {}", email, s.error().message);
    }

    // Tokens name the session epoch they were issued in; sign-out raises it.
    const int64_t epoch = *user ? (*user)->sessionEpoch : 0;
    auto token = auth::generateToken(email, cfg_, epoch);
    if (!token) return errorText(res, 500, "Token generation failed");
    res.addCookie(sessionCookie(std::move(*token), cfg_));
    plainJSON(res, nlohmann::json{{"email", email}, {"isAdmin", isAdmin}, {"success", true}});
    startSync_(email, password);
}

void AuthHandler::logout(http::Request& req, http::Response& res) const {
    // A link or an image in a mail must not sign anyone out.
    if (req.method != "POST") return methodNotAllowed(res);
    // Sign-out ends the session on the server too: every token issued to the
    // user so far, wherever a copy is kept, stops passing the session check.
    bool ended = true;
    if (auto token = req.cookie(middleware::kAuthCookie)) {
        if (auto session = middleware::checkSession(cfg_, *token)) {
            auto r = db::onCurrentDb([&](sql::Pool& q) { return db::endSessions(q, session->email); });
            if (!r) {
                log::line("[login] {}: ending the sessions failed: {}", session->email, r.error().message);
                ended = false;
            }
        }
    }
    http::Cookie c;
    c.name = middleware::kAuthCookie;
    c.path = "/";
    c.maxAge = 0;
    c.httpOnly = true;
    c.sameSite = "Lax";
    c.secure = cfg_.origin.starts_with("https://");
    res.addCookie(c);
    if (!ended) return errorText(res, 500, "Internal Server Error");
    plainJSON(res, nlohmann::json{{"success", true}});
}

void AuthHandler::check(http::Request& req, http::Response& res) const {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] AuthHandler::check", "Internal Server Error");
    const auto no = nlohmann::json{{"authenticated", false}};
    auto token = req.cookie(middleware::kAuthCookie);
    if (!token) return plainJSON(res, no);
    // A bad cookie is left in place: this route only answers the question.
    auto session = middleware::checkSession(cfg_, *token);
    if (!session) return plainJSON(res, no);
    plainJSON(res, nlohmann::json{{"authenticated", true}, {"email", session->email}, {"isAdmin", session->isAdmin}});
}

}  // namespace quillmar::handlers
