/*
 * Answers the label routes of the signed-in mailbox. The reading handlers query the store and
 * reply with JSON or a rendered sidebar tree; create and update pass a decoded body, and remove an
 * id, to services::MailActions along with the hub. Handlers first take the current database pool
 * and stop with answerError when there is none. The tree's template is parsed once and shared by
 * later requests.
 */
#include "server/handlers/labels.h"

#include "db/counts.h"
#include "db/handle.h"
#include "db/labels.h"
#include "platform/log.h"
#include "platform/tmpl/template.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "services/mail_actions.h"
#include "web/funcs_values.h"
#include "web/label_tree.h"
#include "web/template_funcs.h"
#include "web/template_loader.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace quillmar::handlers {
namespace {

constexpr std::string_view kDefaultColor = "#6b7280";

// A label as decodeBody leaves it, with the gaps filled: id is 0 when the request gave none, and
// color is kDefaultColor when it was absent or empty.
struct LabelBody {
    int64_t id = 0;
    std::string name;
    std::string color;
    std::optional<int64_t> parentID;  // only when above 0
};

// Gives none when the body cannot be read, is not a JSON object, or holds a known field of the
// wrong type. Absent and null fields are accepted and get the same defaults, so callers cannot
// tell the two apart. The form of the colour is not checked here.
std::optional<LabelBody> decodeBody(const http::Request& req) {
    auto text = req.bodyText();
    if (!text) return std::nullopt;
    // The last argument turns exceptions off: malformed text gives a discarded value, which the
    // object test below refuses.
    auto body = nlohmann::json::parse(*text, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    LabelBody b;
    auto integer = [&](const char* key, std::optional<int64_t>& out) {
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) return true;
        // The JSON library also counts unsigned numbers as integers, so 9223372036854775808, one
        // above INT64_MAX, would pass the first test and turn negative in the conversion below.
        // The second test refuses it.
        if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)))
            return false;
        out = it->get<int64_t>();
        return true;
    };
    auto text_ = [&](const char* key, std::string& out) {
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    std::optional<int64_t> id, parent;
    if (!integer("id", id) || !integer("parent_id", parent) || !text_("name", b.name) || !text_("color", b.color))
        return std::nullopt;
    b.id = id.value_or(0);
    // A parent_id of 0 or less means no parent, just like null or an absent key.
    if (parent && *parent > 0) b.parentID = parent;
    if (b.color.empty()) b.color = std::string(kDefaultColor);
    return b;
}

// Calls "label_tree" with arguments taken from the map that sidebarTree builds, so the keys there
// must match the names used here.
constexpr std::string_view kTreeTemplate =
    R"({{template "label_tree" (dict "Labels" (buildLabelTree .Labels) "Email" .Email "CurrentLabelSlug" .CurrentLabelSlug)}})";

// The tree fragment reuses the shell's own "label_tree", so that the swapped
// tree is the one the page was served with.
const tmpl::Template* treeTemplate() {
    // Initialised on the first call, while other threads calling at the same time wait. A failure
    // is kept too: later calls return null without loading the files again until the process
    // restarts.
    static const std::optional<tmpl::Template> parsed = []() -> std::optional<tmpl::Template> {
        tmpl::Template t("sidebar_tree", web::templateFuncsWithoutBodies());
        auto base = web::loadTemplate("layouts/base.html");
        auto sidebar = web::loadTemplate("partials/contacts_sidebar.html");
        // Starts as the first load error, if there is one. Each step below runs only while r still
        // holds success, so neither file is dereferenced after a failed load.
        Result<void> r = !base      ? std::unexpected(base.error())
                         : !sidebar ? std::unexpected(sidebar.error())
                                    : Result<void>{};
        if (r) r = t.parse(*base + "\n" + *sidebar);
        if (r) r = t.parse("sidebar_tree_fragment", kTreeTemplate);
        if (r) r = t.prepare("sidebar_tree_fragment");
        if (!r) {
            log::line("[labels] sidebar tree template: {}", r.error().message);
            return std::nullopt;
        }
        return t;
    }();
    // Points into the static above, so it stays valid for later requests.
    return parsed ? &*parsed : nullptr;
}

}  // namespace

bool isLabelColor(std::string_view color) { return services::isLabelColor(color); }

void LabelHandler::list(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] LabelHandler::list", "Internal Server Error");
    auto pool = *db;
    auto labels = db::getLabels(*pool, middleware::getEmail(req));
    if (!labels) return errorText(res, 500, "Failed to load labels");
    jsonAnswer(res, {{"labels", *labels}});
}

void LabelHandler::sidebarTree(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] LabelHandler::sidebarTree", "Internal Server Error");
    auto pool = *db;
    auto email = middleware::getEmail(req);
    std::vector<models::Label> labels;
    // Neither read can fail the request: without labels the tree is drawn from an empty list, and
    // labels missing from the unread map keep the count they were loaded with.
    if (auto l = db::getLabels(*pool, email)) labels = std::move(*l);
    if (auto unread = db::getUnreadCounts(*pool, email)) {
        for (auto& l : labels)
            if (auto it = unread->find(l.id); it != unread->end()) l.unreadCount = int(it->second);
    }
    tmpl::List values;
    for (const auto& l : labels) values.push_back(web::labelValue(l));
    tmpl::Value data(tmpl::Map{
        {"Labels", tmpl::Value(std::move(values))},
        {"Email", email},
        {"CurrentLabelSlug", req.query("current")},
        {"TotalUnread", db::getTotalUnread(*pool, email).value_or(0)},
        {"TotalRead", db::getTotalRead(*pool, email).value_or(0)},
    });
    std::string out;
    const auto* t = treeTemplate();
    if (!t) return res.send(500, "text/html; charset=utf-8", "");
    if (auto r = t->executeTo(out, "sidebar_tree_fragment", data); !r)
        log::line("[labels] sidebar tree render error: {}", r.error().message);
    res.send(200, "text/html; charset=utf-8", out);
}

// A total that cannot be read is answered as 0 instead of failing the request.
void LabelHandler::counts(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] LabelHandler::counts", "Internal Server Error");
    auto pool = *db;
    auto email = middleware::getEmail(req);
    jsonAnswer(res, {{"total_read", db::getTotalRead(*pool, email).value_or(0)},
                     {"total_unread", db::getTotalUnread(*pool, email).value_or(0)}});
}

namespace {

services::LabelInput labelInput(const LabelBody& b) { return {b.id, b.name, b.color, b.parentID}; }

// An Invalid error is the caller's to correct, so its message goes out unchanged with 400. Other
// kinds answer 500 with the prefix in front, which tells which action failed.
void labelFailed(http::Response& res, const Error& e, std::string_view prefix) {
    if (e.is(ErrorKind::Invalid)) return errorText(res, 400, e.message);
    errorText(res, 500, std::string(prefix) + e.message);
}

}  // namespace

void LabelHandler::create(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] LabelHandler::create", "Internal Server Error");
    auto b = decodeBody(req);
    if (!b) return errorText(res, 400, "Invalid request");
    auto id = services::MailActions({**db, *hub_}, middleware::getEmail(req)).createLabel(labelInput(*b));
    if (!id) return labelFailed(res, id.error(), "Failed to create label: ");
    jsonAnswer(res, {{"id", *id}, {"success", true}});
}

void LabelHandler::update(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] LabelHandler::update", "Internal Server Error");
    auto b = decodeBody(req);
    if (!b) return errorText(res, 400, "Invalid request");
    if (auto r = services::MailActions({**db, *hub_}, middleware::getEmail(req)).updateLabel(labelInput(*b)); !r)
        return labelFailed(res, r.error(), "Failed to update label: ");
    jsonAnswer(res, {{"success", true}});
}

void LabelHandler::remove(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] LabelHandler::remove", "Internal Server Error");
    // An id in the query takes precedence; the body is decoded only when the query has none.
    auto text = req.query("id");
    std::optional<int64_t> id;
    if (!text.empty()) {
        id = parseID(text);
    } else {
        auto b = decodeBody(req);
        id = b ? b->id : 0;
    }
    if (!id) return errorText(res, 400, "Invalid label ID");
    if (auto r = services::MailActions({**db, *hub_}, middleware::getEmail(req)).deleteLabel(*id); !r)
        return labelFailed(res, r.error(), "Failed to delete label: ");
    jsonAnswer(res, {{"success", true}});
}

}  // namespace quillmar::handlers
