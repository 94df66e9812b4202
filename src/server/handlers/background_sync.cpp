/*
 * Runs a full sync as a named task in the engine's group and reports its result, or the group's
 * refusal, through the optional callback.
 */
#include "server/handlers/background_sync.h"

#include "platform/log.h"
#include "sync/full_sync.h"

namespace quillmar::handlers {

void startFullSync(sync::EngineContext engine, std::string email, std::string password, const config::Config& cfg,
                   std::function<void(const Result<void>&)> done) {
    // Taken out first, because the closure below moves `engine` away; `email` and `done` are
    // copied, since the refusal path still uses them.
    auto tasks = engine.tasks;
    auto name = "full sync " + email;
    auto started = tasks->spawn(
        std::move(name),
        [engine = std::move(engine), email, password = std::move(password), &cfg, done](TaskContext&) -> Result<void> {
            auto r = sync::fullSync(engine, email, password, cfg);
            if (done) done(r);
            return r;
        });
    if (started) return;
    log::line("[sync] full sync of {} not started: {}", email, started.error().message);
    if (done) done(Result<void>(std::unexpected(started.error())));
}

}  // namespace quillmar::handlers
