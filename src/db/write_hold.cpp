/*
 * Lets many writers run together but shuts them out while the gate is held, using a flag and a
 * counter under one mutex.
 */
#include "db/write_hold.h"

namespace quillmar::db {

bool WriteHold::enter(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return !held_; })) return false;
    // Counted under the same lock as the test, so hold() cannot see zero writers while this one is
    // starting. A refused call is not counted and must not call leave().
    ++active_;
    return true;
}

void WriteHold::leave() {
    std::lock_guard lock(mu_);
    --active_;
    changed_.notify_all();
}

void WriteHold::hold() {
    std::unique_lock lock(mu_);
    held_ = true;  // from here no write starts, so the wait below ends
    changed_.wait(lock, [&] { return active_ == 0; });
}

void WriteHold::release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
}

bool WriteHold::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

WriteHold& writeHold() {
    static WriteHold gate;
    return gate;
}

}  // namespace quillmar::db
