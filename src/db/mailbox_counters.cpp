/*
 * Keeps message counts per label and per user in step with flags and links by adding differences
 * instead of recounting. countedChange locks the messages, reads their state, runs the caller's
 * write, reads the state again and adds the difference to label_counts and mailbox_counts, all in
 * one transaction. linkShare and flagsShare say what one message adds, and countMailboxCounters
 * puts the same conditions in SQL for a full count, so they must change together.
 * recountMailboxCounters rebuilds an owner's rows from that full count.
 */
#include "db/mailbox_counters.h"

#include "db/idlist.h"

#include <algorithm>

namespace quillmar::db {
namespace {

// The owner goes first because the conditions that use these arguments name the email before the
// id list.
std::vector<sql::Value> ownerAnd(std::string_view owner, std::span<const int64_t> ids) {
    std::vector<sql::Value> args{owner};
    appendIds(args, ids);
    return args;
}

// A link's share of its label's counter; the conditions are those of the
// list totals and unread counts, NULL flags included.
LabelCounter linkShare(const MessageState& s) {
    LabelCounter c;
    c.links = 1;
    // A message without a flags row counts as a link and nothing more, as in countMailboxCounters,
    // where the join drops it from the flag counts.
    if (!s.hasFlags) return c;
    // The flags are optional, and an empty one equals neither true nor false, as NULL does in SQL.
    bool unarchived = s.archived == false;
    c.flagged = 1;
    c.unarchived = unarchived;
    c.unreadUnarchived = s.read == false && unarchived;
    c.readUnarchived = s.read == true && unarchived;
    // "!= false" holds for an empty flag as well, like IS NOT FALSE. An unread message whose
    // archived flag is NULL therefore counts in flagged and unreadArchived, but not in unarchived
    // or unreadUnarchived.
    c.unreadArchived = s.read == false && s.archived != false;
    return c;
}

// Takes no account of labels: a message with three labels counts once in the user's row.
UserCounter flagsShare(const MessageState& s) {
    UserCounter c;
    if (!s.hasFlags) return c;
    c.flagged = 1;
    c.starredUnarchived = s.starred == true && s.archived == false;
    return c;
}

void add(LabelCounter& to, const LabelCounter& d, int sign) {
    to.links += sign * d.links;
    to.flagged += sign * d.flagged;
    to.unarchived += sign * d.unarchived;
    to.unreadUnarchived += sign * d.unreadUnarchived;
    to.readUnarchived += sign * d.readUnarchived;
    to.unreadArchived += sign * d.unreadArchived;
}

void add(UserCounter& to, const UserCounter& d, int sign) {
    to.flagged += sign * d.flagged;
    to.starredUnarchived += sign * d.starredUnarchived;
}

void addState(MailboxCounters& to, const MessageState& s, int sign) {
    add(to.user, flagsShare(s), sign);
    // The lookup creates a zero entry for a label seen for the first time. Entries that end up at
    // zero again are removed by dropZeros.
    for (int64_t label : s.labels) add(to.labels[label], linkShare(s), sign);
}

void dropZeros(MailboxCounters& c) {
    // Labels without a net change then cost no write and no lock in applyDelta. It also makes a
    // stored row of zeros equal to no row when two sets of counters are compared.
    std::erase_if(c.labels, [](const auto& e) { return e.second == LabelCounter{}; });
}

// Ids that lie close together (those a chunk of new messages was just
// given) are read as one range of the index on SQLite, one seek instead of one
// per id; the rows of other ids in the range are passed over. SQLite has no
// row locks that a range would widen; MariaDB would lock the gaps too.
bool readAsRange(const sql::Queryable& q, std::span<const int64_t> sorted) {
    // Needs sorted ids. 10, 11, 12 and 14 span 4, which is less than 8, so they are read as a
    // range; 10 and 20 span 10, not less than 4, and are read as a list.
    return q.isSQLite() && sorted.size() > 1 && sorted.back() - sorted.front() < 2 * int64_t(sorted.size());
}

// The rows as they are now, with locks: a plain read of a transaction that
// has read before would see that first read's snapshot on MariaDB.
Result<MessageStates> readStates(sql::Queryable& q, std::string_view owner, std::span<const int64_t> sorted) {
    // A message with neither flags nor links gets no entry and so adds nothing to the counters.
    MessageStates out;
    for (auto part : chunks(sorted)) {
        const bool range = readAsRange(q, part);
        const std::string where = range ? " WHERE email = ? AND message_id BETWEEN ? AND ?"
                                        : " WHERE email = ? AND message_id IN (" + placeholders(part.size()) + ")";
        // The values must fit the condition chosen above: owner and two bounds for a range, owner
        // and the ids of this part for a list.
        const std::vector<sql::Value> args =
            range ? std::vector<sql::Value>{owner, part.front(), part.back()} : ownerAnd(owner, part);
        // The search relies on the sorted order. Without this filter, a message outside the change
        // could show up in one of the two readings and be counted as changed.
        auto wanted = [&](int64_t id) { return !range || std::binary_search(part.begin(), part.end(), id); };
        QM_TRY_ASSIGN(auto flags, q.select<int64_t, std::optional<bool>, std::optional<bool>, std::optional<bool>>(
                                      "SELECT message_id, is_read, is_starred, is_archived FROM message_flags" + where +
                                          " FOR UPDATE",
                                      args));
        for (auto& [id, read, starred, archived] : flags) {
            if (!wanted(id)) continue;
            auto& s = out[id];
            // Tells a flags row whose values are all NULL from no row at all; linkShare treats the
            // two differently.
            s.hasFlags = true;
            s.read = read;
            s.starred = starred;
            s.archived = archived;
        }
        QM_TRY_ASSIGN(auto links, q.select<int64_t, int64_t>(
                                      "SELECT message_id, label_id FROM message_labels" + where + " FOR UPDATE", args));
        // A link may be the first row seen for its message; the entry is then created here with
        // hasFlags still unset.
        for (auto& [id, label] : links)
            if (wanted(id)) out[id].labels.push_back(label);
    }
    return out;
}

// By the primary key only: MariaDB would otherwise walk a small table's
// owner index, locking its entries too and in its order, and two changes
// that lock by different indexes can deadlock.
Result<void> lockMessages(sql::Queryable& q, std::string_view owner, std::span<const int64_t> sorted) {
    for (auto part : chunks(sorted)) {
        std::vector<sql::Value> args;
        appendIds(args, part);
        // Here the owner comes after the ids, the reverse of ownerAnd, because the id list stands
        // first in the statement. The selected rows are not used, only their locks, and ids that
        // match no message of the owner are passed over without an error.
        args.emplace_back(owner);
        QM_TRY(q.select<int64_t>("SELECT id FROM messages FORCE INDEX (PRIMARY) WHERE id IN (" +
                                     placeholders(part.size()) + ") AND email = ? FOR UPDATE",
                                 args));
    }
    return {};
}

// The messages locked, then their rows as they are; none for no ids.
Result<MessageStates> lockedStates(sql::Queryable& q, std::string_view owner, std::span<const int64_t> sorted) {
    if (sorted.empty()) return MessageStates{};
    // The locks come before the reading, so another counted change of the same messages waits
    // until this transaction ends and then starts from its result.
    if (auto r = lockMessages(q, owner, sorted); !r) return std::unexpected(r.error());
    return readStates(q, owner, sorted);
}

// Counter rows are changed last and in key order (labels by id, then the
// user's row), so that two transactions never wait on each other's counters.
Result<void> applyDelta(sql::Queryable& q, std::string_view owner, const MailboxCounters& d) {
    for (const auto& [label, c] : d.labels) {
        // Kept apart from the key columns because the insert below uses the same values as the
        // starting counts of a new row.
        std::vector<sql::Value> values{c.links,          c.flagged,       c.unarchived, c.unreadUnarchived,
                                       c.readUnarchived, c.unreadArchived};
        std::vector<sql::Value> args = values;
        args.insert(args.end(), {sql::Value(owner), sql::Value(label)});
        QM_TRY_ASSIGN(
            auto r,
            q.exec("UPDATE label_counts SET links = links + ?, flagged = flagged + ?, unarchived = unarchived + ?, "
                   "unread_unarchived = unread_unarchived + ?, read_unarchived = read_unarchived + ?, "
                   "unread_archived = unread_archived + ? WHERE email = ? AND label_id = ?",
                   args));
        // Relies on the delta not being all zeros, which dropZeros ensures: MariaDB can report a
        // row whose values stay the same as not affected, and the insert would then meet the
        // existing row.
        if (r.rowsAffected > 0) continue;
        // A label made behind the stores' back has no row yet.
        std::vector<sql::Value> row{sql::Value(owner), sql::Value(label)};
        row.insert(row.end(), values.begin(), values.end());
        QM_TRY(
            q.exec("INSERT INTO label_counts (email, label_id, links, flagged, unarchived, unread_unarchived, "
                   "read_unarchived, unread_archived) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   row));
    }
    // Marking a message read, for one, changes label counts but not the user's, and then this row
    // is neither written nor locked.
    if (d.user == UserCounter{}) return {};
    QM_TRY_ASSIGN(
        auto r,
        q.exec(
            "UPDATE mailbox_counts SET flagged = flagged + ?, starred_unarchived = starred_unarchived + ? WHERE email = ?",
            {d.user.flagged, d.user.starredUnarchived, owner}));
    if (r.rowsAffected > 0) return {};
    QM_TRY(q.exec("INSERT INTO mailbox_counts (email, flagged, starred_unarchived) VALUES (?, ?, ?)",
                  {owner, d.user.flagged, d.user.starredUnarchived}));
    return {};
}

}  // namespace

Result<MailboxCounters> readMailboxCounters(sql::Queryable& q, std::string_view owner) {
    MailboxCounters out;
    QM_TRY_ASSIGN(auto user, q.selectOne<int64_t, int64_t>(
                                 "SELECT flagged, starred_unarchived FROM mailbox_counts WHERE email = ?", {owner}));
    // With no row stored the counters stay zero, which is not an error.
    if (user) out.user = {std::get<0>(*user), std::get<1>(*user)};
    QM_TRY_ASSIGN(
        auto rows,
        q.select<int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>(
            "SELECT label_id, links, flagged, unarchived, unread_unarchived, read_unarchived, unread_archived "
            "FROM label_counts WHERE email = ?",
            {owner}));
    for (auto& [label, links, flagged, unarchived, unread, read, unreadArchived] : rows)
        out.labels[label] = {links, flagged, unarchived, unread, read, unreadArchived};
    // Leaves the same form as countMailboxCounters returns, so stored and counted values can be
    // compared directly.
    dropZeros(out);
    return out;
}

Result<MailboxCounters> countMailboxCounters(sql::Queryable& q, std::string_view owner) {
    MailboxCounters out;
    // A CASE without ELSE gives NULL, which COUNT skips, and a NULL flag satisfies neither
    // comparison.
    QM_TRY_ASSIGN(auto user,
                  q.selectOne<int64_t, int64_t>(
                      "SELECT COUNT(*), COUNT(CASE WHEN is_starred = TRUE AND is_archived = FALSE THEN 1 END) "
                      "FROM message_flags WHERE email = ?",
                      {owner}));
    if (user) out.user = {std::get<0>(*user), std::get<1>(*user)};
    // Links are counted on their own because the join with message_flags below loses those whose
    // message has no flags row.
    QM_TRY_ASSIGN(auto links,
                  q.select<int64_t, int64_t>(
                      "SELECT label_id, COUNT(*) FROM message_labels WHERE email = ? GROUP BY label_id", {owner}));
    for (auto& [label, n] : links) out.labels[label].links = n;
    auto flagged = q.select<int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>(
        "SELECT ml.label_id, COUNT(*), COUNT(CASE WHEN mf.is_archived = FALSE THEN 1 END), "
        "COUNT(CASE WHEN mf.is_read = FALSE AND mf.is_archived = FALSE THEN 1 END), "
        "COUNT(CASE WHEN mf.is_read = TRUE AND mf.is_archived = FALSE THEN 1 END), "
        "COUNT(CASE WHEN mf.is_read = FALSE AND mf.is_archived IS NOT FALSE THEN 1 END) "
        "FROM message_labels ml JOIN message_flags mf ON mf.message_id = ml.message_id AND mf.email = ml.email "
        "WHERE ml.email = ? GROUP BY ml.label_id",
        {owner});
    if (!flagged) return std::unexpected(flagged.error());
    for (auto& [label, n, unarchived, unread, read, unreadArchived] : *flagged) {
        auto& c = out.labels[label];
        c.flagged = n;
        c.unarchived = unarchived;
        c.unreadUnarchived = unread;
        c.readUnarchived = read;
        c.unreadArchived = unreadArchived;
    }
    dropZeros(out);
    return out;
}

Result<void> createLabelCounter(sql::Queryable& q, std::string_view owner, int64_t labelID) {
    // An existing row keeps its counts, so this is no way to reset a label.
    QM_TRY(q.exec("INSERT IGNORE INTO label_counts (email, label_id) VALUES (?, ?)", {owner, labelID}));
    return {};
}

Result<void> recountMailboxCounters(sql::Queryable& db, std::string_view owner) {
    return sql::withTx(db, [&](sql::Tx& q) -> Result<void> {
        // The old rows have to go first: applyDelta adds to what it finds, and counts left in
        // place would be doubled.
        for (std::string_view del :
             {"DELETE FROM label_counts WHERE email = ?", "DELETE FROM mailbox_counts WHERE email = ?"})
            QM_TRY(q.exec(del, {owner}));
        QM_TRY_ASSIGN(auto counted, countMailboxCounters(q, owner));
        QM_TRY_ASSIGN(auto own, q.select<int64_t>("SELECT id FROM labels WHERE email = ? ORDER BY id", {owner}));
        // Labels without messages are absent from the counted result, so each label gets its zero
        // row here.
        for (auto& [id] : own)
            if (auto r = createLabelCounter(q, owner, id); !r) return r;
        if (auto r = q.exec("INSERT INTO mailbox_counts (email) VALUES (?)", {owner}); !r)
            return std::unexpected(r.error());
        // Added to rows of zeros, the differences are the full counts: 3 links make 0 + 3.
        return applyDelta(q, owner, counted);
    });
}

// One transaction: a database is counted whole or not at all.
Result<void> backfillMailboxCounters(sql::Queryable& q) {
    return sql::withTx(q, [&](sql::Tx& tx) -> Result<void> {
        QM_TRY_ASSIGN(auto users, tx.select<std::string>("SELECT email FROM users ORDER BY email"));
        for (auto& [email] : users)
            if (auto r = recountMailboxCounters(tx, email); !r) return r;
        return {};
    });
}

Result<void> countedChange(sql::Tx& tx, std::string_view owner, std::span<const int64_t> ids,
                           const std::function<Result<void>()>& change) {
    return countedChange(tx, owner, ids, {}, change);
}

Result<void> countedChange(sql::Tx& tx, std::string_view owner, std::span<const int64_t> ids,
                           std::span<const int64_t> fresh, const std::function<Result<void>()>& change) {
    // The sorted order serves the locks and the binary search in readStates; without duplicates
    // the sizes can be compared below.
    auto sortedSet = [](std::span<const int64_t> v) {
        std::vector<int64_t> out(v.begin(), v.end());
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    };
    std::vector<int64_t> known = sortedSet(ids);
    std::vector<int64_t> sorted = known;
    sorted.insert(sorted.end(), fresh.begin(), fresh.end());
    sorted = sortedSet(sorted);
    if (sorted.empty()) return change();
    // With known 1, 2 and fresh 2, 3 the union has 3 ids, not 4, so all of them are locked and
    // read beforehand. A repeated id within fresh has the same effect. An id that truly is new
    // merely finds no rows in that first reading.
    if (sorted.size() != known.size() + fresh.size()) known = sorted;  // an id given as both is taken as known
    // Fresh ids are left out here and so count as having had no flags or links. One that did have
    // some would be counted twice.
    auto before = lockedStates(tx, owner, known);
    if (!before) return std::unexpected(before.error());
    // A failed change returns before any counter is touched; undoing its writes is left to the
    // transaction.
    if (auto r = change(); !r) return r;
    QM_TRY_ASSIGN(auto after, readStates(tx, owner, sorted));
    MailboxCounters delta;
    // For an unread, unarchived message marked read, links, flagged and unarchived cancel out,
    // leaving -1 in unreadUnarchived and +1 in readUnarchived for each of its labels. A deleted
    // message has no state afterwards, so its old share is simply taken away.
    for (const auto& [id, s] : *before) addState(delta, s, -1);
    for (const auto& [id, s] : after) addState(delta, s, +1);
    dropZeros(delta);
    return applyDelta(tx, owner, delta);
}

Result<void> countedChange(sql::Queryable& q, std::string_view owner, std::span<const int64_t> ids,
                           const std::function<Result<void>(sql::Tx&)>& change) {
    // When the transaction is tried again, the change runs again and the first state is read anew,
    // so the change should have no effects outside its Tx.
    return sql::withRetriedTx(q,
                              [&](sql::Tx& tx) { return countedChange(tx, owner, ids, [&] { return change(tx); }); });
}

Result<void> countedStatement(sql::Queryable& q, std::string_view owner, int64_t messageID, std::string_view sql,
                              std::initializer_list<sql::Value> args) {
    std::vector<sql::Value> argv(args);
    // Only this one message is read before and after. A statement that also altered the flags or
    // links of another message would leave that one's counts stale.
    return countedChange(q, owner, std::span<const int64_t>(&messageID, 1), [&](sql::Tx& tx) -> Result<void> {
        QM_TRY(tx.exec(sql, argv));
        return {};
    });
}

}  // namespace quillmar::db
