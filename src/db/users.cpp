#include "db/users.h"

#include "db/exec.h"

#include <chrono>
#include <thread>

namespace quillmar::db {
namespace {

constexpr const char* kUserColumns =
    "SELECT email, COALESCE(display_name, ''), COALESCE(encrypted_password, ''), COALESCE(is_admin, FALSE), "
    "COALESCE(last_sync_uid, 0), COALESCE(backfill_complete, FALSE), created_at, updated_at, "
    "COALESCE(session_epoch, 0) FROM users ";

// InnoDB's answer when it broke a lock cycle by rolling this transaction back.
constexpr int kErrDeadlock = 1213;
constexpr int kFirstUserAttempts = 5;

Result<models::User> scanUser(const sql::Rows& rows) {
    models::User u;
    if (auto r = rows.scan(u.email, u.displayName, u.encryptedPassword, u.isAdmin, u.lastSyncUID, u.backfillComplete,
                           u.createdAt, u.updatedAt, u.sessionEpoch);
        !r)
        return std::unexpected(r.error());
    return u;
}

Result<void> insertUser(sql::Queryable& q, const std::string& email, const std::string& displayName,
                        const std::string& encryptedPassword, bool isAdmin) {
    QM_TRY(q.exec("INSERT INTO users (email, display_name, encrypted_password, is_admin) VALUES (?, ?, ?, ?)",
                  {email, displayName, encryptedPassword, isAdmin}));
    // The counter row exists before any change counts into it.
    QM_TRY(q.exec("INSERT IGNORE INTO mailbox_counts (email) VALUES (?)", {email}));
    return {};
}

}  // namespace

Result<std::optional<models::User>> getUser(sql::Queryable& q, const std::string& email) {
    // Every protected request runs it: the text is made once.
    static const std::string sql = std::string(kUserColumns) + "WHERE email = ?";
    return q.first<models::User>(sql, {email}, scanUser);
}

Result<std::optional<SessionRow>> getSessionRow(sql::Queryable& q, const std::string& email) {
    // Two integers: no text to copy, no times to parse.
    QM_TRY_ASSIGN(
        auto row,
        q.selectOne<bool, int64_t>(
            "SELECT COALESCE(is_admin, FALSE), COALESCE(session_epoch, 0) FROM users WHERE email = ?", {email}));
    if (!row) return std::optional<SessionRow>{};
    return std::optional<SessionRow>(SessionRow{std::get<0>(*row), std::get<1>(*row)});
}

Result<std::vector<models::User>> getAllUsers(sql::Queryable& q) {
    return q.collect<models::User>(std::string(kUserColumns) + "ORDER BY created_at ASC", {}, scanUser);
}

Result<void> createUser(sql::Queryable& q, const std::string& email, const std::string& displayName,
                        const std::string& encryptedPassword, bool isAdmin) {
    return insertUser(q, email, displayName, encryptedPassword, isAdmin);
}

Result<bool> createUserAdminIfFirst(sql::Queryable& q, const std::string& email, const std::string& displayName,
                                    const std::string& encryptedPassword) {
    // Once any user exists no one else can become the first, so the usual
    // sign-in takes no locks at all.
    QM_TRY_ASSIGN(auto any, q.scalar<int64_t>("SELECT 1 FROM users LIMIT 1"));
    if (any) {
        if (auto r = insertUser(q, email, displayName, encryptedPassword, false); !r) return std::unexpected(r.error());
        return false;
    }
    // SQLite begins with an immediate write lock, so the check and the insert
    // run alone. On InnoDB the locking read takes the gap of the empty table;
    // two first sign-ins then collide on their inserts and the server rolls
    // one back as a deadlock. That one runs again and sees the other's row.
    Result<bool> result;
    for (int attempt = 0; attempt < kFirstUserAttempts; ++attempt) {
        result = sql::withTx(q, [&](sql::Tx& tx) -> Result<bool> {
            QM_TRY_ASSIGN(auto found, tx.scalar<int64_t>("SELECT 1 FROM users LIMIT 1 FOR UPDATE"));
            bool first = !found.has_value();
            if (auto r = insertUser(tx, email, displayName, encryptedPassword, first); !r)
                return std::unexpected(r.error());
            return first;
        });
        if (result || result.error().code != kErrDeadlock) break;
        // The other insert needs a moment to take the gap this attempt held;
        // retrying at once takes the gap again first and deadlocks again.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
    }
    return result;
}

Result<void> updateUserPassword(sql::Queryable& q, const std::string& email, const std::string& encryptedPassword) {
    return execOn(q, "UPDATE users SET encrypted_password = ?, updated_at = NOW() WHERE email = ?",
                  {encryptedPassword, email});
}

Result<void> setBackfillComplete(sql::Queryable& q, const std::string& email) {
    return execOn(q, "UPDATE users SET backfill_complete = TRUE WHERE email = ?", {email});
}

Result<void> toggleUserAdmin(sql::Queryable& q, const std::string& email) {
    return execOn(q, "UPDATE users SET is_admin = NOT COALESCE(is_admin, FALSE) WHERE email = ?", {email});
}

Result<AdminToggle> toggleUserAdminKeepingOne(sql::Queryable& q, const std::string& email) {
    // The count reads users through a derived table: MariaDB refuses an
    // UPDATE whose subquery names the updated table directly.
    QM_TRY_ASSIGN(auto r, q.exec("UPDATE users SET is_admin = NOT COALESCE(is_admin, FALSE) WHERE email = ? AND "
                                 "(COALESCE(is_admin, FALSE) = FALSE OR (SELECT n FROM (SELECT COUNT(*) AS n FROM "
                                 "users WHERE is_admin = TRUE) AS admins) > 1)",
                                 {email}));
    if (r.rowsAffected > 0) return AdminToggle::Changed;
    QM_TRY_ASSIGN(auto user, getUser(q, email));
    return user ? AdminToggle::LastAdmin : AdminToggle::NoUser;
}

Result<void> updateUserSyncUID(sql::Queryable& q, const std::string& email, int64_t uid) {
    return execOn(q, "UPDATE users SET last_sync_uid = GREATEST(COALESCE(last_sync_uid, 0), ?) WHERE email = ?",
                  {uid, email});
}

Result<int64_t> getLastSyncUID(sql::Queryable& q, const std::string& email) {
    QM_TRY_ASSIGN(auto uid, q.scalar<int64_t>("SELECT COALESCE(last_sync_uid, 0) FROM users WHERE email = ?", {email}));
    return uid.value_or(0);
}

Result<void> cleanExpiredChallenges(sql::Queryable& q) {
    return execOn(q, "DELETE FROM passkey_challenges WHERE created_at < DATE_SUB(NOW(), INTERVAL 5 MINUTE)", {});
}

Result<void> endSessions(sql::Queryable& q, const std::string& email) {
    // updated_at keeps its value: nothing of the account itself changed.
    QM_TRY(
        q.exec("UPDATE users SET session_epoch = COALESCE(session_epoch, 0) + 1, updated_at = updated_at WHERE "
               "email = ?",
               {email}));
    return {};
}

}  // namespace quillmar::db
