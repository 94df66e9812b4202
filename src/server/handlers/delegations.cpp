/*
 * Answers the routes by which a user grants others access to their mailbox, changes or withdraws
 * those grants, lists them, and switches to a mailbox granted to them. The three changing routes
 * run in a fixed order: refuse a request made for another mailbox, read the body with one shared
 * reader, get the pool, then call the service. Errors are answered with a general text per route,
 * made more precise where the kind of failure is known. Switching changes no session here; it
 * checks the grant and hands the browser a cookie describing it.
 */
#include "server/handlers/delegations.h"

#include "db/handle.h"
#include "db/labels.h"
#include "db/user_settings.h"
#include "platform/best_effort.h"
#include "server/handlers/app_shell.h"
#include "server/handlers/json_body.h"
#include "server/handlers/respond.h"
#include "server/handlers/settings.h"
#include "server/middleware/context.h"
#include "services/delegations.h"
#include "web/funcs_values.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace quillmar::handlers {
namespace {

// A request that names another mailbox than the signed-in user's: a delegate
// acting for a delegator, who may never change the grants of either account.
bool actingForAnother(const http::Request& req) {
    // Compared with the session's address, not with getEmail, which names the account the handlers
    // act on. No `email` in the query, or the user's own, passes. The comparison is exact, so
    // another capitalisation of the same address counts as another mailbox.
    const std::string named = req.query("email");
    return !named.empty() && named != middleware::getSessionEmail(req);
}

// delegate_email (text) and permissions (list of texts, missing: none).
std::optional<services::DelegationChange> changeOf(const http::Request& req) {
    // Checks shape only: nullopt means a body that is no object or a field of the wrong type. A
    // missing address is left for the service to judge.
    auto body = jsonBody(req);
    if (!body.is_object()) return std::nullopt;
    services::DelegationChange c;
    if (auto it = body.find("delegate_email"); it != body.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        c.delegateEmail = it->get<std::string>();
    }
    if (auto it = body.find("permissions"); it != body.end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& w : *it) {
            // One entry that is not a text refuses the whole list: ["a", 5] gives nullopt, never a
            // grant with just "a".
            if (!w.is_string()) return std::nullopt;
            c.permissions.push_back(w.get<std::string>());
        }
    }
    return c;
}

// Permissions are stored as JSON text; parsing them puts a real list into the answer instead of a
// quoted string. With exceptions turned off, damaged text gives a discarded value, which is sent
// as null.
nlohmann::json permissionsValue(const std::string& stored) {
    auto j = nlohmann::json::parse(stored, nullptr, false);
    return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

}  // namespace

void DelegationHandler::list(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[delegation] list", "Failed to load delegations");
    services::Delegations delegations({**pool, *hub_});
    const auto email = middleware::getEmail(req);
    auto rows = delegations.list(email);
    if (!rows) return answerError(res, rows.error(), "[delegation] " + email + ": list", "Failed to load delegations");
    // No grants are answered as JSON null, not as [], so a client must accept null for an empty
    // list.
    jsonAnswer(res, rows->empty() ? nlohmann::json(nullptr) : nlohmann::json(*rows));
}

void DelegationHandler::create(http::Request& req, http::Response& res) {
    // Comes before the body is read and the database is asked, so a delegate gets the 403 whatever
    // else the request holds.
    if (actingForAnother(req)) return errorText(res, 403, "Delegates cannot create delegations");
    auto change = changeOf(req);
    if (!change) return errorText(res, 400, "Invalid request");
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[delegation] create", "Failed to create delegation");
    services::Delegations delegations({**pool, *hub_});
    const auto email = middleware::getEmail(req);
    auto made = delegations.create(email, *change);
    if (!made) {
        // The service marks a failed delegate lookup only by how its message begins. The shared
        // constant ties the two together: a message that no longer starts with it would get the
        // general text.
        const bool lookup = made.error().message.starts_with(services::kLookUpDelegate);
        return answerError(res, made.error(), "[delegation] " + email + ": create",
                           lookup ? "Failed to look up delegate" : "Failed to create delegation");
    }
    // Built from the row the service returned rather than from the request, so the client sees
    // what was stored. Unlike the other routes it answers 201.
    jsonAnswer(res,
               {{"id", made->id},
                {"delegator_email", made->delegatorEmail},
                {"delegate_email", made->delegateEmail},
                {"permissions", permissionsValue(made->permissions)}},
               201);
}

void DelegationHandler::update(http::Request& req, http::Response& res) {
    if (actingForAnother(req)) return errorText(res, 403, "Delegates cannot update delegations");
    auto change = changeOf(req);
    if (!change) return errorText(res, 400, "Invalid request");
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[delegation] update", "Failed to update delegation");
    services::Delegations delegations({**pool, *hub_});
    const auto email = middleware::getEmail(req);
    auto changed = delegations.update(email, *change);
    if (!changed) {
        // Only the text is chosen here; answerError receives the whole error as well.
        const bool missing = changed.error().is(ErrorKind::NotFound);
        return answerError(res, changed.error(), "[delegation] " + email + ": update",
                           missing ? "Delegation not found" : "Failed to update delegation");
    }
    jsonAnswer(res, {{"delegator_email", changed->delegatorEmail},
                     {"delegate_email", changed->delegateEmail},
                     {"permissions", permissionsValue(changed->permissions)}});
}

void DelegationHandler::remove(http::Request& req, http::Response& res) {
    if (actingForAnother(req)) return errorText(res, 403, "Delegates cannot delete delegations");
    // Shares the reader with create and update, so malformed permissions are refused with 400 even
    // though only the address is used. The grant is named by the delegate's address, not by an id.
    auto change = changeOf(req);
    if (!change) return errorText(res, 400, "Invalid request");
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[delegation] delete", "Failed to delete delegation");
    services::Delegations delegations({**pool, *hub_});
    const auto email = middleware::getEmail(req);
    if (auto r = delegations.remove(email, change->delegateEmail); !r) {
        const bool missing = r.error().is(ErrorKind::NotFound);
        return answerError(res, r.error(), "[delegation] " + email + ": delete",
                           missing ? "Delegation not found" : "Failed to delete delegation");
    }
    jsonAnswer(res, {{"success", true}});
}

void DelegationHandler::accounts(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[delegation] accounts", "Failed to load delegated accounts");
    services::Delegations delegations({**pool, *hub_});
    const auto email = middleware::getEmail(req);
    auto all = delegations.accounts(email);
    if (!all)
        return answerError(res, all.error(), "[delegation] " + email + ": accounts",
                           "Failed to load delegated accounts");
    jsonAnswer(res, all->empty() ? nlohmann::json(nullptr) : nlohmann::json(*all));
}

void DelegationHandler::switchAccount(http::Request& req, http::Response& res) {
    auto body = jsonBody(req);
    // For a body that is no object, `target` is just a placeholder. The test below checks
    // is_object() first, so it is neither compared nor dereferenced in that case.
    auto target = body.is_object() ? body.find("target_email") : body.end();
    if (!body.is_object() || (target != body.end() && !target->is_null() && !target->is_string()))
        return errorText(res, 400, "Invalid request");
    // A missing or null target goes on as an empty text, and switchTo decides about it.
    const std::string targetEmail = target != body.end() && target->is_string() ? target->get<std::string>() : "";
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[delegation] switch", "Failed to verify delegation");
    services::Delegations delegations({**pool, *hub_});
    const auto email = middleware::getEmail(req);
    // Must come before the cookie is built: a refused switch returns here and leaves the browser's
    // cookies as they were.
    auto permissions = delegations.switchTo(email, targetEmail);
    if (!permissions)
        return answerError(res, permissions.error(), "[delegation] " + email + ": switch",
                           "Failed to verify delegation");

    // Nothing reads this cookie back; page scripts may. Its JSON is
    // percent-encoded so that quotes, commas and spaces survive as a value.
    http::Cookie cookie;
    cookie.name = "delegationContext";
    cookie.value = http::encodeQueryComponent(nlohmann::json{
        {"delegatorEmail", targetEmail},
        {"originalEmail", email},
        {"permissions", *permissions}}.dump());
    // The path ties the cookie to one mailbox, so cookies of the same name for two delegators can
    // exist side by side, and the browser sends each only under its own mailbox.
    cookie.path = "/mailbox/" + targetEmail;
    // Seven days in seconds: 7 * 24 * 3600. The permissions inside are a snapshot taken at the
    // switch and do not follow later changes to the grant.
    cookie.maxAge = 604800;
    res.addCookie(cookie);
    jsonAnswer(res, {{"permissions", *permissions}, {"target_email", targetEmail}});
}

// The grants themselves are not loaded here; the page is built from the settings record alone.
void DelegationHandler::page(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[db] DelegationHandler::page", "Internal Server Error");
    renderAppShell(**pool, req, res, "delegates", settingsPageRecord(**pool, req, "delegation"));
}

}  // namespace quillmar::handlers
