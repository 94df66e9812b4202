#include "db/trash.h"

#include "db/handle.h"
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
        auto r = tx.exec(inList(head, chunk.size()), argsWith(lead, chunk));
        if (!r) return std::unexpected(r.error());
    }
    return {};
}

// Hands an attachment row that a remaining message of the owner links to over
// to that message, so that deleting its first message does not take it along.
// The row takes the new owner's content id for it, so that the message sees it
// as before; where that would collide with another row of the message (or is
// empty) the content id is left unset, which reads the same as empty.
Result<void> handOver(sql::Tx& tx, std::string_view email, int64_t attachmentID,
                      const std::optional<std::string>& filename) {
    auto heir = tx.selectOne<int64_t, std::string>(
        "SELECT mii.message_id, mii.content_id FROM message_inline_images mii "
        "JOIN messages m ON m.id = mii.message_id "
        "WHERE mii.attachment_id = ? AND m.email = ? ORDER BY mii.message_id LIMIT 1",
        {attachmentID, email});
    if (!heir) return std::unexpected(heir.error());
    if (!*heir) return {};
    auto& [messageID, contentID] = **heir;
    std::optional<std::string> newContentID;
    if (!contentID.empty()) {
        newContentID = contentID;
        if (filename) {
            auto clash = tx.scalar<int64_t>(
                "SELECT COUNT(*) FROM attachments WHERE message_id = ? AND filename = ? AND content_id = ?",
                {messageID, *filename, contentID});
            if (!clash) return std::unexpected(clash.error());
            if (clash->value_or(0) > 0) newContentID.reset();
        }
    }
    auto r = tx.exec("UPDATE attachments SET message_id = ?, content_id = ? WHERE id = ?",
                     {messageID, newContentID, attachmentID});
    if (!r) return std::unexpected(r.error());
    return {};
}

// Deletes the owner's messages among `ids` and every row that hangs on them.
// The spam learning rows go with the message rows by cascade unless asked for.
Result<void> deleteForGood(sql::Tx& tx, std::string_view email, std::span<const int64_t> ids, bool learningRows) {
    // Only the owner's messages; the attachment tables carry no owner of their own.
    std::vector<int64_t> owned;
    for (auto chunk : chunks(ids)) {
        auto rows = tx.select<int64_t>(inList("SELECT id FROM messages WHERE email = ? AND id IN ", chunk.size()),
                                       argsWith({email}, chunk));
        if (!rows) return std::unexpected(rows.error());
        for (auto& [id] : *rows) owned.push_back(id);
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
        auto kept = tx.select<int64_t, std::optional<std::string>>(
            inList("SELECT a.id, a.filename FROM attachments a WHERE EXISTS ("
                   "SELECT 1 FROM message_inline_images mii JOIN messages m ON m.id = mii.message_id "
                   "WHERE mii.attachment_id = a.id AND m.email = ?) AND a.message_id IN ",
                   chunk.size()),
            argsWith({email}, chunk));
        if (!kept) return std::unexpected(kept.error());
        for (auto& [id, filename] : *kept)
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
Result<std::vector<int64_t>> trashIDs(sql::Pool& pool, std::string_view email) {
    auto label = pool.scalar<int64_t>("SELECT id FROM labels WHERE email = ? AND slug = 'trash'", {email});
    if (!label || !*label) return std::vector<int64_t>{};
    auto rows = pool.select<int64_t>("SELECT message_id FROM message_labels WHERE email = ? AND label_id = ?",
                                     {email, **label});
    if (!rows) return std::unexpected(rows.error());
    std::vector<int64_t> out;
    out.reserve(rows->size());
    for (auto& [id] : *rows) out.push_back(id);
    return out;
}

}  // namespace

Result<std::vector<int64_t>> emptyTrash(std::string_view email, const TxStep& also) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto ids = trashIDs(**pool, email);
    if (!ids) return std::unexpected(ids.error());
    if (ids->empty()) {
        auto step = inTransaction(**pool, [&](sql::Queryable& q) { return runStep(also, q); });
        if (!step) return std::unexpected(step.error());
        return std::vector<int64_t>{};
    }
    auto done = countedChange(email, *ids, [&](sql::Tx& tx) -> Result<void> {
        if (auto r = deleteForGood(tx, email, *ids, false); !r) return r;
        return runStep(also, tx);
    });
    if (!done) return std::unexpected(done.error());
    return std::move(*ids);
}

Result<void> purgeMessages(std::string_view email, std::span<const int64_t> ids) {
    if (ids.empty()) return {};
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    return countedChange(email, ids, [&](sql::Tx& tx) { return deleteForGood(tx, email, ids, true); });
}

}  // namespace quillmar::db
