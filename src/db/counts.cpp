/*
 * Reads counters and totals without changing anything, with one statement per call and every
 * statement bound to the owner's address. Label and inbox numbers come from the ready-made
 * counters in label_counts, while the message and folder totals are counted from the rows
 * themselves. Single numbers go through countOf; the lists walk a row cursor until it reports no
 * more rows, and an error on the way ends the call without a partial list. The folder mappings are
 * the exception: they are handed out in batches during the read, so batches already delivered stay
 * delivered when a later row fails.
 */
#include "db/counts.h"

namespace quillmar::db {

namespace {

// A query without a value becomes 0, but a failed one stays an error, so callers can tell "nothing
// there" from "could not ask".
Result<int64_t> countOf(sql::Queryable& q, std::string_view sql, std::initializer_list<sql::Value> args) {
    QM_TRY_ASSIGN(auto n, q.scalar<int64_t>(sql, args));
    return n.value_or(0);
}

// The inbox's counters by read state; the label is found by its slug alone,
// as the links are the owner's.
constexpr std::string_view kInboxUnread =
    "SELECT CAST(COALESCE(SUM(c.unread_unarchived), 0) AS SIGNED) FROM label_counts c "
    "JOIN labels l ON l.id = c.label_id WHERE c.email = ? AND l.slug = 'inbox'";
// SUM over no rows is NULL, which COALESCE turns into 0. The cast is needed because MySQL sums
// integers as DECIMAL, while countOf reads a 64-bit integer.
constexpr std::string_view kInboxRead =
    "SELECT CAST(COALESCE(SUM(c.read_unarchived), 0) AS SIGNED) FROM label_counts c "
    "JOIN labels l ON l.id = c.label_id WHERE c.email = ? AND l.slug = 'inbox'";

}  // namespace

// With 3 unread unarchived and 2 unread archived messages, the spam label shows 5 and an ordinary
// label 3. The WHERE clause repeats the whole expression because a select alias cannot be used
// there; change both together. A counter without a matching label of the owner has a NULL slug and
// so takes the ELSE branch.
Result<std::unordered_map<int64_t, int64_t>> getUnreadCounts(sql::Queryable& q, const std::string& owner) {
    // Archived mail counts only under the owner's spam and trash. A counter
    // that went wrong shows up as it is, negative or not.
    QM_TRY_ASSIGN(
        auto rows,
        q.query(
            "SELECT c.label_id, c.unread_unarchived + CASE WHEN l.slug IN ('spam', 'trash') THEN c.unread_archived "
            "ELSE 0 END AS n FROM label_counts c LEFT JOIN labels l ON l.id = c.label_id AND l.email = c.email "
            "WHERE c.email = ? AND c.unread_unarchived + CASE WHEN l.slug IN ('spam', 'trash') THEN c.unread_archived "
            "ELSE 0 END <> 0",
            {owner}));
    std::unordered_map<int64_t, int64_t> out;
    for (;;) {
        QM_TRY_ASSIGN(auto more, rows.next());
        if (!more) return out;
        int64_t labelID = 0, n = 0;
        QM_TRY(rows.scan(labelID, n));
        out[labelID] = n;
    }
}

Result<int64_t> getTotalUnread(sql::Queryable& q, const std::string& owner) {
    return countOf(q, kInboxUnread, {owner});
}

Result<int64_t> getTotalRead(sql::Queryable& q, const std::string& owner) { return countOf(q, kInboxRead, {owner}); }

Result<int64_t> getUserMessageCount(sql::Queryable& q, const std::string& owner) {
    return countOf(q, "SELECT COUNT(*) FROM messages WHERE email = ?", {owner});
}

// A folder with only former mappings forms no group, so it is absent from the list and not shown
// as 0.
Result<std::vector<models::MailboxCount>> getMailboxMessageCounts(sql::Queryable& q, const std::string& owner) {
    QM_TRY_ASSIGN(auto rows, q.query("SELECT mailbox, COUNT(*) FROM message_mailboxes "
                                     "WHERE email = ? AND is_current = TRUE GROUP BY mailbox ORDER BY mailbox ASC",
                                     {owner}));
    std::vector<models::MailboxCount> out;
    for (;;) {
        QM_TRY_ASSIGN(auto more, rows.next());
        if (!more) return out;
        models::MailboxCount c;
        QM_TRY(rows.scan(c.mailbox, c.count));
        out.push_back(std::move(c));
    }
}

// The left join keeps labels that have no counter row yet; their count is 0.
Result<std::vector<models::LabelCount>> getLabelCounts(sql::Queryable& q, const std::string& owner) {
    QM_TRY_ASSIGN(auto rows, q.query("SELECT l.slug, l.name, COALESCE(c.links, 0) FROM labels l "
                                     "LEFT JOIN label_counts c ON c.label_id = l.id AND c.email = l.email "
                                     "WHERE l.email = ? ORDER BY l.sort_order, l.name",
                                     {owner}));
    std::vector<models::LabelCount> out;
    for (;;) {
        QM_TRY_ASSIGN(auto more, rows.next());
        if (!more) return out;
        models::LabelCount c;
        QM_TRY(rows.scan(c.slug, c.name, c.count));
        out.push_back(std::move(c));
    }
}

// 2500 rows reach the callback as lists of 1000, 1000 and 500. The cursor is still open while the
// callback runs.
Result<void> getMailboxMappings(sql::Queryable& q, const std::string& owner, const MappingBatch& batch) {
    QM_TRY_ASSIGN(auto rows, q.query("SELECT message_id, mailbox, uid, is_current FROM message_mailboxes "
                                     "WHERE email = ? ORDER BY message_id ASC",
                                     {owner}));
    std::vector<models::MailboxMapping> buffer;
    buffer.reserve(kMappingBatch);
    for (;;) {
        QM_TRY_ASSIGN(auto more, rows.next());
        if (!more) break;
        models::MailboxMapping m;
        // Read through an optional so that a NULL flag does not have to fit a plain bool; NULL
        // then counts as not current.
        std::optional<bool> current;
        if (auto r = rows.scan(m.messageID, m.mailbox, m.uid, current); !r) return r;
        m.current = current.value_or(false);
        buffer.push_back(std::move(m));
        if (buffer.size() == kMappingBatch) {
            if (auto r = batch(buffer); !r) return r;
            // Clearing keeps the capacity, so the one reservation above serves the whole read.
            buffer.clear();
        }
    }
    // Reached with an empty buffer when there were no rows or an exact multiple of the batch size;
    // the callback never receives an empty list.
    if (buffer.empty()) return {};
    return batch(buffer);
}

}  // namespace quillmar::db
