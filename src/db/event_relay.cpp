#include "db/event_relay.h"

#include "db/handle.h"
#include "db/idlist.h"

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

Result<void> relaySSEEvent(const std::string& email, const std::string& eventType, const std::string& payloadJson) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto r = (*pool)->exec("INSERT INTO sse_relay (email, event_type, payload) VALUES (?, ?, ?)",
                           {email, eventType, payloadJson});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<std::vector<RelayRow>> drainRelay(std::int64_t afterId, int maxRows) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    // SQLite stores whole seconds of the program's clock, so the cutoff is the
    // program's time, truncated the same way; MariaDB compares on its own clock.
    Result<sql::Rows> rows =
        backendIsSQLite()
            ? (*pool)->query("SELECT id, email, event_type, payload FROM sse_relay "
                             "WHERE id > ? AND created_at < ? ORDER BY id ASC LIMIT ?",
                             {afterId, secondsAgo(kFreshness), maxRows})
            : (*pool)->query("SELECT id, email, event_type, payload FROM sse_relay "
                             "WHERE id > ? AND created_at < NOW(3) - INTERVAL 250000 MICROSECOND "
                             "ORDER BY id ASC LIMIT ?",
                             {afterId, maxRows});
    if (!rows) return std::unexpected(rows.error());
    std::vector<RelayRow> out;
    for (;;) {
        auto more = rows->next();
        if (!more) return out;  // the rows read so far still go out
        if (!*more) break;
        RelayRow row;
        if (!rows->scan(row.id, row.email, row.eventType, row.payload)) continue;
        out.push_back(std::move(row));
    }
    return out;
}

Result<std::int64_t> maxRelayId() {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto id = (*pool)->scalar<std::int64_t>("SELECT COALESCE(MAX(id), 0) FROM sse_relay");
    if (!id) return std::unexpected(id.error());
    return id->value_or(0);
}

void deleteRelayRows(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    auto pool = currentPool();
    if (!pool) return;
    (void)sql::withTx(**pool, [&](sql::Tx& tx) -> Result<void> {
        for (auto part : chunks(ids)) {
            std::vector<sql::Value> args;
            appendIds(args, part);
            auto r = tx.exec("DELETE FROM sse_relay WHERE id IN (" + placeholders(part.size()) + ")", args);
            if (!r) return std::unexpected(r.error());
        }
        return {};
    });
}

void cleanupRelay() {
    auto pool = currentPool();
    if (!pool) return;
    if (backendIsSQLite())
        (void)(*pool)->exec("DELETE FROM sse_relay WHERE created_at < ?", {secondsAgo(kRelayLifetime)});
    else
        (void)(*pool)->exec("DELETE FROM sse_relay WHERE created_at < DATE_SUB(NOW(), INTERVAL 120 SECOND)");
}

}  // namespace quillmar::db
