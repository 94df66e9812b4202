// First syncs that finish by themselves: a user's first full sync that a
// restart or an outage cut short goes on when the node starts, instead of
// waiting for the user's next sign-in.
#pragma once

#include "cluster/settings.h"
#include "config/config.h"
#include "sync/engine_context.h"

#include <chrono>
#include <cstddef>

namespace quillmar::sync {

struct ResumeOptions {
    // A run that fails, or ends with a folder not synchronised, is tried
    // again after a pause that doubles up to the cap.
    std::chrono::milliseconds firstRetryDelay = std::chrono::seconds(5);
    std::chrono::milliseconds maxRetryDelay = std::chrono::minutes(5);
};

// Starts, in the engine's task group, the first sync of every user this node
// owns whose first sync has not finished and whose stored password decrypts;
// each runs until the first sync is done, the server refuses the password or
// the group closes. Answers how many were started.
std::size_t resumeFirstSyncs(const EngineContext& engine, const cluster::ClusterConfig& node, const config::Config& cfg,
                             ResumeOptions options = {});

}  // namespace quillmar::sync
