/*
 * Serves a mailbox's messages as a full page, as a list fragment, as JSON rows after a given id,
 * and as JSON search results. The page and the fragment share one path: the URL becomes a
 * ListRequest, the store's mark is read, then the rows, and listRecord builds the template data
 * from all three. The page then adds sidebar data and goes through the app shell, while the
 * fragment uses the list template parsed by the constructor. The two JSON routes query the store
 * directly.
 */
#include "server/handlers/mailbox.h"

#include "db/counts.h"
#include "db/handle.h"
#include "db/labels.h"
#include "db/message_list.h"
#include "db/search_store.h"
#include "db/user_settings.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timeutil.h"
#include "platform/tmpl/template.h"
#include "server/handlers/app_shell.h"
#include "server/handlers/events.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "web/funcs_text.h"
#include "web/funcs_values.h"
#include "web/template_funcs.h"
#include "web/template_loader.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>

namespace quillmar::handlers {
namespace {

// Far beyond any mailbox, and small enough that the row offset cannot overflow.
constexpr int64_t kMaxPage = 1'000'000'000;

// The segments after "/mailbox/"; "a/" is two segments, the second empty.
std::vector<std::string_view> mailboxSegments(std::string_view path) {
    constexpr std::string_view prefix = "/mailbox/";
    if (!path.starts_with(prefix)) return {};
    path.remove_prefix(prefix.size());
    std::vector<std::string_view> out;
    // Adds one segment more than there are slashes: "me/inbox" gives "me" and "inbox", and an
    // empty rest gives one empty segment. Only a path without the prefix gives no segments. The
    // views point into the caller's path, which must outlive them.
    for (size_t start = 0;;) {
        auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// What the page and the fragment ask for, already normalised: page lies between 1 and kMaxPage,
// and sort is either "asc" or "desc".
struct ListRequest {
    std::string email;
    std::string slug;
    std::string query;
    std::string sort;
    int64_t page = 1;
};

ListRequest readListRequest(sql::Queryable& q, const http::Request& req,
                            const std::vector<std::string_view>& segments) {
    ListRequest r;
    // The mailbox comes from the request's context, not from the URL. The first path segment is
    // ignored here, so another address in the path does not change whose mail is read.
    r.email = middleware::getEmail(req);
    // Both "/mailbox/me" and "/mailbox/me/" would end up at the inbox here, since a missing and an
    // empty second segment count the same.
    r.slug = segments.size() >= 2 && !segments[1].empty() ? std::string(segments[1]) : "inbox";
    r.query = req.query("q");
    r.page = pageNumber(req.query("page"));
    r.sort = resolveListSort(q, req, r.email);
    return r;
}

// A non-empty query searches by address and text alone; the label slug plays no part in it.
// Otherwise the rows are those of the label, and a NotFound error is passed on for the callers to
// turn into a 404.
Result<db::MessagePage> readRows(sql::Queryable& q, const ListRequest& r) {
    if (!r.query.empty()) {
        auto page = db::searchMessagesSorted(q, r.email, r.query, r.page, kListPageSize, r.sort);
        // The list marks spam in search results as it does in label views.
        if (page && !page->rows.empty()) db::attachSpamVerdicts(q, r.email, page->rows);
        return page;
    }
    return db::getMessageListSorted(q, r.email, r.slug, r.page, kListPageSize, r.sort);
}

// Rounds up. With a page size of 50, 101 messages would give (101 + 49) / 50 = 3 pages, and an
// empty list gives 0.
int64_t totalPages(int64_t total) { return (total + kListPageSize - 1) / kListPageSize; }

tmpl::Value rowsValue(const std::vector<models::MessageListItem>& rows) {
    tmpl::List out;
    out.reserve(rows.size());
    // One LabelValues serves the whole list, so rows get their label values from a common place
    // instead of each calling web::labelValue.
    web::LabelValues labels;
    for (const auto& m : rows) out.push_back(listItemValue(m, &labels));
    return tmpl::Value(std::move(out));
}

// What a list tells of the store besides its rows: the mark of the store
// taken before the rows were read, from which the page's event stream
// catches up, and the progress of a full synchronisation under way.
struct ListContext {
    int64_t mark = 0;
    std::optional<SyncProgressLine> progress;
};

// Nothing here can fail the list. A mark that cannot be read is logged and stays 0, and progress
// stays empty when the handler was built without a lookup.
ListContext readListContext(sql::Queryable& q, const std::string& email, const SyncProgressLookup& progress) {
    ListContext c;
    if (auto mark = db::highestMessageId(q, email)) c.mark = *mark;
    else log::line("[mail] store mark of {}: {}", email, mark.error().message);
    if (progress) c.progress = progress(email);
    return c;
}

// Gives an empty value when no synchronisation is reported, so the template can test "Progress"
// itself.
tmpl::Value progressValue(const std::optional<SyncProgressLine>& p) {
    if (!p) return {};
    return tmpl::Value(tmpl::Map{{"Mailbox", p->mailbox}, {"Synced", p->synced}, {"Total", p->total}});
}

// The record both the page and the fragment execute "mailbox_content" with.
tmpl::Map listRecord(const ListRequest& r, const db::MessagePage& page, const ListContext& context) {
    return tmpl::Map{
        {"Mark", context.mark},
        {"Progress", progressValue(context.progress)},
        {"Messages", rowsValue(page.rows)},
        {"Page", r.page},
        {"TotalPages", totalPages(page.total)},
        {"Total", page.total},
        {"LabelSlug", r.slug},
        {"SearchQuery", r.query},
        {"SortOrder", r.sort},
        {"Email", r.email},
    };
}

nlohmann::json labelJson(const models::Label& l) {
    return {{"id", l.id}, {"name", l.name}, {"slug", l.slug}, {"color", l.color}};
}

}  // namespace

// The whole text must be a number. "3" gives 3, while "", "3x", "0", "-2" and a number too large
// for 64 bits give 1. A valid 5000000000 is cut to kMaxPage, 1000000000, so callers can compute an
// offset without checking again.
int64_t pageNumber(std::string_view text) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 1) return 1;
    return std::min(n, kMaxPage);
}

// The request's own sort parameter wins, and the stored setting is read only without one. Any
// value other than "asc" means "desc", and so do settings that cannot be read, so callers get one
// of two known words.
std::string resolveListSort(sql::Queryable& q, const http::Request& req, const std::string& email) {
    auto sort = req.query("sort");
    if (!sort.empty()) return sort == "asc" ? "asc" : "desc";
    auto settings = db::getUserSettings(q, email);
    if (!settings) {
        log::line("[mail] sort order of {}: {}", email, settings.error().message);
        return "desc";
    }
    return settings->sortOrder == "asc" ? "asc" : "desc";
}

// `shared` may be null, as for a single row; label values are then built afresh for each label.
tmpl::Value listItemValue(const models::MessageListItem& m, web::LabelValues* shared) {
    tmpl::List labels;
    labels.reserve(m.labels.size());
    for (const auto& l : m.labels) labels.push_back(shared ? shared->of(l) : web::labelValue(l));
    auto time = [](const std::optional<models::Time>& t) { return t ? tmpl::Value(*t) : tmpl::Value(); };
    // In key order, which the record keeps: the fields are placed without sorting.
    return tmpl::Value(tmpl::Map{
        {"Date", time(m.date)},
        {"FromAddress", m.fromAddress},
        {"FromName", web::visibleDirectionControls(m.fromName)},
        {"HasAttachments", m.hasAttachments},
        {"ID", m.id},
        {"InternalDate", time(m.internalDate)},
        {"IsArchived", m.isArchived},
        {"IsRead", m.isRead},
        {"IsSpam", m.isSpam},
        {"IsStarred", m.isStarred},
        {"Labels", tmpl::Value(std::move(labels))},
        {"SpamScore", m.spamScore ? tmpl::Value(int64_t{*m.spamScore}) : tmpl::Value()},
        {"Subject", web::visibleDirectionControls(m.subject)},
        {"ToAddress", m.toAddress},
    });
}

// The row as page scripts receive it. Names and subjects go out as stored, without the
// visibleDirectionControls step that listItemValue applies.
nlohmann::json liveItemJson(const models::MessageListItem& m) {
    // The key is "internalDate" even when the value comes from date; it is null only when the
    // message has neither.
    const auto& when = m.internalDate ? m.internalDate : m.date;
    // Starts as null, and the first push_back turns it into an array. A message without labels is
    // therefore sent with "labels": null, not an empty array, and scripts have to accept that.
    nlohmann::json labels = nullptr;
    for (const auto& l : m.labels) labels.push_back(labelJson(l));
    return {
        {"id", m.id},
        {"subject", m.subject},
        {"fromAddress", m.fromAddress},
        {"fromName", m.fromName},
        {"internalDate", when ? nlohmann::json(timeutil::formatUtc(*when)) : nlohmann::json(nullptr)},
        {"isRead", m.isRead},
        {"isStarred", m.isStarred},
        {"isArchived", m.isArchived},
        {"hasAttachments", m.hasAttachments},
        {"spamScore", m.spamScore ? nlohmann::json(*m.spamScore) : nlohmann::json(nullptr)},
        {"isSpam", m.isSpam},
        {"labels", std::move(labels)},
    };
}

// A template that does not parse does not stop construction. list_ stays null and listError_ keeps
// the reason, which messageListFragment reports with a 500; mailboxView does not use list_.
MailboxHandler::MailboxHandler(std::string listTemplate, std::shared_ptr<const ShellTemplates> shell,
                               SyncProgressLookup progress)
    : shell_(std::move(shell)), progress_(std::move(progress)) {
    auto t = std::make_shared<tmpl::Template>("msglist", web::templateFuncsWithoutBodies());
    if (auto p = t->parse(listTemplate); !p) {
        log::line("[web] message list template: {}", p.error().message);
        listError_ = p.error().message;
        return;
    }
    list_ = std::move(t);
}

// Passes no shell templates, which makes mailboxView render through renderAppShell instead of
// renderAppShellWith.
std::shared_ptr<MailboxHandler> MailboxHandler::embedded(SyncProgressLookup progress) {
    auto text = web::loadTemplate("partials/mailbox_list.html");
    if (!text) log::line("[web] message list template: {}", text.error().message);
    return std::make_shared<MailboxHandler>(text ? std::move(*text) : std::string(), nullptr, std::move(progress));
}

void MailboxHandler::mailboxView(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[db] MailboxHandler::mailboxView", "Internal Server Error");
    const auto email = middleware::getEmail(req);
    if (email.empty()) return res.redirect(303, "/login");
    auto segments = mailboxSegments(req.path);
    // A single segment is taken as a label: "/mailbox/work" is sent on to the same label under the
    // signed-in address. "/mailbox/" gains an empty second segment that way, which readListRequest
    // then reads as the inbox, so the redirect does not repeat.
    if (segments.size() == 1) return res.redirect(303, "/mailbox/" + email + "/" + std::string(segments[0]));

    auto r = readListRequest(**pool, req, segments);
    // Must stay ahead of readRows. A message stored between the two reads has an id above the
    // mark, so the event stream can still deliver it. In the opposite order it could be missing
    // from the rows yet already covered by the mark.
    const auto context = readListContext(**pool, r.email, progress_);
    auto page = readRows(**pool, r);
    // A label the mailbox does not have is a page that is not there, not a
    // failure of the server.
    if (!page && page.error().is(ErrorKind::NotFound))
        return renderNotice(**pool, req, res, 404,
                            {"Label not found", "This mailbox has no label \"" + r.slug + "\"."});
    if (!page) {
        res.setHeader("X-Content-Type-Options", "nosniff");
        return res.send(500, "text/plain; charset=utf-8", "Failed to load messages: " + page.error().message);
    }

    PageRecord record;
    record.kind = PageKind::Mailbox;
    record.labelSlug = r.slug;
    fillSidebar(**pool, record, email);

    // Needs fillSidebar to have run: the labels, totals, dark mode and settings below are copied
    // from record into the list's data, where the content template looks them up.
    auto data = listRecord(r, *page, context);
    tmpl::List labels;
    for (const auto& l : record.labels) labels.push_back(web::labelValue(l));
    data.emplace("Labels", tmpl::Value(std::move(labels)));
    data.emplace("TotalUnread", record.totalUnread);
    data.emplace("TotalRead", record.totalRead);
    data.emplace("DarkMode", record.darkMode);
    data.emplace("IsAdmin", middleware::getIsAdmin(req));
    // Settings pass through JSON to become a template value, so the template sees them under their
    // JSON key names.
    data.emplace("Settings", record.settings ? tmpl::Value::fromJson(nlohmann::json(*record.settings)) : tmpl::Value());
    record.data = tmpl::Value(std::move(data));
    if (shell_) return renderAppShellWith(**pool, *shell_, req, res, "mailbox", record);
    renderAppShell(**pool, req, res, "mailbox", record);
}

void MailboxHandler::messageListFragment(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    if (!pool)
        return answerError(res, pool.error(), "[db] MailboxHandler::messageListFragment", "Internal Server Error");
    auto segments = mailboxSegments(req.path);
    // The fragment needs both the address and the label in its path. A single segment, which the
    // full page answers with a redirect, is refused here.
    if (segments.size() < 2) {
        res.setHeader("X-Content-Type-Options", "nosniff");
        return res.send(400, "text/plain; charset=utf-8", "Bad request");
    }
    auto r = readListRequest(**pool, req, segments);
    const auto context = readListContext(**pool, r.email, progress_);
    auto page = readRows(**pool, r);
    if (!page) {
        res.setHeader("X-Content-Type-Options", "nosniff");
        return res.send(page.error().is(ErrorKind::NotFound) ? 404 : 500, "text/plain; charset=utf-8",
                        "Error: " + page.error().message);
    }

    if (!list_) return errorText(res, 500, "Template error: " + listError_);
    // Rendered whole before anything is sent: a failing template answers 500
    // and the shell swaps nothing in.
    std::string html;
    // Reserving 64 KiB up front spares repeated reallocation while the rows are appended.
    html.reserve(64 * 1024);
    if (auto e = list_->executeTo(html, "mailbox_content", tmpl::Value(listRecord(r, *page, context))); !e) {
        log::line("[web] message list of {}: {}", r.email, e.error().message);
        return errorText(res, 500, "Template error: " + e.error().message);
    }
    res.send(200, "text/html; charset=utf-8", html);
}

// Takes its two parameters from a JSON body on POST and from the query otherwise. The body is read
// strictly, a wrong type answering 400, whereas a query afterId that is not a whole number counts
// as 0. Either way an absent or empty mailbox means the inbox.
void MailboxHandler::messagesSince(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] MailboxHandler::messagesSince", "Internal Server Error");
    auto pool = *db;
    const auto email = middleware::getEmail(req);
    if (email.empty()) return errorText(res, 401, "Not authenticated");

    std::string mailbox;
    int64_t afterID = 0;
    if (req.method == "POST") {
        auto text = req.bodyText();
        // A body that cannot be read is parsed as empty text, which is not valid JSON, so it ends
        // in the same 400 as a malformed one.
        auto body = nlohmann::json::parse(text ? *text : std::string(), nullptr, false);
        if (!body.is_object()) return errorText(res, 400, "Bad request");
        auto m = body.find("mailbox");
        auto a = body.find("afterId");
        if ((m != body.end() && !m->is_null() && !m->is_string()) ||
            (a != body.end() && !a->is_null() && !a->is_number_integer()))
            return errorText(res, 400, "Bad request");
        if (m != body.end() && m->is_string()) mailbox = m->get<std::string>();
        if (a != body.end() && a->is_number_integer()) afterID = a->get<int64_t>();
    } else {
        mailbox = req.query("mailbox");
        auto text = req.query("afterId");
        int64_t n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec == std::errc() && end == text.data() + text.size()) afterID = n;
    }
    if (mailbox.empty()) mailbox = "inbox";

    auto rows = db::getNewMessagesSince(*pool, email, mailbox, afterID, kListPageSize);
    if (!rows) return errorText(res, rows.error().is(ErrorKind::NotFound) ? 404 : 500, rows.error().message);
    // Stays null when there are no new rows, so the answer is then "count": 0 with "messages":
    // null.
    nlohmann::json messages = nullptr;
    for (const auto& m : *rows) {
        // The page inserts the list's own row, as it does for a new_message event.
        auto item = liveItemJson(m);
        item["html"] = renderMessageRow(m, mailbox);
        messages.push_back(std::move(item));
    }
    jsonAnswer(res, {{"count", rows->size()}, {"messages", std::move(messages)}});
}

// Results are ordered "desc" whatever the request or the user's settings say; resolveListSort is
// not consulted.
void MailboxHandler::searchAPI(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] MailboxHandler::searchAPI", "Internal Server Error");
    auto pool = *db;
    const auto email = middleware::getEmail(req);
    const int64_t page = pageNumber(req.query("page"));
    auto found = db::searchMessagesSorted(*pool, email, req.query("q"), page, kListPageSize, "desc");
    if (!found) return errorText(res, 500, found.error().message);
    // Written straight from the rows: the same bytes as the json value.
    std::string body;
    json::ObjectWriter answer(body);
    // A place to append the member's raw value. Exactly one complete JSON value has to be written
    // through it before the next member is started, or the answer is no longer valid JSON.
    std::string& messages = answer.member("messages");
    // An empty result is written as null, in keeping with messagesSince.
    if (found->rows.empty()) {
        messages += "null";
    } else {
        models::appendJson(messages, found->rows);
    }
    answer.integer("page", page).integer("per_page", kListPageSize).integer("total", found->total).close();
    body.push_back('\n');
    res.send(200, "application/json", body);
}

}  // namespace quillmar::handlers
