#include "sync/new_mail.h"

#include "db/handle.h"
#include "db/mailbox_reset.h"
#include "db/message_list.h"
#include "db/message_record.h"
#include "db/spam_scores.h"
#include "db/sync_import.h"
#include "db/users.h"
#include "platform/log.h"
#include "platform/mime/address.h"
#include "platform/mime/header_decode.h"
#include "sync/ingest.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace quillmar::sync {
namespace {

using nlohmann::json;

std::vector<models::Label> storedLabels(sql::Queryable& q, const std::string& email, int64_t id) {
    auto labels = db::getMessageLabels(q, email, id);
    return labels ? std::move(*labels) : std::vector<models::Label>{};
}

// The list row of a message just ingested: its envelope and flags as fetched,
// its labels and spam verdict as stored. Its content is not fetched yet.
models::MessageListItem arrivedRow(sql::Queryable& q, const std::string& email, const imap::FetchedMessage& msg,
                                   int64_t id) {
    const auto& env = *msg.envelope;
    models::MessageListItem row;
    row.id = id;
    row.email = email;
    row.subject = mime::decodeHeader(env.subject);
    if (!env.from.empty()) {
        auto a = mime::envelopeAddress(env.from.front().name, env.from.front().mailbox, env.from.front().host);
        row.fromAddress = a.address;
        row.fromName = a.name;
    }
    if (msg.internalDate) row.internalDate = msg.internalDate->time;
    row.isRead = msg.hasFlag("\\Seen");
    row.isStarred = msg.hasFlag("\\Flagged");
    if (auto s = db::getSpamScore(q, email, id); s && *s) {
        row.spamScore = (*s)->score;
        row.isSpam = (*s)->isSpam;
    }
    auto archived = db::isMessageArchived(q, email, id);
    row.isArchived = archived && *archived;
    row.labels = storedLabels(q, email, id);
    return row;
}

void publish(const CheckDeps& deps, const std::string& email, const std::string& type, const json& data) {
    if (deps.events) deps.events->publish(email, type, data);
}

struct Position {
    int64_t lastSeen = 0;
    bool reset = false;  // UIDVALIDITY changed: the stored one no longer counts
    // The user's first sync has not finished INBOX (not reached it, or was
    // interrupted in it): what lies above the position is old mail that the
    // sync stores, not news.
    bool firstSyncPending = false;
};

// A read that fails is no answer: taken for "no position" it would make the
// whole inbox look new.
Result<Position> readPosition(sql::Queryable& q, const std::string& email, uint32_t uidValidity) {
    Position p;
    QM_TRY_ASSIGN(auto state, db::getSyncStateForMailbox(q, email, kInbox));
    if (state) {
        const auto& s = *state;
        const int64_t stored = s.uidValidity.value_or(0);
        if (stored != 0 && uidValidity != 0 && stored != uidValidity) {
            log::line("[sync] {}: INBOX UID validity changed ({} -> {}), resetting position", email, stored,
                      uidValidity);
            Result<void> demoted = db::demoteAllMailboxMappings(q, email, kInbox);
            if (!demoted) log::line("[sync] {}: demote INBOX mappings: {}", email, demoted.error().message);
            p.reset = true;
            return p;
        }
        p.lastSeen = s.highestUID;
        p.firstSyncPending = s.lowestUnsyncedUID.value_or(0) > 0;
        return p;
    }
    QM_TRY_ASSIGN(auto others, db::getSyncState(q, email));
    if (!others.empty()) {
        p.firstSyncPending = true;
        return p;
    }
    QM_TRY_ASSIGN(p.lastSeen, db::getLastSyncUID(q, email));
    return p;
}

}  // namespace

Result<void> checkNewMessages(const std::string& email, imap::Client& conn, const imap::SelectedMailbox& status,
                              const CheckDeps& deps) {
    QM_TRY_ASSIGN(auto pool, db::currentPool());
    auto read = readPosition(*pool, email, status.uidValidity);
    if (!read) return failWith("read INBOX position: ", read.error());
    const Position pos = *read;
    const int64_t lastSeen = pos.lastSeen;
    if (pos.firstSyncPending) {
        log::line("[sync] {}: INBOX first sync not finished, check left to it", email);
        return {};
    }

    uint32_t lower = static_cast<uint32_t>(lastSeen + 1);
    uint32_t upper = status.uidNext;  // 0 is "*"
    if (upper != 0 && upper < lower) std::swap(lower, upper);
    imap::SearchQuery q;
    q.uids = imap::SequenceSet::range(lower, upper);
    auto found = conn.uidSearch(q);
    if (!found) return failWith("uid search: ", found.error());
    // "n:*" also names the highest UID when it is below n: keep only what is new.
    std::vector<uint32_t> uids;
    for (uint32_t u : *found)
        if (static_cast<int64_t>(u) > lastSeen) uids.push_back(u);
    if (uids.empty()) {
        if (pos.reset) {
            auto r = db::upsertSyncState(*pool, email, kInbox, 0, status.uidValidity);
            if (!r) log::line("[sync] {}: reset INBOX position: {}", email, r.error().message);
        }
        return {};
    }
    log::line("[sync] {}: found {} new messages (lastUID={}, uidNext={})", email, uids.size(), lastSeen,
              status.uidNext);
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (uids.size() > kMaxNewPerCheck) uids.resize(kMaxNewPerCheck);

    std::vector<imap::FetchedMessage> fetched;
    fetched.reserve(uids.size());
    std::vector<uint32_t> flagNews;
    imap::FetchOptions options;
    options.onFlagNews = [&](const imap::FetchedMessage& news) { flagNews.push_back(news.seq); };
    auto got = conn.uidFetch(
        imap::SequenceSet::of(uids), imap::FetchItems::headers(),
        [&](std::vector<imap::FetchedMessage>& chunk) {
            for (auto& m : chunk) fetched.push_back(std::move(m));
            return true;
        },
        options);
    if (!got) return failWith("uid fetch: ", got.error());
    std::sort(fetched.begin(), fetched.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });

    // Where the announcements go to other nodes' streams, they are stored with
    // the messages: a node killed between the commit and the publish would
    // lose them, and whoever finds the message next finds it stored.
    OnStored announceWith;
    if (auto park = deps.events ? deps.events->parkerFor(email) : std::nullopt) {
        announceWith = [&email, park = std::move(*park)](sql::Queryable& tx, const imap::FetchedMessage& msg,
                                                         int64_t id) {
            return park(tx, "new_message", newMessagePayload(arrivedRow(tx, email, msg, id), email));
        };
    }

    int64_t counted = 0;
    std::optional<int64_t> firstFailed;
    for (const auto& msg : fetched) {
        if (!msg.envelope) continue;
        ++counted;
        auto r = processMessageHeaders(*deps.locks, email, kInbox, msg, announceWith);
        if (!r) {
            log::line("[sync] {}: checkNewMessages processMessageHeaders error uid={}: {}", email, msg.uid,
                      r.error().message);
            if (!firstFailed) firstFailed = msg.uid;
            continue;
        }
        if (!r->isNew || r->id <= 0) continue;
        if (!r->announced)
            publish(deps, email, "new_message", newMessagePayload(arrivedRow(*pool, email, msg, r->id), email));
        if (deps.fetchFullMessage) deps.fetchFullMessage(email, conn, std::string(kInbox), msg.uid, r->id);
    }

    applyFlagNews(conn, email, kInbox, std::move(flagNews));

    // As far as every message up to it is stored; a failed one is asked for again next time.
    int64_t advanceTo = firstFailed ? *firstFailed - 1 : static_cast<int64_t>(uids.back());
    if (advanceTo > lastSeen || pos.reset) {
        // A position not written is only a look further back next time: the
        // messages found again are already stored.
        auto user = db::updateUserSyncUID(*pool, email, advanceTo);
        if (!user) log::line("[sync] {}: advance last UID to {}: {}", email, advanceTo, user.error().message);
        auto state = db::upsertSyncState(*pool, email, kInbox, advanceTo, status.uidValidity);
        if (!state) log::line("[sync] {}: advance INBOX position to {}: {}", email, advanceTo, state.error().message);
    }

    if (counted > 0) {
        publish(deps, email, "labels_changed", labelsChangedPayload(email));
        publish(deps, email, "sync_progress", syncProgressPayload(email, counted));
    }
    return {};
}

bool isAuthError(const Error& e) { return imap::isAuthFailed(e); }

json labelsChangedPayload(const std::string& email) { return json{{"email", email}}; }

json syncProgressPayload(const std::string& email, int64_t newCount) {
    return json{{"new_count", newCount}, {"email", email}};
}

json authFailedPayload(const std::string& email) {
    return json{{"email", email}, {"error", std::string(kAuthFailedText)}};
}

}  // namespace quillmar::sync
