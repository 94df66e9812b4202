// Full synchronisations that a request starts and nothing waits for.
#pragma once

#include "config/config.h"
#include "platform/result.h"

#include <functional>
#include <string>

namespace quillmar::handlers {

// Starts one user's full synchronisation on a task of its own and returns at
// once; `done`, when given, gets the result on that task. The task ends with
// the synchronisation or with the process. The configuration must live as
// long as the process.
void startFullSync(std::string email, std::string password, const config::Config& cfg,
                   std::function<void(const Result<void>&)> done = {});

// How the sign-in and re-entry handlers start that synchronisation; tests
// pass one that records the call instead.
using SyncStarter = std::function<void(const std::string& email, const std::string& password)>;

}  // namespace quillmar::handlers
