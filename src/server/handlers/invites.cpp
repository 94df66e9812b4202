/*
 * Finds the calendar invitation of a message, prepares it for display and answers it. Loading
 * first tries the cheaper lookup and goes on to a probe only when the caller allows it and the
 * message's words suggest an invitation. An answer is recorded before the organizer is mailed, and
 * the copy for the Sent folder is left to a background task, so the request does not wait for it.
 * Loading and answering both need the user's stored mail password, decrypted through the
 * configuration.
 */
#include "server/handlers/invites.h"

#include "db/handle.h"
#include "db/invites.h"
#include "db/message_record.h"
#include "db/users.h"
#include "ics/reply.h"
#include "platform/ascii.h"
#include "platform/log.h"
#include "platform/timeutil.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "services/invites.h"
#include "sync/invite_extract.h"
#include "web/funcs_text.h"

#include <nlohmann/json.hpp>

#include <array>

namespace quillmar::handlers {
namespace {

// Words and meeting links that suggest an invitation the import may have
// missed, in the order they are looked for.
constexpr std::array<std::string_view, 18> kInviteMarkers = {
    "invitation",
    "invited",
    "updated meeting",
    "updated event",
    "canceled",
    "cancelled",
    "declined:",
    "accepted:",
    "tentative:",
    "teams.microsoft.com/l/meetup-join",
    "zoom.us/j/",
    "meet.google.com",
    "webex.com/meet/",
    "gotomeeting.com/join",
    "gotowebinar.com/join",
    "meeting.zoho.com",
    "discord.gg/",
    "slack.com/archives",
};

// Used for values that end up in mail headers, where a line break would begin another header. The
// characters are removed, not replaced: "Plan\r\nB" becomes "PlanB".
std::string withoutLineBreaks(std::string s) {
    std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
    return s;
}

// Takes the calendar day in local time, not UTC. In a zone two hours ahead, a start at 22:00 UTC
// on 1 May gives 2 May.
models::CivilDate localDate(sql::Time t) {
    auto c = timeutil::toLocalCivil(t);
    return {c.year, unsigned(c.month), unsigned(c.day)};
}

// The event a reply answers, from the stored invitation.
models::Event replyEvent(const models::MessageInvite& inv) {
    // The uid, sequence and recurrence id are what a calendar uses to match a reply to its event,
    // or to one occurrence of a series, so they must be passed on unchanged.
    models::Event e;
    e.uid = inv.uid;
    e.sequence = inv.sequence;
    e.recurrenceID = inv.recurrenceID;
    e.summary = inv.summary;
    e.location = inv.location;
    e.organizerEmail = inv.organizerEmail;
    e.organizerName = inv.organizerName;
    e.startAt = inv.startAt;
    e.endAt = inv.endAt;
    e.allDay = inv.allDay;
    // Only all-day events get plain dates, and only for the ends that are stored; timed events
    // leave both dates unset.
    if (inv.allDay && inv.startAt) e.startDate = localDate(*inv.startAt);
    if (inv.allDay && inv.endAt) e.endDate = localDate(*inv.endAt);
    return e;
}

// Every status other than the two named falls through to "Tentative: ", so a new status needs its
// own line here.
std::string subjectPrefix(const std::string& status) {
    if (status == "accepted") return "Accepted: ";
    if (status == "declined") return "Declined: ";
    return "Tentative: ";
}

}  // namespace

bool mentionsInvitation(std::string_view subject, std::string_view html, std::string_view text) {
    // Each part lowered a window at a time, the windows overlapping by the
    // longest marker: a body can be megabytes, and is not copied whole.
    constexpr std::size_t kWindow = 64u << 10;
    // The longest marker has 33 characters, so the overlap is 32. A marker that starts on the last
    // byte of a window, at 65535, then ends exactly with the 65568 bytes searched. The value
    // follows the table, so a longer marker needs no change here.
    const std::size_t overlap = std::ranges::max(kInviteMarkers, {}, &std::string_view::size).size() - 1;
    auto mentions = [&](std::string_view part) {
        for (std::size_t at = 0; at < part.size(); at += kWindow) {
            // The markers are written in lower case and only the text is lowered, so a new marker
            // with a capital letter would not be found. Near the end, substr shortens the window
            // by itself.
            const std::string window = asciiLower(part.substr(at, kWindow + overlap));
            for (auto m : kInviteMarkers)
                if (window.find(m) != std::string::npos) return true;
        }
        return false;
    };
    // The parts are searched one by one and the first hit ends the search, so a telling subject
    // spares the work on large bodies.
    return mentions(subject) || mentions(html) || mentions(text);
}

// An empty result stands for no invitation and for failures alike, such as a missing database,
// user or password; callers cannot tell them apart. A caller that already holds the message passes
// it as loaded, which saves reading it again for the marker test.
std::optional<models::MessageInvite> loadInvite(const config::Config& cfg, const std::string& email, int64_t messageID,
                                                bool allowProbe, const models::Message* loaded) {
    auto pool = db::currentPool();
    if (!pool) return std::nullopt;
    auto& q = **pool;
    auto user = db::getUser(q, email);
    if (!user || !*user) return std::nullopt;
    auto password = cfg.decryptPassword((*user)->encryptedPassword);
    if (!password) return std::nullopt;

    // The first attempt passes false, the second below true. An error here is logged but does not
    // end the search: when allowed, the probe still gets its turn.
    auto found = sync::ensureMessageInvite(email, *password, &cfg, messageID, false);
    if (!found) log::line("[invite] {}: ensure msg {}: {}", email, messageID, found.error().message);
    else if (*found) return *found;
    if (!allowProbe) return std::nullopt;

    if (!loaded) {
        // Without a message from the caller, it is read only now, after the first attempt has
        // found nothing, so the usual path avoids loading the bodies.
        auto msg = db::getMessage(q, email, messageID);
        if (!msg || !*msg) return std::nullopt;
        if (!mentionsInvitation((*msg)->subject, (*msg)->bodyHTML, (*msg)->bodyText)) return std::nullopt;
    } else if (!mentionsInvitation(loaded->subject, loaded->bodyHTML, loaded->bodyText)) {
        return std::nullopt;
    }
    // Asked after the marker test and before the probe, so that a message whose probing is blocked
    // does not cause another one.
    if (db::probeBlocked(q, email, messageID)) return std::nullopt;
    auto probed = sync::ensureMessageInvite(email, *password, &cfg, messageID, true);
    if (!probed) {
        log::line("[invite] {}: probe msg {}: {}", email, messageID, probed.error().message);
        return std::nullopt;
    }
    // The outcome is noted whether or not an invitation turned up. A probe that failed has
    // returned above and is not noted.
    db::markProbed(q, email, messageID, probed->has_value());
    return *probed;
}

// The sender of an invitation writes its texts: the card shows a bounded part
// of each, direction controls visible, and the page asks for the rest.
tmpl::Value inviteValue(const models::MessageInvite& inv) {
    auto at = [](const std::optional<sql::Time>& t) { return t ? tmpl::Value(*t) : tmpl::Value(); };
    auto shown = [](const std::string& text) {
        return web::visibleDirectionControls(web::truncateText(text, web::kShownTextBytes));
    };
    // One flag covers all five texts: a single one longer than kShownTextBytes sets it, and npos
    // means that a text fits. Location belongs in the test although it is handed on uncut below.
    bool cut = false;
    for (const std::string* text : {&inv.summary, &inv.location, &inv.organizerEmail, &inv.organizerName, &inv.rrule})
        cut = cut || web::truncatedLength(*text, web::kShownTextBytes) != std::string_view::npos;
    return tmpl::Value(tmpl::Map{
        {"MessageID", inv.messageID},
        {"Method", inv.method},
        {"Summary", shown(inv.summary)},
        {"StartAt", at(inv.startAt)},
        {"EndAt", at(inv.endAt)},
        {"AllDay", inv.allDay},
        {"Location", inv.location},  // iconMapHTML cuts it after finding its link
        {"OrganizerEmail", shown(inv.organizerEmail)},
        {"OrganizerName", shown(inv.organizerName)},
        {"RRule", shown(inv.rrule)},
        {"Cut", cut},
        {"RSVPStatus", inv.rsvpStatus},
        {"RepliedAt", at(inv.repliedAt)},
    });
}

// The configuration's CA file is used only when the caller's options name none. Clock and task
// group may be left out too, in which case a system clock and a group of its own are used. The
// copy counter is shared, so a background task can still lower it without touching the handler.
InviteHandler::InviteHandler(const config::Config& cfg, HubRef hub, SentCopy sentCopy,
                             smtp::SenderOptions senderOptions, services::Clock now, std::shared_ptr<TaskGroup> tasks)
    : cfg_(cfg), hub_(std::move(hub)), sentCopy_(std::move(sentCopy)),
      sender_(cfg,
              [&] {
                  if (senderOptions.caFile.empty()) senderOptions.caFile = cfg.mailCAFile;
                  return std::move(senderOptions);
              }()),
      now_(now ? std::move(now) : services::systemClock()), copies_(std::make_shared<std::atomic<int>>(0)),
      tasks_(tasks ? std::move(tasks) : std::make_shared<TaskGroup>()) {}

void InviteHandler::get(http::Request& req, http::Response& res) {
    auto id = parseID(req.query("id"));
    if (!id) return errorText(res, 400, "Invalid ID");
    // Viewing allows the probe, and a message without an invitation is answered with a null
    // invite, not an error.
    auto invite = loadInvite(cfg_, middleware::getEmail(req), *id, true);
    jsonAnswer(res, {{"invite", invite ? nlohmann::json(*invite) : nlohmann::json(nullptr)}});
}

void InviteHandler::rsvp(http::Request& req, http::Response& res) {
    const auto email = middleware::getEmail(req);
    auto id = parseID(req.query("id"));
    if (!id) return errorText(res, 400, "Invalid ID");
    // An action that is not recognised gives an empty status and ends here, before anything is
    // loaded or stored.
    const auto status = services::statusFromAction(req.query("action"));
    if (status.empty()) return errorText(res, 400, "Invalid action");
    // Answering does not probe: only an invitation that the first lookup finds can be answered,
    // and anything else is 404.
    auto invite = loadInvite(cfg_, email, *id, false);
    if (!invite) return errorText(res, 404, "No calendar invite on this message");

    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[db] InviteHandler::rsvp", "Internal Server Error");
    auto user = db::getUser(**pool, email);
    if (!user || !*user) return errorText(res, 500, "User not found");
    auto password = cfg_.decryptPassword((*user)->encryptedPassword);
    if (!password) return errorText(res, 500, "Password decrypt failed");

    // Cut to whole seconds, as calendar times carry no fractions: 10:15:30.7 becomes 10:15:30. The
    // same value goes into the record and the reply, so the two agree.
    const auto repliedAt = std::chrono::floor<std::chrono::seconds>(now_());
    services::InviteService invites({**pool, *hub_, now_});
    // Recorded before any mail is sent, so a failure here means the organizer hears nothing. If
    // building or sending the reply fails later, the request answers 500 and nothing here takes
    // the record back.
    if (auto r = invites.recordAnswer(email, *invite, status, repliedAt); !r) {
        log::line("[invite] {}: record answer msg {}: {}", email, *id, r.error().message);
        return errorText(res, 500, "Failed to record the answer: " + r.error().message);
    }

    const std::string organizer = withoutLineBreaks(invite->organizerEmail);
    // No reply is due when the invitation names no organizer or when the user is the organizer;
    // letter case is ignored in that comparison. The answer is still recorded and the request
    // succeeds.
    const bool due = !organizer.empty() && !equalsIgnoreCase(organizer, email);
    if (due) {
        auto reply = ics::buildReply(replyEvent(*invite), email, status, repliedAt);
        if (!reply) {
            log::line("[invite] {}: RSVP reply to {} failed: {}", email, organizer, reply.error().message);
            return errorText(res, 500, "Failed to send reply to organizer: " + reply.error().message);
        }
        smtp::SendRequest sr;
        sr.from = email;
        sr.to = {organizer};
        // Line breaks are removed after the prefix and summary are joined, so the whole subject is
        // one line.
        sr.subject = withoutLineBreaks(subjectPrefix(status) + invite->summary);
        sr.textBody = *reply;
        sr.username = email;
        sr.password = *password;
        // The calendar text that forms the body is attached as well, with method=REPLY in its
        // type, which tells calendar programs that it is an answer and not a new invitation.
        sr.attachments.push_back({"invite-reply.ics", "text/calendar; method=REPLY", smtp::bytesContent(*reply), {}});
        auto raw = sender_.sendGetRaw(sr);
        if (!raw) {
            log::line("[invite] {}: RSVP reply to {} failed: {}", email, organizer, raw.error().message);
            return errorText(res, 500, "Failed to send reply to organizer: " + raw.error().message);
        }
        if (!raw->empty() && sentCopy_) {
            // Raised before the task is started, since a quick task could otherwise lower the
            // counter first. If the task cannot be started, the step is undone below.
            copies_->fetch_add(1);
            auto started = tasks_->spawn("RSVP sent copy " + email,
                                         [copy = sentCopy_, counter = copies_, &cfg = cfg_, email, pw = *password,
                                          bytes = std::move(*raw)](TaskContext&) -> Result<void> {
                                             if (auto r = copy(email, pw, cfg, bytes); !r)
                                                 log::line("[invite] {}: append RSVP reply to Sent failed: {}", email,
                                                           r.error().message);
                                             // Reached after a failed copy too: the failure is
                                             // only logged, because the organizer already has the
                                             // reply.
                                             counter->fetch_sub(1);
                                             return {};
                                         });
            if (!started) {
                log::line("[invite] {}: append RSVP reply to Sent failed: {}", email, started.error().message);
                copies_->fetch_sub(1);
            }
        }
    }
    // By this point a reply that was due has been sent, so due doubles as reply_sent. It says
    // nothing about the Sent copy, which may still be under way.
    jsonAnswer(res, {{"reply_sent", due}, {"rsvp", status}, {"success", true}});
}

}  // namespace quillmar::handlers
