// One user's full synchronisation: every IMAP folder mirrored into the store,
// each with a label of its own, then the inbox labels repaired.
#pragma once

#include "config/config.h"
#include "platform/result.h"
#include "sync/engine_context.h"

#include <array>
#include <string>
#include <string_view>

namespace quillmar::sync {

// Folder path prefixes that are never synchronised (case-sensitive).
inline constexpr std::array<std::string_view, 1> skipMailboxPrefixes = {"Shared/"};

bool skipMailbox(std::string_view path);

// Returns the first failure that stopped the run; a folder's own failure is
// recorded on the engine's progress tracker and the next folder follows.
Result<void> fullSync(const EngineContext& engine, const std::string& email, const std::string& password,
                      const config::Config& cfg);

}  // namespace quillmar::sync
