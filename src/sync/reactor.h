// Waits for many sockets and timers on one thread and runs what they trigger
// on a small pool of workers, so that a thousand idle connections cost one
// thread, not a thousand. Callbacks run on the workers, never on the waiting
// thread; a callback may block (an IMAP command) without delaying the others
// beyond the pool's size.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quillmar::sync {

class Reactor {
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;
    using TimerID = uint64_t;

    explicit Reactor(int workers);
    ~Reactor();  // stop()
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // Runs the task on a worker soon.
    void post(Task task);
    // Runs the task on a worker once the socket is readable (or closed by the
    // peer); once per call. A socket waits for one task at a time: a second
    // watch replaces the first.
    void watch(int fd, Task task);
    // Forgets the socket's task, if it has not fired yet. Call before the
    // socket is closed.
    void unwatch(int fd);
    // Runs the task on a worker after the delay, unless cancelled first.
    TimerID after(Clock::duration delay, Task task);
    void cancel(TimerID id);

    // Ends the waiting thread and the workers; tasks not yet run are dropped.
    // Not from a worker.
    void stop();

    int workerCount() const { return static_cast<int>(workers_.size()); }

private:
    void waitLoop();
    void workLoop();
    void wakeWaiter();

    int epoll_ = -1;
    int wakeFd_ = -1;

    std::mutex mu_;  // guards everything below
    bool stopping_ = false;
    std::unordered_map<int, Task> watched_;
    std::multimap<Clock::time_point, TimerID> deadlines_;
    std::unordered_map<TimerID, std::pair<Clock::time_point, Task>> timers_;
    TimerID nextTimer_ = 1;
    std::deque<Task> ready_;
    std::condition_variable workCv_;

    std::thread waiter_;
    std::vector<std::thread> workers_;
};

}  // namespace quillmar::sync
