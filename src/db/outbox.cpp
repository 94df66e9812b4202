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

Result<void> enqueueOutbox(sql::Queryable& q, std::string_view email, std::string_view op, const std::optional<std::vector<int64_t>>& messageIDs, bool boolVal) {
    QM_TRY(q.exec(
        "INSERT INTO imap_outbox (email, op, message_ids, bool_val, status) VALUES (?, ?, ?, ?, 'pending')",
        {email, op, encodeIDs(messageIDs), boolVal}));
    return {};
}

// transitional: forwards to the Queryable form with the current database
Result<void> enqueueOutbox(std::string_view email, std::string_view op, const std::optional<std::vector<int64_t>>& messageIDs, bool boolVal) {
    QM_TRY_ASSIGN(auto pool, currentPool());
    return enqueueOutbox(*pool, email, op, messageIDs, boolVal);
}

Result<std::optional<models::OutboxJob>> claimNextOutboxJob(sql::Queryable& q) {
    models::OutboxJob job;
    std::string idsText;
    QM_TRY_ASSIGN(bool claimed, sql::withTx(q, [&](sql::Tx& tx) -> Result<bool> {
        // Ties within one second go by id, so changes queued together run in the order made.
        QM_TRY_ASSIGN(auto row, tx.selectOne<int64_t, std::string, std::string, std::string, bool, int>(
            "SELECT id, email, op, message_ids, bool_val, retries FROM imap_outbox "
            "WHERE status = 'pending' OR (status = 'failed' AND retries < ? AND started_at IS NOT NULL "
            "AND TIMESTAMPDIFF(SECOND, started_at, NOW()) >= LEAST(5 * POWER(2, retries), 300)) "
            "ORDER BY created_at ASC, id ASC LIMIT 1 FOR UPDATE",
            {kOutboxMaxAttempts}));
        if (!row) return false;
        std::tie(job.id, job.email, job.op, idsText, job.boolVal, job.retries) = std::move(*row);
        QM_TRY(tx.exec("UPDATE imap_outbox SET status = 'processing', started_at = NOW() WHERE id = ?", {job.id}));
        return true;
    }));
    if (!claimed) return std::optional<models::OutboxJob>{};
    // The claim stands even when the list cannot be read: the next worker start requeues it.
    auto ids = decodeIDs(idsText);
    if (!ids) return failWith("unmarshal message_ids: ", ids.error());
    job.messageIDs = std::move(*ids);
    return std::optional<models::OutboxJob>(std::move(job));
}

// transitional: forwards to the Queryable form with the current database
Result<std::optional<models::OutboxJob>> claimNextOutboxJob() {
    QM_TRY_ASSIGN(auto pool, currentPool());
    return claimNextOutboxJob(*pool);
}

Result<void> markOutboxDone(sql::Queryable& q, int64_t id) {
    QM_TRY(q.exec("UPDATE imap_outbox SET status = 'done', done_at = NOW(), error = NULL WHERE id = ?", {id}));
    return {};
}

// transitional: forwards to the Queryable form with the current database
Result<void> markOutboxDone(int64_t id) {
    QM_TRY_ASSIGN(auto pool, currentPool());
    return markOutboxDone(*pool, id);
}

Result<void> markOutboxFailed(sql::Queryable& q, int64_t id, std::string_view error) {
    QM_TRY(q.exec("UPDATE imap_outbox SET status = 'failed', error = ?, retries = retries + 1 WHERE id = ?",
                           {error, id}));
    return {};
}

// transitional: forwards to the Queryable form with the current database
Result<void> markOutboxFailed(int64_t id, std::string_view error) {
    QM_TRY_ASSIGN(auto pool, currentPool());
    return markOutboxFailed(*pool, id, error);
}

Result<int64_t> requeueOrphanedJobs(sql::Queryable& q) {
    QM_TRY_ASSIGN(auto r, q.exec("UPDATE imap_outbox SET status = 'pending' WHERE status = 'processing'"));
    return r.rowsAffected;
}

// transitional: forwards to the Queryable form with the current database
Result<int64_t> requeueOrphanedJobs() {
    QM_TRY_ASSIGN(auto pool, currentPool());
    return requeueOrphanedJobs(*pool);
}

Result<int64_t> cleanupOldOutboxJobs(sql::Queryable& q, int days) {
    QM_TRY_ASSIGN(auto r, q.exec(
        "DELETE FROM imap_outbox WHERE status = 'done' AND done_at < DATE_SUB(NOW(), INTERVAL ? DAY)", {days}));
    return r.rowsAffected;
}

// transitional: forwards to the Queryable form with the current database
Result<int64_t> cleanupOldOutboxJobs(int days) {
    QM_TRY_ASSIGN(auto pool, currentPool());
    return cleanupOldOutboxJobs(*pool, days);
}

}  // namespace quillmar::db
