#include "db/counts.h"

#include "db/handle.h"

namespace quillmar::db {

namespace {

Result<int64_t> countOf(std::string_view sql, std::initializer_list<sql::Value> args) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto n = (*pool)->scalar<int64_t>(sql, args);
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
}

// The inbox messages that are not archived, by read state. The flags index
// (email, is_read, is_archived, message_id) leads; the label links are probed.
constexpr std::string_view kInboxByReadState =
    "SELECT COUNT(*) FROM message_flags mf "
    "CROSS JOIN message_labels ml ON ml.message_id = mf.message_id AND ml.email = mf.email "
    "CROSS JOIN labels l ON l.id = ml.label_id "
    "WHERE mf.email = ? AND mf.is_read = ? AND mf.is_archived = FALSE AND l.slug = 'inbox'";

}  // namespace

Result<std::unordered_map<int64_t, int64_t>> getUnreadCounts(const std::string& owner) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    // Two halves, so that each one keeps to the flags index (email, is_read,
    // is_archived, message_id): unarchived mail under any label, and archived
    // (or unknown) mail under spam and trash.
    auto rows = (*pool)->query(
        "SELECT label_id, COUNT(*) FROM ("
        "SELECT ml.label_id FROM message_flags mf "
        "CROSS JOIN message_labels ml ON ml.message_id = mf.message_id AND ml.email = mf.email "
        "WHERE mf.email = ? AND mf.is_read = FALSE AND mf.is_archived = FALSE "
        "UNION ALL SELECT ml.label_id FROM message_flags mf "
        "CROSS JOIN message_labels ml ON ml.message_id = mf.message_id AND ml.email = mf.email "
        "WHERE mf.email = ? AND mf.is_read = FALSE AND mf.is_archived IS NOT FALSE AND ml.label_id IN "
        "(SELECT id FROM labels WHERE email = ? AND slug IN ('spam', 'trash'))) u "
        "GROUP BY label_id",
        {owner, owner, owner});
    if (!rows) return std::unexpected(rows.error());
    std::unordered_map<int64_t, int64_t> out;
    for (;;) {
        auto more = rows->next();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        int64_t labelID = 0, n = 0;
        if (auto r = rows->scan(labelID, n); !r) return std::unexpected(r.error());
        out[labelID] = n;
    }
}

Result<int64_t> getTotalUnread(const std::string& owner) { return countOf(kInboxByReadState, {owner, false}); }

Result<int64_t> getTotalRead(const std::string& owner) { return countOf(kInboxByReadState, {owner, true}); }

Result<int64_t> getUserMessageCount(const std::string& owner) {
    return countOf("SELECT COUNT(*) FROM messages WHERE email = ?", {owner});
}

Result<std::vector<models::MailboxCount>> getMailboxMessageCounts(const std::string& owner) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto rows = (*pool)->query(
        "SELECT mailbox, COUNT(*) FROM message_mailboxes "
        "WHERE email = ? AND is_current = TRUE GROUP BY mailbox ORDER BY mailbox ASC",
        {owner});
    if (!rows) return std::unexpected(rows.error());
    std::vector<models::MailboxCount> out;
    for (;;) {
        auto more = rows->next();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        models::MailboxCount c;
        if (auto r = rows->scan(c.mailbox, c.count); !r) return std::unexpected(r.error());
        out.push_back(std::move(c));
    }
}

Result<std::vector<models::LabelCount>> getLabelCounts(const std::string& owner) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    // The links are the owner's too: that keeps the join on the (email, label_id) index.
    auto rows = (*pool)->query(
        "SELECT l.slug, l.name, COUNT(ml.id) FROM labels l "
        "LEFT JOIN message_labels ml ON ml.label_id = l.id AND ml.email = l.email "
        "WHERE l.email = ? GROUP BY l.id, l.slug, l.name, l.sort_order "
        "ORDER BY l.sort_order, l.name",
        {owner});
    if (!rows) return std::unexpected(rows.error());
    std::vector<models::LabelCount> out;
    for (;;) {
        auto more = rows->next();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        models::LabelCount c;
        if (auto r = rows->scan(c.slug, c.name, c.count); !r) return std::unexpected(r.error());
        out.push_back(std::move(c));
    }
}

Result<void> getMailboxMappings(const std::string& owner, const MappingBatch& batch) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto rows = (*pool)->query(
        "SELECT message_id, mailbox, uid, is_current FROM message_mailboxes "
        "WHERE email = ? ORDER BY message_id ASC",
        {owner});
    if (!rows) return std::unexpected(rows.error());
    std::vector<models::MailboxMapping> buffer;
    buffer.reserve(kMappingBatch);
    for (;;) {
        auto more = rows->next();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        models::MailboxMapping m;
        std::optional<bool> current;
        if (auto r = rows->scan(m.messageID, m.mailbox, m.uid, current); !r) return r;
        m.current = current.value_or(false);
        buffer.push_back(std::move(m));
        if (buffer.size() == kMappingBatch) {
            if (auto r = batch(buffer); !r) return r;
            buffer.clear();
        }
    }
    if (buffer.empty()) return {};
    return batch(buffer);
}

}  // namespace quillmar::db
