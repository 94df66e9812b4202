/*
 * Stores what a mail sync learns from the server: how far each folder has been read, the messages
 * with their headers and flags, and the mappings that tie a message to a mailbox and UID. A new
 * message goes in as a messages row first, and the id that yields is then used for its flags row
 * and its mapping. Mappings are usually demoted by clearing is_current instead of being deleted,
 * so look-ups differ in whether they accept former ones. The functions marked Uncounted change
 * flags without touching the mailbox counters, and countedChange wraps them where counters must
 * follow. The second half expects the caller to hold the transaction that keeps its steps
 * together.
 */
#include "db/sync_import.h"

#include "db/exec.h"
#include "db/header_bounds.h"

#include "db/idlist.h"
#include "db/mailbox_counters.h"
#include "db/row_groups.h"
#include "db/trash.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace quillmar::db {
namespace {

// NULL reads as 0 for the two highest positions and the idling flag, while the other columns are
// read as stored. The trailing space lets callers append their WHERE clause directly.
constexpr std::string_view kSyncStateColumns =
    "SELECT email, mailbox, COALESCE(highest_uid, 0), lowest_unsynced_uid, uid_validity, "
    "COALESCE(highest_modseq, 0), last_synced_at, COALESCE(is_idling, 0) FROM sync_state ";

// Unqualified columns are the stored row. This assignment must come first:
// MySQL/MariaDB evaluates later assignments against the already updated row,
// so after `uid_validity = VALUES(uid_validity)` the change would be invisible.
// SQLite reads the old row throughout, so with this order both agree.
constexpr std::string_view kHighestUIDRule =
    "highest_uid = CASE WHEN uid_validity IS NOT NULL AND uid_validity <> 0 AND VALUES(uid_validity) <> 0 "
    "AND uid_validity <> VALUES(uid_validity) THEN VALUES(highest_uid) "
    "ELSE GREATEST(COALESCE(highest_uid, 0), VALUES(highest_uid)) END";

// With 500 stored under validity 7, an incoming 300 under validity 7 keeps 500, but an incoming 40
// under validity 8 replaces it, because UIDs of another validity cannot be compared. A validity of
// NULL or 0 on either side is not taken as a change, so the larger value wins. lowest_unsynced_uid
// is replaced outright, so passing no value clears it.
const std::string kUpsertFull =
    "INSERT INTO sync_state (email, mailbox, highest_uid, lowest_unsynced_uid, uid_validity, last_synced_at) "
    "VALUES (?, ?, ?, ?, ?, NOW()) ON DUPLICATE KEY UPDATE " +
    std::string(kHighestUIDRule) +
    ", lowest_unsynced_uid = VALUES(lowest_unsynced_uid), uid_validity = VALUES(uid_validity), "
    "last_synced_at = NOW()";

// Leaves out lowest_unsynced_uid, so an existing row keeps the value it has.
const std::string kUpsertPosition =
    "INSERT INTO sync_state (email, mailbox, highest_uid, uid_validity, last_synced_at) "
    "VALUES (?, ?, ?, ?, NOW()) ON DUPLICATE KEY UPDATE " +
    std::string(kHighestUIDRule) + ", uid_validity = VALUES(uid_validity), last_synced_at = NOW()";

// Fields are filled by position, so their order must stay that of kSyncStateColumns.
Result<void> scanSyncState(const sql::Rows& rows, models::SyncState& s) {
    return rows.scan(s.email, s.mailbox, s.highestUID, s.lowestUnsyncedUID, s.uidValidity, s.highestModseq,
                     s.lastSyncedAt, s.isIdling);
}

Result<models::SyncState> readSyncState(const sql::Rows& rows) {
    models::SyncState s;
    QM_TRY(scanSyncState(rows, s));
    return s;
}

}  // namespace

Result<std::vector<models::SyncState>> getSyncState(sql::Queryable& q, std::string_view email) {
    return q.collect<models::SyncState>(std::string(kSyncStateColumns) + "WHERE email = ?", {email}, readSyncState);
}

Result<std::optional<models::SyncState>> getSyncStateForMailbox(sql::Queryable& q, std::string_view email,
                                                                std::string_view mailbox) {
    return q.first<models::SyncState>(std::string(kSyncStateColumns) + "WHERE email = ? AND mailbox = ?",
                                      {email, mailbox}, readSyncState);
}

Result<void> upsertSyncStateFull(sql::Queryable& q, std::string_view email, std::string_view mailbox,
                                 int64_t highestUID, std::optional<int64_t> lowestUnsyncedUID, int64_t uidValidity) {
    return execOn(q, kUpsertFull, {email, mailbox, highestUID, lowestUnsyncedUID, uidValidity});
}

Result<void> upsertSyncState(sql::Queryable& q, std::string_view email, std::string_view mailbox, int64_t highestUID,
                             int64_t uidValidity) {
    return execOn(q, kUpsertPosition, {email, mailbox, highestUID, uidValidity});
}

// Only updates: a mailbox without a sync_state row does not get one here.
Result<void> setIdling(sql::Queryable& q, std::string_view email, std::string_view mailbox, bool idling) {
    return execOn(q, "UPDATE sync_state SET is_idling = ? WHERE email = ? AND mailbox = ?", {idling, email, mailbox});
}

// The span covers the single id parameter, which lives until the call returns. countedChange
// supplies the transaction in which the uncounted insert runs.
Result<void> insertMessageFlags(sql::Queryable& q, std::string_view email, int64_t messageID, const ServerFlags& f) {
    return countedChange(q, email, std::span(&messageID, 1),
                         [&](sql::Tx& tx) { return insertMessageFlagsUncounted(tx, email, messageID, f); });
}

// Read and starred are the flags that take the counted path. Read with answered goes through
// countedChange, while answered alone needs just a transaction.
Result<void> updateMessageFlagsPullForward(sql::Queryable& q, std::string_view email, int64_t messageID,
                                           const ServerFlags& f) {
    // Answered and forwarded alone count nowhere.
    if (f.read || f.starred)
        return countedChange(q, email, std::span(&messageID, 1), [&](sql::Tx& tx) {
            return updateMessageFlagsPullForwardUncounted(tx, email, messageID, f);
        });
    return withTx(q, [&](sql::Tx& tx) { return updateMessageFlagsPullForwardUncounted(tx, email, messageID, f); });
}

// Clears is_current for the given UIDs of one folder and keeps the rows. The list is split into
// chunks, each its own UPDATE.
Result<void> demoteMailboxMappings(sql::Queryable& q, std::string_view email, std::string_view mailbox,
                                   std::span<const int64_t> uids) {
    if (uids.empty()) return {};
    auto demote = [&](sql::Queryable& q, std::span<const int64_t> part) -> Result<void> {
        // The values must follow the question marks: owner, mailbox, then one per UID of this
        // chunk.
        std::vector<sql::Value> args{email, mailbox};
        appendIds(args, part);
        QM_TRY(q.exec("UPDATE message_mailboxes SET is_current = 0 WHERE email = ? AND mailbox = ? AND uid IN (" +
                          placeholders(part.size()) + ")",
                      args));
        return {};
    };
    auto parts = chunks(uids);
    // One statement is atomic by itself. Several chunks share a transaction, so that a failure
    // halfway does not leave part of the folder demoted.
    if (parts.size() == 1) return demote(q, parts.front());
    return sql::withTx(q, [&](sql::Tx& tx) -> Result<void> {
        for (auto part : parts)
            if (auto r = demote(tx, part); !r) return r;
        return {};
    });
}

// A new row gets uid 0, which stands for no known server UID, while an existing row keeps its uid
// and only becomes current again. Other mailboxes of the message are untouched;
// demoteOtherMailboxMappings clears those.
Result<void> markMailboxMappingCurrent(sql::Queryable& q, std::string_view email, int64_t messageID,
                                       std::string_view mailbox) {
    return execOn(q,
                  "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, 0, 1) "
                  "ON DUPLICATE KEY UPDATE is_current = 1",
                  {email, messageID, mailbox});
}

// The row for `keep` is left as it is, current or not, and is not created when missing. A move
// therefore also needs markMailboxMappingCurrent or an insert of the mapping.
Result<void> demoteOtherMailboxMappings(sql::Queryable& q, std::string_view email, int64_t messageID,
                                        std::string_view keep) {
    // `+is_current` keeps SQLite on the message's own rows rather than the
    // (email, is_current) index of all the user's current mappings.
    return execOn(q,
                  "UPDATE message_mailboxes SET is_current = 0 "
                  "WHERE email = ? AND message_id = ? AND mailbox <> ? AND +is_current = 1",
                  {email, messageID, keep});
}

// Returns former mappings along with current ones. A uid of 0 means that the column holds 0 or
// NULL.
Result<std::vector<models::MessageMailbox>> getMessageMailboxes(sql::Queryable& q, std::string_view email,
                                                                int64_t messageID) {
    QM_TRY_ASSIGN(auto rows,
                  q.select<std::string, int64_t>(
                      "SELECT mailbox, COALESCE(uid, 0) FROM message_mailboxes WHERE email = ? AND message_id = ?",
                      {email, messageID}));
    std::vector<models::MessageMailbox> out;
    out.reserve(rows.size());
    for (auto& [mailbox, uid] : rows) out.push_back({std::move(mailbox), uid});
    return out;
}

// Counts demoted mappings too, so the result can exceed the number of messages now in the folder.
Result<int64_t> getMessageMailboxCount(sql::Queryable& q, std::string_view email, std::string_view mailbox) {
    QM_TRY_ASSIGN(auto n, q.scalar<int64_t>("SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND mailbox = ?",
                                            {email, mailbox}));
    return n.value_or(0);
}

// The bound is exclusive: with UIDs 99, 100 and 101 stored, asking above 100 gives 101. Asking
// above 0 leaves out the placeholder rows with uid 0. DISTINCT folds several messages mapped under
// the same UID into one entry, and the result is ascending.
Result<std::vector<int64_t>> getCurrentMailboxUIDsAbove(sql::Queryable& q, std::string_view email,
                                                        std::string_view mailbox, int64_t uid) {
    QM_TRY_ASSIGN(auto rows, q.select<int64_t>("SELECT DISTINCT uid FROM message_mailboxes WHERE email = ? AND "
                                               "mailbox = ? AND HEX(mailbox) = HEX(?) AND uid > ? AND is_current = 1 "
                                               "ORDER BY uid",
                                               {email, mailbox, mailbox, uid}));
    std::vector<int64_t> out;
    out.reserve(rows.size());
    for (const auto& [u] : rows) out.push_back(u);
    return out;
}

}  // namespace quillmar::db

// --- On the caller's transaction ---

namespace quillmar::db {
namespace {

// Returns 0 when no row matches, so callers of the look-ups below must test for 0 before using the
// id. A failed statement is still an error, not a 0.
Result<int64_t> idOrZero(sql::Queryable& q, std::string_view statement, std::initializer_list<sql::Value> args) {
    QM_TRY_ASSIGN(auto id, q.scalar<int64_t>(statement, args));
    return id.value_or(0);
}

// Meant for COUNT statements: any count above zero is true.
Result<bool> anyRowOn(sql::Queryable& q, std::string_view statement, std::initializer_list<sql::Value> args) {
    QM_TRY_ASSIGN(auto n, q.scalar<int64_t>(statement, args));
    return n.value_or(0) > 0;
}

}  // namespace

// Sixteen columns, matched by position with kInsertMessageRow. That row has thirteen question
// marks; the bcc list is the literal '[]' and both bodies start as NULL.
constexpr std::string_view kInsertMessageHead =
    "INSERT INTO messages (email, message_id, thread_id, in_reply_to, subject, from_address, from_name, "
    "to_address, cc_address, bcc_address, reply_to, date, size, internal_date, body_text, body_html)";
constexpr std::string_view kInsertMessageRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, ?, ?, NULL, NULL)";

// An empty text is stored as NULL, so that it never matches a look-up; any
// other is cut to its bound.
sql::Value boundedOrNull(std::string_view s, size_t maxBytes) {
    return s.empty() ? sql::Value() : sql::Value(boundedText(s, maxBytes));
}

// Appends exactly thirteen values in the order of the question marks in kInsertMessageRow. A new
// column has to be added to the head, the row and this list together, or every later value shifts
// into the wrong column.
void appendMessageArgs(std::vector<sql::Value>& args, std::string_view email, const NewMessage& m) {
    args.insert(args.end(),
                {email, boundedOrNull(m.messageID, kMessageIDBytes), boundedOrNull(m.threadID, kMessageIDBytes),
                 boundedOrNull(m.inReplyTo, kMessageIDBytes), boundedOrNull(m.subject, kSubjectBytes),
                 boundedOrNull(m.fromAddress, kAddressBytes), boundedOrNull(m.fromName, kNameBytes),
                 boundedAddressList(m.toAddress), boundedAddressList(m.ccAddress),
                 boundedOrNull(m.replyTo, kAddressBytes), m.date, m.size, m.internalDate});
}

// Cuts the texts in place to the same bounds that appendMessageArgs applies, so the copy in memory
// agrees with the stored row. Empty texts stay empty here, while the insert stores them as NULL.
void boundHeaderTexts(NewMessage& m) {
    boundText(m.messageID, kMessageIDBytes);
    boundText(m.threadID, kMessageIDBytes);
    boundText(m.inReplyTo, kMessageIDBytes);
    boundText(m.subject, kSubjectBytes);
    boundText(m.fromAddress, kAddressBytes);
    boundText(m.fromName, kNameBytes);
    boundText(m.replyTo, kAddressBytes);
    m.toAddress = boundedAddressList(m.toAddress);
    m.ccAddress = boundedAddressList(m.ccAddress);
}

// Does not look for an existing copy of the message. Callers that must avoid a second row have to
// search first, for example with getMessageByEmailAndMessageID.
Result<int64_t> insertMessage(sql::Queryable& q, std::string_view email, const NewMessage& m) {
    static const std::string statement = std::string(kInsertMessageHead) + " VALUES " + std::string(kInsertMessageRow);
    std::vector<sql::Value> args;
    appendMessageArgs(args, email, m);
    auto r = q.exec(statement, args);
    if (!r) return std::unexpected(r.error());
    return r->lastInsertId;
}

// On SQLite the rows go several to a statement: the trigram index's insert
// trigger writes its pending entries out at the end of every statement, so
// one statement per message costs a segment of the index per message. The
// ids come back by RETURNING; AUTOINCREMENT gives the rows of one statement
// ascending ids in row order, whatever order RETURNING answers them in. On
// MariaDB each row is its own statement, whose id the client reports.
Result<std::vector<int64_t>> insertMessages(sql::Queryable& q, std::string_view email,
                                            std::span<const NewMessage* const> rows) {
    std::vector<int64_t> ids;
    ids.reserve(rows.size());
    // One id per statement, in row order. An error partway returns no ids although earlier rows
    // were already inserted, so the caller's transaction must undo them.
    if (!q.isSQLite()) {
        for (const NewMessage* m : rows) {
            QM_TRY_ASSIGN(auto id, insertMessage(q, email, *m));
            ids.push_back(id);
        }
        return ids;
    }
    QM_TRY(queryRowGroups(
        q, kInsertMessageHead, kInsertMessageRow, "RETURNING id", rows.size(),
        [&](size_t i, std::vector<sql::Value>& args) { appendMessageArgs(args, email, *rows[i]); },
        [&](sql::Rows& answered) -> Result<void> {
            // Marks where this statement's ids begin, so that the sort leaves earlier groups
            // alone. If the first group gave 1, 2, 3 and the second answers 6, 4, 5, the list
            // becomes 1 to 6 and rows[4] has id 5.
            const size_t from = ids.size();
            for (;;) {
                QM_TRY_ASSIGN(auto more, answered.next());
                if (!more) break;
                int64_t id = 0;
                QM_TRY(answered.scan(id));
                ids.push_back(id);
            }
            std::sort(ids.begin() + static_cast<std::ptrdiff_t>(from), ids.end());
            return {};
        }));
    // Callers pair ids with rows by position, so one missing id would attach flags and mappings to
    // the wrong message. A mismatch fails the whole insert instead.
    if (ids.size() != rows.size())
        return fail(fmt::format("insert messages: {} ids for {} rows", ids.size(), rows.size()));
    return ids;
}

// The HEX comparisons make the matches exact on MySQL/MariaDB too, whose
// collation would otherwise ignore letter case and trailing spaces.
Result<int64_t> getMessageByEmailAndMessageID(sql::Queryable& q, std::string_view email, std::string_view messageID) {
    // Cut as the insert cuts it; otherwise an over-long Message-ID would never find its own row.
    // An empty one finds no message that was inserted without a Message-ID, since NULL equals
    // nothing.
    messageID = boundedText(messageID, kMessageIDBytes);
    return idOrZero(q,
                    "SELECT id FROM messages WHERE email = ? AND message_id = ? AND HEX(message_id) = HEX(?) LIMIT 1",
                    {email, messageID, messageID});
}

// Finds a message that has no Message-ID by sender, subject and date, all of which must match.
// insertMessage stores an empty sender or subject as NULL, which "=" does not match, so such a
// message is not found this way and the answer is 0.
Result<int64_t> getMessageByDedupKey(sql::Queryable& q, std::string_view email, std::string_view fromAddress,
                                     std::string_view subject, sql::Time date) {
    // Both texts are bounded like the stored ones before they are compared, and each is bound
    // twice: once for the plain comparison and once for the exact one.
    fromAddress = boundedText(fromAddress, kAddressBytes);
    subject = boundedText(subject, kSubjectBytes);
    return idOrZero(
        q,
        "SELECT id FROM messages WHERE email = ? AND message_id IS NULL AND from_address = ? AND subject = ? "
        "AND date = ? AND HEX(from_address) = HEX(?) AND HEX(subject) = HEX(?) LIMIT 1",
        {email, fromAddress, subject, date, fromAddress, subject});
}

// Considers only messages without a Message-ID, and accepts a demoted mapping as well as a current
// one. Use getCurrentMessageByMailboxUID when the message must still be in the folder.
Result<int64_t> getMessageByMailboxUID(sql::Queryable& q, std::string_view email, std::string_view mailbox,
                                       int64_t uid) {
    return idOrZero(q,
                    "SELECT mm.message_id FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id "
                    "WHERE mm.email = ? AND mm.mailbox = ? AND HEX(mm.mailbox) = HEX(?) AND mm.uid = ? "
                    "AND m.email = ? AND m.message_id IS NULL LIMIT 1",
                    {email, mailbox, mailbox, uid, email});
}

// Accepts any message, with or without a Message-ID, but only through a current mapping. After
// demoteFolderMappings it finds nothing in that folder until mappings are made current again.
Result<int64_t> getCurrentMessageByMailboxUID(sql::Queryable& q, std::string_view email, std::string_view mailbox,
                                              int64_t uid) {
    return idOrZero(q,
                    "SELECT message_id FROM message_mailboxes WHERE email = ? AND mailbox = ? "
                    "AND HEX(mailbox) = HEX(?) AND uid = ? AND is_current = 1 LIMIT 1",
                    {email, mailbox, mailbox, uid});
}

// The one-row form of insertMessageFlagsRows. Counters are left to the caller, which is why
// insertMessageFlags runs it inside countedChange.
Result<void> insertMessageFlagsUncounted(sql::Tx& tx, std::string_view email, int64_t messageID, const ServerFlags& f) {
    const NewMessageFlags row{messageID, f};
    return insertMessageFlagsRows(tx, email, std::span(&row, 1));
}

// Inserts rows without updating any counter. is_archived is the literal 0, so a new message starts
// out unarchived whatever the server reported.
Result<void> insertMessageFlagsRows(sql::Queryable& q, std::string_view email, std::span<const NewMessageFlags> rows) {
    return execRowGroups(
        q,
        "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, "
        "is_forwarded, is_draft, is_archived)",
        "(?, ?, ?, ?, ?, ?, ?, 0)", "", rows.size(), [&](size_t i, std::vector<sql::Value>& args) {
            const auto& f = rows[i].flags;
            // Seven values per row, in the order of the column list up to is_draft.
            args.insert(args.end(), {email, rows[i].messageID, f.read, f.starred, f.answered, f.forwarded, f.draft});
        });
}

// Flags are only turned on, never off. A stored read message that arrives as unread but starred
// ends up read and starred. The draft flag is not carried over.
Result<void> updateMessageFlagsPullForwardUncounted(sql::Tx& tx, std::string_view email, int64_t messageID,
                                                    const ServerFlags& f) {
    // Nothing to turn on: no statement.
    if (!f.read && !f.starred && !f.answered && !f.forwarded) return {};
    // Each CASE takes one flag as its question mark and falls back to the column's own value, so
    // one fixed statement serves every combination of flags.
    constexpr std::string_view statement =
        "UPDATE message_flags SET is_read = CASE WHEN ? THEN 1 ELSE is_read END, "
        "is_starred = CASE WHEN ? THEN 1 ELSE is_starred END, "
        "is_answered = CASE WHEN ? THEN 1 ELSE is_answered END, "
        "is_forwarded = CASE WHEN ? THEN 1 ELSE is_forwarded END "
        "WHERE email = ? AND message_id = ?";
    return execOn(tx, statement, {f.read, f.starred, f.answered, f.forwarded, email, messageID});
}

// Goes through the same UID check as the batch form, so a uid of 0 or below is refused with
// Invalid.
Result<void> insertMessageMailbox(sql::Queryable& q, std::string_view email, int64_t messageID,
                                  std::string_view mailbox, int64_t uid) {
    const MailboxMapping row{messageID, uid};
    return insertMessageMailboxRows(q, email, mailbox, std::span(&row, 1));
}

namespace {

// A mapping under UID 0 would be a message that no later fetch finds again.
Result<void> realUIDs(std::span<const MailboxMapping> rows) {
    // Runs over the whole batch before any row is written, so one bad UID stops all of it.
    for (const auto& r : rows)
        if (r.uid <= 0)
            return fail("message " + std::to_string(r.messageID) + " mapped under no UID", ErrorKind::Invalid);
    return {};
}

}  // namespace

// A row that collides with an existing mapping updates it: it takes the new uid and becomes
// current. A mapping left with uid 0 thus gets 57 once the message is seen under UID 57, and a
// demoted one is revived.
Result<void> insertMessageMailboxRows(sql::Queryable& q, std::string_view email, std::string_view mailbox,
                                      std::span<const MailboxMapping> rows) {
    QM_TRY(realUIDs(rows));
    return execRowGroups(q, "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current)",
                         "(?, ?, ?, ?, 1)", "ON DUPLICATE KEY UPDATE uid = VALUES(uid), is_current = 1", rows.size(),
                         [&](size_t i, std::vector<sql::Value>& args) {
                             args.insert(args.end(), {email, rows[i].messageID, mailbox, rows[i].uid});
                         });
}

// For messages inserted just before in the same transaction. Refuses the batch with Conflict when
// another message of the same owner and Message-ID is already mapped to this mailbox, even by a
// demoted mapping. The caller then has to roll back, or the new messages rows stay without a
// mapping.
Result<void> insertNewMessageMailboxRows(sql::Queryable& q, std::string_view email, std::string_view mailbox,
                                         std::span<const MailboxMapping> rows) {
    QM_TRY(realUIDs(rows));
    std::vector<int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.messageID);
    // A locking read: on MariaDB it waits for another transaction's
    // uncommitted row of the same Message-ID, then sees it. Rows without a
    // Message-ID (NULL) never match. Existing duplicates of an upgraded
    // database are left as they are: only a new row is refused.
    // The new rows drive the read: SQLite otherwise walks every mapping of
    // the owner and tests each against the id list, so a first sync's chunks
    // cost more the more it has stored. CROSS JOIN fixes SQLite's join order
    // and the unary plus keeps it off the owner's index for `n`; MariaDB
    // reads both as the plain join and the plain column.
    for (auto part : chunks(ids)) {
        // Order follows the question marks: owner and mailbox twice for the mapping join, the
        // owner again for the new rows, then the ids.
        std::vector<sql::Value> args{email, mailbox, mailbox, email};
        appendIds(args, part);
        QM_TRY_ASSIGN(auto twin,
                      q.scalar<int64_t>("SELECT m.id FROM messages n "
                                        "CROSS JOIN messages m ON m.email = n.email AND m.message_id = n.message_id "
                                        "AND m.id <> n.id AND HEX(m.message_id) = HEX(n.message_id) "
                                        "CROSS JOIN message_mailboxes mm ON mm.email = ? AND mm.message_id = m.id "
                                        "AND mm.mailbox = ? AND HEX(mm.mailbox) = HEX(?) "
                                        "WHERE +n.email = ? AND n.id IN (" +
                                            placeholders(part.size()) + ") LIMIT 1 FOR UPDATE",
                                        args));
        // One twin is enough to refuse, hence LIMIT 1; no row means that this chunk has none.
        if (twin && *twin > 0)
            return fail(
                "message " + std::to_string(*twin) + " of the same Message-ID is already in " + std::string(mailbox),
                ErrorKind::Conflict);
    }
    // Reached only after every chunk passed. The locks taken above last until the transaction
    // ends, so check and insert must share one.
    return insertMessageMailboxRows(q, email, mailbox, rows);
}

// A demoted mapping gives false here but still true in isMessageMailboxMapped.
Result<bool> isMessageMailboxCurrent(sql::Queryable& q, std::string_view email, int64_t messageID,
                                     std::string_view mailbox) {
    return anyRowOn(
        q,
        "SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND message_id = ? AND mailbox = ? AND is_current = 1",
        {email, messageID, mailbox});
}

Result<bool> isMessageMailboxMapped(sql::Queryable& q, std::string_view email, int64_t messageID,
                                    std::string_view mailbox) {
    return anyRowOn(q, "SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND message_id = ? AND mailbox = ?",
                    {email, messageID, mailbox});
}

// Overwrites both texts, bounded like those of an insert, and touches no other header. The owner
// is part of the condition, so an id belonging to another user changes nothing.
Result<void> refreshHeaders(sql::Queryable& q, std::string_view email, int64_t messageID, std::string_view subject,
                            std::string_view fromName) {
    return execOn(q, "UPDATE messages SET subject = ?, from_name = ? WHERE email = ? AND id = ?",
                  {boundedText(subject, kSubjectBytes), boundedText(fromName, kNameBytes), email, messageID});
}

// Demotes the folder's mappings whatever their UID, including those with uid 0. The rows stay, so
// a later insertMessageMailboxRows can make them current again under new UIDs.
Result<void> demoteFolderMappings(sql::Queryable& q, std::string_view email, std::string_view mailbox) {
    QM_TRY(q.exec("UPDATE message_mailboxes SET is_current = 0 WHERE email = ? AND mailbox = ?", {email, mailbox}));
    return {};
}

// Removes messages that have no Message-ID, sender, subject or dates and are mapped only under uid
// 0. One mapping with a real UID is enough to keep a message, and so is having no mapping at all.
// EXISTS rather than a join lists each message once, even when it has several such mappings, so
// the returned number counts messages.
Result<int64_t> removePhantomMessages(sql::Queryable& q) {
    QM_TRY_ASSIGN(auto rows,
                  q.select<std::string, int64_t>(
                      "SELECT m.email, m.id FROM messages m WHERE m.message_id IS NULL AND m.from_address IS NULL "
                      "AND m.subject IS NULL AND m.date IS NULL AND m.internal_date IS NULL "
                      "AND EXISTS (SELECT 1 FROM message_mailboxes z WHERE z.email = m.email AND z.message_id = m.id "
                      "AND z.uid = 0) "
                      "AND NOT EXISTS (SELECT 1 FROM message_mailboxes r WHERE r.email = m.email "
                      "AND r.message_id = m.id AND r.uid <> 0) "
                      "ORDER BY m.email, m.id"));
    // purgeMessages works for one owner at a time, so the ids are grouped by email first.
    std::map<std::string, std::vector<int64_t>> byOwner;
    for (auto& [email, id] : rows) byOwner[email].push_back(id);
    // Stops at the first owner that fails and returns that error in place of the count. Owners
    // before it have already been purged, unless the caller's transaction takes that back.
    for (const auto& [email, ids] : byOwner) QM_TRY(purgeMessages(q, email, ids));
    return static_cast<int64_t>(rows.size());
}

}  // namespace quillmar::db
