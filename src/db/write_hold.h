// Holding the application's writes while a database switch copies the data
// and cuts over: a change made then would land in the old database after its
// table was copied and be lost. Writers pass through enter/leave; the switch
// holds the gate, which waits for the writes under way and keeps new ones
// waiting until it is released (they then run on the new database).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillmar::db {

class WriteHold {
public:
    // Waits while the gate is held, at most `limit`; false when it was still
    // held then (the write must not run).
    bool enter(std::chrono::milliseconds limit);
    void leave();

    // Closes the gate and waits for the writes under way.
    void hold();
    void release();
    bool held() const;

private:
    mutable std::mutex mu_;
    std::condition_variable changed_;
    bool held_ = false;  // guarded by mu_
    int active_ = 0;     // guarded by mu_: writes under way
};

// The process's one gate, beside the maintenance flag.
WriteHold& writeHold();

}  // namespace quillmar::db
