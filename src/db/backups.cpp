#include "db/backups.h"

#include "platform/crypto.h"

namespace quillmar::db {
namespace {

constexpr const char* kBackupColumns =
    "id, email, type, status, COALESCE(message_count, 0), COALESCE(file_path, ''), COALESCE(file_size, 0), "
    "COALESCE(sha256, ''), from_date, to_date, COALESCE(error, ''), created_at, completed_at";

Result<models::Backup> scanBackup(const sql::Rows& rows) {
    models::Backup b;
    std::optional<sql::Time> created;
    if (auto r = rows.scan(b.id, b.email, b.type, b.status, b.messageCount, b.filePath, b.fileSize, b.sha256,
                           b.fromDate, b.toDate, b.error, created, b.completedAt);
        !r)
        return std::unexpected(r.error());
    b.createdAt = created.value_or(sql::Time{});
    return b;
}

Result<std::vector<models::Backup>> backups(sql::Queryable& db, const std::string& where,
                                            const std::vector<sql::Value>& args) {
    return db.collect<models::Backup>(std::string("SELECT ") + kBackupColumns + " FROM backups" + where, args,
                                      scanBackup);
}

sql::Time nowSeconds() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

}  // namespace

Result<std::optional<models::Backup>> getBackupByID(sql::Queryable& db, int64_t id) {
    auto rows = backups(db, " WHERE id = ?", {id});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<models::Backup>{};
    return std::optional<models::Backup>{std::move(rows->front())};
}

Result<std::vector<models::Backup>> getBackupsForUser(sql::Queryable& db, const std::string& email, int limit) {
    return backups(db, " WHERE email = ? ORDER BY id DESC LIMIT ?", {email, int64_t{limit}});
}

Result<std::vector<models::Backup>> getRecentBackups(sql::Queryable& db, int limit) {
    return backups(db, " ORDER BY id DESC LIMIT ?", {int64_t{limit}});
}

Result<int64_t> createBackup(sql::Queryable& db, const std::string& email, const std::string& type) {
    auto r = db.exec(
        "INSERT INTO backups (email, type, status) SELECT u.email, ?, 'pending' FROM users u WHERE u.email = ? "
        "AND NOT EXISTS (SELECT 1 FROM backups b WHERE b.email = ? AND b.status IN ('pending', 'running'))",
        {type, email, email});
    if (!r) return std::unexpected(r.error());
    if (r->rowsAffected == 1) return r->lastInsertId;
    auto user = db.scalar<int64_t>("SELECT COUNT(*) FROM users WHERE email = ?", {email});
    if (!user) return std::unexpected(user.error());
    if (user->value_or(0) == 0) return fail("no user " + email, ErrorKind::NotFound);
    return fail("an export is already pending or running", ErrorKind::DuplicateKey);
}

Result<void> setBackupRunning(sql::Queryable& db, int64_t id) {
    auto r = db.exec("UPDATE backups SET status = 'running' WHERE id = ? AND status = 'pending'", {id});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> completeBackup(sql::Queryable& db, int64_t id, int64_t messageCount, const std::string& filePath,
                            int64_t fileSize, const std::string& sha256) {
    auto r = db.exec(
        "UPDATE backups SET status = 'completed', message_count = ?, file_path = ?, file_size = ?, sha256 = ?, "
        "completed_at = ?, error = NULL WHERE id = ? AND status = 'running'",
        {messageCount, filePath, fileSize, sha256, nowSeconds(), id});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> failBackup(sql::Queryable& db, int64_t id, const std::string& error) {
    auto r = db.exec("UPDATE backups SET status = 'failed', error = ?, completed_at = ? WHERE id = ?",
                     {error, nowSeconds(), id});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<NewDownloadToken> createDownloadToken(sql::Queryable& db, int64_t backupID, const std::string& email,
                                             std::chrono::seconds ttl) {
    auto token = crypto::randomHex(24);
    if (!token) return std::unexpected(token.error());
    NewDownloadToken out{std::move(*token), nowSeconds() + ttl};
    auto r = db.exec("INSERT INTO downloads (token, backup_id, email, expires_at) VALUES (?, ?, ?, ?)",
                     {crypto::sha256Hex(out.token), backupID, email, out.expiresAt});
    if (!r) return std::unexpected(r.error());
    return out;
}

Result<std::optional<DownloadLookup>> getDownloadByToken(sql::Queryable& db, const std::string& token) {
    auto rows = db.collect<models::Download>(
        "SELECT id, backup_id, email, expires_at, COALESCE(downloaded, 0), created_at FROM downloads "
        "WHERE token = ?",
        {crypto::sha256Hex(token)}, [&](const sql::Rows& row) -> Result<models::Download> {
            models::Download d;
            std::optional<sql::Time> created;
            if (auto r = row.scan(d.id, d.backupID, d.email, d.expiresAt, d.downloaded, created); !r)
                return std::unexpected(r.error());
            d.token = token;
            d.createdAt = created.value_or(sql::Time{});
            return d;
        });
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<DownloadLookup>{};
    auto backup = getBackupByID(db, rows->front().backupID);
    if (!backup) return std::unexpected(backup.error());
    if (!*backup) return fail("backup row missing for download token");
    return std::optional<DownloadLookup>{DownloadLookup{std::move(**backup), std::move(rows->front())}};
}

void markDownloaded(sql::Queryable& db, const std::string& token) {
    // The download already happened; a failed mark only leaves the flag unset.
    (void)db.exec("UPDATE downloads SET downloaded = 1 WHERE token = ?", {crypto::sha256Hex(token)});
}

}  // namespace quillmar::db
