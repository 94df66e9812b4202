#include "sse/heartbeat.h"

namespace quillmar::sse {

void HeartbeatWorker::start(Beat beat) {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return;
    beat_ = std::move(beat);
    woken_ = false;
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void HeartbeatWorker::stop() {
    std::jthread t;
    {
        std::lock_guard lock(mu_);
        t = std::move(thread_);
    }
    if (!t.joinable()) return;
    t.request_stop();
    cv_.notify_all();
    t.join();
}

void HeartbeatWorker::wake() {
    {
        std::lock_guard lock(mu_);
        woken_ = true;
    }
    cv_.notify_all();
}

bool HeartbeatWorker::running() const {
    std::lock_guard lock(mu_);
    return thread_.joinable();
}

void HeartbeatWorker::run(std::stop_token stop) {
    Beat beat;
    {
        std::lock_guard lock(mu_);
        beat = beat_;
    }
    auto next = Clock::time_point::max();
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mu_);
            auto ready = [&] { return woken_ || Clock::now() >= next; };
            if (next == Clock::time_point::max()) {
                cv_.wait(lock, stop, [&] { return woken_; });
            } else {
                cv_.wait_until(lock, stop, next, ready);
            }
            if (stop.stop_requested()) return;
            woken_ = false;
        }
        next = beat(Clock::now());
    }
}

}  // namespace quillmar::sse
