/*
 * Answers the administrator's requests about the database connection and the cluster's state. A
 * posted body is first read into a target with parseDBConfig, options come from request headers,
 * and both go to the shared settings service, whose errors are turned here into statuses and JSON
 * texts. A switch is only started by its request; its course is read afterwards through the status
 * route. The cluster route reads the current pool instead of the settings service.
 */
#include "server/handlers/admin_db.h"

#include "db/handle.h"
#include "server/handlers/json_body.h"
#include "server/handlers/respond.h"
#include "services/cluster_status.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace quillmar::handlers {
namespace {

std::string trimmed(std::string_view s) {
    constexpr std::string_view space = " \t\n\v\f\r";
    auto b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(space) - b + 1));
}

}  // namespace

bool headerFlag(const http::Request& req, std::string_view name) {
    std::string v = trimmed(req.header(name));
    for (auto& ch : v) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return v == "true";
}

std::optional<DBRequest> parseDBConfig(const http::Request& req) {
    auto body = jsonBody(req);
    if (!body.is_object()) return std::nullopt;
    DBRequest out;
    auto& t = out.target;
    // A missing or null field keeps the default of the target, while a field of another type
    // refuses the whole body: {"host": 5} gives none, {"host": null} does not.
    for (auto [key, field] : {std::pair{"host", &t.host}, {"name", &t.name}, {"user", &t.user}, {"pass", &t.pass}}) {
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    if (auto it = body.find("port"); it != body.end() && !it->is_null()) {
        if (!it->is_number_integer()) return std::nullopt;
        t.port = it->get<int64_t>();
        // Both ends are allowed, so 0 and 65535 pass and 70000 is refused.
        if (t.port < 0 || t.port > 65535) return std::nullopt;
    }
    if (auto it = body.find("overwrite"); it != body.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::nullopt;
        out.replaceExisting = it->get<bool>();
    }
    // The password is left out on purpose: white space in it may be part of it. A host of blanks
    // alone becomes empty here.
    t.host = trimmed(t.host);
    t.name = trimmed(t.name);
    t.user = trimmed(t.user);
    return out;
}

void AdminDBHandler::info(http::Request&, http::Response& res) { jsonAnswer(res, settings_->info()); }

void AdminDBHandler::test(http::Request& req, http::Response& res) {
    auto parsed = parseDBConfig(req);
    if (!parsed) return errorText(res, 400, "invalid request body");
    auto ok = settings_->test(parsed->target, headerFlag(req, "X-Create-If-Missing"));
    if (ok) return jsonAnswer(res, nlohmann::json{{"ok", true}});
    // The switch creates a database that does not exist yet.
    if (ok.error().is(ErrorKind::UnknownDatabase))
        return jsonAnswer(res, nlohmann::json{{"ok", true}, {"missing", true}});
    // A failed connection is a result of the test and not a failure of the route, so it goes out
    // as JSON with ok false and the reason.
    jsonAnswer(res, nlohmann::json{{"ok", false}, {"error", ok.error().message}});
}

void AdminDBHandler::switchDatabase(http::Request& req, http::Response& res) {
    auto parsed = parseDBConfig(req);
    if (!parsed) return errorText(res, 400, "invalid request body");
    services::SwitchRequest request{parsed->target, headerFlag(req, "X-Transfer-Data"), parsed->replaceExisting};
    auto started = settings_->start(request);
    if (!started) {
        const auto& e = started.error();
        // A conflict and a bad target carry their own message to the console; other errors go
        // through answerError with a general text.
        if (e.is(ErrorKind::DuplicateKey)) return jsonAnswer(res, nlohmann::json{{"error", e.message}}, 409);
        if (e.is(ErrorKind::Invalid)) return jsonAnswer(res, nlohmann::json{{"error", e.message}}, 400);
        return answerError(res, e, "[admin-db] switch not started", "could not start the switch");
    }
    // 202 because the work has only been accepted; migrationStatus tells how it goes on.
    jsonAnswer(res, nlohmann::json{{"status", "started"}, {"transfer", request.transfer}}, 202);
}

void AdminDBHandler::migrationStatus(http::Request&, http::Response& res) { jsonAnswer(res, settings_->status()); }

void AdminClusterHandler::status(http::Request& req, http::Response& res) {
    // This handler checks the administrator flag itself, before it touches the database.
    if (!req.context.isAdmin) return errorText(res, 403, "admin only");
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[admin] cluster status", "database is not connected");
    jsonAnswer(res, services::clusterStatus(node_, **pool));
}

}  // namespace quillmar::handlers
