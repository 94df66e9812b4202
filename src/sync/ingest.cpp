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
    // Cut as they will be stored: the chunk's Message-IDs are compared with
    // each other and with stored ones before they are stored.
    db::boundHeaderTexts(r);
    d.spam = envelopeVerdict(email, mailbox, r.fromAddress, r.subject, &msg);
    return d;
}

// What every message of one chunk shares, read once before its transaction:
// the labels ingest attaches or removes and the user's filters.
struct ChunkContext {
    std::string email;
    std::string_view mailbox;
    std::string slug;
    std::optional<models::Label> folderLabel, spamLabel, inboxLabel;
    std::vector<models::Filter> filters;
    bool filtersApply = false;
    // The active filters' conditions, decoded once for the chunk; a filter
    // whose conditions do not decode is kept as an empty entry.
    std::vector<std::optional<std::vector<FilterCondition>>> activeConditions;
    // Why the transaction stops. A message is stored with all its rows or
    // not at all: any failed statement undoes the transaction (a chunk is
    // then stored again one message at a time). On MariaDB a failure can
    // also end the whole transaction (a deadlock), after which the
    // statements would silently run outside it.
    std::optional<Error> abort;
};

// A transaction undone by a conflict is run again this many times at most.
constexpr int kConflictAttempts = 4;

// What ingest reads before its transaction; a read that fails fails the
// chunk, as a message stored without its folder's label or past the user's
// filters would be stored half.
Result<ChunkContext> readContext(sql::Queryable& q, const std::string& email, std::string_view mailbox) {
    ChunkContext ctx;
    ctx.email = email;
    ctx.mailbox = mailbox;
    ctx.slug = mailboxSlug(mailbox);
    QM_TRY_ASSIGN(ctx.folderLabel, db::getLabelBySlug(q, email, ctx.slug));
    QM_TRY_ASSIGN(ctx.spamLabel, db::getLabelBySlug(q, email, "spam"));
    QM_TRY_ASSIGN(ctx.inboxLabel, db::getLabelBySlug(q, email, "inbox"));
    ctx.filtersApply = filtersApplyToMailbox(mailbox);
    QM_TRY_ASSIGN(ctx.filters, db::getFilters(q, email));
    if (ctx.filtersApply)
        for (const auto& f : ctx.filters) {
            if (!f.isActive) continue;
            auto conditions = decodeConditions(f.conditions);
            ctx.activeConditions.push_back(conditions ? std::optional(std::move(*conditions)) : std::nullopt);
        }
    return ctx;
}

// A failed step stops the transaction. True when it failed.
template <class T>
bool failed(ChunkContext& ctx, const Result<T>& r) {
    if (r) return false;
    if (!ctx.abort) ctx.abort = r.error();
    return true;
}

int64_t findStored(sql::Tx& tx, ChunkContext& ctx, const imap::FetchedMessage& msg, const Derived& d) {
    const auto& email = ctx.email;
    const db::NewMessage& row = d.row;
    if (!row.messageID.empty()) {
        auto id = db::getMessageByEmailAndMessageID(tx, email, row.messageID);
        if (failed(ctx, id)) return 0;
        if (*id > 0) return *id;
    }
    // The second key is for messages without a Message-ID only: one that has
    // an ID is never taken for another message by sender, subject and date.
    // The internal date does not count: messages appended in one second share it.
    if (row.messageID.empty() && !row.fromAddress.empty() && !row.subject.empty() && d.headerDate) {
        auto id = db::getMessageByDedupKey(tx, email, row.fromAddress, row.subject, *row.date);
        if (failed(ctx, id)) return 0;
        if (*id > 0) return *id;
    }
    // A message without Message-ID fetched again (an interrupted first sync, a
    // resumed one) is recognised by the folder mapping it was given last time.
    if (row.messageID.empty() && msg.uid != 0) {
        auto id = db::getMessageByMailboxUID(tx, email, ctx.mailbox, msg.uid);
        if (failed(ctx, id)) return 0;
        if (*id > 0) return *id;
    }
    return 0;
}

// A message seen in INBOX again keeps out of the inbox label when the user or
// the server has already put it elsewhere. A look-up that fails stops the
// transaction (and the test then does not hold).
bool keepOutOfInbox(sql::Tx& tx, ChunkContext& ctx, int64_t id, const std::string& toText) {
    const auto& email = ctx.email;
    auto holds = [&](const Result<bool>& r) { return !failed(ctx, r) && *r; };
    if (holds(db::isMessageArchived(tx, email, id))) return true;
    if (holds(db::isMessageMailboxCurrent(tx, email, id, "Archive"))) return true;
    if (holds(db::hasLabel(tx, email, id, "trash"))) return true;
    if (holds(db::isMessageMailboxCurrent(tx, email, id, "Sent")) &&
        asciiLower(toText).find(asciiLower(email)) == std::string::npos)
        return true;
    if (holds(db::isMessageMailboxCurrent(tx, email, id, "Junk"))) return true;
    return holds(db::hasLabel(tx, email, id, "spam"));
}

// A message already stored, seen (again) in this folder: its mapping, the
// folder's label the first time, its headers and flags.
void refreshStored(sql::Tx& tx, ChunkContext& ctx, const imap::FetchedMessage& msg, const Derived& d, int64_t id) {
    const auto& email = ctx.email;
    auto mapped = db::isMessageMailboxMapped(tx, email, id, ctx.mailbox);
    if (failed(ctx, mapped)) return;
    const bool wasMapped = *mapped;

    // Without its mapping the message is not stored in this folder: stop.
    if (auto r = db::insertMessageMailbox(tx, email, id, ctx.mailbox, msg.uid); !r) {
        if (!ctx.abort) ctx.abort = wrap("insertMessageMailbox: ", r.error());
        return;
    }

    if (ctx.folderLabel && !wasMapped) {
        const bool attach = ctx.slug != "inbox" || !keepOutOfInbox(tx, ctx, id, d.row.toAddress);
        if (ctx.abort) return;
        if (attach && failed(ctx, db::attachLabel(tx, email, id, ctx.folderLabel->id))) return;
    }

    if (failed(ctx, db::refreshHeaders(tx, email, id, d.row.subject, d.row.fromName))) return;
    db::ServerFlags forward = d.flags;
    forward.draft = false;
    (void)failed(ctx, db::updateMessageFlagsPullForwardUncounted(tx, email, id, forward));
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
// then filtering and the spam verdict's labels wait until the chunk is
// committed, as filter actions write through the stores of their own. So
// does a filter whose conditions do not decode, for its log line.
bool needsFilterRun(const ChunkContext& ctx, const Derived& d) {
    if (!ctx.filtersApply) return false;
    if (ctx.activeConditions.empty()) return false;
    const ParsedMessage parsed = parsedOf(d);
    MatchTexts texts(parsed);
    for (const auto& conditions : ctx.activeConditions)
        if (!conditions || matchesFilter(*conditions, texts)) return true;
    return false;
}

// The spam row of a new message, and whether its verdict also labels it.
std::pair<db::SpamScoreRow, bool> spamScoreRow(const ChunkContext& ctx, int64_t id, const Derived& d) {
    if (senderAllowedByFilter(ctx.filters, d.row.fromAddress))
        return {{id, 0, false, std::vector<std::string>{std::string(allowFilterReason)}, false}, false};
    const auto& [result, inJunk] = d.spam;
    return {{id, result.score, result.isSpam, result.reasons, inJunk},
            result.isSpam || result.score >= spamLabelThreshold};
}

void applySpamVerdict(sql::Tx& tx, ChunkContext& ctx, int64_t id, bool isSpam) {
    const auto& email = ctx.email;
    if (ctx.spamLabel && failed(ctx, db::attachLabel(tx, email, id, ctx.spamLabel->id))) return;
    if (ctx.inboxLabel && failed(ctx, db::detachLabel(tx, email, id, ctx.inboxLabel->id))) return;
    if (isSpam) (void)failed(ctx, db::setArchived(tx, email, id));
}

struct Ingested {
    int64_t id = 0;  // the stored message, found or inserted
    bool isNew = false;
    Result<IngestResult> result = IngestResult{};
    bool filterLater = false;      // filters after the commit
    bool spamLabelsLater = false;  // and then the spam verdict's labels
};

// Gives a run of new messages their flags, folder label, mapping and spam
// row, each kind of row written for the whole run at once. Any failure stops
// the transaction.
void completeNewRun(sql::Tx& tx, ChunkContext& ctx, std::span<const imap::FetchedMessage* const> msgs,
                    std::span<const Derived> derived, std::vector<Ingested>& out, std::span<const size_t> run) {
    const auto& email = ctx.email;
    std::vector<db::NewMessageFlags> flags;
    std::vector<int64_t> ids;
    std::vector<db::MailboxMapping> mappings;
    for (size_t i : run) {
        flags.push_back({out[i].id, derived[i].flags});
        ids.push_back(out[i].id);
        mappings.push_back({out[i].id, msgs[i]->uid});
    }
    if (failed(ctx, db::insertMessageFlagsRows(tx, email, flags))) return;
    if (ctx.folderLabel && failed(ctx, db::attachLabelRows(tx, email, ids, ctx.folderLabel->id))) return;
    // A message is stored only with its mapping: without it, it would not be
    // found again in this folder, and its UID would be passed over.
    if (auto r = db::insertNewMessageMailboxRows(tx, email, ctx.mailbox, mappings); !r) {
        if (!ctx.abort) ctx.abort = wrap("insertMessageMailbox: ", r.error());
        return;
    }

    std::vector<db::SpamScoreRow> scores;
    std::vector<size_t> labelled;
    for (size_t i : run) {
        auto [row, labels] = spamScoreRow(ctx, out[i].id, derived[i]);
        scores.push_back(std::move(row));
        if (needsFilterRun(ctx, derived[i])) {
            out[i].filterLater = true;
            out[i].spamLabelsLater = labels;
        } else if (labels) {
            labelled.push_back(i);
        }
    }
    if (failed(ctx, db::upsertSpamScoreRows(tx, email, scores))) return;
    for (size_t i : labelled) {
        applySpamVerdict(tx, ctx, out[i].id, derived[i].spam.result.isSpam);
        if (ctx.abort) return;
    }
    for (size_t i : run) out[i].result = IngestResult{out[i].id, true};
}

// One transaction for the messages: their results, or the error that made it
// stop (nothing of the messages is then stored).
Result<std::vector<Ingested>> ingestInOneTransaction(sql::Pool& pool, UserLocks& locks, ChunkContext& ctx,
                                                     std::span<const imap::FetchedMessage* const> msgs,
                                                     std::span<const Derived> derived, const OnStored& onStored) {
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
    // The new messages' rows wait here and go in together, in chunk order
    // (so they get the ids one insert each would give). A look-up that could
    // find a waiting message has them inserted first: that of a message
    // without a Message-ID, and that of one whose Message-ID is waiting.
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
    // Flags and labels of the whole chunk change as one counted change. The
    // new messages between two known ones are completed together; a known
    // one is refreshed after the new ones before it, as it may be one of
    // them fetched twice.
    auto changed = db::countedChange(tx, ctx.email, ids, fresh, [&]() -> Result<void> {
        std::vector<size_t> run;
        auto flush = [&] {
            if (!run.empty()) completeNewRun(tx, ctx, msgs, derived, out, run);
            run.clear();
            return !ctx.abort;
        };
        for (size_t i = 0; i < msgs.size(); ++i) {
            if (!msgs[i] || out[i].id == 0) continue;
            if (out[i].isNew) {
                run.push_back(i);
                continue;
            }
            if (!flush()) return std::unexpected(*ctx.abort);
            refreshStored(tx, ctx, *msgs[i], derived[i], out[i].id);
            if (ctx.abort) return std::unexpected(*ctx.abort);
        }
        if (!flush()) return std::unexpected(*ctx.abort);
        return {};
    });
    if (!changed) return std::unexpected(changed.error());
    if (onStored) {
        for (size_t i = 0; i < msgs.size(); ++i) {
            auto& one = out[i];
            if (!msgs[i] || !one.isNew || !one.result || one.filterLater) continue;
            if (auto r = onStored(tx, *msgs[i], one.id); !r) return std::unexpected(wrap("announce: ", r.error()));
            one.result->announced = true;
        }
    }
    QM_TRY(tx.commit());
    return out;
}

// Filters of a new message after its chunk was committed, then the labels of
// its spam verdict (stored with it).
void filterAfterCommit(sql::Queryable& q, const std::string& email, int64_t id, const Derived& d, bool spamLabels) {
    if (auto r = applyFilters(q, email, id, parsedOf(d)); !r)
        log::line("[sync] {}: applyFilters error: {}", email, r.error().message);
    if (spamLabels) applySpamOutcome(q, email, id, d.spam.result.score, d.spam.result.isSpam);
}

// `derived[i]` is what derive gave for `msgs[i]`.
std::vector<Result<IngestResult>> ingestChunk(UserLocks& locks, const std::string& email, std::string_view mailbox,
                                              std::span<const imap::FetchedMessage* const> msgs,
                                              std::span<const Derived> derived, const OnStored& onStored = {}) {
    // An answer without a UID names no message of the folder (another
    // client's flag change reported during a fetch): never stored.
    auto noUID = [](const imap::FetchedMessage* m) { return m && m->uid == 0; };
    if (std::any_of(msgs.begin(), msgs.end(), noUID)) {
        std::vector<const imap::FetchedMessage*> named(msgs.begin(), msgs.end());
        for (auto& m : named)
            if (noUID(m)) m = nullptr;
        auto results = ingestChunk(locks, email, mailbox, named, derived, onStored);
        for (size_t i = 0; i < msgs.size(); ++i)
            if (noUID(msgs[i]))
                results[i] = failWith("insertMessage: ", Error{"a fetched answer without a UID", ErrorKind::Invalid});
        return results;
    }

    std::vector<Result<IngestResult>> results;
    results.reserve(msgs.size());
    size_t present = 0;
    for (const auto* m : msgs) present += m ? 1 : 0;
    auto failAll = [&](const Error& e) {
        for (const auto* m : msgs)
            results.push_back(m ? Result<IngestResult>(failWith("insertMessage: ", e)) : IngestResult{});
        return results;
    };
    if (present == 0) return failAll(Error{});
    auto pool = db::currentPool();
    if (!pool) return failAll(pool.error());
    auto ctx = readContext(**pool, email, mailbox);
    if (!ctx) return failAll(ctx.error());

    auto done = ingestInOneTransaction(**pool, locks, *ctx, msgs, derived, onStored);
    for (int attempt = 1; !done && done.error().is(ErrorKind::Conflict) && attempt < kConflictAttempts; ++attempt) {
        log::line("[sync] {}: {} storing again after a conflict: {}", email, std::string(mailbox),
                  done.error().message);
        ctx->abort.reset();
        done = ingestInOneTransaction(**pool, locks, *ctx, msgs, derived, onStored);
    }
    if (!done && present > 1) {
        log::line("[sync] {}: {} storing {} messages one by one: {}", email, std::string(mailbox), present,
                  done.error().message);
        for (size_t i = 0; i < msgs.size(); ++i) {
            auto one = ingestChunk(locks, email, mailbox, msgs.subspan(i, 1), derived.subspan(i, 1), onStored);
            results.push_back(std::move(one.front()));
        }
        return results;
    }
    // Nothing of the message was kept.
    if (!done) return failAll(done.error());
    for (size_t i = 0; i < msgs.size(); ++i) {
        auto& one = (*done)[i];
        if (one.result && one.filterLater)
            filterAfterCommit(**pool, email, one.result->id, derived[i], one.spamLabelsLater);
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
                                           const imap::FetchedMessage* msg, const OnStored& onStored) {
    if (!msg) return IngestResult{};
    const Derived d = derive(email, mailbox, *msg);
    return std::move(
        ingestChunk(locks, std::string(email), mailbox, std::span(&msg, 1), std::span(&d, 1), onStored).front());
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

void applyFlagNews(imap::Client& c, std::string_view email, std::string_view mailboxPath, std::vector<uint32_t> seqs) {
    if (seqs.empty()) return;
    const std::string user(email), folder(mailboxPath);
    std::sort(seqs.begin(), seqs.end());
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    imap::FetchItems items;
    items.flags = true;
    std::vector<imap::FetchedMessage> got;
    auto read = c.fetch(imap::SequenceSet::of(seqs), items, [&](std::vector<imap::FetchedMessage>& chunk) {
        for (auto& m : chunk) got.push_back(std::move(m));
        return true;
    });
    if (!read) {
        log::line("[sync] {}: {} flags changed during the fetch, not read: {}", user, folder, read.error().message);
        return;
    }
    auto pool = db::currentPool();
    if (!pool) {
        log::line("[sync] {}: {} flags changed during the fetch, not stored: {}", user, folder, pool.error().message);
        return;
    }
    int64_t applied = 0;
    for (const auto& m : got) {
        auto id = db::getCurrentMessageByMailboxUID(**pool, email, mailboxPath, m.uid);
        if (!id) {
            log::line("[sync] {}: {} flags of uid={}: {}", user, folder, m.uid, id.error().message);
            continue;
        }
        if (*id == 0) continue;  // not stored (yet): its own fetch brings the flags
        const db::ServerFlags flags{hasFlag(m.flags, "\\Seen"), hasFlag(m.flags, "\\Flagged"),
                                    hasFlag(m.flags, "\\Answered"), hasFlag(m.flags, "\\Forwarded"), false};
        if (auto w = db::updateMessageFlagsPullForward(**pool, email, *id, flags); !w)
            log::line("[sync] {}: {} flags of uid={}: {}", user, folder, m.uid, w.error().message);
        else ++applied;
    }
    log::line("[sync] {}: {} flags changed during the fetch: {} of {} messages read again", user, folder, applied,
              seqs.size());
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
