/*
 * Moves export records and their download tokens through SQL statements whose WHERE clauses hold
 * most of the rules. A normal run is createBackup, setBackupRunning, completeBackup, where each
 * update matches just the status the step before left. A claimed export also carries a node and a
 * lease that renewBackupClaim pushes on; failInterrupted is the shared path that ends exports
 * whose claim has lapsed. Tokens are hashed both when stored and when looked up. Nothing here
 * opens a transaction, so several calls are atomic together only if the caller passes one in.
 */
#include "db/backups.h"

#include "platform/crypto.h"

namespace quillmar::db {
namespace {

// The order must match the argument list in scanBackup. COALESCE gives 0 or '' for columns a
// pending export has not filled yet; the dates and completed_at pass through as they are.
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
    // A NULL created_at becomes the zero time instead of failing the whole read.
    b.createdAt = created.value_or(sql::Time{});
    return b;
}

// `where` is pasted into the statement, so it must be fixed text starting with a space; values go
// through `args`. It may also carry ORDER BY and LIMIT.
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
    // An unknown id is an empty optional, not an error; getDownloadByToken needs that to tell a
    // missing row from a failed query.
    if (rows->empty()) return std::optional<models::Backup>{};
    return std::optional<models::Backup>{std::move(rows->front())};
}

Result<std::vector<models::Backup>> getBackupsForUser(sql::Queryable& db, const std::string& email, int limit) {
    // Ordering by id keeps a fixed order even for exports created within the same second.
    return backups(db, " WHERE email = ? ORDER BY id DESC LIMIT ?", {email, int64_t{limit}});
}

Result<std::vector<models::Backup>> getRecentBackups(sql::Queryable& db, int limit) {
    return backups(db, " ORDER BY id DESC LIMIT ?", {int64_t{limit}});
}

namespace {

// Why an export's insert made no row: no such user, or one already unfinished.
Result<int64_t> refusedExport(sql::Queryable& db, const std::string& email) {
    // This explains a refusal the insert has already decided. A count of 0 means NotFound;
    // otherwise the NOT EXISTS part stopped it, and the answer stays DuplicateKey even if the
    // other export has ended since.
    auto user = db.scalar<int64_t>("SELECT COUNT(*) FROM users WHERE email = ?", {email});
    if (!user) return std::unexpected(user.error());
    if (user->value_or(0) == 0) return fail("no user " + email, ErrorKind::NotFound);
    return fail("an export is already pending or running", ErrorKind::DuplicateKey);
}

}  // namespace

Result<int64_t> createBackup(sql::Queryable& db, const std::string& email, const std::string& type) {
    // Selecting from users makes an unknown address yield no row, and stores the address as users
    // spells it. The argument is bound twice, for the user and for the unfinished check.
    auto r = db.exec(
        "INSERT INTO backups (email, type, status) SELECT u.email, ?, 'pending' FROM users u WHERE u.email = ? "
        "AND NOT EXISTS (SELECT 1 FROM backups b WHERE b.email = ? AND b.status IN ('pending', 'running'))",
        {type, email, email});
    if (!r) return std::unexpected(r.error());
    if (r->rowsAffected == 1) return r->lastInsertId;
    return refusedExport(db, email);
}

namespace {

// Shared by the select, the update and the claim renewal, so that they agree on which exports can
// still change.
constexpr const char* kUnfinished = "status IN ('pending', 'running')";

// Fails the unfinished exports the condition picks, and names them.
Result<std::vector<int64_t>> failInterrupted(sql::Queryable& db, const std::string& condition,
                                             const std::vector<sql::Value>& args) {
    // The ids are read first because an update reports only how many rows it changed. The
    // parentheses matter: the condition may contain OR, which would otherwise escape the status
    // check.
    auto picked = db.select<int64_t>(
        std::string("SELECT id FROM backups WHERE ") + kUnfinished + " AND (" + condition + ") ORDER BY id", args);
    if (!picked) return std::unexpected(picked.error());
    std::vector<int64_t> failed;
    for (const auto& [id] : *picked) {
        // The condition again: a claim renewed meanwhile keeps its export.
        std::vector<sql::Value> all{std::string(kInterruptedExport), nowSeconds(), id};
        // The condition's values come last because its placeholders follow those for error,
        // completed_at and id.
        all.insert(all.end(), args.begin(), args.end());
        auto r = db.exec(std::string("UPDATE backups SET status = 'failed', error = ?, completed_at = ? WHERE id = ? "
                                     "AND ") +
                             kUnfinished + " AND (" + condition + ")",
                         all);
        if (!r) return std::unexpected(r.error());
        // Only rows really changed are reported: if 4 and 7 were picked and 7 was renewed before
        // its update, the result is just 4.
        if (r->rowsAffected > 0) failed.push_back(id);
    }
    return failed;
}

}  // namespace

Result<int64_t> createBackup(sql::Queryable& db, const std::string& email, const std::string& type,
                             const BackupClaim& claim, sql::Time now) {
    // An export without a lease is not matched, since comparing NULL is never true, so it still
    // blocks a new one. The comparison is strict: a lease until 10:00 holds at 10:00 and has
    // lapsed at 10:01.
    if (auto r = failInterrupted(db, "email = ? AND lease_until < ?", {email, now}); !r)
        return std::unexpected(r.error());
    // The claim is written with the row itself. Were it added afterwards, another node starting in
    // between would see an export without a claim and fail it.
    auto r = db.exec(
        "INSERT INTO backups (email, type, status, claimed_by, lease_until) SELECT u.email, ?, 'pending', ?, ? FROM "
        "users u WHERE u.email = ? AND NOT EXISTS (SELECT 1 FROM backups b WHERE b.email = ? AND b.status IN "
        "('pending', 'running'))",
        {type, claim.node, claim.until, email, email});
    if (!r) return std::unexpected(r.error());
    if (r->rowsAffected == 1) return r->lastInsertId;
    return refusedExport(db, email);
}

Result<bool> renewBackupClaim(sql::Queryable& db, int64_t id, const BackupClaim& claim) {
    // The old lease is not checked: a node that renews late keeps its export as long as nobody has
    // failed it yet.
    auto r =
        db.exec(std::string("UPDATE backups SET lease_until = ? WHERE id = ? AND claimed_by = ? AND ") + kUnfinished,
                {claim.until, id, claim.node});
    if (!r) return std::unexpected(r.error());
    // Counted apart: a renewal within the same second changes no row.
    auto held = db.scalar<int64_t>(
        std::string("SELECT COUNT(*) FROM backups WHERE id = ? AND claimed_by = ? AND ") + kUnfinished,
        {id, claim.node});
    if (!held) return std::unexpected(held.error());
    return held->value_or(0) > 0;
}

Result<std::vector<int64_t>> failInterruptedBackups(sql::Queryable& db, const std::string& node, sql::Time now) {
    // The node's own exports fail even when their lease still holds, since at its start none of
    // them can be running. Call this before the node begins new exports, or it would end those
    // too.
    return failInterrupted(db, "claimed_by IS NULL OR claimed_by = ? OR lease_until IS NULL OR lease_until < ?",
                           {node, now});
}

Result<std::vector<int64_t>> failExpiredBackups(sql::Queryable& db, sql::Time now) {
    // Exports without a lease do not match here, which leaves them to failInterruptedBackups.
    return failInterrupted(db, "lease_until < ?", {now});
}

Result<void> setBackupRunning(sql::Queryable& db, int64_t id) {
    // The status check keeps an export that was failed in the meantime from being started; success
    // does not tell whether a row moved.
    auto r = db.exec("UPDATE backups SET status = 'running' WHERE id = ? AND status = 'pending'", {id});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> completeBackup(sql::Queryable& db, int64_t id, int64_t messageCount, const std::string& filePath,
                            int64_t fileSize, const std::string& sha256) {
    // An export failed as interrupted stays failed even if its work finishes later, because the
    // status is then no longer running.
    auto r = db.exec(
        "UPDATE backups SET status = 'completed', message_count = ?, file_path = ?, file_size = ?, sha256 = ?, "
        "completed_at = ?, error = NULL WHERE id = ? AND status = 'running'",
        {messageCount, filePath, fileSize, sha256, nowSeconds(), id});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> failBackup(sql::Queryable& db, int64_t id, const std::string& error) {
    // A repeated call replaces the earlier error text and completion time.
    auto r = db.exec("UPDATE backups SET status = 'failed', error = ?, completed_at = ? WHERE id = ?",
                     {error, nowSeconds(), id});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<NewDownloadToken> createDownloadToken(sql::Queryable& db, int64_t backupID, const std::string& email,
                                             std::chrono::seconds ttl) {
    auto token = crypto::randomHex(24);
    if (!token) return std::unexpected(token.error());
    // The expiry is worked out once, so the row and the caller hold the same moment: 3600 seconds
    // from 12:00:00 gives 13:00:00.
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
            // The row has only the hash, so the plain token is filled in from the argument.
            d.token = token;
            d.createdAt = created.value_or(sql::Time{});
            return d;
        });
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<DownloadLookup>{};
    auto backup = getBackupByID(db, rows->front().backupID);
    if (!backup) return std::unexpected(backup.error());
    // A token whose export is gone is an error, which keeps it apart from an unknown token.
    if (!*backup) return fail("backup row missing for download token");
    return std::optional<DownloadLookup>{DownloadLookup{std::move(**backup), std::move(rows->front())}};
}

void markDownloaded(sql::Queryable& db, const std::string& token) {
    // The download already happened; a failed mark only leaves the flag unset.
    (void)db.exec("UPDATE downloads SET downloaded = 1 WHERE token = ?", {crypto::sha256Hex(token)});
}

}  // namespace quillmar::db
