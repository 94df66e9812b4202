/*
 * Answers requests for one stored message as a full page, as an HTML fragment or as JSON, and
 * serves its raw header block and its attachments. The page and the fragment take the same path:
 * openView parses the address, loads the message and marks it read, refetchIfDue fills in a
 * missing body, and attachments, invitation, labels and neighbours are then gathered in a
 * MessageView. viewFields consumes that view, so everything must be in it by then. A helper that
 * returns an empty result has already answered, and its caller just returns. The handlers share
 * the configuration, the mail server reads and an optional store of sanitised bodies.
 */
#include "server/handlers/message_view.h"

#include "db/attachments.h"
#include "db/counts.h"
#include "db/handle.h"
#include "db/labels.h"
#include "db/message_list.h"
#include "db/message_record.h"
#include "db/search_store.h"
#include "db/user_settings.h"
#include "db/users.h"
#include "platform/log.h"
#include "platform/tmpl/template.h"
#include "server/handlers/app_shell.h"
#include "server/handlers/change_events.h"
#include "server/handlers/invites.h"
#include "server/handlers/labels.h"
#include "server/handlers/mailbox.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "server/middleware/delegation.h"
#include "web/funcs_text.h"
#include "web/funcs_values.h"
#include "web/link_rewrite.h"
#include "web/sanitize.h"
#include "web/template_funcs.h"
#include "web/template_loader.h"

#include <nlohmann/json.hpp>

#include <malloc.h>

namespace quillmar::handlers {
namespace {

// From this spam score on, remote images of a message wait for the user.
constexpr int kHoldImagesScore = 40;

// In bytes. HTML shorter than this makes refetchIfDue count the stored attachments of a message
// that is not flagged as having some.
constexpr size_t kShortHTML = 200;

// Tells two failures apart for openView: `valid` is false when the path has too few segments,
// while an empty `id` on a valid path means the third segment was not an ID.
struct ViewPath {
    std::string slug;
    std::optional<int64_t> id;
    bool valid = false;
};

// Splits what follows the prefix at the slashes. "/mailbox/me/inbox/42" gives "me", "inbox" and
// "42", so the slug is "inbox" and the ID 42; "/mailbox/me/inbox" has two parts and stays invalid.
// The first part is dropped because the account comes from the request context, and parts after
// the third are ignored.
ViewPath viewPath(std::string_view path) {
    constexpr std::string_view prefix = "/mailbox/";
    ViewPath v;
    if (!path.starts_with(prefix)) return v;
    path.remove_prefix(prefix.size());
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        auto slash = path.find('/', start);
        // On the last piece `slash` is npos, which as a length means the rest of the path. A
        // trailing slash yields an empty last piece.
        parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.size() < 3) return v;
    v.valid = true;
    v.slug = std::string(parts[1]);
    v.id = parseID(parts[2]);
    return v;
}

// The bodies move into the value: a large one is held once.
tmpl::Value messageValue(models::Message&& m) {
    // Reads the message while it is whole, so it has to come before the bodies are moved out
    // below.
    auto v = listItemValue(m);
    tmpl::Map map = v.entries();
    map.emplace("CcAddress", m.ccAddress);
    map.emplace("BodyText", std::move(m.bodyText));
    map.emplace("BodyHTML", std::move(m.bodyHTML));
    map.emplace("BodyFetched", m.bodyFetched);
    map.emplace("SpamReasons", m.spamReasons);
    return tmpl::Value(std::move(map));
}

// The filename passes through visibleDirectionControls before it is shown; the download name is
// built separately, by contentDisposition.
tmpl::Value attachmentsValue(const std::vector<models::Attachment>& list) {
    tmpl::List out;
    for (const auto& a : list)
        out.push_back(tmpl::Value(tmpl::Map{{"ID", a.id},
                                            {"Filename", web::visibleDirectionControls(a.filename)},
                                            {"ContentType", a.contentType},
                                            {"Size", a.size}}));
    return tmpl::Value(std::move(out));
}

// Labels for the page's own list of them. The chips on the message use chipLabelsValue, which adds
// checked colours.
tmpl::Value labelsValue(const std::vector<models::Label>& labels) {
    tmpl::List out;
    for (const auto& l : labels) out.push_back(web::labelValue(l));
    return tmpl::Value(std::move(out));
}

// A label's chip colours, from a colour that can only be "#" and six hex
// digits: labels made before colours were checked may hold anything.
tmpl::Value chipLabelsValue(const std::vector<models::Label>& labels) {
    tmpl::List out;
    for (const auto& l : labels) {
        tmpl::Map entries = web::labelValue(l).entries();
        // The fallback grey replaces the whole colour, so both entries below are built from a
        // string of "#" and six hex digits.
        std::string color = isLabelColor(l.color) ? l.color : "#6b7280";
        // Two more hex digits give the colour an alpha: "#6b7280" becomes "#6b728022", and 0x22 is
        // 34 of 255, about 13 percent opaque. This works only on the six-digit form checked above.
        entries.emplace("chip_background", tmpl::Value::css(color + "22"));
        entries.emplace("safe_color", tmpl::Value::css(color));
        out.push_back(tmpl::Value(std::move(entries)));
    }
    return tmpl::Value(std::move(out));
}

// The list the view came from, with its search and sort.
std::string backURL(const std::string& email, const std::string& slug, const std::string& query,
                    const std::string& sort) {
    // Descending order is the default and is left out. A search for "tax" in ascending order ends
    // in "?q=tax&sort=asc", the same list without a search in "?sort=asc", and a plain descending
    // list has no query string.
    std::string url = "/mailbox/" + http::encodePath(email) + "/" + http::encodePath(slug);
    if (!query.empty()) {
        url += "?q=" + http::encodeQueryComponent(query);
        if (sort == "asc") url += "&sort=asc";
    } else if (sort == "asc") {
        url += "?sort=asc";
    }
    return url;
}

// Everything the page and the fragment share.
struct MessageView {
    std::string email;
    std::string slug;
    // Not empty when the message was opened from a search; the neighbours are then looked up among
    // the search results.
    std::string query;
    // Either "asc" or "desc": openView turns any other request value into "desc".
    std::string sort;
    models::Message message;
    std::vector<models::Attachment> attachments;
    std::vector<models::Label> messageLabels;
    // Keeps its default when the lookup fails, and the message is shown all the same.
    db::Neighbors neighbors;
    std::optional<models::MessageInvite> invite;
};

// The red banner: the spam label, a spam verdict or a score of 80 or more.
bool spamView(const MessageView& v) {
    // A missing score counts as 0. The bar is higher than kHoldImagesScore, so a message scoring
    // 55 has its images held but gets no banner unless the verdict or the label asks for one.
    if (v.message.isSpam || v.message.spamScore.value_or(0) >= 80) return true;
    for (const auto& l : v.messageLabels)
        if (l.slug == "spam") return true;
    return false;
}

// The message moves into the fields; the view is spent.
tmpl::Map viewFields(MessageView&& v) {
    // These entries are built while the view is still complete; the back link, the banner and the
    // image hold are derived here from its slug, search, sort, labels and score.
    tmpl::Map fields{
        {"Attachments", attachmentsValue(v.attachments)},
        {"Invite", v.invite ? inviteValue(*v.invite) : tmpl::Value()},
        {"Email", v.email},
        {"LabelSlug", v.slug},
        {"SearchQuery", v.query},
        {"SortOrder", v.sort},
        {"MessageLabels", chipLabelsValue(v.messageLabels)},
        {"PrevID", v.neighbors.previous},
        {"NextID", v.neighbors.next},
        {"BackURL", backURL(v.email, v.slug, v.query, v.sort)},
        {"SpamView", spamView(v)},
        {"HoldImages", v.slug == "spam" || v.message.spamScore.value_or(0) >= kHoldImagesScore},
    };
    // Comes last because the SpamView and HoldImages entries above still read v.message, which is
    // moved away here.
    fields.emplace("Message", messageValue(std::move(v.message)));
    return fields;
}

// Parsing and sanitising a large body leaves the heap holding pages that the
// allocator keeps for later: after such a view they go back to the system,
// or one big message would keep the server hundreds of megabytes larger.
constexpr std::size_t kTrimAfterBody = 1u << 20;

// Trims the heap in its destructor. Locals are destroyed in reverse order, so a handler must
// declare this before the objects that hold the body; declared after them, it would run while
// their memory is still in use.
struct ReturnFreedMemory {
    // Stays 0 until the handler sets it, so an early return does not trim. It is set after the
    // refetch, which can replace the body, and before the body is moved on.
    std::size_t bodyBytes = 0;
    ReturnFreedMemory() = default;
    // A copy would trim a second time, and at the end of its own scope rather than the handler's.
    ReturnFreedMemory(const ReturnFreedMemory&) = delete;
    ReturnFreedMemory& operator=(const ReturnFreedMemory&) = delete;
    ~ReturnFreedMemory() {
        // A glibc call that has to go through the heap, so it is kept for HTML bodies of 1 << 20 =
        // 1,048,576 bytes or more.
        if (bodyBytes >= kTrimAfterBody) ::malloc_trim(0);
    }
};

const std::string& messageTemplateText() {
    // The static is initialised once, by the first fragment request, even when several threads
    // arrive together. A failed load is logged then and not tried again while the process runs,
    // and a changed template file needs a restart to show.
    static const std::string text = [] {
        auto t = web::loadTemplate("partials/message_detail.html");
        if (!t) log::line("[mailbox] message template: {}", t.error().message);
        return t ? std::move(*t) : std::string();
    }();
    return text;
}

}  // namespace

// Goes by the leading bytes alone, whatever type was declared. An empty result means none of the
// four formats, which serveAttachment takes as "send it as a download".
std::string_view sniffImageType(std::string_view b) {
    if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
    // In a RIFF file the name of the format follows four bytes of tag and four of length, hence
    // offset 8. The size test comes first because substr throws when its start lies past the end.
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    return {};
}

// Builds the ASCII name and the percent-encoded name in one pass. "é.txt" as an attachment gives
// filename="__.txt" and filename*=UTF-8''%C3%A9.txt: the é is two UTF-8 bytes, so it leaves two
// underscores.
std::string contentDisposition(std::string_view kind, std::string_view filename) {
    if (filename.empty()) filename = "attachment";
    std::string ascii, encoded;
    bool plain = true;
    // The bytes must be unsigned: as negative chars, those from 0x80 up would miss the range
    // tests, be invalid for isalnum and give a wrong index into the hex digits.
    for (unsigned char c : filename) {
        // A line break in the name would end the header line, so it becomes a space. The control
        // characters left after this are dropped from both forms.
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
        if (c < 0x20 || c == 0x7f) continue;
        if (c >= 0x80) {
            plain = false;
            ascii += '_';
        } else {
            if (c == '"' || c == '\\') ascii += '\\';
            ascii += char(c);
        }
        // These are the characters RFC 5987 lets stand for themselves in an extended value. Others
        // are written as two hex digits, so a space, 0x20, becomes "%20".
        if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos) {
            encoded += char(c);
        } else {
            constexpr char hex[] = "0123456789ABCDEF";
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
        // These are ASCII, but clients differ in how they read them inside the quoted form, so the
        // encoded form is sent as well. "50%.pdf" goes out as filename="50%.pdf" followed by
        // filename*=UTF-8''50%25.pdf.
        if (c == '"' || c == '\\' || c == '%' || c == ';') plain = false;
    }
    std::string out = std::string(kind) + "; filename=\"" + ascii + "\"";
    if (!plain) out += "; filename*=UTF-8''" + encoded;
    return out;
}

// "/mailbox/me/inbox" passes and "/mailbox//x" does not. Browsers treat a backslash in a web
// address like a slash, so a path holding one is refused too.
bool isMailboxPath(std::string_view url) {
    return url.starts_with("/mailbox/") && url.find("//") == std::string_view::npos &&
           url.find('\\') == std::string_view::npos;
}

// The configuration is kept by reference and must outlive the handler. `bodies` may be null:
// messageJSON then calls the sanitiser directly, and the two views pass the null pointer on.
MessageViewHandler::MessageViewHandler(const config::Config& cfg, MessageFetch fetch,
                                       std::shared_ptr<web::SanitizedBodies> bodies)
    : cfg_(cfg), fetch_(std::move(fetch)), bodies_(std::move(bodies)) {}

namespace {

// Stored bodies that are missing or suspect are fetched from the mail server
// again; `logFailure` says what the caller wants logged.
void refetchIfDue(sql::Queryable& q, const config::Config& cfg, const MessageFetch& fetch, const std::string& email,
                  models::Message& m, const std::function<void(std::string_view what, const Error&)>& logFailure) {
    // Three cases make a fetch due: the body was never fetched, both bodies are empty, or the HTML
    // is very short and no attachment is stored. When a later step fails, the message keeps the
    // bodies it had.
    bool due = !m.bodyFetched;
    // Asked only about a fetched message with two empty bodies, since asking uses up that
    // message's retry. Without this limit a message that really is empty would go to the mail
    // server on each view.
    if (!due && m.bodyText.empty() && m.bodyHTML.empty()) due = fetch.refetchEmpty(m.id);
    // A failed count is taken as 1, so a database error does not cause a fetch. HTML of 120 bytes
    // with no attachment flag and a count of 0 is fetched again.
    if (!due && !m.bodyHTML.empty() && m.bodyHTML.size() < kShortHTML && !m.hasAttachments)
        due = db::getAttachmentCount(q, email, m.id).value_or(1) == 0;
    if (!due) return;
    auto user = db::getUser(q, email);
    // The lookup can fail or succeed without finding a row, and both are reported as "GetUser".
    // The result must be tested before it is dereferenced.
    if (!user || !*user) return logFailure("GetUser", user ? Error{"no such user"} : user.error());
    auto password = cfg.decryptPassword((*user)->encryptedPassword);
    if (!password) return logFailure("decrypt password", password.error());
    auto body = fetch.body(email, *password, cfg, m.id);
    if (!body) return logFailure("FetchMessageBody", body.error());
    // Both bodies are replaced together, so text and HTML come from the same fetch. Callers
    // measure the body after this.
    m.bodyText = std::move(body->text);
    m.bodyHTML = std::move(body->html);
    m.bodyFetched = true;
}

}  // namespace

// The message a view path names, loaded and marked read; nothing when the
// answer has been sent. The page tells a failed read from a missing message,
// the fragment answers 404 for both.
namespace {

std::optional<MessageView> openView(sql::Queryable& q, http::Request& req, http::Response& res, bool readFailureIs500) {
    // Sends the answer and returns the empty result in one step, so a refusal cannot go on to load
    // the message.
    auto refuse = [&](int status, std::string_view text) -> std::optional<MessageView> {
        plainText(res, status, text);
        return std::nullopt;
    };
    auto path = viewPath(req.path);
    if (!path.valid) return refuse(400, "Bad request");
    if (!path.id) return refuse(400, "Invalid message ID");
    MessageView v;
    // The account is the one set for the request, not the one written in the path.
    v.email = middleware::getEmail(req);
    v.slug = path.slug;
    v.query = req.query("q");
    v.sort = req.query("sort") == "asc" ? "asc" : "desc";
    auto msg = db::getMessage(q, v.email, *path.id);
    // With readFailureIs500 unset, a failed read falls through to the next line, where it must be
    // tested before the second dereference.
    if (!msg && readFailureIs500) return refuse(500, "Failed to load message: " + msg.error().message);
    if (!msg || !*msg) return refuse(404, "Message not found");
    v.message = std::move(**msg);
    // Opening marks read in the account's own mailbox, and for a delegate
    // allowed to change it; a delegate who may only read leaves it as it is.
    auto delegation = middleware::getDelegation(req);
    // No delegation means the users are in their own mailbox and may mark. A delegate needs the
    // Edit permission.
    const bool mayMark = !delegation || middleware::grants(delegation->permissions, middleware::Need::Edit);
    if (!v.message.isRead && mayMark) {
        // Shown as read either way; the next sync or view tries the flag again.
        if (auto r = db::markMessageRead(q, v.email, v.message.id, true); !r)
            log::line("[mailbox] {}: mark read msg {}: {}", v.email, v.message.id, r.error().message);
        v.message.isRead = true;
    }
    return v;
}

}  // namespace

void MessageViewHandler::messageDetail(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] MessageViewHandler::messageDetail", "Internal Server Error");
    auto pool = *db;
    ReturnFreedMemory trim;  // after everything below is freed
    // `true` makes a failed database read a 500 here, distinct from the 404 for a missing message.
    auto opened = openView(*pool, req, res, true);
    if (!opened) return;
    MessageView& v = *opened;
    // refetchIfDue names the failed step by a fixed string and the tests here compare against it,
    // so the two places must change together. Any other step would be logged as a fetch error.
    refetchIfDue(*pool, cfg_, fetch_, v.email, v.message, [&](std::string_view what, const Error& e) {
        if (what == "GetUser")
            log::line("[mailbox] {}: GetUser error fetching body for msg {}: {}", v.email, v.message.id, e.message);
        else if (what == "decrypt password")
            log::line("[mailbox] {}: decrypt password error for msg {}: {}", v.email, v.message.id, e.message);
        else log::line("[mailbox] {}: FetchMessageBody error for msg {}: {}", v.email, v.message.id, e.message);
    });
    trim.bodyBytes = v.message.bodyHTML.size();
    // From here on a failed lookup leaves its part of the view empty instead of failing the page.
    if (auto a = db::getAttachments(*pool, v.email, v.message.id)) v.attachments = std::move(*a);
    // The first view extracts the invitation a stored calendar part carries.
    v.invite = loadInvite(cfg_, v.email, v.message.id, true, &v.message);

    PageRecord record;
    record.kind = PageKind::Message;
    record.labelSlug = v.slug;
    record.bodies = bodies_.get();
    // Has to run before the fields below copy the labels, the totals and the dark mode setting out
    // of the record.
    fillSidebar(*pool, record, v.email);
    if (auto l = db::getMessageLabels(*pool, v.email, v.message.id)) v.messageLabels = std::move(*l);
    auto n = v.query.empty() ? db::getMessageNeighbors(*pool, v.email, v.slug, v.message.id)
                             : db::getMessageNeighborsSearch(*pool, v.email, v.query, v.message.id);
    if (n) v.neighbors = *n;

    // `v` is spent after this. The fields added below come from the record and the request.
    auto fields = viewFields(std::move(v));
    fields.emplace("Labels", labelsValue(record.labels));
    fields.emplace("TotalUnread", record.totalUnread);
    fields.emplace("TotalRead", record.totalRead);
    fields.emplace("DarkMode", record.darkMode);
    fields.emplace("IsAdmin", middleware::getIsAdmin(req));
    record.data = tmpl::Value(std::move(fields));
    renderAppShell(*pool, req, res, "message", record);
}

void MessageViewHandler::messageDetailFragment(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db)
        return answerError(res, db.error(), "[db] MessageViewHandler::messageDetailFragment", "Internal Server Error");
    auto pool = *db;
    ReturnFreedMemory trim;  // after everything below is freed
    auto opened = openView(*pool, req, res, false);
    if (!opened) return;
    MessageView& v = *opened;
    // Logs only a failed read from the mail server; a failed user lookup or decryption leaves the
    // stored body without a log line.
    refetchIfDue(*pool, cfg_, fetch_, v.email, v.message, [&](std::string_view what, const Error& e) {
        if (what == "FetchMessageBody")
            log::line("[mailbox] {}: FetchMessageBody (fragment) error for msg {}: {}", v.email, v.message.id,
                      e.message);
    });
    trim.bodyBytes = v.message.bodyHTML.size();
    if (auto a = db::getAttachments(*pool, v.email, v.message.id)) v.attachments = std::move(*a);
    // The first view extracts the invitation a stored calendar part carries.
    v.invite = loadInvite(cfg_, v.email, v.message.id, true, &v.message);
    if (auto l = db::getMessageLabels(*pool, v.email, v.message.id)) v.messageLabels = std::move(*l);
    auto n = v.query.empty() ? db::getMessageNeighbors(*pool, v.email, v.slug, v.message.id)
                             : db::getMessageNeighborsSearch(*pool, v.email, v.query, v.message.id);
    if (n) v.neighbors = *n;

    // Copied because the view is moved away for rendering while the functions given to the
    // template still need the account.
    const std::string email = v.email;
    // The functions own their copies of the pool handle and the account, so they do not depend on
    // this handler's locals. They let the template read inline images and use the body store of
    // this account while it renders.
    tmpl::Template t("msgdetail", web::templateFuncs(
                                      web::OwnOrigin(cfg_.origin),
                                      [pool, email](int64_t id) { return db::getInlineAttachments(*pool, email, id); },
                                      [bodies = bodies_.get(), email] {
                                          return web::BodyCacheScope{bodies, email};
                                      }));
    if (auto r = t.parse(messageTemplateText()); !r) {
        log::line("[mailbox] MessageDetailFragment template error: {}", r.error().message);
        return plainText(res, 500, "Template error");
    }
    // Rendered into a string first: an error halfway through can then still be answered with a
    // 500, as nothing has been sent.
    std::string out;
    if (auto r = t.executeTo(out, "message_content", tmpl::Value(viewFields(std::move(v)))); !r) {
        log::line("[mailbox] MessageDetailFragment template error: {}", r.error().message);
        return plainText(res, 500, "Template error");
    }
    res.send(200, "text/html; charset=utf-8", out);
}

// Loads the message directly instead of through openView, so fetching it for a reply or a forward
// does not mark it read.
void MessageViewHandler::messageJSON(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] MessageViewHandler::messageJSON", "Internal Server Error");
    auto pool = *db;
    auto id = parseID(req.query("id"));
    if (!id) return errorText(res, 400, "Invalid message ID");
    auto email = middleware::getEmail(req);
    ReturnFreedMemory trim;  // after everything below is freed
    auto msg = db::getMessage(*pool, email, *id);
    if (!msg || !*msg) return errorText(res, 404, "Message not found");
    auto& m = **msg;
    // Failures are dropped without a log line, and the answer carries whatever body was stored.
    refetchIfDue(*pool, cfg_, fetch_, email, m, [](std::string_view, const Error&) {});
    trim.bodyBytes = m.bodyHTML.size();
    // Reply and forward quote this body into the compose page: it gets the
    // message view's own treatment, so nothing the view would not load loads
    // there, and images the view holds back stay held.
    if (!m.bodyHTML.empty()) {
        const web::OwnOrigin own(cfg_.origin);
        bool inSpam = false;
        // If the labels cannot be read, `inSpam` stays false and the score alone decides.
        if (auto labels = db::getMessageLabels(*pool, email, m.id)) {
            for (const auto& l : *labels) inSpam = inSpam || l.slug == "spam";
        }
        // Captures by reference, so it must not be kept beyond this call.
        const web::InlineImageReader images = [&](int64_t mid) { return db::getInlineAttachments(*pool, email, mid); };
        if (inSpam || m.spamScore.value_or(0) >= kHoldImagesScore) {
            // With or without the body store, the choice is the same: no images on this side,
            // inline images resolved on the other. The HTML is replaced in place, so the JSON
            // below carries the sanitised form.
            m.bodyHTML = bodies_ ? bodies_->noImages(email, m.bodyHTML, own) : web::safeHTMLNoImages(m.bodyHTML, own);
        } else {
            m.bodyHTML = bodies_ ? bodies_->withCID(email, m.id, m.bodyHTML, images, own)
                                 : web::safeHTMLWithCID(m.id, m.bodyHTML, images, own, email);
        }
    }
    jsonAnswer(res, m);
}

// Answers from the stored header block when there is one; otherwise reads it from the mail server
// and stores it for the next request.
void MessageViewHandler::messageHeaders(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] MessageViewHandler::messageHeaders", "Internal Server Error");
    auto pool = *db;
    auto id = parseID(req.query("id"));
    if (!id) return errorText(res, 400, "Invalid message ID");
    auto email = middleware::getEmail(req);
    auto msg = db::getMessage(*pool, email, *id);
    if (!msg || !*msg) return errorText(res, 404, "Message not found");
    auto stored = db::getRawHeaders(*pool, email, *id);
    if (!stored) log::line("[mailbox] {}: GetRawHeaders error for msg {}: {}", email, *id, stored.error().message);
    // An empty block counts as not stored, and a failed read goes on to the mail server as well.
    if (stored && !stored->empty()) return jsonAnswer(res, {{"headers", *stored}});
    auto user = db::getUser(*pool, email);
    if (!user || !*user) return errorText(res, 500, "User not found");
    auto password = cfg_.decryptPassword((*user)->encryptedPassword);
    if (!password) return errorText(res, 500, "Password decrypt failed");
    auto block = fetch_.headers(email, *password, cfg_, *id);
    // This failure is sent as a JSON object with an "error" key in place of "headers", so the
    // client has to look at which key it got.
    if (!block) return jsonAnswer(res, {{"error", block.error().message}});
    // A failed write costs only the stored copy: the block is still answered, and a later request
    // fetches it again.
    if (auto r = db::setRawHeaders(*pool, email, *id, *block); !r)
        log::line("[mailbox] {}: SetRawHeaders cache error for msg {}: {}", email, *id, r.error().message);
    jsonAnswer(res, {{"headers", *block}});
}

void MessageViewHandler::serveAttachment(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] MessageViewHandler::serveAttachment", "Internal Server Error");
    auto pool = *db;
    constexpr std::string_view prefix = "/api/attachments/";
    std::string_view rest = req.path;
    // A path without the prefix is emptied and ends in the 400 below.
    // "/api/attachments/17/report.pdf" leaves "17" as the ID; what follows the next slash is
    // ignored.
    rest.remove_prefix(rest.starts_with(prefix) ? prefix.size() : rest.size());
    auto first = rest.substr(0, rest.find('/'));
    if (first.empty()) return plainText(res, 400, "Bad request");
    auto id = parseID(first);
    if (!id) return plainText(res, 400, "Invalid attachment ID");
    auto email = middleware::getEmail(req);
    auto found = db::getAttachmentContent(*pool, email, *id);
    if (!found)
        return answerError(res, found.error(), "[mailbox] serveAttachment", "Internal Server Error", ErrorBody::Plain);
    if (!*found) return plainText(res, 404, "Attachment not found");
    auto& row = *found;
    // Content shared by several messages is stored under the name the first
    // one gave it; the message it is downloaded from names it its own way.
    if (auto viewed = parseID(req.query("message"))) {
        auto naming = db::getLinkNaming(*pool, email, *viewed, *id);
        if (!naming)
            log::line("[mailbox] serveAttachment: naming of {} in message {}: {}", *id, *viewed,
                      naming.error().message);
        else if (*naming) {
            row->filename = std::move((*naming)->filename);
            row->contentType = std::move((*naming)->contentType);
        }
    }
    std::string content = std::move(row->content);
    // The bytes are either in the row or in a file under the attachment directory, and the row is
    // tried first.
    if (content.empty()) {
        if (row->storagePath.empty()) return plainText(res, 404, "Attachment content not available");
        auto file = db::readAttachmentFile(cfg_.attachmentDir, row->storagePath);
        if (!file) return plainText(res, 404, "Attachment file not found");
        content = std::move(*file);
    }
    // The sender chose the type: only bytes that are one of four image
    // formats are shown in the page; anything else is a download, and never
    // runs as a document of this site.
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("Content-Security-Policy", "sandbox");
    auto image = sniffImageType(content);
    if (!image.empty()) {
        // An image with a content ID is one a message body can refer to, so it is likely to be
        // asked for on repeated views. The browser may keep it for 86400 seconds, one day, but
        // shared caches may not.
        if (!row->contentID.empty()) res.setHeader("Cache-Control", "private, max-age=86400");
        res.setHeader("Content-Disposition", contentDisposition("inline", row->filename));
        // The type sent is the one found in the bytes, not the one stored with the attachment.
        return res.send(200, image, content);
    }
    res.setHeader("Content-Disposition", contentDisposition("attachment", row->filename));
    res.send(200, row->contentType.empty() ? "application/octet-stream" : row->contentType, content);
}

}  // namespace quillmar::handlers
