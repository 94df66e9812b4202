/*
 * Changes flags and labels for lists of message ids by cutting each list into chunks and running
 * one IN statement per chunk. Most changes go through inOneTx, which wraps the chunks and the
 * caller's optional extra step in one countedChange; removeLabelBySlug instead works directly on
 * the connection it is given. The remaining functions only read ids, for a label or a whole view.
 * Statements filter by the owner's address as well as by id, so a listed id of another user
 * matches nothing.
 */
#include "db/bulk.h"

#include "db/idlist.h"
#include "db/mailbox_counters.h"

#include <string>

namespace quillmar::db {
namespace {

// Slugs are looked up per owner. A missing label is an empty optional and a failed query an error;
// callers differ in whether they treat the two alike.
Result<std::optional<int64_t>> labelIDBySlug(sql::Queryable& q, std::string_view email, std::string_view slug) {
    return q.scalar<int64_t>("SELECT id FROM labels WHERE email = ? AND slug = ?", {email, slug});
}

// Runs `head` followed by an IN list once per chunk of ids; `lead` are the
// arguments before the list.
Result<void> execPerChunk(sql::Queryable& q, std::string_view head, std::initializer_list<sql::Value> lead,
                          std::span<const int64_t> ids) {
    for (auto chunk : chunks(ids)) {
        // Each chunk starts from a fresh copy of the leading arguments, with its ids appended. The
        // head must therefore end in "IN " and have its other placeholders before the list: one
        // leading argument and three ids make four values.
        std::vector<sql::Value> args(lead);
        appendIds(args, chunk);
        // The first failing chunk ends the loop; undoing the chunks before it is up to the
        // transaction around the call.
        QM_TRY(q.exec(std::string(head) + "(" + placeholders(chunk.size()) + ")", args));
    }
    return {};
}

// Runs fn in one transaction, counted over the listed messages; an empty list runs nothing.
// `also` runs last in the same transaction. The statements that read the
// listed messages read them by primary key: on MariaDB a walk of the owner's
// index would lock the messages another change holds, and wait for it while
// it waits for these.
template <class F>
Result<void> inOneTx(sql::Queryable& q, std::string_view email, std::span<const int64_t> ids, F&& fn,
                     const TxStep& also = {}) {
    // This skips `also` too, so a caller cannot rely on that step for an empty list.
    if (ids.empty()) return {};
    return countedChange(q, email, ids, [&](sql::Tx& tx) -> Result<void> {
        // A failed change returns before `also` runs, so the extra step can assume the main change
        // went through.
        if (auto r = fn(tx); !r) return r;
        return runStep(also, tx);
    });
}

// The statement must select exactly one integer column, since each row is unpacked into a single
// id.
Result<std::vector<int64_t>> idList(sql::Queryable& q, std::string_view text, std::initializer_list<sql::Value> args) {
    QM_TRY_ASSIGN(auto rows, q.select<int64_t>(text, args));
    std::vector<int64_t> out;
    out.reserve(rows.size());
    for (auto& [id] : rows) out.push_back(id);
    return out;
}

// The messages carrying the owner's label of that slug; none when the label
// is missing or cannot be read.
Result<std::vector<int64_t>> idsOfLabel(sql::Queryable& q, std::string_view email, std::string_view slug) {
    auto label = labelIDBySlug(q, email, slug);
    if (!label || !*label) return std::vector<int64_t>{};
    return idList(q, "SELECT message_id FROM message_labels WHERE email = ? AND label_id = ?", {email, **label});
}

}  // namespace

Result<void> bulkArchiveMessages(sql::Queryable& q, std::string_view email, std::span<const int64_t> ids,
                                 const TxStep& also) {
    return inOneTx(
        q, email, ids,
        [&](sql::Tx& tx) -> Result<void> {
            if (auto r = execPerChunk(tx, "UPDATE message_flags SET is_archived = 1 WHERE email = ? AND message_id IN ",
                                      {email}, ids);
                !r)
                return r;
            QM_TRY_ASSIGN(auto inbox, labelIDBySlug(tx, email, "inbox"));
            // An owner without an inbox label still gets the archived flags set above; a failed
            // lookup, by contrast, fails the whole change.
            if (!inbox) return {};
            return execPerChunk(tx, "DELETE FROM message_labels WHERE email = ? AND label_id = ? AND message_id IN ",
                                {email, *inbox}, ids);
        },
        also);
}

Result<void> bulkDeleteMessages(sql::Queryable& q, std::string_view email, std::span<const int64_t> ids,
                                const TxStep& also) {
    return inOneTx(
        q, email, ids,
        [&](sql::Tx& tx) -> Result<void> {
            QM_TRY_ASSIGN(auto inbox, labelIDBySlug(tx, email, "inbox"));
            if (inbox) {
                if (auto r = execPerChunk(
                        tx, "DELETE FROM message_labels WHERE email = ? AND label_id = ? AND message_id IN ",
                        {email, *inbox}, ids);
                    !r)
                    return r;
            }
            // Without a readable trash label the messages only leave the inbox.
            auto trash = labelIDBySlug(tx, email, "trash");
            if (!trash || !*trash) return {};
            // Reading from messages drops ids that are not the owner's, and IGNORE lets a message
            // already in the trash keep its row. The values are the address and label to insert,
            // then the address to filter by.
            return execPerChunk(tx,
                                "INSERT IGNORE INTO message_labels (email, message_id, label_id) "
                                "SELECT ?, id, ? FROM messages FORCE INDEX (PRIMARY) WHERE email = ? AND id IN ",
                                {email, **trash, email}, ids);
        },
        also);
}

Result<void> bulkMarkRead(sql::Queryable& q, std::string_view email, std::span<const int64_t> ids, bool read,
                          const TxStep& also) {
    return inOneTx(
        q, email, ids,
        [&](sql::Tx& tx) {
            // The same statement marks read or unread, depending on the bound flag.
            return execPerChunk(tx, "UPDATE message_flags SET is_read = ? WHERE email = ? AND message_id IN ",
                                {read, email}, ids);
        },
        also);
}

Result<void> removeLabelBySlug(sql::Queryable& q, std::string_view email, std::span<const int64_t> ids,
                               std::string_view slug) {
    // There is no countedChange here: a caller that needs the chunks to succeed or fail together,
    // or the change counted, has to provide that around the call.
    auto label = labelIDBySlug(q, email, slug);
    if (!label) return std::unexpected(label.error());
    if (!*label) return {};
    return execPerChunk(q, "DELETE FROM message_labels WHERE email = ? AND label_id = ? AND message_id IN ",
                        {email, **label}, ids);
}

Result<void> bulkAddLabel(sql::Queryable& q, std::string_view email, std::span<const int64_t> ids, int64_t labelID) {
    return inOneTx(q, email, ids, [&](sql::Tx& tx) {
        // The join lets a label through only if it belongs to the owner. With a foreign or unknown
        // label id it yields no rows, so the call succeeds without adding anything. The address is
        // bound three times: for the new row, the label and the messages.
        return execPerChunk(tx,
                            "INSERT IGNORE INTO message_labels (email, message_id, label_id) "
                            "SELECT ?, m.id, l.id FROM messages m FORCE INDEX (PRIMARY) "
                            "JOIN labels l ON l.id = ? AND l.email = ? WHERE m.email = ? AND m.id IN ",
                            {email, labelID, email, email}, ids);
    });
}

Result<void> bulkRemoveLabel(sql::Queryable& q, std::string_view email, std::span<const int64_t> ids, int64_t labelID,
                             const TxStep& also) {
    return inOneTx(
        q, email, ids,
        [&](sql::Tx& tx) {
            // The label's owner needs no check, since only link rows under this address are
            // deleted; an unknown label id removes nothing.
            return execPerChunk(tx, "DELETE FROM message_labels WHERE email = ? AND label_id = ? AND message_id IN ",
                                {email, labelID}, ids);
        },
        also);
}

Result<void> markAllReadInLabel(sql::Queryable& q, std::string_view email, std::string_view slug, bool read) {
    // The view's messages are listed first, so that the change is counted
    // over them; a message joining the view meanwhile is left as it is.
    std::string_view flagsOf;
    Result<std::vector<int64_t>> ids;
    if (slug == "starred") {
        // The starred conditions are repeated in the update. If 5 and 9 were listed and 9 loses
        // its star before the update, only 5 changes. The other views add no such condition.
        flagsOf = " AND is_starred = 1 AND is_archived = 0";
        ids = idList(q, "SELECT message_id FROM message_flags WHERE email = ? AND is_starred = 1 AND is_archived = 0",
                     {email});
    } else if (slug == "all-mail") {
        ids = idList(q, "SELECT message_id FROM message_flags WHERE email = ?", {email});
    } else {
        auto label = labelIDBySlug(q, email, slug);
        if (!label) return std::unexpected(label.error());
        // Here an unknown label is an error, while getAllMessageIDsByLabel answers it with an
        // empty list.
        if (!*label) return fail("label not found: " + std::string(slug), ErrorKind::NotFound);
        ids = idList(q, "SELECT message_id FROM message_labels WHERE email = ? AND label_id = ?", {email, **label});
    }
    if (!ids) return std::unexpected(ids.error());
    std::string head =
        "UPDATE message_flags SET is_read = ? WHERE email = ?" + std::string(flagsOf) + " AND message_id IN ";
    // An empty view ends in success without a statement, through the check in inOneTx.
    return inOneTx(q, email, *ids, [&](sql::Tx& tx) { return execPerChunk(tx, head, {read, email}, *ids); });
}

Result<std::vector<int64_t>> getTrashMessageIDs(sql::Queryable& q, std::string_view email) {
    return idsOfLabel(q, email, "trash");
}

Result<std::vector<int64_t>> getSpamMessageIDs(sql::Queryable& q, std::string_view email) {
    return idsOfLabel(q, email, "spam");
}

Result<std::vector<int64_t>> getAllMessageIDsByLabel(sql::Queryable& q, std::string_view email, std::string_view slug) {
    // These two views use the same conditions as markAllReadInLabel, so both work on the same
    // messages; keep them in step.
    if (slug == "starred")
        return idList(q, "SELECT message_id FROM message_flags WHERE email = ? AND is_starred = 1 AND is_archived = 0",
                      {email});
    if (slug == "all-mail") return idList(q, "SELECT message_id FROM message_flags WHERE email = ?", {email});
    auto label = labelIDBySlug(q, email, slug);
    if (!label || !*label) return std::vector<int64_t>{};
    // The join leaves out labelled messages that have no flags row, which idsOfLabel would
    // include.
    return idList(q,
                  "SELECT ml.message_id FROM message_labels ml "
                  "JOIN message_flags mf ON mf.message_id = ml.message_id AND mf.email = ml.email "
                  "WHERE ml.email = ? AND ml.label_id = ?",
                  {email, **label});
}

Result<std::vector<int64_t>> getE2ESeedMessageIDs(sql::Queryable& q, std::string_view email) {
    // Square brackets are ordinary characters in LIKE on MySQL and SQLite, so only the final % is
    // a wildcard and the marker must open the subject. The sender is compared as a whole, so it
    // matches only when stored as a bare address.
    return idList(q,
                  "SELECT id FROM messages WHERE email = ? AND subject LIKE '[E2E-AUTO]%' "
                  "AND LOWER(from_address) = LOWER(?)",
                  {email, email});
}

}  // namespace quillmar::db
