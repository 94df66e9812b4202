/*
 * Holds the database's maintenance mark around a pause of the task group, and lifts it after an
 * error result too.
 */
#include "app/maintenance.h"

#include "db/handle.h"

namespace quillmar::app {

Result<void> duringMaintenance(TaskGroup& tasks, std::chrono::milliseconds timeout,
                               const std::function<Result<void>()>& fn) {
    db::setMaintenance(true);
    auto outcome = tasks.paused(timeout, fn);
    db::setMaintenance(false);
    return outcome;
}

}  // namespace quillmar::app
