#include "sync/ingest.h"

#include "platform/ascii.h"

#include "db/filters.h"
#include "db/handle.h"
#include "db/labels.h"
#include "db/mailbox_counters.h"
#include "db/message_record.h"
#include "db/spam_scores.h"
#include "db/sync_import.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/mime/address.h"
#include "platform/mime/date.h"
#include "platform/mime/header_decode.h"
#include "sync/filter_rules.h"
#include "sync/filters.h"
#include "sync/folder_names.h"
#include "sync/spam_sync.h"
#include "sync/user_lock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillmar::sync {
namespace {

// Flags compare exactly: the IMAP client lower-cases keywords, so "\Forwarded"
// as a keyword never matches, and "$Forwarded" is not taken for it.
bool hasFlag(const std::vector<std::string>& flags, std::string_view flag) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

std::string firstAddress(const std::vector<imap::Address>& list) {
    if (list.empty()) return {};
    return mime::envelopeAddress(list.front().name, list.front().mailbox, list.front().host).address;
}

bool isZero(std::chrono::sys_seconds t) { return t == std::chrono::sys_seconds{}; }

}  // namespace

// Everything of one message that needs no store.
struct PreparedChunk::Derived {
    db::NewMessage row;
    db::ServerFlags flags;
    EnvelopeVerdict spam;
    // The date came from the Date header, not from the internal date.
    bool headerDate = false;
};

namespace {

using Derived = PreparedChunk::Derived;

Derived derive(std::string_view email, std::string_view mailbox, const imap::FetchedMessage& msg) {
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
        if (auto date = mime::parseDate(env.date); date && !isZero(*date)) {
            r.date = *date;
            d.headerDate = true;
        }
    }
    if (!r.date) r.date = internal;
    r.size = msg.size.value_or(0);
    r.internalDate = internal;
    d.flags = {hasFlag(msg.flags, "\\Seen"), hasFlag(msg.flags, "\\Flagged"), hasFlag(msg.flags, "\\Answered"),
               hasFlag(msg.flags, "\\Forwarded"), hasFlag(msg.flags, "\\Draft")};
    d.spam = envelopeVerdict(email, mailbox, r.fromAddress, r.subject, &msg);
    return d;
}

// What every message of one chunk shares, read once before its transaction:
// the labels ingest attaches or removes and the user's filters.
struct ChunkContext {
    std::string email;
    std::string_view mailbox;
    std::string slug;
    Result<std::optional<models::Label>> folderLabel = std::nullopt;
    Result<std::optional<models::Label>> spamLabel = std::nullopt;
    Result<std::optional<models::Label>> inboxLabel = std::nullopt;
    Result<std::vector<models::Filter>> filters = std::vector<models::Filter>{};
    bool filtersApply = false;
    // The active filters' conditions, decoded once for the chunk; a filter
    // whose conditions do not decode is kept as an empty entry.
    std::vector<std::optional<std::vector<FilterCondition>>> activeConditions;
    // In a chunk of several messages any failed statement stops the chunk,
    // which is then stored again one message at a time: a failure of one
    // statement can end the whole transaction on MariaDB (a deadlock), and
    // the statements after it would silently run outside it.
    bool strict = false;
    std::optional<Error> abort;
};

// A failure after which the transaction is gone on the server (undone for a
// conflict, or its connection lost): whatever would follow runs outside it,
// so the message must not be taken as stored.
bool endsTransaction(const Error& e) {
    return e.is(ErrorKind::Conflict) || (e.code >= 2000 && e.code < 3000);  // the MariaDB client's own errors
}

// A transaction undone by a conflict is run again this many times at most.
constexpr int kConflictAttempts = 4;

ChunkContext readContext(sql::Queryable& q, const std::string& email, std::string_view mailbox) {
    ChunkContext ctx;
    ctx.email = email;
    ctx.mailbox = mailbox;
    ctx.slug = mailboxSlug(mailbox);
    ctx.folderLabel = db::getLabelBySlug(q, email, ctx.slug);
    ctx.spamLabel = db::getLabelBySlug(q, email, "spam");
    ctx.inboxLabel = db::getLabelBySlug(q, email, "inbox");
    ctx.filtersApply = filtersApplyToMailbox(mailbox);
    ctx.filters = db::getFilters(q, email);
    if (ctx.filtersApply && ctx.filters)
        for (const auto& f : *ctx.filters) {
            if (!f.isActive) continue;
            auto conditions = decodeConditions(f.conditions);
            ctx.activeConditions.push_back(conditions ? std::optional(std::move(*conditions)) : std::nullopt);
        }
    return ctx;
}

// A failed step: logged, or in a strict chunk the reason to store the chunk
// again one by one. True when ingest of the chunk must stop.
template <class T, class Log>
bool failed(ChunkContext& ctx, const Result<T>& r, Log&& log) {
    if (r) return false;
    if (ctx.strict || endsTransaction(r.error())) {
        if (!ctx.abort) ctx.abort = r.error();
        return true;
    }
    log(r.error().message);
    return false;
}

std::optional<models::Label> folderLabel(const ChunkContext& ctx) {
    if (!ctx.folderLabel) {
        log::line("[sync] {}: getLabelBySlug({}) error: {}", ctx.email, ctx.slug, ctx.folderLabel.error().message);
        return std::nullopt;
    }
    return *ctx.folderLabel;
}

int64_t findStored(sql::Tx& tx, ChunkContext& ctx, const imap::FetchedMessage& msg, const Derived& d) {
    const auto& email = ctx.email;
    const db::NewMessage& row = d.row;
    if (!row.messageID.empty()) {
        auto id = db::getMessageByEmailAndMessageID(tx, email, row.messageID);
        if (failed(ctx, id,
                   [&](const std::string& e) { log::line("[sync] {}: lookup by message_id error: {}", email, e); }))
            return 0;
        if (id && *id > 0) return *id;
    }
    // The second key is for messages without a Message-ID only: one that has
    // an ID is never taken for another message by sender, subject and date.
    // The internal date does not count: messages appended in one second share it.
    if (row.messageID.empty() && !row.fromAddress.empty() && !row.subject.empty() && d.headerDate) {
        auto id = db::getMessageByDedupKey(tx, email, row.fromAddress, row.subject, *row.date);
        if (failed(ctx, id, [&](const std::string& e) { log::line("[sync] {}: dedup lookup error: {}", email, e); }))
            return 0;
        if (id && *id > 0) return *id;
    }
    // A message without Message-ID fetched again (an interrupted first sync, a
    // resumed one) is recognised by the folder mapping it was given last time.
    if (row.messageID.empty() && msg.uid != 0) {
        auto id = db::getMessageByMailboxUID(tx, email, ctx.mailbox, msg.uid);
        if (failed(ctx, id,
                   [&](const std::string& e) { log::line("[sync] {}: lookup by mailbox uid error: {}", email, e); }))
            return 0;
        if (id && *id > 0) return *id;
    }
    return 0;
}

// A message seen in INBOX again keeps out of the inbox label when the user or
// the server has already put it elsewhere. A test whose look-up fails does
// not hold (in a strict chunk it stops the chunk).
bool keepOutOfInbox(sql::Tx& tx, ChunkContext& ctx, int64_t id, const std::string& toText) {
    const auto& email = ctx.email;
    auto holds = [&](const Result<bool>& r) {
        if (!r && (ctx.strict || endsTransaction(r.error())) && !ctx.abort) ctx.abort = r.error();
        return r && *r;
    };
    if (holds(db::isMessageArchived(tx, email, id))) return true;
    if (holds(db::isMessageMailboxCurrent(tx, email, id, "Archive"))) return true;
    if (holds(db::hasLabel(tx, email, id, "trash"))) return true;
    if (holds(db::isMessageMailboxCurrent(tx, email, id, "Sent")) &&
        asciiLower(toText).find(asciiLower(email)) == std::string::npos)
        return true;
    if (holds(db::isMessageMailboxCurrent(tx, email, id, "Junk"))) return true;
    return holds(db::hasLabel(tx, email, id, "spam"));
}

void refreshStored(sql::Tx& tx, ChunkContext& ctx, const imap::FetchedMessage& msg, const Derived& d, int64_t id) {
    const auto& email = ctx.email;
    auto logAs = [&](std::string_view what) {
        return [&email, what](const std::string& e) { log::line("[sync] {}: {} error: {}", email, what, e); };
    };
    auto mapped = db::isMessageMailboxMapped(tx, email, id, ctx.mailbox);
    if (failed(ctx, mapped, logAs("isMapped"))) return;
    const bool wasMapped = !mapped || *mapped;

    // Without its mapping the message is not stored in this folder: stop.
    if (auto r = db::insertMessageMailbox(tx, email, id, ctx.mailbox, msg.uid); !r) {
        if (!ctx.abort) ctx.abort = wrap("insertMessageMailbox: ", r.error());
        return;
    }

    auto label = folderLabel(ctx);
    if (label && !wasMapped) {
        if (ctx.slug == "inbox") {
            if (!keepOutOfInbox(tx, ctx, id, d.row.toAddress) && !ctx.abort)
                if (failed(ctx, db::attachLabel(tx, email, id, label->id), logAs("insertMessageLabel(inbox)"))) return;
        } else if (failed(ctx, db::attachLabel(tx, email, id, label->id), [&](const std::string& e) {
                       log::line("[sync] {}: insertMessageLabel({}) error: {}", email, ctx.slug, e);
                   })) {
            return;
        }
    }
    if (ctx.abort) return;

    if (failed(ctx, db::refreshHeaders(tx, email, id, d.row.subject, d.row.fromName), logAs("updateMessageHeaders")))
        return;
    db::ServerFlags forward = d.flags;
    forward.draft = false;
    (void)failed(ctx, db::updateMessageFlagsPullForwardUncounted(tx, email, id, forward), logAs("updateFlags"));
}

ParsedMessage parsedOf(const Derived& d) {
    ParsedMessage parsed;
    parsed.fromAddress = d.row.fromAddress;
    parsed.fromName = d.row.fromName;
    parsed.subject = d.row.subject;
    if (!d.row.toAddress.empty() && d.row.toAddress != "[]") parsed.toAddresses = addressesFromJSON(d.row.toAddress);
    return parsed;
}

// Whether the user's filters have something to do with this new message:
// then filtering and scoring wait until the chunk is committed, as filter
// actions write through the stores of their own. So does a filter whose
// conditions do not decode, for its log line, and filters that cannot be read.
bool needsFilterRun(const ChunkContext& ctx, const Derived& d) {
    if (!ctx.filtersApply) return false;
    if (!ctx.filters) return true;
    if (ctx.activeConditions.empty()) return false;
    const ParsedMessage parsed = parsedOf(d);
    MatchTexts texts(parsed);
    for (const auto& conditions : ctx.activeConditions)
        if (!conditions || matchesFilter(*conditions, texts)) return true;
    return false;
}

// The spam row of a new message, and whether its verdict also labels it.
std::pair<db::SpamScoreRow, bool> spamScoreRow(const ChunkContext& ctx, int64_t id, const Derived& d) {
    if (ctx.filters && senderAllowedByFilter(*ctx.filters, d.row.fromAddress))
        return {{id, 0, false, std::vector<std::string>{std::string(allowFilterReason)}, false}, false};
    const auto& [result, inJunk] = d.spam;
    return {{id, result.score, result.isSpam, result.reasons, inJunk},
            result.isSpam || result.score >= spamLabelThreshold};
}

void applySpamVerdict(sql::Tx& tx, ChunkContext& ctx, int64_t id, bool isSpam) {
    const auto& email = ctx.email;
    const auto logAs = [&](std::string_view what) {
        return [&email, id, what](const std::string& e) {
            log::line("[sync] {}: spam verdict of message {}: {}: {}", email, id, what, e);
        };
    };
    if (ctx.spamLabel && *ctx.spamLabel)
        if (failed(ctx, db::attachLabel(tx, email, id, (*ctx.spamLabel)->id), logAs("label spam"))) return;
    if (ctx.inboxLabel && *ctx.inboxLabel)
        if (failed(ctx, db::detachLabel(tx, email, id, (*ctx.inboxLabel)->id), logAs("unlabel inbox"))) return;
    if (isSpam) (void)failed(ctx, db::setArchived(tx, email, id), logAs("archive"));  // the last step: nothing to stop
}

// scoreSpamDuringSync on the chunk's transaction.
void scoreInChunk(sql::Tx& tx, ChunkContext& ctx, int64_t id, const Derived& d) {
    const auto [row, labels] = spamScoreRow(ctx, id, d);
    if (failed(ctx, db::upsertSpamScoreRows(tx, ctx.email, std::span(&row, 1)),
               [&](const std::string& e) { log::line("[sync] {}: upsertSpamScore error: {}", ctx.email, e); }))
        return;
    if (labels) applySpamVerdict(tx, ctx, id, row.isSpam);
}

struct Ingested {
    int64_t id = 0;  // the stored message, found or inserted
    bool isNew = false;
    Result<IngestResult> result = IngestResult{};
    bool filterLater = false;  // filters and scoring after the commit
};

// Finds the stored row of a fetched message, or inserts the message row when
// there is none: afterwards every message of the chunk has its row, so a
// later one of the same chunk finds it.
void locate(sql::Tx& tx, ChunkContext& ctx, const imap::FetchedMessage& msg, const Derived& d, Ingested& out) {
    out.id = findStored(tx, ctx, msg, d);
    if (ctx.abort || out.id != 0) return;
    auto inserted = db::insertMessage(tx, ctx.email, d.row);
    if (!inserted) {
        if (ctx.strict) ctx.abort = inserted.error();
        out.result = failWith("insertMessage: ", inserted.error());
        return;
    }
    out.id = *inserted;
    out.isNew = true;
}

// Completes a located message: refreshes a stored one, or gives a new one its
// flags, mailbox link, labels, attachments and spam verdict.
void complete(sql::Tx& tx, ChunkContext& ctx, const imap::FetchedMessage& msg, const Derived& d, Ingested& out) {
    const auto& email = ctx.email;
    const int64_t id = out.id;
    if (!out.isNew) {
        refreshStored(tx, ctx, msg, d, id);
        return;
    }
    if (auto r = db::insertMessageFlagsUncounted(tx, email, id, d.flags); !r) {
        if (ctx.strict) ctx.abort = r.error();
        out.result = failWith("insertMessageFlags: ", r.error());
        return;
    }
    out.result = IngestResult{id, true};
    if (auto label = folderLabel(ctx))
        if (failed(ctx, db::attachLabel(tx, email, id, label->id), [&](const std::string& e) {
                log::line("[sync] {}: insertMessageLabel({}) error: {}", email, ctx.slug, e);
            }))
            return;
    // A message is stored only with its mapping: without it, it would not be
    // found again in this folder, and its UID would be passed over.
    const db::MailboxMapping mapping{id, msg.uid};
    if (auto r = db::insertNewMessageMailboxRows(tx, email, ctx.mailbox, std::span(&mapping, 1)); !r) {
        if (!ctx.abort) ctx.abort = wrap("insertMessageMailbox: ", r.error());
        return;
    }
    if (needsFilterRun(ctx, d)) out.filterLater = true;
    else scoreInChunk(tx, ctx, id, d);
}

// complete() for a run of new messages of a strict chunk, each kind of row
// written for the whole run at once. Any failure stops the chunk, which is
// then stored one message at a time through complete().
void completeNewRun(sql::Tx& tx, ChunkContext& ctx, std::span<const imap::FetchedMessage* const> msgs,
                    std::span<const Derived> derived, std::vector<Ingested>& out, std::span<const size_t> run) {
    const auto& email = ctx.email;
    // Strict: a failed step records why the chunk stops, and nothing is logged.
    auto stopped = [&](const Result<void>& r) { return failed(ctx, r, [](const std::string&) {}); };
    std::vector<db::NewMessageFlags> flags;
    std::vector<int64_t> ids;
    std::vector<db::MailboxMapping> mappings;
    for (size_t i : run) {
        flags.push_back({out[i].id, derived[i].flags});
        ids.push_back(out[i].id);
        mappings.push_back({out[i].id, msgs[i]->uid});
    }
    if (stopped(db::insertMessageFlagsRows(tx, email, flags))) return;
    for (size_t i : run) out[i].result = IngestResult{out[i].id, true};
    if (auto label = folderLabel(ctx))
        if (stopped(db::attachLabelRows(tx, email, ids, label->id))) return;
    if (stopped(db::insertNewMessageMailboxRows(tx, email, ctx.mailbox, mappings))) return;

    std::vector<db::SpamScoreRow> scores;
    std::vector<size_t> labelled;
    for (size_t i : run) {
        if (needsFilterRun(ctx, derived[i])) {
            out[i].filterLater = true;
            continue;
        }
        auto [row, labels] = spamScoreRow(ctx, out[i].id, derived[i]);
        scores.push_back(std::move(row));
        if (labels) labelled.push_back(i);
    }
    if (stopped(db::upsertSpamScoreRows(tx, email, scores))) return;
    for (size_t i : labelled) {
        applySpamVerdict(tx, ctx, out[i].id, derived[i].spam.result.isSpam);
        if (ctx.abort) return;
    }
}

// One transaction for the messages; the chunk's results, or the error that
// made a strict chunk stop (nothing of it is then stored).
Result<std::vector<Ingested>> ingestInOneTransaction(sql::Pool& pool, UserLocks& locks, ChunkContext& ctx,
                                                     std::span<const imap::FetchedMessage* const> msgs,
                                                     std::span<const Derived> derived) {
    std::vector<Ingested> out(msgs.size());
    // Finding and inserting must not interleave with another task of the
    // same user ingesting the same message, or it would be stored twice.
    // The mapping is written under the lock too: messages without a
    // Message-ID are found again by it.
    std::lock_guard guard(locks.of(ctx.email));
    QM_TRY_ASSIGN(auto tx, pool.begin());
    // The stored messages found, and those inserted now.
    std::vector<int64_t> ids, fresh;
    ids.reserve(msgs.size());
    fresh.reserve(msgs.size());
    // In a strict chunk the new messages' rows wait here and go in together,
    // in chunk order (so they get the ids one insert each would give). A
    // look-up that could find a waiting message has them inserted first:
    // that of a message without a Message-ID, and that of one whose
    // Message-ID is waiting.
    std::vector<size_t> waiting;
    std::unordered_set<std::string_view> waitingIDs;
    auto insertWaiting = [&]() -> bool {
        if (waiting.empty()) return true;
        std::vector<const db::NewMessage*> rows;
        rows.reserve(waiting.size());
        for (size_t i : waiting) rows.push_back(&derived[i].row);
        auto inserted = db::insertMessages(tx, ctx.email, rows);
        if (!inserted) {
            if (!ctx.abort) ctx.abort = inserted.error();
            return false;
        }
        for (size_t k = 0; k < waiting.size(); ++k) {
            out[waiting[k]].id = (*inserted)[k];
            out[waiting[k]].isNew = true;
            fresh.push_back((*inserted)[k]);
        }
        waiting.clear();
        waitingIDs.clear();
        return true;
    };
    for (size_t i = 0; i < msgs.size(); ++i) {
        if (!msgs[i]) continue;
        if (!ctx.strict) {
            locate(tx, ctx, *msgs[i], derived[i], out[i]);
            if (ctx.abort) return std::unexpected(*ctx.abort);
            if (out[i].id != 0) (out[i].isNew ? fresh : ids).push_back(out[i].id);
            continue;
        }
        const std::string& messageID = derived[i].row.messageID;
        if ((messageID.empty() || waitingIDs.contains(messageID)) && !insertWaiting())
            return std::unexpected(*ctx.abort);
        out[i].id = findStored(tx, ctx, *msgs[i], derived[i]);
        if (ctx.abort) return std::unexpected(*ctx.abort);
        if (out[i].id != 0) {
            ids.push_back(out[i].id);
            continue;
        }
        waiting.push_back(i);
        if (!messageID.empty()) waitingIDs.insert(messageID);
    }
    if (!insertWaiting()) return std::unexpected(*ctx.abort);
    // Flags and labels of the whole chunk change as one counted change. In a
    // chunk of several messages, the new ones between two known ones are
    // completed together; a known one is refreshed after the new ones before
    // it, as it may be one of them fetched twice.
    auto changed = db::countedChange(tx, ctx.email, ids, fresh, [&]() -> Result<void> {
        std::vector<size_t> run;
        auto flush = [&] {
            if (!run.empty()) completeNewRun(tx, ctx, msgs, derived, out, run);
            run.clear();
            return !ctx.abort;
        };
        for (size_t i = 0; i < msgs.size(); ++i) {
            if (!msgs[i] || out[i].id == 0) continue;
            if (ctx.strict && out[i].isNew) {
                run.push_back(i);
                continue;
            }
            if (!flush()) return std::unexpected(*ctx.abort);
            complete(tx, ctx, *msgs[i], derived[i], out[i]);
            if (ctx.abort) return std::unexpected(*ctx.abort);
        }
        if (!flush()) return std::unexpected(*ctx.abort);
        return {};
    });
    if (!changed) return std::unexpected(changed.error());
    // A message row that could not be inserted leaves nothing to keep; one
    // whose flags could not be inserted stays, as it would without a
    // transaction.
    for (const auto& one : out)
        if (!one.result && one.id == 0) {
            (void)tx.rollback();
            return out;
        }
    QM_TRY(tx.commit());
    return out;
}

// Filters, then scoring, of a new message after its chunk was committed.
void filterAndScore(sql::Queryable& q, const std::string& email, std::string_view mailbox, int64_t id, const Derived& d,
                    const imap::FetchedMessage& msg) {
    if (filtersApplyToMailbox(mailbox)) {
        if (auto r = applyFilters(q, email, id, parsedOf(d)); !r)
            log::line("[sync] {}: applyFilters error: {}", email, r.error().message);
    }
    scoreSpamDuringSync(q, email, id, mailbox, d.row.fromAddress, d.row.subject, &msg);
}

// `derived[i]` is what derive gave for `msgs[i]`.
std::vector<Result<IngestResult>> ingestChunk(UserLocks& locks, const std::string& email, std::string_view mailbox,
                                              std::span<const imap::FetchedMessage* const> msgs,
                                              std::span<const Derived> derived) {
    std::vector<Result<IngestResult>> results;
    results.reserve(msgs.size());
    auto pool = db::currentPool();
    if (!pool) {
        for (const auto* m : msgs)
            results.push_back(m ? Result<IngestResult>(failWith("insertMessage: ", pool.error())) : IngestResult{});
        return results;
    }
    ChunkContext ctx = readContext(**pool, email, mailbox);
    size_t present = 0;
    for (const auto* m : msgs) present += m ? 1 : 0;
    ctx.strict = present > 1;

    auto done = ingestInOneTransaction(**pool, locks, ctx, msgs, derived);
    for (int attempt = 1; !done && done.error().is(ErrorKind::Conflict) && attempt < kConflictAttempts; ++attempt) {
        log::line("[sync] {}: {} storing again after a conflict: {}", email, std::string(mailbox),
                  done.error().message);
        ctx.abort.reset();
        done = ingestInOneTransaction(**pool, locks, ctx, msgs, derived);
    }
    if (!done && ctx.strict) {
        log::line("[sync] {}: {} storing {} messages one by one: {}", email, std::string(mailbox), present,
                  done.error().message);
        for (size_t i = 0; i < msgs.size(); ++i) {
            auto one = ingestChunk(locks, email, mailbox, msgs.subspan(i, 1), derived.subspan(i, 1));
            results.push_back(std::move(one.front()));
        }
        return results;
    }
    if (!done) {
        // Nothing of the message was kept.
        for (const auto* m : msgs)
            results.push_back(m ? Result<IngestResult>(failWith("insertMessage: ", done.error())) : IngestResult{});
        return results;
    }
    for (size_t i = 0; i < msgs.size(); ++i) {
        auto& one = (*done)[i];
        if (one.result && one.filterLater) filterAndScore(**pool, email, mailbox, one.result->id, derived[i], *msgs[i]);
        results.push_back(std::move(one.result));
    }
    return results;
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

Result<IngestResult> processMessageHeaders(UserLocks& locks, std::string_view email, std::string_view mailbox,
                                           const imap::FetchedMessage* msg) {
    if (!msg) return IngestResult{};
    const Derived d = derive(email, mailbox, *msg);
    return std::move(ingestChunk(locks, std::string(email), mailbox, std::span(&msg, 1), std::span(&d, 1)).front());
}

PreparedChunk::PreparedChunk() = default;
PreparedChunk::~PreparedChunk() = default;
PreparedChunk::PreparedChunk(PreparedChunk&&) noexcept = default;
PreparedChunk& PreparedChunk::operator=(PreparedChunk&&) noexcept = default;

PreparedChunk prepareMessageChunk(std::string_view email, std::string_view mailboxPath,
                                  std::vector<imap::FetchedMessage>&& chunk) {
    PreparedChunk out;
    out.messages = std::move(chunk);
    out.derived.reserve(out.messages.size());
    for (const auto& m : out.messages) out.derived.push_back(derive(email, mailboxPath, m));
    return out;
}

namespace {

std::vector<const imap::FetchedMessage*> pointersTo(std::span<const imap::FetchedMessage> chunk) {
    std::vector<const imap::FetchedMessage*> msgs;
    msgs.reserve(chunk.size());
    for (const auto& m : chunk) msgs.push_back(&m);
    return msgs;
}

}  // namespace

std::vector<Result<IngestResult>> processPreparedChunk(UserLocks& locks, std::string_view email,
                                                       std::string_view mailboxPath, const PreparedChunk& chunk) {
    return ingestChunk(locks, std::string(email), mailboxPath, pointersTo(chunk.messages), chunk.derived);
}

std::vector<Result<IngestResult>> processMessageChunk(UserLocks& locks, std::string_view email,
                                                      std::string_view mailboxPath,
                                                      std::span<const imap::FetchedMessage> chunk) {
    std::vector<Derived> derived;
    derived.reserve(chunk.size());
    for (const auto& m : chunk) derived.push_back(derive(email, mailboxPath, m));
    return ingestChunk(locks, std::string(email), mailboxPath, pointersTo(chunk), derived);
}

}  // namespace quillmar::sync
