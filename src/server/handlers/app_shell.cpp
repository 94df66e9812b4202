/*
 * Renders the HTML pages of the mail client in two steps. The view's content template is executed
 * first, and its result is then placed as ready HTML in the shell, which adds sidebar, theme and
 * account data. The templates are parsed once and shared by all requests; what belongs to a single
 * page reaches their functions through thread-local variables set for the time of the content
 * step. Notices such as "not found" take the same path, and fall back to a plain answer when there
 * is no database to read the sidebar from.
 */
#include "server/handlers/app_shell.h"

#include "db/attachments.h"
#include "db/contacts.h"
#include "db/counts.h"
#include "db/delegations.h"
#include "db/handle.h"
#include "db/labels.h"
#include "db/saved_searches.h"
#include "db/user_settings.h"
#include "platform/log.h"
#include "platform/tmpl/template.h"
#include "server/handlers/desktop_config.h"
#include "server/handlers/respond.h"
#include "server/middleware/auth.h"
#include "web/embedded.h"
#include "web/funcs_values.h"
#include "web/template_funcs.h"
#include "web/template_loader.h"
#include "web/url_policy.h"

#include <nlohmann/json.hpp>

#include <array>
#include <memory>

namespace quillmar::handlers {
namespace {

// The content texts in the order they are joined into "content_only".
// Templates of views still to be written are absent from the build; they are
// skipped here, and their views render an empty content until they arrive.
constexpr std::array contentFiles = {
    "partials/mailbox_list.html",  "partials/message_detail.html", "pages/settings.html",
    "partials/contacts_list.html", "pages/calendar.html",          "pages/filters.html",
    "partials/delegates.html",     "partials/outbox.html",         "partials/notes.html",
    "partials/notice.html",
};

// The contact labels of the contacts sidebar; unreadable ones leave it empty.
tmpl::List readContactLabels(sql::Queryable& q, const std::string& email) {
    auto labels = db::getContactLabels(q, email);
    if (!labels) return {};
    tmpl::List out;
    for (const auto& l : *labels) out.push_back(tmpl::Value::fromJson(nlohmann::json(l)));
    return out;
}

// The mailbox whose page this thread is rendering, the database it is read
// from and the page's cache of bodies. The content set is parsed once and
// shared, so its inline-image reader and its body cache cannot be bound to a
// request; they use the ones named here instead.
thread_local std::string renderingMailbox;
// These pointers are borrowed: they are valid only while a RenderingMailbox lives on this thread,
// and null otherwise.
thread_local sql::Queryable* renderingDb = nullptr;
thread_local web::SanitizedBodies* renderingBodies = nullptr;

Result<std::vector<models::Attachment>> readInlineImages(int64_t messageID) {
    // Called outside a render, this returns an error instead of reading through a null pointer.
    if (!renderingDb) return fail("inline images: no page is being rendered");
    return db::getInlineAttachments(*renderingDb, renderingMailbox, messageID);
}

// Names the mailbox for one render and clears it on every way out, early returns included, so a
// pooled thread can't carry one user's mailbox into the next request. The destructor clears and
// does not restore an earlier value, so these must not be nested on a thread. The database and the
// bodies must outlive the object.
struct RenderingMailbox {
    RenderingMailbox(sql::Queryable& q, const std::string& email, web::SanitizedBodies* bodies) {
        renderingMailbox = email;
        renderingDb = &q;
        renderingBodies = bodies;
    }
    ~RenderingMailbox() {
        renderingMailbox.clear();
        renderingDb = nullptr;
        renderingBodies = nullptr;
    }
};

tmpl::Value jsonValue(const nlohmann::json& j) { return tmpl::Value::fromJson(j); }

template <class T>
tmpl::Value jsonList(const std::vector<T>& items) {
    tmpl::List out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(jsonValue(nlohmann::json(item)));
    return out;
}

tmpl::Value labelList(const std::vector<models::Label>& labels) {
    tmpl::List out;
    out.reserve(labels.size());
    for (const auto& l : labels) out.push_back(web::labelValue(l));
    return out;
}

}  // namespace

// Content and shell are separate sets because they are executed one after the other, the shell
// taking the finished content as a value. Once built they are shared as const between threads.
struct ShellTemplates {
    tmpl::Template content{"content_only"};
    tmpl::Template shell{"shell"};
};

std::string joinedContentTexts() {
    std::string joined;
    for (std::string_view file : contentFiles) {
        // Only files that are in the build are loaded, and one that can't be read is left out as
        // well. The line break keeps the end of one text from running into the start of the next.
        if (!web::embeddedTemplate(file)) continue;
        auto text = web::loadTemplate(file);
        if (!text) continue;
        if (!joined.empty()) joined += '\n';
        joined += *text;
    }
    return joined;
}

Result<std::shared_ptr<const ShellTemplates>> buildShellTemplates(const std::string& contentText,
                                                                  std::string_view ownOrigin) {
    auto t = std::make_shared<ShellTemplates>();
    // The reader and the cache callback are bound once but look at the thread-local variables each
    // time they are called, so one parsed set serves many mailboxes at the same time.
    t->content = tmpl::Template("content_only", web::templateFuncs(web::OwnOrigin(ownOrigin), readInlineImages, [] {
                                    return web::BodyCacheScope{renderingBodies, renderingMailbox};
                                }));
    // The shell gets the functions without message bodies: those are already rendered inside the
    // content.
    t->shell = tmpl::Template("shell", web::templateFuncsWithoutBodies());
    QM_TRY(t->content.parse(contentText));

    QM_TRY_ASSIGN(auto base, web::loadTemplate("layouts/base.html"));
    QM_TRY_ASSIGN(auto sidebar, web::loadTemplate("partials/contacts_sidebar.html"));
    // Both texts are parsed as one, so the layout can call templates the sidebar defines. Any
    // failure on the way leaves through the macros, and no half-built set is returned.
    QM_TRY(t->shell.parse(base + "\n" + sidebar));
    QM_TRY(t->shell.prepare("shell"));
    return std::shared_ptr<const ShellTemplates>(std::move(t));
}

// Parsed once: the texts never change while the program runs, and parsing the
// shell with its inline stylesheet costs far more than executing it.
Result<std::shared_ptr<const ShellTemplates>> shellTemplates(std::string_view ownOrigin) {
    // A function-local static is initialised once, even when several threads arrive together. The
    // first call therefore decides the origin for the life of the program, and later arguments are
    // ignored. A failure is kept in the same way: each later page gets the same error.
    static const Result<std::shared_ptr<const ShellTemplates>> built =
        buildShellTemplates(joinedContentTexts(), ownOrigin);
    return built;
}

// Each read stands alone: one that fails leaves its field as it was, and the page still opens. The
// labels must come first, because the unread counts are written into them by id; a label without a
// count keeps its own.
void fillSidebar(sql::Queryable& q, PageRecord& record, const std::string& email) {
    if (auto labels = db::getLabels(q, email)) record.labels = std::move(*labels);
    if (auto unread = db::getUnreadCounts(q, email)) {
        for (auto& l : record.labels)
            if (auto it = unread->find(l.id); it != unread->end()) l.unreadCount = int(it->second);
    }
    if (auto n = db::getTotalUnread(q, email)) record.totalUnread = *n;
    if (auto n = db::getTotalRead(q, email)) record.totalRead = *n;
    if (auto s = db::getUserSettings(q, email)) record.settings = *s;
    // The theme follows the settings just read, and is light when there are none.
    record.darkMode = record.settings && record.settings->darkMode;
}

// Picks what the shell shows for each kind of page. Counts that a kind doesn't use stay at their
// defaults even if the record holds some, so a new kind needs its own case here.
ShellInputs shellInputsOf(const PageRecord& r) {
    ShellInputs in;
    switch (r.kind) {
        case PageKind::Mailbox:
        // Falls through on purpose: mailbox and message pages need the current label and also the
        // two counts set below, while the filters page needs only the counts.
        case PageKind::Message: in.currentLabelSlug = r.labelSlug; [[fallthrough]];
        case PageKind::Filters:
            in.totalUnread = r.totalUnread;
            in.totalRead = r.totalRead;
            break;
        case PageKind::Outbox:
            in.totalUnread = r.totalUnread;
            in.totalRead = r.totalRead;
            in.currentLabelSlug = "outbox";
            break;
        case PageKind::Notes:
            in.noteLabels = r.noteLabels;
            in.currentLabelSlug = r.labelSlug;
            break;
        case PageKind::Contacts:
        case PageKind::Settings:
        case PageKind::Calendar: break;
    }
    // Every record gives its labels, theme and settings; the calendar's too, so
    // that page opens in the user's theme with the user's notification choice.
    in.labels = r.labels;
    in.darkMode = r.darkMode;
    in.settings = r.settings;
    return in;
}

namespace {

// Builds the map the shell template reads; its keys are the names used there, so a renamed key
// must be changed in both places. The content is marked as HTML because it was escaped when it was
// rendered, and a second escaping would show its tags as text.
tmpl::Value shellValue(const ShellPageData& p, std::string content, tmpl::List contactLabels, tmpl::List noteLabels) {
    // Without a delegation the value stays empty, which the template can test.
    tmpl::Value delegationValue;
    if (p.delegation) {
        tmpl::List perms;
        for (const auto& perm : p.delegation->permissions) perms.emplace_back(perm);
        delegationValue = tmpl::Value::map({
            {"DelegatorEmail", p.delegation->delegatorEmail},
            {"OriginalEmail", p.delegation->originalEmail},
            {"Permissions", tmpl::Value(std::move(perms))},
            // The shell offers no control the grant would refuse.
            {"CanEdit", middleware::grants(p.delegation->permissions, middleware::Need::Edit)},
            {"CanSend", middleware::grants(p.delegation->permissions, middleware::Need::Send)},
        });
    }
    // Missing settings likewise become an empty value instead of a map of defaults.
    return tmpl::Value(tmpl::Map{
        {"Email", p.email},
        {"SessionEmail", p.sessionEmail},
        {"IsAdmin", p.isAdmin},
        {"Labels", labelList(p.labels)},
        {"TotalUnread", p.totalUnread},
        {"TotalRead", p.totalRead},
        {"DarkMode", p.darkMode},
        {"Settings", p.settings ? jsonValue(nlohmann::json(*p.settings)) : tmpl::Value()},
        {"Content", tmpl::Value::html(std::move(content))},
        {"CurrentLabelSlug", p.currentLabelSlug},
        {"DelegatedAccounts", jsonList(p.delegatedAccounts)},
        {"SidebarView", p.sidebarView},
        {"ContactLabels", tmpl::Value(std::move(contactLabels))},
        {"NoteLabels", tmpl::Value(std::move(noteLabels))},
        {"SavedSearches", jsonList(p.savedSearches)},
        {"Delegation", delegationValue},
        {"DesktopHost", p.desktopHost},
    });
}

}  // namespace

// Copies the content and the lists, so the page can still be used afterwards.
tmpl::Value ShellPageData::toValue() const& { return shellValue(*this, content, contactLabels, noteLabels); }

// Moves them instead, which spares a copy of a large content. The page must not be read after this
// call.
tmpl::Value ShellPageData::toValue() && {
    return shellValue(*this, std::move(content), std::move(contactLabels), std::move(noteLabels));
}

std::string_view contentTemplateFor(std::string_view view) {
    if (view == "notes") return "notes_content";
    if (view == "outbox") return "outbox_content";
    if (view == "filters") return "filters_content";
    if (view == "message") return "message_content";
    if (view == "calendar") return "calendar_content";
    if (view == "contacts") return "contacts_content";
    if (view == "settings") return "settings_content";
    if (view == "delegates") return "delegates_content";
    if (view == "notice") return "notice_content";
    // An unknown view, like a plain mailbox, gets the mailbox content.
    return "mailbox_content";
}

// The result may point into the argument, so it must not outlive it; the caller here copies it
// into a string. "outbox" and "settings", for example, both give "messages".
std::string_view sidebarViewFor(std::string_view view) {
    if (view == "notes" || view == "calendar" || view == "contacts") return view;
    return "messages";
}

void renderAppShell(sql::Queryable& q, http::Request& req, http::Response& res, std::string_view view,
                    const PageRecord& record) {
    auto t = shellTemplates();
    if (!t) {
        // A broken build: the embedded templates do not parse.
        log::line("[web] app shell templates: {}", t.error().message);
        return errorText(res, 500, "Template error: " + t.error().message);
    }
    renderAppShellWith(q, **t, req, res, view, record);
}

void renderAppShellWith(sql::Queryable& q, const ShellTemplates& t, http::Request& req, http::Response& res,
                        std::string_view view, const PageRecord& record) {
    ShellPageData page;
    page.email = middleware::getEmail(req);
    page.isAdmin = middleware::getIsAdmin(req);
    auto in = shellInputsOf(record);

    std::string content;
    auto name = contentTemplateFor(view);
    // A view whose template is not in the build keeps an empty content and still gets its shell.
    if (t.content.lookup(name)) {
        // Must stand before the execution, since the inline-image reader and the body cache look
        // up the mailbox through it. It ends with this block, before the shell is rendered.
        RenderingMailbox scope(q, page.email, record.bodies);
        if (auto r = t.content.executeTo(content, name, record.data); !r)
            return errorText(res, 500, "Content render error: " + r.error().message);
    }

    // Two addresses are in play: the page's contact labels are read for page.email, while
    // delegated accounts and saved searches belong to the session's address. Under a delegation
    // the two can differ. A failed read leaves its list empty.
    page.sessionEmail = middleware::getSessionEmail(req);
    if (auto accounts = db::getDelegatedAccounts(q, page.sessionEmail)) page.delegatedAccounts = std::move(*accounts);
    if (auto searches = db::getSavedSearches(q, page.sessionEmail)) page.savedSearches = std::move(*searches);
    page.delegation = middleware::getDelegation(req);
    // Only the desktop program's proxy puts its key on requests. The key
    // itself is checked where it admits something; here it chooses script
    // tags, and a forged one loads a script that is not there.
    page.desktopHost = !req.header(kDesktopGateHeader).empty();

    page.sidebarView = std::string(sidebarViewFor(view));
    // Only the contacts sidebar shows these labels, so other views are spared the query.
    if (page.sidebarView == "contacts") page.contactLabels = readContactLabels(q, page.email);

    page.labels = std::move(in.labels);
    page.totalUnread = in.totalUnread;
    page.totalRead = in.totalRead;
    page.darkMode = in.darkMode;
    page.settings = std::move(in.settings);
    page.content = std::move(content);
    page.currentLabelSlug = std::move(in.currentLabelSlug);
    page.noteLabels = std::move(in.noteLabels);

    std::string html;
    // Room for the content plus 128 KiB (131072 bytes) for the shell around it, so the string
    // seldom has to grow.
    html.reserve(page.content.size() + 128 * 1024);
    // The whole page is written to a string before anything is sent, so an error in the middle can
    // still be answered with 500.
    if (auto r = t.shell.executeTo(html, "shell", std::move(page).toValue()); !r)
        return errorText(res, 500, "Template error: " + r.error().message);
    res.send(record.status, "text/html; charset=utf-8", html);
}

// The sidebar is filled for the address in the request's context, which the link back uses too; a
// caller must have set it.
void renderNotice(sql::Queryable& q, http::Request& req, http::Response& res, int status, const Notice& notice) {
    PageRecord record;
    record.status = status;
    const auto email = middleware::getEmail(req);
    fillSidebar(q, record, email);
    record.data = tmpl::Value(tmpl::Map{
        {"Title", notice.title},
        {"Text", notice.text},
        {"BackURL", "/mailbox/" + email + "/inbox"},
        {"BackLabel", "Back to Inbox"},
    });
    renderAppShell(q, req, res, "notice", record);
}

void notBuiltPage(http::Request& req, http::Response& res) {
    // Scripts and API clients read the JSON answer; a page opened in the
    // browser shows it inside the shell, with the way back.
    const bool page = req.method == "GET" && !req.path.starts_with("/api/") && req.header("HX-Request").empty() &&
                      !middleware::getEmail(req).empty();
    // GET /calendar from a signed-in browser goes on to the notice, while a POST, a path under
    // /api/ or a request with an HX-Request header gets the JSON answer. So does a page request
    // when there is no pool, as the shell needs the database.
    if (!page) return notBuilt(res);
    auto pool = db::currentPool();
    if (!pool) return notBuilt(res);
    renderNotice(**pool, req, res, 501, {"This page is not built yet", "It comes with a later version of Quillmar."});
}

void pageNotFound(const config::Config& cfg, http::Request& req, http::Response& res) {
    // The session is checked here from the cookie instead of being taken from the context. Without
    // a cookie, a page request, a pool or a valid session the plain 404 is sent.
    auto token = req.cookie(middleware::kAuthCookie);
    if (!token || !middleware::asksForPage(req)) return notFound(res);
    auto pool = db::currentPool();
    if (!pool) return notFound(res);
    auto session = middleware::checkSession(cfg, *token, **pool);
    if (!session) return notFound(res);
    // The context is emptied before it is filled, so nothing set earlier shows through. Both
    // addresses are the session's own, and the notice opens in that user's mailbox without a
    // delegation.
    req.context = {};
    req.context.email = session->email;
    req.context.sessionEmail = session->email;
    req.context.isAdmin = session->isAdmin;
    renderNotice(**pool, req, res, 404, {"Page not found", "There is no page at this address."});
}

void delegationRefusedPage(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    // Without a database the refusal keeps its 403 and goes out as plain text.
    if (!pool) return errorText(res, 403, std::string(middleware::kDelegationRefused));
    renderNotice(**pool, req, res, 403,
                 {"Your delegation does not allow this", "The owner of this mailbox has not granted you this."});
}

}  // namespace quillmar::handlers
