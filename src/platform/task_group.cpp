#include "platform/task_group.h"

#include "platform/log.h"

#include <exception>
#include <list>
#include <system_error>

namespace quillmar {

struct TaskContext::Task {
    std::mutex mu;
    TaskRecord record;   // guarded by mu once the task runs
    std::thread thread;  // set by spawn under the group's lock, before the task can end
};

struct TaskGroup::State {
    mutable std::mutex mu;
    std::condition_variable ended;  // a task moved from running to finished
    bool closedForGood = false;     // guarded by mu
    int pauses = 0;                 // guarded by mu: paused() calls under way
    std::stop_source stop;          // guarded by mu: this opening's, handed to each task it starts
    std::uint64_t nextID = 1;       // guarded by mu
    std::list<std::shared_ptr<TaskContext::Task>> running;  // guarded by mu, in start order
    std::deque<TaskRecord> finished;                        // guarded by mu, oldest first
    std::vector<std::thread> toJoin;                        // guarded by mu: threads of ended tasks

    bool isClosed() const { return closedForGood || pauses > 0; }

    // Whether a task other than the caller's own still runs: a task that
    // closes or pauses its own group is not waited for.
    bool othersRunning() const {
        const auto self = std::this_thread::get_id();
        for (const auto& t : running)
            if (t->thread.get_id() != self) return true;
        return false;
    }

    void finish(const std::shared_ptr<TaskContext::Task>& task, const Result<void>& outcome) {
        std::lock_guard lock(mu);
        TaskRecord record;
        {
            std::lock_guard own(task->mu);
            task->record.state = outcome ? TaskState::Done : TaskState::Failed;
            if (!outcome) task->record.error = outcome.error().message;
            record = task->record;
        }
        toJoin.push_back(std::move(task->thread));
        running.remove(task);
        finished.push_back(std::move(record));
        while (finished.size() > kKeptFinished) finished.pop_front();
        ended.notify_all();
    }

    ~State() {
        for (auto& t : toJoin) joinOrLeave(t);
    }

    // A thread cannot join itself: the one whose task dropped the group's
    // last handle is past its task and ends by itself.
    static void joinOrLeave(std::thread& t) {
        if (!t.joinable()) return;
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
};

Result<void> TaskContext::check() const {
    if (stop_.stop_requested()) return fail("stopped: the task group is closing", ErrorKind::Canceled);
    return {};
}

void TaskContext::setStatus(std::string text) {
    std::lock_guard lock(task_->mu);
    task_->record.status = std::move(text);
}

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { close(); }

Result<std::uint64_t> TaskGroup::spawn(std::string name, Body body) {
    reap();
    std::lock_guard lock(state_->mu);
    if (state_->isClosed()) return fail("task group closed: " + name + " not started", ErrorKind::Canceled);
    auto task = std::make_shared<TaskContext::Task>();
    const auto id = state_->nextID++;
    task->record.id = id;
    task->record.name = std::move(name);
    task->record.startedAt = std::chrono::system_clock::now();
    state_->running.push_back(task);
    try {
        task->thread =
            std::thread([state = state_, task, stop = state_->stop.get_token(), body = std::move(body)]() mutable {
                TaskContext ctx(task, stop);
                Result<void> outcome;
                try {
                    outcome = body(ctx);
                } catch (const std::exception& e) {
                    outcome = fail(std::string("uncaught: ") + e.what());
                } catch (...) {
                    outcome = fail("uncaught exception");
                }
                if (!outcome) {
                    const bool stopped = outcome.error().is(ErrorKind::Canceled);
                    log::line("[tasks] {} {}: {}", task->record.name, stopped ? "ended early" : "failed",
                              outcome.error().message);
                }
                state->finish(task, outcome);
                // What the body holds goes now, while the group's state is still
                // held here: it may be the group's last handle.
                body = nullptr;
            });
    } catch (const std::system_error& e) {
        state_->running.remove(task);
        return fail("start task " + task->record.name + ": " + e.what());
    }
    return id;
}

void TaskGroup::close() { (void)closeFor(std::chrono::milliseconds::max(), true); }

std::vector<std::string> TaskGroup::close(std::chrono::milliseconds timeout) { return closeFor(timeout, true); }

std::vector<std::string> TaskGroup::closeFor(std::chrono::milliseconds timeout, bool forGood) {
    std::vector<std::string> laggards;
    {
        std::unique_lock lock(state_->mu);
        if (forGood) state_->closedForGood = true;
        state_->stop.request_stop();
        auto othersEnded = [&] { return !state_->othersRunning(); };
        if (timeout == std::chrono::milliseconds::max()) state_->ended.wait(lock, othersEnded);
        else state_->ended.wait_for(lock, timeout, othersEnded);
        const auto self = std::this_thread::get_id();
        for (const auto& t : state_->running)
            if (t->thread.get_id() != self) laggards.push_back(t->record.name);
    }
    reap();
    return laggards;
}

bool TaskGroup::closed() const {
    std::lock_guard lock(state_->mu);
    return state_->isClosed();
}

Result<void> TaskGroup::paused(std::chrono::milliseconds timeout, const std::function<Result<void>()>& fn) {
    {
        std::lock_guard lock(state_->mu);
        ++state_->pauses;
    }
    auto laggards = closeFor(timeout, false);
    Result<void> outcome;
    if (laggards.empty()) {
        outcome = fn();
    } else {
        std::string names;
        for (const auto& n : laggards) names += (names.empty() ? "" : ", ") + n;
        outcome = fail("tasks still running: " + names, ErrorKind::Timeout);
    }
    std::lock_guard lock(state_->mu);
    // The tasks of the next opening get a stop of their own; those that
    // outlived the bound keep theirs, already requested.
    if (--state_->pauses == 0 && !state_->closedForGood) state_->stop = std::stop_source();
    return outcome;
}

std::vector<TaskRecord> TaskGroup::list() const {
    std::lock_guard lock(state_->mu);
    std::vector<TaskRecord> out;
    out.reserve(state_->running.size() + state_->finished.size());
    for (const auto& t : state_->running) {
        std::lock_guard own(t->mu);
        out.push_back(t->record);
    }
    out.insert(out.end(), state_->finished.begin(), state_->finished.end());
    return out;
}

void TaskGroup::reap() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state_->mu);
        threads.swap(state_->toJoin);
    }
    for (auto& t : threads) State::joinOrLeave(t);
}

}  // namespace quillmar
