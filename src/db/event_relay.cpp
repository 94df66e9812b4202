/*
 * Writes live events as table rows and reads them back in id order. A reader starts from the
 * highest id, drains what lies above its cursor, and can later ask which passed-over ids have
 * appeared and fetch just those rows. The cursor is held by the caller and passed in on each
 * drain; nothing is remembered here between calls. Both calls that return full rows share one
 * cursor loop, while the two deleting calls report failures only to the log.
 */
#include "db/event_relay.h"

#include "db/idlist.h"
#include "platform/best_effort.h"

#include <algorithm>
#include <chrono>

namespace quillmar::db {
namespace {

using namespace std::chrono_literals;

// The non-SQLite branch of cleanupRelay spells the same 120 seconds out in its SQL, so the two
// must change together.
constexpr auto kRelayLifetime = 120s;

// Rounds down to whole seconds: at 12:02:00.700, an age of 120 seconds gives 12:00:00.
sql::Time secondsAgo(std::chrono::milliseconds ago) {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - ago);
}

Result<void> readRows(sql::Rows& rows, std::vector<RelayRow>& out) {
    for (;;) {
        // A cursor that fails part way fails the read: the caller's cursor
        // does not move, and its next read takes the same rows again.
        QM_TRY_ASSIGN(bool more, rows.next());
        if (!more) return {};
        RelayRow row;
        if (auto r = rows.scan(row.id, row.email, row.eventType, row.payload); !r) {
            log::line("[sse] relay row skipped: {}", r.error().message);
            // Skipping the row keeps the read moving. If it failed the read instead, the caller
            // would meet the same row again on each retry and never get past it.
            continue;
        }
        out.push_back(std::move(row));
    }
}

}  // namespace

Result<void> relaySSEEvent(sql::Queryable& q, const std::string& email, const std::string& eventType,
                           const std::string& payloadJson) {
    QM_TRY(
        q.exec("INSERT INTO sse_relay (email, event_type, payload) VALUES (?, ?, ?)", {email, eventType, payloadJson}));
    return {};
}

// With a cursor of 40, a limit of 2 and rows 41, 42 and 45, this returns 41 and 42, and the next
// drain starts above 42. Skipped rows have already used up part of the limit, so a short list does
// not prove that the table is drained.
Result<std::vector<RelayRow>> drainRelay(sql::Queryable& q, std::int64_t afterId, int maxRows) {
    QM_TRY_ASSIGN(auto rows, q.query("SELECT id, email, event_type, payload FROM sse_relay "
                                     "WHERE id > ? ORDER BY id ASC LIMIT ?",
                                     {afterId, maxRows}));
    std::vector<RelayRow> out;
    QM_TRY(readRows(rows, out));
    return out;
}

// After a drain that jumped from 42 to 45, asking for 43 to 44 shows which of the two have been
// committed since.
Result<std::vector<std::int64_t>> relayIdsBetween(sql::Queryable& q, std::int64_t firstId, std::int64_t lastId,
                                                  int maxRows) {
    QM_TRY_ASSIGN(auto ids,
                  q.select<std::int64_t>("SELECT id FROM sse_relay WHERE id >= ? AND id <= ? ORDER BY id ASC LIMIT ?",
                                         {firstId, lastId, maxRows}));
    std::vector<std::int64_t> out;
    out.reserve(ids.size());
    for (auto& [id] : ids) out.push_back(id);
    return out;
}

// An id without a row is simply missing from the result, so the list can be shorter than the
// request.
Result<std::vector<RelayRow>> relayRowsByIds(sql::Queryable& q, const std::vector<std::int64_t>& ids) {
    std::vector<RelayRow> out;
    for (auto part : chunks(ids)) {
        std::vector<sql::Value> args;
        appendIds(args, part);
        QM_TRY_ASSIGN(auto rows, q.query("SELECT id, email, event_type, payload FROM sse_relay WHERE id IN (" +
                                             placeholders(part.size()) + ") ORDER BY id ASC",
                                         args));
        QM_TRY(readRows(rows, out));
    }
    // Each statement orders only its own chunk. Chunks (9, 2) and (5, 1) arrive as 2, 9, 1, 5, and
    // this sort makes them 1, 2, 5, 9.
    std::sort(out.begin(), out.end(), [](const RelayRow& a, const RelayRow& b) { return a.id < b.id; });
    return out;
}

Result<std::int64_t> maxRelayId(sql::Queryable& q) {
    QM_TRY_ASSIGN(auto id, q.scalar<std::int64_t>("SELECT COALESCE(MAX(id), 0) FROM sse_relay"));
    return id.value_or(0);
}

// An empty list returns before a transaction is opened. Otherwise all chunks share one
// transaction, so a failing chunk undoes the earlier ones too.
void deleteRelayRows(sql::Queryable& q, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    logIfFailed(sql::withTx(q,
                            [&](sql::Tx& tx) -> Result<void> {
                                for (auto part : chunks(ids)) {
                                    std::vector<sql::Value> args;
                                    appendIds(args, part);
                                    QM_TRY(tx.exec(
                                        "DELETE FROM sse_relay WHERE id IN (" + placeholders(part.size()) + ")", args));
                                }
                                return {};
                            }),
                "[sse] relay delete");
}

// SQLite has no DATE_SUB, so its cutoff is computed from this process's clock. The other engine
// compares with the database's own clock, which keeps differences between the nodes' clocks out of
// the decision.
void cleanupRelay(sql::Queryable& q) {
    if (q.isSQLite())
        logIfFailed(q.exec("DELETE FROM sse_relay WHERE created_at < ?", {secondsAgo(kRelayLifetime)}),
                    "[sse] relay cleanup");
    else
        logIfFailed(q.exec("DELETE FROM sse_relay WHERE created_at < DATE_SUB(NOW(), INTERVAL 120 SECOND)"),
                    "[sse] relay cleanup");
}

}  // namespace quillmar::db
