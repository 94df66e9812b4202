// Full synchronisations that a request starts and nothing waits for, and the
// real-time tasks as the handlers reach them.
#pragma once

#include "config/config.h"
#include "platform/result.h"
#include "sync/engine_context.h"

#include <functional>
#include <string>

namespace quillmar::handlers {

// Starts one user's full synchronisation as a task of the engine's task group
// and returns at once; `done`, when given, gets the result on that task, or
// the refusal at once when the group is closed. The task keeps its own copy
// of the engine's shared state; the group's owner waits for it at its end.
// The configuration must live as long as the process.
void startFullSync(sync::EngineContext engine, std::string email, std::string password, const config::Config& cfg,
                   std::function<void(const Result<void>&)> done = {});

// How the sign-in and re-entry handlers start that synchronisation; tests
// pass one that records the call instead.
using SyncStarter = std::function<void(const std::string& email, const std::string& password)>;

// The mail engine's real-time task of a mailbox. Any function may be empty
// while no real-time engine is part of the program: then nothing runs and
// this node never starts one.
struct RealtimeSync {
    std::function<bool(const std::string& email)> isRunning;
    // Starts the task in the background and returns at once; a second start
    // for a mailbox whose task is registered does nothing.
    std::function<void(const std::string& email, const std::string& password)> start;
    // The user stored a new password: the task still holding the old one
    // ends, and a password the server refused before is forgotten.
    std::function<void(const std::string& email)> passwordChanged;
};

}  // namespace quillmar::handlers
