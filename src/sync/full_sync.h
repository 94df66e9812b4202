// One user's full synchronisation: every IMAP folder mirrored into the store,
// each with a label of its own, then the inbox labels repaired.
#pragma once

#include "config/config.h"
#include "platform/result.h"
#include "sync/engine_context.h"

#include <array>
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

namespace quillmar::sync {

// Folder path prefixes that are never synchronised (case-sensitive).
inline constexpr std::array<std::string_view, 1> skipMailboxPrefixes = {"Shared/"};

bool skipMailbox(std::string_view path);

struct FullSyncOptions {
    // Ends the run (Canceled) while it waits for the database.
    std::stop_token stop;
    // While the database cannot be reached, a folder that failed waits and
    // is synchronised again, with a pause that doubles up to the cap.
    std::chrono::milliseconds firstRetryDelay = std::chrono::seconds(5);
    std::chrono::milliseconds maxRetryDelay = std::chrono::minutes(5);
};

// Returns the first failure that stopped the run; a folder's own failure is
// recorded on the engine's progress tracker and the next folder follows. A
// run through every folder without a failure marks the user's first sync
// done. While the database is away, the run waits for it instead of
// failing every folder left.
Result<void> fullSync(const EngineContext& engine, const std::string& email, const std::string& password,
                      const config::Config& cfg, const FullSyncOptions& options = {});

}  // namespace quillmar::sync
