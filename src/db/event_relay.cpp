#include "db/event_relay.h"

#include "db/idlist.h"
#include "platform/best_effort.h"

#include <chrono>

namespace quillmar::db {
namespace {

using namespace std::chrono_literals;

constexpr auto kFreshness = 250ms;
constexpr auto kRelayLifetime = 120s;

sql::Time secondsAgo(std::chrono::milliseconds ago) {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - ago);
}

}  // namespace

Result<void> relaySSEEvent(sql::Queryable& q, const std::string& email, const std::string& eventType,
                           const std::string& payloadJson) {
    QM_TRY(
        q.exec("INSERT INTO sse_relay (email, event_type, payload) VALUES (?, ?, ?)", {email, eventType, payloadJson}));
    return {};
}

Result<std::vector<RelayRow>> drainRelay(sql::Queryable& q, std::int64_t afterId, int maxRows) {
    // SQLite stores whole seconds of the program's clock, so the cutoff is the
    // program's time, truncated the same way; MariaDB compares on its own clock.
    Result<sql::Rows> rows = q.isSQLite() ? q.query(
                                                "SELECT id, email, event_type, payload FROM sse_relay "
                                                "WHERE id > ? AND created_at < ? ORDER BY id ASC LIMIT ?",
                                                {afterId, secondsAgo(kFreshness), maxRows})
                                          : q.query(
                                                "SELECT id, email, event_type, payload FROM sse_relay "
                                                "WHERE id > ? AND created_at < NOW(3) - INTERVAL 250000 MICROSECOND "
                                                "ORDER BY id ASC LIMIT ?",
                                                {afterId, maxRows});
    if (!rows) return std::unexpected(rows.error());
    std::vector<RelayRow> out;
    for (;;) {
        // A cursor that fails part way fails the drain: the cursor does not
        // move, and the next drain reads the same rows again.
        QM_TRY_ASSIGN(bool more, rows->next());
        if (!more) break;
        RelayRow row;
        if (auto r = rows->scan(row.id, row.email, row.eventType, row.payload); !r) {
            log::line("[sse] relay row skipped: {}", r.error().message);
            continue;
        }
        out.push_back(std::move(row));
    }
    return out;
}

Result<std::int64_t> maxRelayId(sql::Queryable& q) {
    QM_TRY_ASSIGN(auto id, q.scalar<std::int64_t>("SELECT COALESCE(MAX(id), 0) FROM sse_relay"));
    return id.value_or(0);
}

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

void cleanupRelay(sql::Queryable& q) {
    if (q.isSQLite())
        logIfFailed(q.exec("DELETE FROM sse_relay WHERE created_at < ?", {secondsAgo(kRelayLifetime)}),
                    "[sse] relay cleanup");
    else
        logIfFailed(q.exec("DELETE FROM sse_relay WHERE created_at < DATE_SUB(NOW(), INTERVAL 120 SECOND)"),
                    "[sse] relay cleanup");
}

}  // namespace quillmar::db
