/*
 * Holds requests back until the build's outcome is known: open() records it under the mutex and
 * wakes the waiters, and a gated handler then passes to its inner handler or answers 503.
 */
#include "desktop/start_gate.h"

#include "platform/http/request.h"

namespace quillmar::desktop {

void StartGate::open(bool built) {
    std::function<void()> failed;
    {
        std::lock_guard lock(mu_);
        if (built_) return;
        built_ = built;
        if (!built) failed = std::move(onFailure_);
    }
    cv_.notify_all();
    // Called after the lock is released, so a callback that uses the gate again does not deadlock.
    if (failed) failed();
}

bool StartGate::wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return built_.has_value(); });
    return *built_;
}

void StartGate::onFailure(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        if (!built_) {
            onFailure_ = std::move(fn);
            return;
        }
        if (*built_) return;
    }
    fn();
}

http::Handler gatedHandler(std::shared_ptr<StartGate> gate, http::Handler inner) {
    return [gate = std::move(gate), inner = std::move(inner)](http::Request& req, http::Response& res) {
        if (!gate->wait()) {
            res.send(503, "text/plain; charset=utf-8", "Service Unavailable\n");
            return;
        }
        inner(req, res);
    };
}

}  // namespace quillmar::desktop
