/*
 * Both scoring passes meet in the same scorer and in applySpamOutcome; they differ in where the
 * headers come from. The first rebuilds a small header map from the IMAP envelope, the later one
 * parses the raw header block, and each adds the sender, the subject, the junk-folder test and the
 * user's own domain. An allow filter exempts the sender in either pass. Nothing is remembered
 * between calls: filters, scores and labels are read and written through the Queryable.
 */
#include "sync/spam_sync.h"

#include "platform/ascii.h"

#include "platform/best_effort.h"

#include "db/filters.h"
#include "db/labels.h"
#include "db/message_record.h"
#include "db/spam_scores.h"
#include "platform/log.h"
#include "platform/mime/address.h"
#include "platform/mime/date.h"
#include "spam/headers.h"
#include "spam/junk_folder.h"
#include "sync/filter_rules.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillmar::sync {
namespace {

// RFC 5322 form, in UTC: "Tue, 05 Mar 2024 09:08:07 +0000".
std::string mailDate(std::chrono::sys_seconds t) {
    // Sunday comes first because c_encoding() counts from 0 at Sunday, while months count from 1
    // and need the -1 below. For 5 March 2024 that reads days[2], "Tue", and months[2], "Mar".
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // floor rounds towards the past, so a time before 1970 still leaves a time of day between
    // 00:00:00 and 23:59:59.
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{t - day};
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", days[std::chrono::weekday{day}.c_encoding()],
                       unsigned(ymd.day()), months[unsigned(ymd.month()) - 1], int(ymd.year()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

// The domain of the user's own address; empty unless it splits into exactly two parts.
std::string ownDomain(std::string_view email) {
    auto at = email.find('@');
    if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return {};
    return std::string(email.substr(at + 1));
}

// Only the first address stands for the list. An empty list gives an empty string, which
// envelopeHeaders takes as "leave this header out".
std::string firstAddress(const std::vector<imap::Address>& list) {
    if (list.empty()) return {};
    const auto& a = list.front();
    return mime::envelopeAddress(a.name, a.mailbox, a.host).address;
}

// Only what an envelope carries; the rules that need other headers stay silent.
spam::HeaderMap envelopeHeaders(const imap::FetchedMessage* msg) {
    spam::HeaderMap h;
    if (!msg || !msg->envelope) return h;
    const auto& env = *msg->envelope;
    if (!env.messageId.empty()) h["message-id"] = env.messageId;
    // A date that does not parse is left out. One with an offset is rewritten in UTC: 11:08:07
    // +0200 becomes 09:08:07 +0000.
    if (auto date = mime::parseDate(env.date)) h["date"] = mailDate(*date);
    if (auto to = firstAddress(env.to); !to.empty()) h["to"] = to;
    if (auto replyTo = firstAddress(env.replyTo); !replyTo.empty()) h["reply-to"] = replyTo;
    return h;
}

bool allowEntryMatches(std::string_view entry, std::string_view sender) {
    if (entry.empty()) return false;
    if (equalsIgnoreCase(entry, sender)) return true;
    auto at = sender.rfind('@');
    return at != std::string_view::npos && equalsIgnoreCase(entry, sender.substr(at + 1));
}

}  // namespace

// Filters that cannot be read allow nobody, so the message is then scored like any other.
bool senderAllowedByFilter(sql::Queryable& q, std::string_view email, std::string_view fromAddress) {
    auto filters = db::getFilters(q, email);
    if (!filters) return false;
    return senderAllowedByFilter(*filters, fromAddress);
}

bool senderAllowedByFilter(std::span<const models::Filter> filters, std::string_view fromAddress) {
    constexpr std::string_view allowPrefix = "Allow: ";
    for (const auto& f : filters) {
        if (!f.isActive) continue;
        // The prefix is matched exactly, case and space included; only the entry after it ignores
        // case. The name is tested first, so such a filter works even when its conditions do not
        // decode.
        if (f.name.starts_with(allowPrefix) &&
            allowEntryMatches(std::string_view(f.name).substr(allowPrefix.size()), fromAddress))
            return true;
        auto conditions = decodeConditions(f.conditions);
        if (!conditions) continue;
        // One matching condition is enough, whatever else the filter asks for.
        for (const auto& c : *conditions)
            if (c.field == "from" && c.op == "equals" && equalsIgnoreCase(c.value, fromAddress)) return true;
    }
    return false;
}

void applySpamOutcome(sql::Queryable& q, std::string_view email, int64_t messageID, int score, bool isSpam) {
    // A score of 49 that is not spam changes nothing; 50 that is not spam moves the labels but
    // does not archive; a spam verdict does both at whatever score.
    if (!isSpam && score < spamLabelThreshold) return;
    const std::string owner(email);
    const auto context = [&](std::string_view what) {
        return fmt::format("[sync] {}: spam verdict of message {}: {}", owner, messageID, what);
    };
    // Each step stands alone: a failure is logged and the next one still runs. A label the user
    // does not have is skipped without a log line.
    auto spam = db::getLabelBySlug(q, owner, "spam");
    if (logIfFailed(spam, context("spam label")) && *spam)
        logIfFailed(db::insertMessageLabel(q, owner, messageID, (*spam)->id), context("label spam"));
    auto inbox = db::getLabelBySlug(q, owner, "inbox");
    if (logIfFailed(inbox, context("inbox label")) && *inbox)
        logIfFailed(db::removeMessageLabel(q, owner, messageID, (*inbox)->id), context("unlabel inbox"));
    if (isSpam) logIfFailed(db::setMessageArchived(q, owner, messageID, true), context("archive"));
}

EnvelopeVerdict envelopeVerdict(std::string_view email, std::string_view mailboxPath, std::string_view fromAddress,
                                std::string_view subject, const imap::FetchedMessage* msg) {
    const auto headers = envelopeHeaders(msg);
    // Gives the reference below something that outlives the call to bind to when there is no
    // message.
    static const std::vector<std::string> noFlags;
    const auto& flags = msg ? msg->flags : noFlags;
    EnvelopeVerdict v;
    v.inJunk = spam::isJunkFolder(mailboxPath);
    v.result = spam::scoreSpam(headers, fromAddress, subject, v.inJunk, flags, ownDomain(email));
    return v;
}

void scoreSpamDuringSync(sql::Queryable& q, std::string_view email, int64_t messageID, std::string_view mailboxPath,
                         std::string_view fromAddress, std::string_view subject, const imap::FetchedMessage* msg) {
    const auto [result, inJunk] = envelopeVerdict(email, mailboxPath, fromAddress, subject, msg);

    // An allowed sender gets a stored score of 0 with the exemption as its reason, even in a junk
    // folder, and the return keeps the labels untouched.
    if (senderAllowedByFilter(q, email, fromAddress)) {
        logIfFailed(db::upsertSpamScore(q, email, messageID, 0, false,
                                        std::vector<std::string>{std::string(allowFilterReason)}, false),
                    fmt::format("[sync] {}: upsertSpamScore error", email));
        return;
    }
    // The outcome is applied even when storing the score fails; the rescoring below stops in that
    // case.
    logIfFailed(db::upsertSpamScore(q, email, messageID, result.score, result.isSpam, result.reasons, inJunk),
                fmt::format("[sync] {}: upsertSpamScore error", email));
    applySpamOutcome(q, email, messageID, result.score, result.isSpam);
}

void rescoreSpamFromRawHeaders(sql::Queryable& q, std::string_view email, int64_t messageID,
                               std::string_view mailboxPath, std::string_view fromAddress, std::string_view subject,
                               std::string_view rawHeaders) {
    // Only a lookup that succeeds and finds a classification ends the rescoring here.
    if (auto classified = db::hasUserClassification(q, email, messageID); classified && *classified) return;
    // Nothing is written for an allowed sender, so a score stored earlier stays as it is.
    if (senderAllowedByFilter(q, email, fromAddress)) return;

    const auto headers = spam::parseHeadersFromRaw(rawHeaders);
    const bool inJunk = spam::isJunkFolder(mailboxPath);
    // No flags reach this function, so the scorer gets an empty list in their place.
    const auto result = spam::scoreSpam(headers, fromAddress, subject, inJunk, {}, ownDomain(email));
    // Labels follow only a verdict that was stored, so a failed write leaves both the earlier
    // score and the labels alone.
    if (!logIfFailed(db::upsertSpamScore(q, email, messageID, result.score, result.isSpam, result.reasons, inJunk),
                     fmt::format("[sync] {}: rescoreSpamFromRawHeaders upsert error", email)))
        return;
    applySpamOutcome(q, email, messageID, result.score, result.isSpam);
}

}  // namespace quillmar::sync
