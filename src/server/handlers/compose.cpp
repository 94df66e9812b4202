/*
 * Answers the compose page, sending, scheduling and the outbox. Send and schedule requests pass
 * through decodeBody, pickedFiles and addressFields, which refuse bad input before anything is
 * sent or stored. References to stored attachments in the HTML are then replaced by
 * rewriteAttachmentRefs, as cid parts for a send and as data URLs for a scheduled message. Once
 * the sender has delivered, a background task puts the copy in Sent and the To addresses are saved
 * as contacts; failures there are only logged. The counter copies_ is shared with those tasks.
 */
#include "server/handlers/compose.h"

#include "db/attachments.h"
#include "db/contacts.h"
#include "db/counts.h"
#include "db/handle.h"
#include "db/labels.h"
#include "db/scheduled_mail.h"
#include "db/user_settings.h"
#include "db/users.h"
#include "platform/log.h"
#include "platform/mime/address.h"
#include "platform/timeutil.h"
#include "platform/tmpl/template.h"
#include "server/handlers/app_shell.h"
#include "server/handlers/mailto.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "smtp/encode.h"
#include "smtp/envelope.h"
#include "web/funcs_values.h"
#include "web/template_funcs.h"
#include "web/template_loader.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <variant>

namespace quillmar::handlers {
namespace {

using nlohmann::json;
using namespace std::chrono;

// The mailbox a delegate's view names in the address goes with it: the
// reference is replaced whole.
const RE2& attachmentURLRegex() {
    // Built once, on first use, and shared by later calls. Group 1 is the path, group 2 the id and
    // group 3 the optional mailbox: /api/attachments/42?email=a%40x.org gives "/api/attachments/",
    // "42" and "?email=a%40x.org". A quote or an & fits no group, so the match ends before it.
    static const RE2 re("(/api/attachments/)([0-9]+)(\\?email=[A-Za-z0-9%._~+-]*)?");
    return re;
}

// A JSON object whose named fields are texts (or null, or absent).
struct Body {
    json j;
    bool ok = false;
    std::string text(const char* key) const {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    }
};

// Parses without exceptions: bad JSON gives a discarded value, which is no object, so ok stays
// false. It turns true only after the named keys are checked. Keys that are not named, such as
// attachments or id, are left for the caller to check, and a caller must stop when ok is false.
Body decodeBody(const http::Request& req, std::initializer_list<const char*> textKeys) {
    Body b;
    auto text = req.bodyText();
    if (!text) return b;
    b.j = json::parse(*text, nullptr, false);
    if (!b.j.is_object()) return b;
    for (const char* k : textKeys) {
        auto it = b.j.find(k);
        if (it != b.j.end() && !it->is_null() && !it->is_string()) return b;
    }
    b.ok = true;
    return b;
}

// Commas inside quotes or angle brackets belong to the address.
std::vector<std::string> splitAddressField(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, escaped = false;
    int angle = 0;
    auto flush = [&] {
        auto t = trim(cur);
        if (!t.empty()) out.push_back(std::move(t));
        cur.clear();
    };
    for (char c : s) {
        // The character after a backslash in quotes is taken as plain text, so an escaped quote
        // does not end the quoted name.
        if (escaped) {
            escaped = false;
        } else if (quoted && c == '\\') {
            escaped = true;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '<') {
            ++angle;
        } else if (!quoted && c == '>' && angle > 0) {
            // A stray > is not counted: angle must not go below zero, or later commas would no
            // longer separate.
            --angle;
        } else if (!quoted && angle == 0 && c == ',') {
            flush();
            continue;
        }
        cur.push_back(c);
    }
    flush();
    return out;
}

struct Recipient {
    std::string name;
    std::string address;  // the addr-spec
};

// At most one angle-bracket pair outside quotes, closing the entry: GMime
// reads "<a@x" as an address, which the user did not finish.
bool bracketsBalanced(std::string_view s) {
    // Follows the same quote and escape rules as splitAddressField, so brackets inside a quoted
    // name do not count here either.
    bool quoted = false, escaped = false;
    int open = 0, close = 0;
    size_t lastClose = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (escaped) escaped = false;
        else if (quoted && c == '\\') escaped = true;
        else if (c == '"') quoted = !quoted;
        else if (!quoted && c == '<') ++open;
        else if (!quoted && c == '>') ++close, lastClose = i;
    }
    if (quoted || open != close || open > 1) return false;
    return open == 0 || lastClose == s.size() - 1;
}

// Each entry must be one address whose addr-spec may go on the envelope;
// the first that is not answers its text.
std::variant<std::vector<Recipient>, std::string> parseRecipients(std::string_view field) {
    // The field is cut first and its pieces are checked one by one, so the refusal can name the
    // very entry at fault. An empty field gives an empty list, which addressFields accepts for cc
    // and bcc.
    std::vector<Recipient> out;
    for (auto& piece : splitAddressField(field)) {
        auto clean = stripLineBreaks(piece);
        // The address parser reads C strings: a NUL would join the halves
        // around it into one address nobody typed.
        if (clean.find('\0') != std::string::npos) return clean;
        auto list = mime::parseAddressList(clean);
        // The text must give exactly one address, with an @, that checkEnvelopeAddress accepts.
        // The size is tested before list[0] is read, so a text in which the parser finds no
        // address is refused too.
        if (!bracketsBalanced(clean) || list.size() != 1 || list[0].address.find('@') == std::string::npos ||
            !smtp::checkEnvelopeAddress(list[0].address))
            return clean;
        out.push_back({stripLineBreaks(list[0].name), list[0].address});
    }
    return out;
}

// To, Cc and Bcc of a send or schedule request.
using AddressFields = std::array<std::vector<Recipient>, 3>;

// The three address fields parsed, or the 400 text that refuses the request.
std::variant<AddressFields, std::string> addressFields(const Body& body) {
    AddressFields lists;
    // This order fixes the positions: lists[0] is to, lists[1] cc and lists[2] bcc, and send and
    // schedule index them that way.
    const char* keys[3] = {"to", "cc", "bcc"};
    for (int i = 0; i < 3; ++i) {
        auto parsed = parseRecipients(body.text(keys[i]));
        if (auto* bad = std::get_if<std::string>(&parsed)) return "Invalid address: " + *bad;
        lists[i] = std::move(std::get<0>(parsed));
    }
    // Only to is required, so a request with nothing but cc or bcc is refused.
    if (lists[0].empty()) return std::string("No recipients");
    return lists;
}

std::vector<std::string> addressesOf(const std::vector<Recipient>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.address);
    return out;
}

struct PickedFile {
    std::string filename, contentType, bytes;
};

// The files of the request body: `attachments`, each with `filename`,
// `contentType` and `data` (base64). None when malformed.
std::optional<std::vector<PickedFile>> pickedFiles(const json& body, size_t& total) {
    // The total adds up the decoded sizes, not the base64 text, and is 0 when there are no files.
    // Comparing it with a limit is left to the caller.
    std::vector<PickedFile> out;
    total = 0;
    auto it = body.find("attachments");
    if (it == body.end() || it->is_null()) return out;
    if (!it->is_array()) return std::nullopt;
    for (const auto& a : *it) {
        if (!a.is_object()) return std::nullopt;
        // Absent and null read as an empty string, a value of another type as none, and a single
        // none refuses the whole request.
        auto str = [&](const char* k) -> std::optional<std::string> {
            auto f = a.find(k);
            if (f == a.end() || f->is_null()) return std::string();
            if (!f->is_string()) return std::nullopt;
            return f->get<std::string>();
        };
        auto name = str("filename"), type = str("contentType"), data = str("data");
        if (!name || !type || !data) return std::nullopt;
        auto bytes = smtp::base64Decode(*data);
        if (!bytes) return std::nullopt;
        total += bytes->size();
        out.push_back({stripLineBreaks(*name), stripLineBreaks(*type), std::move(*bytes)});
    }
    return out;
}

// The figure is written out here, apart from the kMaxAttachmentBytes that send compares with, so a
// new limit has to be put in both places.
void tooLarge(http::Response& res) { errorText(res, 413, "Attachments are too large: at most 25 MB in total"); }

// Walks the attachment references of `html`; `part` turns one loaded
// attachment into the text that replaces its reference.
template <class F>
Reembedded rewriteAttachmentRefs(sql::Queryable& q, const std::string& email, const std::string& html, F part) {
    Reembedded r;
    // Keeps the text already made for an id, so an image used twice is replaced from one load and,
    // in a send, becomes one part whose cid both references carry. Ids that failed are not kept.
    std::map<int64_t, std::string> done;
    re2::StringPiece rest(html), m1, m2, query;
    std::string out;
    while (RE2::PartialMatch(rest, attachmentURLRegex(), &m1, &m2, &query)) {
        // The optional group has a null data pointer when it did not match; the reference then
        // ends with the digits of the id.
        const char* end = query.data() ? query.data() + query.size() : m2.data() + m2.size();
        out.append(rest.data(), static_cast<size_t>(m1.data() - rest.data()));
        std::string_view m0(m1.data(), static_cast<size_t>(end - m1.data()));
        // These pointers lead into html, which must stay unchanged during the loop. Each round
        // moves rest past the reference just found, so the search goes forward and ends.
        rest = re2::StringPiece(end, static_cast<size_t>(html.data() + html.size() - end));
        int64_t id = 0;
        // There can be too many digits for an int64_t; such a reference stays in the text as it
        // is, without an entry in errors.
        if (std::from_chars(m2.data(), m2.data() + m2.size(), id).ec != std::errc()) {
            out.append(m0);
            continue;
        }
        if (auto it = done.find(id); it != done.end()) {
            out += it->second;
            continue;
        }
        // The store answers only attachments reachable from the owner's own
        // messages (also content shared with another mailbox's copy), which is
        // the ownership check.
        auto found = db::getAttachmentContent(q, email, id);
        // The outer result is a failed query, the inner one an attachment not found for this
        // account. Both keep the reference as it was and add an error, and the callers count those
        // for their warning.
        if (!found || !*found) {
            if (found) r.errors.push_back(fmt::format("attachment {} not owned by {}", id, email));
            else r.errors.push_back(fmt::format("attachment {} not loadable: {}", id, found.error().message));
            out.append(m0);
            continue;
        }
        auto& a = **found;
        if (a.contentType.empty()) a.contentType = "image/png";
        auto replacement = part(a, r);
        done.emplace(id, replacement);
        out += replacement;
    }
    // Nothing was replaced, so the input goes back unchanged; errors collected on the way stay in
    // r.
    if (done.empty()) {
        r.html = html;
        return r;
    }
    out.append(rest.data(), rest.size());
    r.html = std::move(out);
    return r;
}

// Goes into the content ids, where the attachment id alone would repeat whenever the same image is
// quoted in another message.
std::string nowNanos() {
    return std::to_string(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

std::optional<int64_t> integer(std::string_view s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// The keys are the names under which a template reaches the fields, so renaming one here means
// renaming it there. A message without a recipient list gets an empty one.
tmpl::Value scheduledValue(const models::ScheduledEmail& m) {
    tmpl::List to;
    if (m.to)
        for (const auto& t : *m.to) to.emplace_back(t);
    return tmpl::Value::map({
        {"ID", m.id},
        {"To", tmpl::Value(std::move(to))},
        {"Subject", m.subject},
        {"BodyText", m.bodyText},
        {"ScheduleAt", m.scheduledAt},
        {"Status", m.status},
        {"Error", m.error},
    });
}

// For the HTML views: a failed read is logged and shown as an empty outbox, whereas listScheduled
// answers it with 500.
std::vector<models::ScheduledEmail> readScheduled(sql::Queryable& q, const std::string& email) {
    auto list = db::getScheduledEmails(q, email);
    if (!list) {
        log::line("[compose] {}: list scheduled: {}", email, list.error().message);
        return {};
    }
    return std::move(*list);
}

tmpl::Value scheduledList(const std::vector<models::ScheduledEmail>& list) {
    tmpl::List items;
    for (const auto& m : list) items.push_back(scheduledValue(m));
    return tmpl::Value(std::move(items));
}

}  // namespace

// The images become message parts and the HTML names them by cid, so the returned parts must be
// attached to the same message as the returned HTML.
Reembedded reembedAttachmentImages(sql::Queryable& q, const std::string& email, const std::string& html) {
    return rewriteAttachmentRefs(q, email, html, [](models::Attachment& a, Reembedded& r) {
        std::string cid = fmt::format("quillmar-quote-{}-{}", a.id, nowNanos());
        // The content can be moved out, because a later reference to the same id reuses the
        // finished text and not the attachment.
        r.parts.push_back({a.filename, a.contentType, smtp::bytesContent(std::move(a.content)), cid});
        return "cid:" + cid;
    });
}

// Puts the bytes into the HTML itself, so parts stays empty and the text stands alone. Base64
// writes 4 characters for 3 bytes, so a 3 MB image adds about 4 MB.
Reembedded inlineAttachmentImages(sql::Queryable& q, const std::string& email, const std::string& html) {
    auto r = rewriteAttachmentRefs(q, email, html, [](models::Attachment& a, Reembedded&) {
        return "data:" + a.contentType + ";base64," + smtp::base64Encode(a.content);
    });
    return r;
}

ComposeHandler::ComposeHandler(const config::Config& cfg, SentCopy sentCopy, smtp::SenderOptions senderOptions,
                               Clock now, std::shared_ptr<TaskGroup> tasks)
    : cfg_(cfg), sentCopy_(std::move(sentCopy)), sender_(cfg,
                                                         [&] {
                                                             // The configured CA file is only the fallback: one
                                                             // given in the options wins. The lambda runs before
                                                             // sender_ is built, so the sender gets the final
                                                             // value.
                                                             if (senderOptions.caFile.empty())
                                                                 senderOptions.caFile = cfg.mailCAFile;
                                                             return std::move(senderOptions);
                                                         }()),
      now_(now ? std::move(now) : Clock([] { return system_clock::now(); })),
      copies_(std::make_shared<std::atomic<int>>(0)), tasks_(tasks ? std::move(tasks) : std::make_shared<TaskGroup>()) {
}

int ComposeHandler::pendingSentCopies() const { return copies_->load(); }

void ComposeHandler::page(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] ComposeHandler::page", "Internal Server Error");
    auto pool = *db;
    const auto email = middleware::getEmail(req);
    if (email.empty()) return res.redirect(303, "/login");
    const auto reply = req.query("reply");
    const auto forward = req.query("forward");
    const bool replyAll = req.query("replyall") == "1" || req.query("reply_all") == "1";
    const auto prefill = parseMailtoPrefill([&](std::string_view name) { return req.query(name); });

    std::string title = "New Message";
    if (!forward.empty()) title = "Forward";
    else if (!reply.empty()) title = replyAll ? "Reply All" : "Reply";

    std::string signature;
    bool dark = false;
    // When the settings cannot be read the page still opens, without a signature and with dark
    // mode off.
    if (auto s = db::getUserSettings(*pool, email)) {
        signature = s->signature;
        dark = s->darkMode;
    }

    auto text = web::loadTemplate("pages/compose.html");
    if (!text) return errorText(res, 500, "Template error: " + text.error().message);
    tmpl::Template t("compose", web::templateFuncs(web::OwnOrigin(cfg_.origin)));
    if (auto p = t.parse(*text); !p) {
        log::line("[web] compose template: {}", p.error().message);
        return errorText(res, 500, "Template error: " + p.error().message);
    }
    auto html = t.execute(tmpl::Value::map({
        {"Email", email},
        {"Title", title},
        {"Signature", signature},
        {"IsReply", !reply.empty()},
        {"IsForward", !forward.empty()},
        {"ReplyID", reply},
        {"ForwardID", forward},
        {"ReplyAll", replyAll},
        {"DarkMode", dark},
        {"PrefillTo", prefill.to},
        {"PrefillCc", prefill.cc},
        {"PrefillBcc", prefill.bcc},
        {"PrefillSubject", prefill.subject},
        {"PrefillBody", prefill.body},
    }));
    if (!html) {
        res.setHeader("X-Content-Type-Options", "nosniff");
        return res.send(500, "text/plain; charset=utf-8", "Template error: " + html.error().message);
    }
    res.send(200, "text/html; charset=utf-8", *html);
}

void ComposeHandler::send(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] ComposeHandler::send", "Internal Server Error");
    auto pool = *db;
    const auto email = middleware::getEmail(req);
    auto body = decodeBody(req, {"to", "cc", "bcc", "subject", "body", "html"});
    if (!body.ok) return errorText(res, 400, "Invalid request");
    // The size is known only after decoding, so the files are read before the limit is checked.
    // Both steps come before the user is loaded and the password decrypted.
    size_t total = 0;
    auto files = pickedFiles(body.j, total);
    if (!files) return errorText(res, 400, "Invalid request");
    if (total > kMaxAttachmentBytes) return tooLarge(res);

    auto user = db::getUser(*pool, email);
    if (!user || !*user) return errorText(res, 500, "User not found");
    auto password = cfg_.decryptPassword((*user)->encryptedPassword);
    if (!password) return errorText(res, 500, "Failed to decrypt password");

    auto parsed = addressFields(body);
    if (auto* refusal = std::get_if<std::string>(&parsed)) return errorText(res, 400, *refusal);
    auto& lists = std::get<AddressFields>(parsed);

    smtp::SendRequest sr;
    sr.from = email;
    sr.to = addressesOf(lists[0]);
    sr.cc = addressesOf(lists[1]);
    sr.bcc = addressesOf(lists[2]);
    sr.subject = stripLineBreaks(body.text("subject"));
    sr.textBody = body.text("body");
    sr.htmlBody = body.text("html");
    sr.username = email;
    sr.password = *password;

    std::string warning;
    // A plain search for the path comes first, so mail without such references skips the pattern
    // and the database.
    if (sr.htmlBody.find("/api/attachments/") != std::string::npos) {
        auto r = reembedAttachmentImages(*pool, email, sr.htmlBody);
        // A missing image does not stop the send: its reference stays, the reason is logged and
        // the answer carries a warning with the number.
        for (const auto& e : r.errors) log::line("[compose] {}: reembed attachment images: {}", email, e);
        if (!r.errors.empty()) warning = fmt::format("{} inline image(s) could not be embedded", r.errors.size());
        sr.htmlBody = std::move(r.html);
        for (auto& p : r.parts) sr.attachments.push_back(std::move(p));
    }
    for (auto& f : *files)
        sr.attachments.push_back(
            {std::move(f.filename), std::move(f.contentType), smtp::bytesContent(std::move(f.bytes)), {}});

    // Up to here the request can still be refused. Once this succeeds the mail is out, and what
    // follows must not turn the answer into a failure, or the user might send it again.
    auto raw = sender_.sendGetRaw(sr);
    if (!raw) {
        log::line("[compose] {}: send: {}", email, raw.error().message);
        return errorText(res, 500, "Failed to send: " + raw.error().message);
    }

    if (!raw->empty() && sentCopy_) {
        // Counted before the task starts: one that finished at once could otherwise take the count
        // below zero for pendingSentCopies. The task counts down when it is done, and the branch
        // below does so when it never started.
        copies_->fetch_add(1);
        // The task can outlive this request, so it holds its own address, password and message and
        // a share in the counter. The configuration is held by reference and must live as long as
        // the tasks do.
        auto started =
            tasks_->spawn("Sent copy " + email,
                          [copy = sentCopy_, counter = copies_, &cfg = cfg_, email, pw = *password,
                           bytes = std::move(*raw)](TaskContext&) -> Result<void> {
                              auto r = copy(email, pw, cfg, bytes);
                              if (!r) log::line("[compose] {}: failed to append to Sent: {}", email, r.error().message);
                              counter->fetch_sub(1);
                              // A failed append has been logged above; the task itself still ends
                              // as a success.
                              return {};
                          });
        if (!started) {
            log::line("[compose] {}: no copy in Sent: {}", email, started.error().message);
            copies_->fetch_sub(1);
        }
    }

    // Only the To recipients become contacts, not those in Cc or Bcc.
    for (const auto& r : lists[0])
        // A known address is already a contact: the unique key keeps the first.
        if (auto c = db::createContact(*pool, email, {r.address, r.name, "", "", ""});
            !c && c.error().kind != ErrorKind::DuplicateKey)
            log::line("[compose] {}: save contact {}: {}", email, r.address, c.error().message);
    json answer{{"success", true}};
    if (!warning.empty()) answer["warning"] = warning;
    jsonAnswer(res, answer);
}

void ComposeHandler::schedule(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    if (!pool) return errorText(res, 500, "Failed to schedule: " + pool.error().message);
    const auto email = middleware::getEmail(req);
    auto body = decodeBody(req, {"to", "cc", "bcc", "subject", "body", "html", "schedule_at"});
    if (!body.ok) return errorText(res, 400, "Invalid request");
    auto at = timeutil::parseRfc3339Zoned(body.text("schedule_at"));
    if (!at) return errorText(res, 400, "Invalid schedule time format. Use ISO 8601.");
    // The current time is cut to whole seconds: at 12:00:00.7 a schedule time of 12:00:00 is
    // refused and 12:00:01 is accepted.
    if (at->at <= floor<seconds>(now_())) return errorText(res, 400, "Schedule time must be in the future");
    size_t total = 0;
    auto files = pickedFiles(body.j, total);
    if (!files) return errorText(res, 400, "Invalid request");
    // Refused and not just ignored, since createScheduledEmail below takes no files and they would
    // be lost without a word.
    if (!files->empty())
        return errorText(res, 400, "Scheduled messages cannot carry attachments: send it now, or remove the files");

    auto parsed = addressFields(body);
    if (auto* refusal = std::get_if<std::string>(&parsed)) return errorText(res, 400, *refusal);
    auto& lists = std::get<AddressFields>(parsed);

    // Images that point at the user's own attachments travel inside the
    // stored HTML, so the later send needs no session and no lookups.
    std::string html = body.text("html");
    std::string warning;
    if (html.find("/api/attachments/") != std::string::npos) {
        auto r = inlineAttachmentImages(**pool, email, html);
        for (const auto& e : r.errors) log::line("[compose] {}: reembed attachment images: {}", email, e);
        if (!r.errors.empty()) warning = fmt::format("{} inline image(s) could not be embedded", r.errors.size());
        html = std::move(r.html);
    }

    auto id =
        db::createScheduledEmail(**pool, email, addressesOf(lists[0]), addressesOf(lists[1]), addressesOf(lists[2]),
                                 stripLineBreaks(body.text("subject")), body.text("body"), html, at->at);
    if (!id) return errorText(res, 500, "Failed to schedule: " + id.error().message);
    // The answer repeats the time with the offset read from the request, while the store is given
    // only the moment at->at.
    json answer{{"success", true}, {"id", *id}, {"scheduled_at", timeutil::formatRfc3339(at->at, at->offsetSeconds)}};
    if (!warning.empty()) answer["warning"] = warning;
    jsonAnswer(res, answer);
}

void ComposeHandler::listScheduled(http::Request& req, http::Response& res) {
    const auto email = middleware::getEmail(req);
    auto pool = db::currentPool();
    if (!pool) return errorText(res, 500, "Failed to list scheduled emails");
    auto list = db::getScheduledEmails(**pool, email);
    if (!list) return errorText(res, 500, "Failed to list scheduled emails");
    // An empty outbox is answered as null, not as an empty array.
    if (list->empty()) return jsonAnswer(res, nullptr);
    jsonAnswer(res, json(*list));
}

void ComposeHandler::cancelScheduled(http::Request& req, http::Response& res) {
    const auto email = middleware::getEmail(req);
    auto id = integer(req.query("id"));
    if (!id) return errorText(res, 400, "Invalid ID");
    auto pool = db::currentPool();
    if (!pool) return errorText(res, 400, pool.error().message);
    if (auto r = db::cancelScheduledEmail(**pool, *id, email); !r) return errorText(res, 400, r.error().message);
    jsonAnswer(res, json{{"success", true}});
}

void ComposeHandler::rescheduleScheduled(http::Request& req, http::Response& res) {
    const auto email = middleware::getEmail(req);
    auto body = decodeBody(req, {"schedule_at"});
    if (!body.ok) return errorText(res, 400, "Invalid request");
    // The id is no text, so decodeBody was not asked to check it. An absent or null one becomes 0
    // and is passed to the store like any other.
    auto idField = body.j.find("id");
    if (idField != body.j.end() && !idField->is_null() && !idField->is_number_integer())
        return errorText(res, 400, "Invalid request");
    int64_t id = idField != body.j.end() && idField->is_number_integer() ? idField->get<int64_t>() : 0;
    auto at = timeutil::parseRfc3339Zoned(body.text("schedule_at"));
    if (!at) return errorText(res, 400, "Invalid schedule time format");
    if (at->at <= floor<seconds>(now_())) return errorText(res, 400, "Schedule time must be in the future");
    auto pool = db::currentPool();
    if (!pool) return errorText(res, 400, pool.error().message);
    if (auto r = db::rescheduleScheduledEmail(**pool, id, email, at->at); !r)
        return errorText(res, 400, r.error().message);
    jsonAnswer(res, json{{"success", true}, {"scheduled_at", timeutil::formatRfc3339(at->at, at->offsetSeconds)}});
}

void ComposeHandler::outboxPage(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[db] ComposeHandler::outboxPage", "Internal Server Error");
    const auto email = middleware::getEmail(req);
    auto list = readScheduled(**pool, email);
    PageRecord record;
    record.kind = PageKind::Outbox;
    // Has to come before the labels, counts and settings are copied out of the record below.
    fillSidebar(**pool, record, email);

    tmpl::List labels;
    for (const auto& l : record.labels) labels.push_back(web::labelValue(l));
    record.data = tmpl::Value::map({
        {"Email", email},
        {"ScheduledEmails", scheduledList(list)},
        {"Labels", tmpl::Value(std::move(labels))},
        {"TotalUnread", record.totalUnread},
        {"TotalRead", record.totalRead},
        {"DarkMode", record.darkMode},
        {"IsAdmin", middleware::getIsAdmin(req)},
        {"Settings", record.settings ? tmpl::Value::fromJson(json(*record.settings)) : tmpl::Value()},
    });
    renderAppShell(**pool, req, res, "outbox", record);
}

void ComposeHandler::outboxFragment(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    if (!pool)
        return answerError(res, pool.error(), "[db] ComposeHandler::outboxFragment", "Internal Server Error",
                           ErrorBody::Plain);
    const auto email = middleware::getEmail(req);
    auto list = readScheduled(**pool, email);
    auto text = web::loadTemplate("partials/outbox.html");
    if (!text) return res.send(500, "text/plain; charset=utf-8", "Template error");
    tmpl::Template t("outbox_frag", web::templateFuncsWithoutBodies());
    if (auto p = t.parse(*text); !p) return res.send(500, "text/plain; charset=utf-8", "Template error");
    // Runs only the block named outbox_content from the partial, without the app shell that
    // outboxPage renders.
    auto html =
        t.execute("outbox_content", tmpl::Value::map({{"Email", email}, {"ScheduledEmails", scheduledList(list)}}));
    if (!html) {
        log::line("[web] outbox of {}: {}", email, html.error().message);
        return res.send(500, "text/plain; charset=utf-8", "Template error");
    }
    res.send(200, "text/html; charset=utf-8", *html);
}

}  // namespace quillmar::handlers
