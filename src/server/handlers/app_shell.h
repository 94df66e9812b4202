// The application shell around every full page of the mail, contacts,
// calendar, notes, settings, filters and delegates areas: the content view
// rendered from the handler's page record, inside the top bar, the sidebar of
// the area and the shared dialogs.
#pragma once

#include "config/config.h"

#include "models/delegation.h"
#include "models/label.h"
#include "models/saved_search.h"
#include "models/user.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"
#include "platform/sql/pool.h"
#include "platform/tmpl/value.h"
#include "server/middleware/context.h"
#include "web/sanitized_bodies.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::handlers {

// Which page record a handler passes; the shell takes different sidebar data
// from each (see shellInputsOf).
enum class PageKind { Mailbox, Message, Outbox, Filters, Contacts, Notes, Settings, Calendar };

// A page handler's record: the fields the shell may read, and the record as
// its content template reads it.
struct PageRecord {
    PageKind kind = PageKind::Mailbox;
    std::vector<models::Label> labels;
    int64_t totalUnread = 0;
    int64_t totalRead = 0;
    bool darkMode = false;
    std::optional<models::UserSettings> settings;
    std::string labelSlug;  // mailbox/message: the label shown; notes: the note label shown
    tmpl::List noteLabels;  // notes: the note labels in their JSON form
    tmpl::Value data;       // executed by the content template
    int status = 200;       // of the whole page
    // Where the content's message bodies are kept between views; none makes
    // them afresh.
    web::SanitizedBodies* bodies = nullptr;
};

// What the shell takes from a record, by its kind.
struct ShellInputs {
    std::vector<models::Label> labels;
    int64_t totalUnread = 0;
    int64_t totalRead = 0;
    bool darkMode = false;
    std::optional<models::UserSettings> settings;
    std::string currentLabelSlug;
    tmpl::List noteLabels;
};
ShellInputs shellInputsOf(const PageRecord& record);

// The mail sidebar's part of a record: labels with their unread counts, the
// read and unread totals and the settings. These reads are extras: a page is
// served without what fails.
void fillSidebar(sql::Queryable& q, PageRecord& record, const std::string& email);

// The record the shell document is executed with.
struct ShellPageData {
    std::string email;
    std::string sessionEmail;
    bool isAdmin = false;
    std::vector<models::Label> labels;
    int64_t totalUnread = 0;
    int64_t totalRead = 0;
    bool darkMode = false;
    std::optional<models::UserSettings> settings;
    std::string content;  // trusted HTML
    std::string currentLabelSlug;
    std::vector<models::DelegatedAccount> delegatedAccounts;
    std::string sidebarView;  // "messages", "notes", "calendar" or "contacts"
    tmpl::List contactLabels;
    tmpl::List noteLabels;
    std::vector<models::SavedSearch> savedSearches;
    std::optional<middleware::DelegationContext> delegation;
    // The page is shown by the desktop program's window, whose host serves
    // its runtime script; a plain browser is sent no host script.
    bool desktopHost = false;

    // Go-style field names at the top ("Email", "Labels", ...); the records
    // inside in their JSON forms ("slug", "unread_count", ...).
    tmpl::Value toValue() const&;
    // The same, taking the content and lists over instead of copying them.
    tmpl::Value toValue() &&;
};

// The content template of a view name; unknown names get the mailbox list.
std::string_view contentTemplateFor(std::string_view view);
// "notes", "calendar", "contacts", else "messages".
std::string_view sidebarViewFor(std::string_view view);

// The parsed content views and shell document, read-only once built and
// shared by all requests.
struct ShellTemplates;

// The content texts of the views joined by line breaks, in the order of the
// content views.
std::string joinedContentTexts();

// Parses the content views from `contentText` and the shell from the embedded
// layout. Mail bodies shown by the views drop links and images to `ownOrigin`.
Result<std::shared_ptr<const ShellTemplates>> buildShellTemplates(const std::string& contentText,
                                                                  std::string_view ownOrigin = {});

// The embedded templates, parsed once; start-up calls it to stop on a broken
// build (with the configured origin: the first call's is kept), and
// renderAppShell does it on first use otherwise.
Result<std::shared_ptr<const ShellTemplates>> shellTemplates(std::string_view ownOrigin = {});

// Renders the content view `view` with the record (a view whose template is
// not part of the build renders as empty content), wraps it in the shell and
// answers the whole page. The page is built in memory first: a failure answers
// 500 with "Content render error: ..." or "Template error: ..." and nothing of
// the page.
void renderAppShell(sql::Queryable& q, http::Request& req, http::Response& res, std::string_view view,
                    const PageRecord& record);
void renderAppShellWith(sql::Queryable& q, const ShellTemplates& templates, http::Request& req, http::Response& res,
                        std::string_view view, const PageRecord& record);

// A page that says what is not there, inside the shell with the mail
// sidebar and a way back to the inbox, answered with `status`.
struct Notice {
    std::string title;
    std::string text;
};
void renderNotice(sql::Queryable& q, http::Request& req, http::Response& res, int status, const Notice& notice);

// The answer of a route still to come: a page opened in the browser gets the
// notice inside the shell; every other request 501 {"error":"not built yet"}.
void notBuiltPage(http::Request& req, http::Response& res);

// A path no route serves: a signed-in browser asking for a page gets the 404
// notice inside the shell, anything else the plain-text 404.
void pageNotFound(const config::Config& cfg, http::Request& req, http::Response& res);

// A page whose route the delegation does not cover, inside the shell (403).
void delegationRefusedPage(http::Request& req, http::Response& res);

}  // namespace quillmar::handlers
