// The one timer thread of the hub: it sleeps until the earliest stream is due
// for its heartbeat, runs the beat, and sleeps again. Streams hold no thread.
#pragma once

#include "platform/worker_thread.h"

#include <chrono>
#include <functional>

namespace quillmar::sse {

class HeartbeatWorker {
public:
    using Clock = WorkerThread::Clock;
    // Does whatever is due at `now` and returns when it next has work
    // (Clock::time_point::max() for none).
    using Beat = std::function<Clock::time_point(Clock::time_point now)>;

    HeartbeatWorker() = default;
    ~HeartbeatWorker() { stop(); }
    HeartbeatWorker(const HeartbeatWorker&) = delete;
    HeartbeatWorker& operator=(const HeartbeatWorker&) = delete;

    // Starts the thread unless it runs already.
    void start(Beat beat);
    // Stops at once, also in the middle of a wait; the beat is not interrupted.
    void stop();
    // A new deadline may be earlier than the one being waited for.
    void wake();
    bool running() const;

private:
    void run(std::stop_token stop, const Beat& beat);

    WorkerThread thread_;
};

}  // namespace quillmar::sse
