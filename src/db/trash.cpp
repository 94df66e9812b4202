#include "db/trash.h"

#include "db/idlist.h"
#include "db/mailbox_counters.h"

#include <optional>
#include <string>
#include <tuple>

namespace quillmar::db {
namespace {

std::string inList(std::string_view head, size_t n) { return std::string(head) + "(" + placeholders(n) + ")"; }

std::vector<sql::Value> argsWith(std::initializer_list<sql::Value> lead, std::span<const int64_t> ids) {
    std::vector<sql::Value> args(lead);
    appendIds(args, ids);
    return args;
}

Result<void> execPerChunk(sql::Tx& tx, std::string_view head, std::initializer_list<sql::Value> lead,
                          std::span<const int64_t> ids) {
    for (auto chunk : chunks(ids)) {
        QM_TRY(tx.exec(inList(head, chunk.size()), argsWith(lead, chunk)));
    }
    return {};
}

// Hands an attachment row that a remaining message of the owner links to over
// to that message, so that deleting its first message does not take it along.
// The row takes the new owner's content id, file name and type for it, so
// that the message sees it as before; where that would collide with another
// row of the message (or is empty) the content id is left unset, which reads
// the same as empty.
Result<void> handOver(sql::Tx& tx, std::string_view email, int64_t attachmentID,
                      const std::optional<std::string>& filename) {
    QM_TRY_ASSIGN(auto heir, tx.selectOne<int64_t, std::string, std::optional<std::string>, std::optional<std::string>>(
                                 "SELECT mii.message_id, mii.content_id, mii.filename, mii.content_type "
                                 "FROM message_inline_images mii JOIN messages m ON m.id = mii.message_id "
                                 "WHERE mii.attachment_id = ? AND m.email = ? "
                                 "ORDER BY mii.message_id, mii.content_id LIMIT 1",
                                 {attachmentID, email}));
    if (!heir) return {};
    auto& [messageID, contentID, heirFilename, heirContentType] = *heir;
    const std::optional<std::string> newFilename = heirFilename ? heirFilename : filename;
    std::optional<std::string> newContentID;
    if (!contentID.empty()) {
        newContentID = contentID;
        if (newFilename) {
            QM_TRY_ASSIGN(
                auto clash,
                tx.scalar<int64_t>(
                    "SELECT COUNT(*) FROM attachments WHERE message_id = ? AND filename = ? AND content_id = ?",
                    {messageID, *newFilename, contentID}));
            if (clash.value_or(0) > 0) newContentID.reset();
        }
    }
    QM_TRY(
        tx.exec("UPDATE attachments SET message_id = ?, content_id = ?, filename = ?, "
                "content_type = COALESCE(?, content_type) WHERE id = ?",
                {messageID, newContentID, newFilename, heirContentType, attachmentID}));
    return {};
}

// Deletes the owner's messages among `ids` and every row that hangs on them.
// The spam learning rows go with the message rows by cascade unless asked for.
Result<void> deleteForGood(sql::Tx& tx, std::string_view email, std::span<const int64_t> ids, bool learningRows) {
    // Only the owner's messages; the attachment tables carry no owner of their own.
    std::vector<int64_t> owned;
    for (auto chunk : chunks(ids)) {
        QM_TRY_ASSIGN(auto rows,
                      tx.select<int64_t>(inList("SELECT id FROM messages WHERE email = ? AND id IN ", chunk.size()),
                                         argsWith({email}, chunk)));
        for (auto& [id] : rows) owned.push_back(id);
    }
    if (owned.empty()) return {};

    for (std::string_view head : {"DELETE FROM message_labels WHERE email = ? AND message_id IN ",
                                  "DELETE FROM message_flags WHERE email = ? AND message_id IN ",
                                  "DELETE FROM message_mailboxes WHERE email = ? AND message_id IN "})
        if (auto r = execPerChunk(tx, head, {email}, owned); !r) return r;
    if (auto r = execPerChunk(tx, "DELETE FROM message_inline_images WHERE message_id IN ", {}, owned); !r) return r;

    // With the deleted messages' links gone, any link left to a row they own
    // comes from a message that stays.
    for (auto chunk : chunks(owned)) {
        QM_TRY_ASSIGN(auto kept,
                      tx.select<int64_t, std::optional<std::string>>(
                          inList("SELECT a.id, a.filename FROM attachments a WHERE EXISTS ("
                                 "SELECT 1 FROM message_inline_images mii JOIN messages m ON m.id = mii.message_id "
                                 "WHERE mii.attachment_id = a.id AND m.email = ?) AND a.message_id IN ",
                                 chunk.size()),
                          argsWith({email}, chunk)));
        for (auto& [id, filename] : kept)
            if (auto r = handOver(tx, email, id, filename); !r) return r;
    }
    if (auto r = execPerChunk(tx, "DELETE FROM attachments WHERE message_id IN ", {}, owned); !r) return r;

    if (auto r = execPerChunk(tx, "DELETE FROM spam_scores WHERE email = ? AND message_id IN ", {email}, owned); !r)
        return r;
    if (learningRows) {
        if (auto r = execPerChunk(tx, "DELETE FROM spam_learning WHERE email = ? AND message_id IN ", {email}, owned);
            !r)
            return r;
    }
    return execPerChunk(tx, "DELETE FROM messages WHERE email = ? AND id IN ", {email}, owned);
}

// The messages of the owner's trash; none when there is no trash label or it cannot be read.
Result<std::vector<int64_t>> trashIDs(sql::Queryable& pool, std::string_view email) {
    auto label = pool.scalar<int64_t>("SELECT id FROM labels WHERE email = ? AND slug = 'trash'", {email});
    if (!label || !*label) return std::vector<int64_t>{};
    QM_TRY_ASSIGN(auto rows,
                  pool.select<int64_t>("SELECT message_id FROM message_labels WHERE email = ? AND label_id = ?",
                                       {email, **label}));
    std::vector<int64_t> out;
    out.reserve(rows.size());
    for (auto& [id] : rows) out.push_back(id);
    return out;
}

}  // namespace

Result<std::vector<int64_t>> emptyTrash(sql::Queryable& q, std::string_view email, const RemovedStep& also) {
    QM_TRY_ASSIGN(auto ids, trashIDs(q, email));
    if (ids.empty()) return std::vector<int64_t>{};
    QM_TRY(countedChange(q, email, ids, [&](sql::Tx& tx) -> Result<void> {
        QM_TRY(deleteForGood(tx, email, ids, false));
        return also ? also(tx, ids) : Result<void>{};
    }));
    return ids;
}

Result<void> purgeMessages(sql::Queryable& q, std::string_view email, std::span<const int64_t> ids) {
    if (ids.empty()) return {};
    return countedChange(q, email, ids, [&](sql::Tx& tx) { return deleteForGood(tx, email, ids, true); });
}

}  // namespace quillmar::db
