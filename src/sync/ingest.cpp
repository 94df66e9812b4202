#include "sync/ingest.h"

#include "db/handle.h"
#include "db/labels.h"
#include "db/message_record.h"
#include "db/sync_import.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/mime/address.h"
#include "platform/mime/date.h"
#include "platform/mime/header_decode.h"
#include "sync/filters.h"
#include "sync/folder_names.h"
#include "sync/spam_sync.h"
#include "sync/user_lock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::sync {
namespace {

// Flags compare exactly: the IMAP client lower-cases keywords, so "\Forwarded"
// as a keyword never matches, and "$Forwarded" is not taken for it.
bool hasFlag(const std::vector<std::string>& flags, std::string_view flag) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string firstAddress(const std::vector<imap::Address>& list) {
    if (list.empty()) return {};
    return mime::envelopeAddress(list.front().name, list.front().mailbox, list.front().host).address;
}

bool isZero(std::chrono::sys_seconds t) { return t == std::chrono::sys_seconds{}; }

struct Derived {
    db::NewMessage row;
    db::ServerFlags flags;
};

Derived derive(const imap::FetchedMessage& msg) {
    Derived d;
    auto& r = d.row;
    std::optional<sql::Time> internal;
    if (msg.internalDate && !isZero(msg.internalDate->time)) internal = msg.internalDate->time;
    if (msg.envelope) {
        const auto& env = *msg.envelope;
        r.messageID = env.messageId;
        r.threadID = env.messageId;
        r.inReplyTo = env.inReplyTo;
        r.subject = mime::decodeHeader(env.subject);
        if (!env.from.empty()) {
            auto from = mime::envelopeAddress(env.from.front().name, env.from.front().mailbox, env.from.front().host);
            r.fromAddress = from.address;
            r.fromName = from.name;
        }
        r.toAddress = addressListJSON(env.to);
        r.ccAddress = addressListJSON(env.cc);
        r.replyTo = firstAddress(env.replyTo);
        if (auto date = mime::parseDate(env.date); date && !isZero(*date)) r.date = *date;
    }
    if (!r.date) r.date = internal;
    r.size = msg.size.value_or(0);
    r.internalDate = internal;
    d.flags = {hasFlag(msg.flags, "\\Seen"), hasFlag(msg.flags, "\\Flagged"), hasFlag(msg.flags, "\\Answered"),
               hasFlag(msg.flags, "\\Forwarded"), hasFlag(msg.flags, "\\Draft")};
    return d;
}

// A message without Message-ID fetched again (an interrupted first sync, a
// resumed one) is recognised by the folder mapping it was given last time.
Result<int64_t> messageByMailboxUID(std::string_view email, std::string_view mailbox, int64_t uid) {
    auto pool = db::currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto id = (*pool)->scalar<int64_t>(
        "SELECT mm.message_id FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id "
        "WHERE mm.email = ? AND mm.mailbox = ? AND HEX(mm.mailbox) = HEX(?) AND mm.uid = ? "
        "AND m.email = ? AND m.message_id IS NULL LIMIT 1",
        {email, mailbox, mailbox, uid, email});
    if (!id) return std::unexpected(id.error());
    return id->value_or(0);
}

int64_t findStored(const std::string& email, std::string_view mailbox, const imap::FetchedMessage& msg,
                   const db::NewMessage& row) {
    if (!row.messageID.empty()) {
        auto id = db::getMessageByEmailAndMessageID(email, row.messageID);
        if (!id) log::line("[sync] {}: lookup by message_id error: {}", email, id.error().message);
        else if (*id > 0) return *id;
    }
    // The second key is for messages without a Message-ID only: one that has
    // an ID is never taken for another message by sender, subject and date.
    if (row.messageID.empty() && !row.fromAddress.empty() && !row.subject.empty() && row.date) {
        auto id = db::getMessageByDedupKey(email, row.fromAddress, row.subject, *row.date);
        if (!id) log::line("[sync] {}: dedup lookup error: {}", email, id.error().message);
        else if (*id > 0) return *id;
    }
    if (row.messageID.empty() && msg.uid != 0) {
        auto id = messageByMailboxUID(email, mailbox, msg.uid);
        if (!id) log::line("[sync] {}: lookup by mailbox uid error: {}", email, id.error().message);
        else if (*id > 0) return *id;
    }
    return 0;
}

std::optional<models::Label> folderLabel(const std::string& email, const std::string& slug) {
    auto label = db::getLabelBySlug(email, slug);
    if (!label) {
        log::line("[sync] {}: getLabelBySlug({}) error: {}", email, slug, label.error().message);
        return std::nullopt;
    }
    return *label;
}

// A message seen in INBOX again keeps out of the inbox label when the user or
// the server has already put it elsewhere.
bool keepOutOfInbox(const std::string& email, int64_t id, const std::string& toText) {
    auto holds = [](const Result<bool>& r) { return r && *r; };
    if (holds(db::isMessageArchived(email, id))) return true;
    if (holds(db::isMessageMailboxCurrent(email, id, "Archive"))) return true;
    if (holds(db::hasLabel(email, id, "trash"))) return true;
    if (holds(db::isMessageMailboxCurrent(email, id, "Sent")) &&
        lower(toText).find(lower(email)) == std::string::npos)
        return true;
    if (holds(db::isMessageMailboxCurrent(email, id, "Junk"))) return true;
    return holds(db::hasLabel(email, id, "spam"));
}

void refreshStored(const std::string& email, std::string_view mailbox, const imap::FetchedMessage& msg,
                   const Derived& d, int64_t id, const std::string& slug) {
    auto mapped = db::isMessageMailboxMapped(email, id, mailbox);
    if (!mapped) log::line("[sync] {}: isMapped error: {}", email, mapped.error().message);
    const bool wasMapped = !mapped || *mapped;

    if (auto r = db::insertMessageMailbox(email, id, mailbox, msg.uid); !r)
        log::line("[sync] {}: insertMessageMailbox error: {}", email, r.error().message);

    auto label = folderLabel(email, slug);
    if (label && !wasMapped) {
        if (slug == "inbox") {
            if (!keepOutOfInbox(email, id, d.row.toAddress))
                if (auto r = db::insertMessageLabel(email, id, label->id); !r)
                    log::line("[sync] {}: insertMessageLabel(inbox) error: {}", email, r.error().message);
        } else if (auto r = db::insertMessageLabel(email, id, label->id); !r) {
            log::line("[sync] {}: insertMessageLabel({}) error: {}", email, slug, r.error().message);
        }
    }

    if (auto r = db::updateMessageHeaders(email, id, d.row.subject, d.row.fromName); !r)
        log::line("[sync] {}: updateMessageHeaders error: {}", email, r.error().message);
    db::ServerFlags forward = d.flags;
    forward.draft = false;
    if (auto r = db::updateMessageFlagsPullForward(email, id, forward); !r)
        log::line("[sync] {}: updateFlags error: {}", email, r.error().message);
}

}  // namespace

std::string addressListJSON(std::span<const imap::Address> list) {
    std::string out = "[";
    for (const auto& a : list) {
        auto addr = mime::envelopeAddress(a.name, a.mailbox, a.host);
        if (out.size() > 1) out += ',';
        // Written by hand so that "name" comes first; the values go through the
        // common writer for its escaping.
        out += "{\"name\":" + json::compact(addr.name) + ",\"address\":" + json::compact(addr.address) + "}";
    }
    out += ']';
    return out;
}

Result<IngestResult> processMessageHeaders(std::string_view emailView, std::string_view mailbox,
                                           const imap::FetchedMessage* msg) {
    if (!msg) return IngestResult{};
    const std::string email(emailView);
    const std::string slug = mailboxSlug(mailbox);
    const Derived d = derive(*msg);

    int64_t id = 0;
    bool isNew = false;
    {
        // Finding and inserting must not interleave with another task of the
        // same user ingesting the same message, or it would be stored twice.
        // The mapping is written under the lock too: messages without a
        // Message-ID are found again by it.
        std::lock_guard guard(userMutex(email));
        id = findStored(email, mailbox, *msg, d.row);
        if (id == 0) {
            auto inserted = db::insertMessage(email, d.row);
            if (!inserted) return failWith("insertMessage: ", inserted.error());
            id = *inserted;
            isNew = true;
            if (auto r = db::insertMessageFlags(email, id, d.flags); !r)
                return failWith("insertMessageFlags: ", r.error());
            if (auto label = folderLabel(email, slug))
                if (auto r = db::insertMessageLabel(email, id, label->id); !r)
                    log::line("[sync] {}: insertMessageLabel({}) error: {}", email, slug, r.error().message);
            if (auto r = db::insertMessageMailbox(email, id, mailbox, msg->uid); !r)
                log::line("[sync] {}: insertMessageMailbox error: {}", email, r.error().message);
        }
    }
    if (!isNew) {
        refreshStored(email, mailbox, *msg, d, id, slug);
        return IngestResult{};
    }

    ParsedMessage parsed;
    parsed.fromAddress = d.row.fromAddress;
    parsed.fromName = d.row.fromName;
    parsed.subject = d.row.subject;
    if (!d.row.toAddress.empty() && d.row.toAddress != "[]") parsed.toAddresses = addressesFromJSON(d.row.toAddress);
    if (filtersApplyToMailbox(mailbox))
        if (auto r = applyFilters(email, id, parsed); !r)
            log::line("[sync] {}: applyFilters error: {}", email, r.error().message);
    scoreSpamDuringSync(email, id, mailbox, d.row.fromAddress, d.row.subject, msg);
    return IngestResult{id, true};
}

}  // namespace quillmar::sync
