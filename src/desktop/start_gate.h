// The application is built on a thread of its own while the host starts its
// window and web view; requests from the pages wait here until it stands.
#pragma once

#include "platform/http/response.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmar::desktop {

class StartGate {
public:
    // From the building thread, once: whether the application stands.
    void open(bool built);
    // Blocks until open(); whether the application was built.
    bool wait();
    // Runs fn when the build fails: at once if it has failed already, else on
    // the building thread. Nothing runs after a build that succeeded.
    void onFailure(std::function<void()> fn);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<bool> built_;        // guarded by mu_
    std::function<void()> onFailure_;  // guarded by mu_
};

// Serves through inner once the application stands; "Service Unavailable"
// when its build failed.
http::Handler gatedHandler(std::shared_ptr<StartGate> gate, http::Handler inner);

}  // namespace quillmar::desktop
