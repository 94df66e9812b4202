#include "server/handlers/background_sync.h"

#include "sync/full_sync.h"

#include <thread>

namespace quillmar::handlers {

void startFullSync(std::string email, std::string password, const config::Config& cfg,
                   std::function<void(const Result<void>&)> done) {
    std::thread([email = std::move(email), password = std::move(password), &cfg, done = std::move(done)] {
        auto r = sync::fullSync(email, password, cfg);
        if (done) done(r);
    }).detach();
}

}  // namespace quillmar::handlers
