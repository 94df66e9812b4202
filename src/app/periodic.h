// Runs a function every `interval` on its own thread, first one interval after
// start; stop() is immediate, never waiting out the interval.
#pragma once

#include "app/app.h"
#include "platform/worker_thread.h"

#include <chrono>
#include <functional>

namespace quillmar::app {

class PeriodicTask : public Worker {
public:
    PeriodicTask(std::chrono::milliseconds interval, std::function<void()> tick);
    ~PeriodicTask() override { stop(); }
    void start();
    void stop() override;

private:
    std::chrono::milliseconds interval_;
    std::function<void()> tick_;
    WorkerThread thread_;
};

// The 5-minute clean-up of expired sign-in challenges, stale relay rows,
// departed cluster nodes and exports whose node stopped renewing them.
void maintenanceTick();
inline constexpr std::chrono::minutes kMaintenanceInterval{5};

}  // namespace quillmar::app
