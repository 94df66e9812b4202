/*
 * Reduces a sync tracker's snapshot to the single folder line the pages show, through a lookup
 * that shares ownership of the tracker.
 */
#include "server/handlers/sync_progress.h"

namespace quillmar::handlers {

SyncProgressLine progressLine(const sync::UserProgressSnapshot& s) {
    for (const auto& m : s.mailboxes) {
        if (m.phase == "done" || m.phase == "error") continue;
        return {m.mailbox, m.synced, m.total};
    }
    return {};
}

SyncProgressLookup trackerProgress(std::shared_ptr<const sync::ProgressTracker> tracker) {
    return [tracker = std::move(tracker)](const std::string& email) -> std::optional<SyncProgressLine> {
        if (!tracker || !tracker->isActive(email)) return std::nullopt;
        auto snapshot = tracker->snapshot(email);
        // A running sync without a snapshot yields an empty line, since nullopt would mean none
        // runs.
        return snapshot ? progressLine(*snapshot) : SyncProgressLine{};
    };
}

}  // namespace quillmar::handlers
