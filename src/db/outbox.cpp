#include "db/outbox.h"

#include "db/handle.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <tuple>

namespace quillmar::db {
namespace {

std::string encodeIDs(const std::optional<std::vector<int64_t>>& ids) {
    if (!ids) return "null";
    return nlohmann::json(*ids).dump();
}

// JSON null and an array of integers are accepted; anything else is refused.
Result<std::vector<int64_t>> decodeIDs(const std::string& text) {
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    std::vector<int64_t> out;
    if (parsed.is_null()) return out;
    if (!parsed.is_array()) return fail("json: cannot unmarshal " + std::string(parsed.type_name()) +
                                        " into a list of message ids");
    for (const auto& v : parsed) {
        if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) {
            out.push_back(v.get<int64_t>());
            continue;
        }
        return fail("json: cannot unmarshal " + v.dump() + " into a message id");
    }
    return out;
}

}  // namespace

Result<void> enqueueOutbox(std::string_view email, std::string_view op,
                           const std::optional<std::vector<int64_t>>& messageIDs, bool boolVal) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    return enqueueOutbox(**pool, email, op, messageIDs, boolVal);
}

Result<void> enqueueOutbox(sql::Queryable& q, std::string_view email, std::string_view op,
                           const std::optional<std::vector<int64_t>>& messageIDs, bool boolVal) {
    auto r = q.exec(
        "INSERT INTO imap_outbox (email, op, message_ids, bool_val, status) VALUES (?, ?, ?, ?, 'pending')",
        {email, op, encodeIDs(messageIDs), boolVal});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<std::optional<models::OutboxJob>> claimNextOutboxJob() {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto tx = (*pool)->begin();
    if (!tx) return std::unexpected(tx.error());
    // Ties within one second go by id, so changes queued together run in the order made.
    auto row = tx->selectOne<int64_t, std::string, std::string, std::string, bool, int>(
        "SELECT id, email, op, message_ids, bool_val, retries FROM imap_outbox "
        "WHERE status = 'pending' OR (status = 'failed' AND retries < ? AND started_at IS NOT NULL "
        "AND TIMESTAMPDIFF(SECOND, started_at, NOW()) >= LEAST(5 * POWER(2, retries), 300)) "
        "ORDER BY created_at ASC, id ASC LIMIT 1 FOR UPDATE",
        {kOutboxMaxAttempts});
    if (!row) return std::unexpected(row.error());  // the transaction rolls back when dropped
    if (!*row) {
        if (auto r = tx->rollback(); !r) return std::unexpected(r.error());
        return std::optional<models::OutboxJob>{};
    }
    models::OutboxJob job;
    std::string idsText;
    std::tie(job.id, job.email, job.op, idsText, job.boolVal, job.retries) = std::move(**row);
    auto mark = tx->exec("UPDATE imap_outbox SET status = 'processing', started_at = NOW() WHERE id = ?", {job.id});
    if (!mark) return std::unexpected(mark.error());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    // The claim stands even when the list cannot be read: the next worker start requeues it.
    auto ids = decodeIDs(idsText);
    if (!ids) return failWith("unmarshal message_ids: ", ids.error());
    job.messageIDs = std::move(*ids);
    return std::optional<models::OutboxJob>(std::move(job));
}

Result<void> markOutboxDone(int64_t id) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto r = (*pool)->exec("UPDATE imap_outbox SET status = 'done', done_at = NOW(), error = NULL WHERE id = ?", {id});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> markOutboxFailed(int64_t id, std::string_view error) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto r = (*pool)->exec("UPDATE imap_outbox SET status = 'failed', error = ?, retries = retries + 1 WHERE id = ?",
                           {error, id});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<int64_t> requeueOrphanedJobs() {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto r = (*pool)->exec("UPDATE imap_outbox SET status = 'pending' WHERE status = 'processing'");
    if (!r) return std::unexpected(r.error());
    return r->rowsAffected;
}

Result<int64_t> cleanupOldOutboxJobs(int days) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto r = (*pool)->exec(
        "DELETE FROM imap_outbox WHERE status = 'done' AND done_at < DATE_SUB(NOW(), INTERVAL ? DAY)", {days});
    if (!r) return std::unexpected(r.error());
    return r->rowsAffected;
}

}  // namespace quillmar::db
