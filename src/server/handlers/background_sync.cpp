#include "server/handlers/background_sync.h"

#include "sync/full_sync.h"

#include <thread>

namespace quillmar::handlers {

void startFullSync(sync::EngineContext engine, std::string email, std::string password, const config::Config& cfg,
                   std::function<void(const Result<void>&)> done) {
    std::thread([engine = std::move(engine), email = std::move(email), password = std::move(password), &cfg,
                 done = std::move(done)] {
        auto r = sync::fullSync(engine, email, password, cfg);
        if (done) done(r);
    }).detach();
}

}  // namespace quillmar::handlers
