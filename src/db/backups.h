// Mailbox exports (pending -> running -> completed, or failed) and the
// download tokens of completed ones. A token is stored only as its SHA-256:
// the token itself exists only in the link mailed to the user.
#pragma once

#include "models/backup.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::db {

Result<std::optional<models::Backup>> getBackupByID(sql::Queryable& db, int64_t id);
// Newest first, at most `limit`.
Result<std::vector<models::Backup>> getBackupsForUser(sql::Queryable& db, const std::string& email, int limit);
Result<std::vector<models::Backup>> getRecentBackups(sql::Queryable& db, int limit);

// What an interrupted export's record says once it is failed.
inline constexpr const char* kInterruptedExport = "interrupted: the program stopped while this job ran";

// The node that runs an export, and until when its claim holds unless renewed.
struct BackupClaim {
    std::string node;
    sql::Time until;
};

// A new pending export. Refused with a DuplicateKey error while the user has
// one pending or running, decided in the same statement as the insert.
Result<int64_t> createBackup(sql::Queryable& db, const std::string& email, const std::string& type);
// The same, claimed by a node; the user's exports whose claim ran out before
// `now` are failed as interrupted first, so they block no new one.
Result<int64_t> createBackup(sql::Queryable& db, const std::string& email, const std::string& type,
                             const BackupClaim& claim, sql::Time now);

// Moves the claim of a pending or running export on; false once the export is
// no longer the node's to run (another node failed it as interrupted).
Result<bool> renewBackupClaim(sql::Queryable& db, int64_t id, const BackupClaim& claim);

// At a node's start: fails as interrupted every pending or running export of
// that node, without a claim, or whose claim ran out before `now`. The ids
// failed.
Result<std::vector<int64_t>> failInterruptedBackups(sql::Queryable& db, const std::string& node, sql::Time now);
// Later, from any node: those whose claim ran out before `now`.
Result<std::vector<int64_t>> failExpiredBackups(sql::Queryable& db, sql::Time now);

// Only from pending; otherwise a silent no-op.
Result<void> setBackupRunning(sql::Queryable& db, int64_t id);
// Only from running; otherwise a silent no-op.
Result<void> completeBackup(sql::Queryable& db, int64_t id, int64_t messageCount, const std::string& filePath,
                            int64_t fileSize, const std::string& sha256);
// From any state.
Result<void> failBackup(sql::Queryable& db, int64_t id, const std::string& error);

struct NewDownloadToken {
    std::string token;  // 48 hexadecimal characters, for the link only
    std::chrono::sys_seconds expiresAt;
};
Result<NewDownloadToken> createDownloadToken(sql::Queryable& db, int64_t backupID, const std::string& email,
                                             std::chrono::seconds ttl);

struct DownloadLookup {
    models::Backup backup;
    models::Download download;
};
// None for an unknown token. Expiry, the downloaded flag and the export's
// state are the caller's to judge.
Result<std::optional<DownloadLookup>> getDownloadByToken(sql::Queryable& db, const std::string& token);

void markDownloaded(sql::Queryable& db, const std::string& token);

}  // namespace quillmar::db
