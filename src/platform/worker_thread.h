// One background loop with the waits it needs: every wait ends at once when
// the loop is stopped (by stop(), the destructor or a context token) or woken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quillmar {

class WorkerThread {
public:
    using Clock = std::chrono::steady_clock;
    using Body = std::function<void(std::stop_token)>;

    WorkerThread() = default;
    ~WorkerThread() { stop(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs body on a new thread unless one runs already (then returns false).
    // Cancelling `context` stops the loop as stop() would, without joining.
    bool start(Body body, std::stop_token context = {});
    // Asks the loop to end, wakes its wait and joins it; idempotent. Not
    // from the loop's own thread.
    void stop();
    bool running() const;

    // Ends the current or next wait early.
    void wake();
    // Sleeps until the deadline or a wake(); false once the loop must end.
    bool waitUntil(std::stop_token stop, Clock::time_point deadline);
    bool waitFor(std::stop_token stop, Clock::duration d) { return waitUntil(stop, Clock::now() + d); }
    // Sleeps until a wake(); false once the loop must end.
    bool waitForWake(std::stop_token stop) { return waitUntil(stop, Clock::time_point::max()); }

private:
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    bool woken_ = false;
    std::unique_ptr<std::stop_callback<std::function<void()>>> onCancel_;
    std::jthread thread_;
};

}  // namespace quillmar
