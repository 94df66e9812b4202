// How far a mailbox's full synchronisation has come, as the pages show it
// while mail is still arriving: the folder it works on and how many of that
// folder's messages are handled.
#pragma once

#include "sync/progress.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillmar::handlers {

struct SyncProgressLine {
    std::string mailbox;  // empty while the folders are still being listed or cleaned up
    int64_t synced = 0;
    int64_t total = 0;  // 0 until the folder's count is known
};

// None: no full synchronisation of the mailbox runs on this node.
using SyncProgressLookup = std::function<std::optional<SyncProgressLine>(const std::string& email)>;

// The line of a snapshot: the first folder, in the order reported, that is
// neither done nor failed.
SyncProgressLine progressLine(const sync::UserProgressSnapshot& s);

// Reads the tracker: a line while a full synchronisation of the mailbox runs
// or is held between its attempts.
SyncProgressLookup trackerProgress(std::shared_ptr<const sync::ProgressTracker> tracker);

}  // namespace quillmar::handlers
