/*
 * Supplies a clock that reads the system time on each call.
 */
#include "services/context.h"

namespace quillmar::services {

Clock systemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

}  // namespace quillmar::services
