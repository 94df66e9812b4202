/*
 * Writes backups and download tokens as JSON, adding a backup's optional members after the fixed
 * ones.
 */
#include "models/backup.h"

namespace quillmar::models {

void to_json(Json& j, const Backup& b) {
    j = Json{{"id", b.id},
             {"email", b.email},
             {"type", b.type},
             {"status", b.status},
             {"message_count", b.messageCount},
             {"file_path", b.filePath},
             {"file_size", b.fileSize},
             {"sha256", b.sha256},
             {"created_at", timeText(b.createdAt)}};
    // Tested first because timeText writes an absent time as a date in year 1, which a reader
    // could take for a real limit.
    if (b.fromDate) j["from_date"] = timeText(b.fromDate);
    if (b.toDate) j["to_date"] = timeText(b.toDate);
    if (!b.error.empty()) j["error"] = b.error;
    if (b.completedAt) j["completed_at"] = timeText(b.completedAt);
}

// The expiry goes out as stored; nothing here compares it with the clock.
void to_json(Json& j, const Download& d) {
    j = Json{{"id", d.id},
             {"token", d.token},
             {"backup_id", d.backupID},
             {"email", d.email},
             {"expires_at", timeText(d.expiresAt)},
             {"downloaded", d.downloaded},
             {"created_at", timeText(d.createdAt)}};
}

}  // namespace quillmar::models
