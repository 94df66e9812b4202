// The per-folder synchronisation position and the folder mappings of a message.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmar::models {

// One row of sync_state: how far a folder of a user has been mirrored.
struct SyncState {
    std::string email;
    std::string mailbox;
    int64_t highestUID = 0;
    // Set while a fresh sync of the folder is unfinished: UIDs at and below it may still lack headers.
    std::optional<int64_t> lowestUnsyncedUID;
    std::optional<int64_t> uidValidity;
    int64_t highestModseq = 0;  // read and passed through, never written
    std::optional<Time> lastSyncedAt;
    bool isIdling = false;
};

// Nullable fields as {"Int64","Valid"} / {"Time","Valid"} objects.
void to_json(Json& j, const SyncState& s);

// One folder in which a message was seen, and its UID there. No JSON form.
struct MessageMailbox {
    std::string mailbox;
    int64_t uid = 0;
};

}  // namespace quillmar::models
