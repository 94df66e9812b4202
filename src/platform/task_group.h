// Background work that its owner holds alive and waits for: each task runs on
// a thread of its own with a record that can be listed (name, start, the
// progress it reports, how it ended). Closing the group refuses new work,
// asks the running tasks to stop and waits for them; nothing is detached.
//
// A pause closes the group for the length of one function and opens it
// again: the work that must not overlap anything in flight (a database
// switch) runs with no task running.
#pragma once

#include "platform/result.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quillmar {

enum class TaskState { Running, Done, Failed };

struct TaskRecord {
    std::uint64_t id = 0;
    std::string name;
    std::chrono::system_clock::time_point startedAt;
    std::string status;  // what the task last said of its progress
    TaskState state = TaskState::Running;
    std::string error;  // why it failed
};

class TaskGroup;

// What a running task sees of itself.
class TaskContext {
public:
    // Canceled once the group closes: a long loop returns it (QM_TRY) and so
    // ends early.
    Result<void> check() const;
    bool stopRequested() const { return stop_.stop_requested(); }
    // For waits and callees that take a stop token.
    std::stop_token stopToken() const { return stop_; }
    // Replaces the progress text of the task's record.
    void setStatus(std::string text);

private:
    friend class TaskGroup;
    struct Task;
    TaskContext(std::shared_ptr<Task> task, std::stop_token stop) : task_(std::move(task)), stop_(std::move(stop)) {}
    std::shared_ptr<Task> task_;
    std::stop_token stop_;
};

class TaskGroup {
public:
    using Body = std::move_only_function<Result<void>(TaskContext&)>;

    // Finished records kept for the list, newest first out of it last.
    static constexpr size_t kKeptFinished = 64;

    TaskGroup();
    // Closes the group and waits for every task.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `body` on a thread of its own and returns its record's id; a
    // closed group refuses (Canceled) and drops the body unrun. A failed
    // body is logged with the task's name.
    Result<std::uint64_t> spawn(std::string name, Body body);

    // Refuses new work from now on, asks the running tasks to stop and
    // waits for them. For the end of the owner; the group stays closed.
    void close();
    // The same, waiting at most `timeout`: the names of the tasks still
    // running then (empty when all ended). They are waited for at
    // destruction.
    std::vector<std::string> close(std::chrono::milliseconds timeout);
    bool closed() const;

    // Closes the group, waits at most `timeout` for the running tasks, runs
    // `fn` with none running, and opens the group again (unless close() came
    // meanwhile). When tasks are still running at the bound, `fn` does not
    // run and the error names them. Called from a task, that task is not
    // waited for (its stop is requested with the others').
    Result<void> paused(std::chrono::milliseconds timeout, const std::function<Result<void>()>& fn);

    // Running tasks first, in start order, then the finished ones kept,
    // oldest first.
    std::vector<TaskRecord> list() const;

private:
    struct State;
    // Joins the threads of ended tasks.
    void reap();
    std::vector<std::string> closeFor(std::chrono::milliseconds timeout, bool forGood);

    std::shared_ptr<State> state_;
};

}  // namespace quillmar
