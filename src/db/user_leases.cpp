/*
 * Keeps one row per user in user_leases, naming the node and the second its lease ends, with times
 * computed in SQL. Taking a lease runs an UPDATE, then an INSERT, then reads back the holder; that
 * last read decides the answer, so a node that lost a race learns of it there.
 */
#include "db/user_leases.h"

#include "platform/log.h"

#include <string>

namespace quillmar::db {
namespace {

std::string nowSQL(const sql::Queryable& q) {
    return q.isSQLite() ? "CAST(strftime('%s','now') AS INTEGER)" : "UNIX_TIMESTAMP()";
}

}  // namespace

Result<bool> acquireUserLease(sql::Queryable& q, std::string_view email, std::string_view node,
                              std::chrono::seconds ttl) {
    const std::string now = nowSQL(q);
    const int64_t seconds = ttl.count();
    // Renew our own lease or take over one that ended; the row lock makes two
    // takers of one ended lease meet, and the second finds it held.
    QM_TRY(q.exec("UPDATE user_leases SET node_id = ?, expires_at = " + now +
                      " + ? WHERE email = ? AND (node_id = ? OR expires_at < " + now + ")",
                  {node, seconds, email, node}));
    // Succeeds only for a user without a row. After a renewal, or while another node holds the
    // lease, the duplicate key is the normal outcome and not an error.
    auto inserted = q.exec("INSERT INTO user_leases (email, node_id, expires_at) VALUES (?, ?, " + now + " + ?)",
                           {email, node, seconds});
    if (!inserted && !inserted.error().is(ErrorKind::DuplicateKey)) return std::unexpected(inserted.error());
    QM_TRY_ASSIGN(auto holder, q.scalar<std::string>("SELECT node_id FROM user_leases WHERE email = ?", {email}));
    return holder && *holder == node;
}

void releaseUserLease(sql::Queryable& q, std::string_view email, std::string_view node) {
    auto r = q.exec("DELETE FROM user_leases WHERE email = ? AND node_id = ?", {email, node});
    if (!r) log::line("[cluster] release the lease of {}: {}", email, r.error().message);
}

// The test here is the exact opposite of the takeover test in acquireUserLease: a lease with
// expires_at 100 is still held at second 100 and free at 101.
Result<std::string> userLeaseHolder(sql::Queryable& q, std::string_view email) {
    QM_TRY_ASSIGN(auto holder,
                  q.scalar<std::string>(
                      "SELECT node_id FROM user_leases WHERE email = ? AND expires_at >= " + nowSQL(q), {email}));
    return holder ? *holder : std::string();
}

}  // namespace quillmar::db
