// What every area's service is handed: the database it runs on (taken once by
// the caller, at the top of a request or a task), where its changes are
// announced, and the time. Handlers parse, call a service and answer; the
// service reads, decides, writes, queues and publishes.
#pragma once

#include "platform/sql/pool.h"
#include "sync/events.h"

#include <chrono>
#include <functional>

namespace quillmar::services {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The machine's clock; tests hand a fixed or stepped one instead.
Clock systemClock();

struct Context {
    sql::Pool& db;
    sync::EventSink& events;
    Clock now = systemClock();
};

}  // namespace quillmar::services
