#include "sse/heartbeat.h"

namespace quillmar::sse {

void HeartbeatWorker::start(Beat beat) {
    thread_.start([this, beat = std::move(beat)](std::stop_token st) { run(st, beat); });
}

void HeartbeatWorker::stop() { thread_.stop(); }

void HeartbeatWorker::wake() { thread_.wake(); }

bool HeartbeatWorker::running() const { return thread_.running(); }

void HeartbeatWorker::run(std::stop_token stop, const Beat& beat) {
    auto next = Clock::time_point::max();
    // A wake may come early, a deadline may pass with nothing due: the beat decides.
    while (thread_.waitUntil(stop, next)) next = beat(Clock::now());
}

}  // namespace quillmar::sse
