/*
 * Runs one body on a jthread and gives it waits that a stop or a wake-up can cut short. start()
 * and stop() hand the thread over under mu_, while the stop request travels through the jthread's
 * own token, which cv_ watches. woken_ carries a wake() to the waiting side, even when it comes
 * before the wait.
 */
#include "platform/worker_thread.h"

namespace quillmar {

bool WorkerThread::start(Body body, std::stop_token context) {
    std::lock_guard lock(mu_);
    // A loop that has ended by itself stays joinable, so a restart needs stop() first.
    if (thread_.joinable()) return false;
    woken_ = false;
    thread_ = std::jthread(std::move(body));
    if (context.stop_possible()) {
        // A copy of the source: the callback never touches thread_, which stop() moves.
        std::stop_source source = thread_.get_stop_source();
        // With a context already cancelled the callback runs right here, under mu_, so it must not
        // lock mu_.
        onCancel_ = std::make_unique<std::stop_callback<std::function<void()>>>(
            std::move(context), std::function<void()>([this, source]() mutable {
                source.request_stop();
                cv_.notify_all();
            }));
    }
    return true;
}

void WorkerThread::stop() {
    std::jthread t;
    std::unique_ptr<std::stop_callback<std::function<void()>>> cancel;
    {
        std::lock_guard lock(mu_);
        t = std::move(thread_);
        cancel = std::move(onCancel_);
    }
    // Outside the lock: removing the callback waits for one that is running.
    cancel.reset();
    if (!t.joinable()) return;
    t.request_stop();
    cv_.notify_all();
    t.join();
}

bool WorkerThread::running() const {
    std::lock_guard lock(mu_);
    return thread_.joinable();
}

void WorkerThread::wake() {
    {
        std::lock_guard lock(mu_);
        woken_ = true;
    }
    cv_.notify_all();
}

bool WorkerThread::waitUntil(std::stop_token stop, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    auto woken = [this] { return woken_; };
    if (deadline == Clock::time_point::max()) cv_.wait(lock, stop, woken);
    else cv_.wait_until(lock, stop, deadline, woken);
    // One wait uses up the flag, so several wake() calls before it count as one.
    woken_ = false;
    return !stop.stop_requested();
}

}  // namespace quillmar
