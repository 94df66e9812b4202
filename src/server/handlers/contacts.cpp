/*
 * Answers the address book's routes by reading the request, calling the contacts service (or, for
 * suggestions, the database layer directly) on the current pool, and writing HTML or JSON.
 * Handlers that take an id or a body check it before asking for the pool, so malformed input gets
 * its 400 even while the database is out of reach. The account acted on comes from the
 * middleware's context and never from the body. Templates are parsed once and shared read-only by
 * the requests; the service is built anew for each call and publishes to the hub, or to a silent
 * sink when there is none.
 */
#include "server/handlers/contacts.h"

#include "db/contacts.h"
#include "db/handle.h"
#include "db/labels.h"
#include "db/user_settings.h"
#include "platform/log.h"
#include "server/handlers/app_shell.h"
#include "server/handlers/json_body.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "services/contacts.h"
#include "web/funcs_values.h"
#include "web/template_funcs.h"
#include "web/template_loader.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>

namespace quillmar::handlers {
namespace {

constexpr int kSuggestionLimit = 10;

// The compose page treats an empty list as "nothing to suggest", so a
// failed lookup answers the same way instead of an error.
void emptyList(http::Response& res) { res.send(200, "application/json", "[]"); }

void success(http::Response& res) { jsonAnswer(res, nlohmann::json{{"success", true}}); }

void invalidRequest(http::Response& res) { errorText(res, 400, "Invalid request"); }

// A signed 64-bit decimal, nothing else.
std::optional<int64_t> parseID(std::string_view text) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that does not fit, so "12a" yields 12 with end short
    // of the text, and comparing end refuses it. " 5" and "+5" fail at once, while "-5" is
    // accepted. A number past 9223372036854775807 comes back as out of range and is refused rather
    // than cut short.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

std::optional<int64_t> queryID(const http::Request& req) { return parseID(req.query("id")); }

// Decimal page numbers from 1; anything else is the first page.
int pageNumber(std::string_view text) {
    auto n = parseID(text);
    if (!n || *n < 1) return 1;
    // The cap keeps the conversion to int in range: "3000000000" is a valid 64-bit number but not
    // a 32-bit one, and becomes page 1000000000. Text too long even for 64 bits has already failed
    // in parseID and gives page 1.
    return *n > 1'000'000'000 ? 1'000'000'000 : int(*n);
}

// A body field that must be a text when present; null counts as left out.
bool readText(const nlohmann::json& body, const char* key, std::optional<std::string>& out) {
    // On a body that is not an object, find returns end() and the field would read as left out.
    // Callers therefore check is_object() before they read fields.
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// A body field that must be an integer when present; left out reads as 0.
bool readID(const nlohmann::json& body, const char* key, int64_t& out) {
    auto it = body.find(key);
    // `out` is not touched here, so the 0 promised for a missing field is the value the caller put
    // there. A caller has to initialise its id before the call.
    if (it == body.end() || it->is_null()) return true;
    // Both 5.0 and "5" are refused: the check looks at the JSON type, not at whether the value
    // could be converted.
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
}

// Fields that are left out keep their empty optional, which lets the service tell "not given" from
// an empty text. Reading stops at the first field of the wrong type, so after false the input may
// be half filled and must be dropped.
bool readContact(const nlohmann::json& body, services::ContactInput& in) {
    return readText(body, "contact_email", in.contactEmail) && readText(body, "contact_name", in.name) &&
           readText(body, "company", in.company) && readText(body, "phone", in.phone) &&
           readText(body, "notes", in.notes);
}

// Refused input, a missing record and a duplicate say so in their own words;
// anything else is logged and answered with the store's text.
void answerFailure(http::Response& res, const Error& e, std::string_view context) {
    answerError(res, e, context, e.message);
}

// For handlers built without a hub: nothing of this area is announced yet.
struct NoEvents final : sync::EventSink {
    void publish(const std::string&, const std::string&, const nlohmann::json&) override {}
};

services::ContactsService serviceOn(sql::Pool& pool, const HubRef& hub) {
    // One sink without state serves all requests and, being static, outlives each service that
    // refers to it. The cast gives both arms of the conditional the same type.
    static NoEvents none;
    return services::ContactsService({pool, hub ? *hub : static_cast<sync::EventSink&>(none)});
}

tmpl::Value jsonValue(const nlohmann::json& j) { return tmpl::Value::fromJson(j); }

}  // namespace

// Succeeds only with both templates ready to render, so a handler that holds a ContactsTemplates
// need not check the two separately.
Result<std::shared_ptr<const ContactsTemplates>> parseContactsTemplates(const std::string& listText,
                                                                        const std::string& sidebarText) {
    auto t = std::make_shared<ContactsTemplates>();
    t->list = tmpl::Template("contacts_frag", web::templateFuncsWithoutBodies());
    t->sidebar = tmpl::Template("contacts_sidebar", web::templateFuncsWithoutBodies());
    QM_TRY(t->list.parse(listText));
    // The sidebar is parsed together with the list's text so that it can use the blocks defined
    // there. The newline keeps the last line of one from running into the first line of the other.
    QM_TRY(t->sidebar.parse(listText + "\n" + sidebarText));
    // A text can parse well and still not define the block that the handlers ask for by name.
    // Looking it up here turns that into one failure at load time instead of one at each render.
    if (!t->list.lookup("contacts_content")) return fail("contacts template: no contacts_content");
    if (!t->sidebar.lookup("contacts_sidebar_frag")) return fail("contacts template: no contacts_sidebar_frag");
    return std::shared_ptr<const ContactsTemplates>(std::move(t));
}

ContactsHandler::ContactsHandler(HubRef hub, std::shared_ptr<const ContactsTemplates> templates)
    : hub_(std::move(hub)), templates_(std::move(templates)) {}

// A handler is made even when the templates fail: `parsed` then stays null, the HTML fragments
// answer 500 and the JSON routes, which never touch the templates, go on working. If both texts
// fail to load, only the list's error is logged.
std::shared_ptr<ContactsHandler> ContactsHandler::embedded(HubRef hub) {
    auto list = web::loadTemplate("partials/contacts_list.html");
    auto sidebar = web::loadTemplate("partials/contacts_sidebar.html");
    std::shared_ptr<const ContactsTemplates> parsed;
    if (!list || !sidebar) {
        log::line("[contacts] templates: {}", (!list ? list : sidebar).error().message);
    } else if (auto t = parseContactsTemplates(*list, *sidebar); !t) {
        log::line("[contacts] templates: {}", t.error().message);
    } else {
        parsed = std::move(*t);
    }
    return std::make_shared<ContactsHandler>(std::move(hub), std::move(parsed));
}

// Serves both the whole page and the bare list fragment from one record. Only a failure to read
// the contacts ends the request; contact labels, mail labels and settings fall back to empty.
void ContactsHandler::page(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[db] ContactsHandler::page", "Internal Server Error");
    const auto email = middleware::getEmail(req);
    const auto search = req.query("q");
    const auto labelSlug = req.query("label");
    const int page = pageNumber(req.query("page"));
    auto service = serviceOn(**pool, hub_);

    auto list = service.list(email, search, labelSlug, page);
    if (!list) {
        log::line("[contacts] GetContacts failed for {}: {}", email, list.error().message);
        return plainText(res, 500, "Failed to load contacts");
    }
    // The rest of the page is shown without what cannot be read.
    auto contactLabels = service.labels(email);
    PageRecord record;
    record.kind = PageKind::Contacts;
    if (auto l = db::getLabels(**pool, email)) record.labels = std::move(*l);
    if (auto s = db::getUserSettings(**pool, email)) record.settings = std::move(*s);
    record.darkMode = record.settings && record.settings->darkMode;

    // The name shown for the filter is looked up by slug among the contact labels. It stays empty
    // when the slug is unknown or the labels could not be read, though the list itself was still
    // asked for with that slug.
    std::string labelName;
    const nlohmann::json labelsJson = contactLabels ? nlohmann::json(*contactLabels) : nlohmann::json::array();
    for (const auto& l : labelsJson)
        if (l.value("slug", "") == labelSlug) labelName = l.value("name", "");
    tmpl::List mailLabels;
    for (const auto& l : record.labels) mailLabels.push_back(web::labelValue(l));
    // Division rounded up: with a page size of 50, 101 contacts give (101 + 49) / 50 = 3 pages,
    // and 100 give 2. No contacts give 0 pages, while "Page" is still at least 1, and it is not
    // lowered to the last page when the request asks for more.
    const int64_t pages = (list->total + services::kContactsPageSize - 1) / services::kContactsPageSize;
    record.data = tmpl::Value(tmpl::Map{
        {"Email", email},
        {"Contacts", jsonValue(nlohmann::json(list->contacts))},
        {"Total", list->total},
        {"Page", int64_t{page}},
        {"Pages", pages},
        {"Search", search},
        {"LabelSlug", labelSlug},
        {"LabelName", labelName},
        {"Labels", tmpl::Value(std::move(mailLabels))},
        {"ContactLabels", jsonValue(labelsJson)},
        {"DarkMode", record.darkMode},
        {"IsAdmin", middleware::getIsAdmin(req)},
        {"Settings", record.settings ? jsonValue(nlohmann::json(*record.settings)) : tmpl::Value()},
    });

    // htmx sends this header with its own requests and gets just the list; a plain browser load
    // gets the app shell around the same record. The shell path leaves before templates_ is looked
    // at, so missing templates only stop the fragment.
    if (req.header("HX-Request") != "true") return renderAppShell(**pool, req, res, "contacts", record);
    std::string html;
    if (!templates_) return plainText(res, 500, "Failed to render contacts");
    // Rendered into a string first, so that a failure halfway can still be answered with a clean
    // 500 instead of a partial page.
    if (auto r = templates_->list.executeTo(html, "contacts_content", record.data); !r) {
        log::line("[contacts] render list of {}: {}", email, r.error().message);
        return plainText(res, 500, "Failed to render contacts");
    }
    res.send(200, "text/html; charset=utf-8", html);
}

void ContactsHandler::sidebarFragment(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[db] ContactsHandler::sidebarFragment", "Internal Server Error");
    const auto email = middleware::getEmail(req);
    // Unlike on the full page, a failure to read the labels is an error here, since they are all
    // that the fragment shows.
    auto labels = serviceOn(**pool, hub_).labels(email);
    if (!labels) return answerError(res, labels.error(), "[contacts] " + email + ": sidebar", "Failed to load labels");
    if (!templates_) return plainText(res, 500, "Failed to render labels");
    std::string html;
    auto data = tmpl::Value(tmpl::Map{{"ContactLabels", jsonValue(nlohmann::json(*labels))}});
    if (auto r = templates_->sidebar.executeTo(html, "contacts_sidebar_frag", data); !r) {
        log::line("[contacts] render sidebar of {}: {}", email, r.error().message);
        return plainText(res, 500, "Failed to render labels");
    }
    res.send(200, "text/html; charset=utf-8", html);
}

void ContactsHandler::get(http::Request& req, http::Response& res) {
    auto id = queryID(req);
    if (!id) return errorText(res, 400, "Invalid ID");
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[db] ContactsHandler::get", "Internal Server Error");
    const auto email = middleware::getEmail(req);
    // The service is given the user's address along with the id, so the id from the query is never
    // looked up on its own.
    auto contact = serviceOn(**pool, hub_).get(email, *id);
    if (!contact) return answerFailure(res, contact.error(), "[contacts] " + email + ": get");
    jsonAnswer(res, nlohmann::json(*contact));
}

// Failures are logged and answered with status 200, so the log is the only place where they show.
// An empty query returns before the pool is asked for.
void ContactsHandler::autocomplete(http::Request& req, http::Response& res) {
    const auto email = middleware::getEmail(req);
    const auto q = req.query("q");
    if (q.empty()) return emptyList(res);
    auto pool = db::currentPool();
    if (!pool) {
        log::line("[contacts] {}: autocomplete: {}", email, pool.error().message);
        return emptyList(res);
    }
    auto found = db::getContactAutocomplete(**pool, email, q, kSuggestionLimit);
    if (!found) {
        log::line("[contacts] {}: autocomplete: {}", email, found.error().message);
        return emptyList(res);
    }
    // A search that ran but matched nothing answers JSON null, whereas an empty query or a failure
    // answers []. A client has to accept both as "no suggestions".
    if (found->empty()) return jsonAnswer(res, nullptr);
    jsonAnswer(res, nlohmann::json(*found));
}

void ContactsHandler::create(http::Request& req, http::Response& res) {
    auto body = jsonBody(req);
    services::ContactInput in;
    // Only the shape is checked here: {} passes with all fields absent, and whether that makes a
    // contact is left to the service.
    if (!body.is_object() || !readContact(body, in)) return invalidRequest(res);
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[db] ContactsHandler::create", "Internal Server Error");
    const auto email = middleware::getEmail(req);
    auto id = serviceOn(**pool, hub_).create(email, in);
    if (!id) return answerFailure(res, id.error(), "[contacts] " + email + ": create");
    jsonAnswer(res, nlohmann::json{{"id", *id}, {"success", true}});
}

void ContactsHandler::update(http::Request& req, http::Response& res) {
    auto body = jsonBody(req);
    services::ContactInput in;
    int64_t id = 0;
    // The id comes from the body, not from the query as in get and remove. When it is left out, 0
    // goes on to the service.
    if (!body.is_object() || !readID(body, "id", id) || !readContact(body, in)) return invalidRequest(res);
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[db] ContactsHandler::update", "Internal Server Error");
    const auto email = middleware::getEmail(req);
    if (auto r = serviceOn(**pool, hub_).update(email, id, in); !r)
        return answerFailure(res, r.error(), "[contacts] " + email + ": update");
    success(res);
}

void ContactsHandler::remove(http::Request& req, http::Response& res) {
    auto id = queryID(req);
    if (!id) return errorText(res, 400, "Invalid ID");
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[db] ContactsHandler::remove", "Internal Server Error");
    const auto email = middleware::getEmail(req);
    if (auto r = serviceOn(**pool, hub_).remove(email, *id); !r)
        return answerFailure(res, r.error(), "[contacts] " + email + ": delete");
    success(res);
}

void ContactsHandler::createLabel(http::Request& req, http::Response& res) {
    auto body = jsonBody(req);
    std::optional<std::string> name, color;
    if (!body.is_object() || !readText(body, "name", name) || !readText(body, "color", color))
        return invalidRequest(res);
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[db] ContactsHandler::createLabel", "Internal Server Error");
    const auto email = middleware::getEmail(req);
    // A name or color that is missing or null reaches the service as an empty text, so it cannot
    // tell the two cases apart.
    auto id = serviceOn(**pool, hub_).createLabel(email, name.value_or(""), color.value_or(""));
    if (!id) return answerFailure(res, id.error(), "[contacts] " + email + ": create label");
    jsonAnswer(res, nlohmann::json{{"id", *id}, {"success", true}});
}

void ContactsHandler::deleteLabel(http::Request& req, http::Response& res) {
    auto id = queryID(req);
    if (!id) return errorText(res, 400, "Invalid ID");
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[db] ContactsHandler::deleteLabel", "Internal Server Error");
    const auto email = middleware::getEmail(req);
    if (auto r = serviceOn(**pool, hub_).deleteLabel(email, *id); !r)
        return answerFailure(res, r.error(), "[contacts] " + email + ": delete label");
    success(res);
}

namespace {

// The pair of a label change: {"contact_id": n, "label_id": n}.
bool readPair(const http::Request& req, int64_t& contactID, int64_t& labelID) {
    auto body = jsonBody(req);
    // An id that is left out keeps the caller's 0 and the pair still counts as readable; only a
    // wrong type, or a body that is no object, gives false.
    return body.is_object() && readID(body, "contact_id", contactID) && readID(body, "label_id", labelID);
}

}  // namespace

void ContactsHandler::addLabel(http::Request& req, http::Response& res) {
    int64_t contactID = 0, labelID = 0;
    if (!readPair(req, contactID, labelID)) return invalidRequest(res);
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[db] ContactsHandler::addLabel", "Internal Server Error");
    const auto email = middleware::getEmail(req);
    if (auto r = serviceOn(**pool, hub_).addLabel(email, contactID, labelID); !r)
        return answerFailure(res, r.error(), "[contacts] " + email + ": add label");
    success(res);
}

void ContactsHandler::removeLabel(http::Request& req, http::Response& res) {
    int64_t contactID = 0, labelID = 0;
    if (!readPair(req, contactID, labelID)) return invalidRequest(res);
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[db] ContactsHandler::removeLabel", "Internal Server Error");
    const auto email = middleware::getEmail(req);
    if (auto r = serviceOn(**pool, hub_).removeLabel(email, contactID, labelID); !r)
        return answerFailure(res, r.error(), "[contacts] " + email + ": remove label");
    success(res);
}

}  // namespace quillmar::handlers
