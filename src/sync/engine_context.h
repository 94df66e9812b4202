// What the mail engine's tasks share across users and threads: where live
// events go, the progress of full synchronisations, and the per-user locks of
// ingest. The application owns the one of the process and hands a copy to
// every task; a default-made one is fresh, with nothing shared (a test's own).
#pragma once

#include "platform/task_group.h"
#include "sync/events.h"
#include "sync/progress.h"
#include "sync/user_lock.h"

#include <memory>

namespace quillmar::sync {

struct EngineContext {
    EventSinkRef events;  // none: events go nowhere
    // Shared with the tasks: a synchronisation nothing waits for may end
    // after the application that started it.
    std::shared_ptr<ProgressTracker> progress = std::make_shared<ProgressTracker>();
    std::shared_ptr<UserLocks> locks = std::make_shared<UserLocks>();
    // Full syncs and Sent copies that nothing waits for run here; the owner
    // closes it at its end and so waits for them.
    std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();
};

}  // namespace quillmar::sync
