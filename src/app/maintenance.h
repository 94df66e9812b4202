// The maintenance pause: work that must not overlap anything in flight (a
// database switch) runs with the database marked in maintenance, so the
// queue workers and the sync routes hold off, and with the task group
// closed, so no long-running task is under way and none starts.
#pragma once

#include "platform/result.h"
#include "platform/task_group.h"

#include <chrono>
#include <functional>

namespace quillmar::app {

// Marks the database in maintenance, closes `tasks` (its running tasks are
// asked to stop and waited for, at most `timeout`), runs `fn`, then opens the
// group again and ends the maintenance. When tasks are still running at the
// bound, `fn` does not run and the error names them.
Result<void> duringMaintenance(TaskGroup& tasks, std::chrono::milliseconds timeout,
                               const std::function<Result<void>()>& fn);

}  // namespace quillmar::app
