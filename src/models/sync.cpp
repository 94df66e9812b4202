/*
 * Writes a folder's sync position as a JSON object in which every member is present, the nullable
 * ones included, so absence shows inside the value.
 */
#include "models/sync.h"

namespace quillmar::models {

void to_json(Json& j, const SyncState& s) {
    j = Json{
        {"email", s.email},
        {"mailbox", s.mailbox},
        {"highest_uid", s.highestUID},
        {"lowest_unsynced_uid", nullableInt(s.lowestUnsyncedUID)},
        {"uid_validity", nullableInt(s.uidValidity)},
        {"highest_modseq", s.highestModseq},
        {"last_synced_at", nullableTime(s.lastSyncedAt)},
        {"is_idling", s.isIdling},
    };
}

}  // namespace quillmar::models
