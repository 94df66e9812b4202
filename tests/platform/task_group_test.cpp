/*
 * Runs a task group through real threads: bodies are spawned, held or stopped, and then their
 * records and errors are read back. Latches fix the order of events, so a test acts only once a
 * body has reached a known point, and a body that ignores the stop has to be released before an
 * unbounded close can return. The same few operations recur: spawn starts a body, close and paused
 * ask running bodies to stop and wait for them, and list gives the records that the tests look up
 * by name. The last test covers a group whose final handle sits inside its own task.
 */
#include "platform/task_group.h"

#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

namespace quillmar {
namespace {

using namespace std::chrono_literals;

// The record of the named task, or an empty one with id 0.
TaskRecord recordOf(const TaskGroup& g, const std::string& name) {
    // The first match wins, so each test gives the tasks it looks up names of their own. The
    // record is returned by value: a caller that wants later progress has to ask again.
    for (auto& r : g.list())
        if (r.name == name) return r;
    return {};
}

// A task that ignores the stop and ends only when the test lets it.
TaskGroup::Body heldUntil(std::latch& release, std::atomic<bool>* finished = nullptr) {
    // The latch is held by reference and the flag by pointer, so both must outlive the task. The
    // flag is set after the wait, so true means that the body got past the latch.
    return [&release, finished](TaskContext&) -> Result<void> {
        release.wait();
        if (finished) *finished = true;
        return {};
    };
}

TEST(TaskGroup, CloseWaitsForTheRunningTasks) {
    TaskGroup g;
    std::latch release(1);
    std::atomic<bool> finished{false};
    ASSERT_TRUE(g.spawn("held", heldUntil(release, &finished)));
    // Takes a copy of the flag right after close() returns. Had close() come back before the body
    // ended, the latch would still be shut and the copy would be false.
    std::atomic<bool> finishedWhenClosed{false};
    std::jthread closer([&] {
        g.close();
        finishedWhenClosed = finished.load();
    });
    // The group reports itself closed while close() is still waiting. Releasing the body only
    // after that ensures that the close met a running task.
    ASSERT_TRUE(test::eventually([&] { return g.closed(); }));
    release.count_down();
    closer.join();
    EXPECT_TRUE(finishedWhenClosed);
    EXPECT_EQ(recordOf(g, "held").state, TaskState::Done);
}

// Each case brings the group into a refusing state, calls attempt there, and says whether spawning
// works again afterwards. Closing is final, a pause is not.
TEST(TaskGroup, SpawnIsRefusedWhileClosedOrPausedAndTheBodyNeverRuns) {
    struct Case {
        const char* name;
        std::function<void(TaskGroup&, const std::function<void()>& attempt)> around;
        bool acceptedAfter;
    } cases[] = {
        {"closed",
         [](TaskGroup& g, const auto& attempt) {
             g.close();
             attempt();
         },
         false},
        {"paused",
         [](TaskGroup& g, const auto& attempt) {
             ASSERT_TRUE(g.paused(1s, [&]() -> Result<void> {
                 attempt();
                 return {};
             }));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskGroup g;
        std::atomic<int> ran{0};
        // Both spawns share this counter, so a refused body that ran anyway would show up in the
        // total.
        auto body = [&ran](TaskContext&) -> Result<void> {
            ++ran;
            return {};
        };
        // The attempt is a lambda without a result because ASSERT_FALSE leaves its function by a
        // plain return. It also keeps error() from being called on a spawn that succeeded.
        c.around(g, [&] {
            EXPECT_TRUE(g.closed());
            auto id = g.spawn("late", body);
            ASSERT_FALSE(id);
            EXPECT_TRUE(id.error().is(ErrorKind::Canceled));
            EXPECT_NE(id.error().message.find("late"), std::string::npos) << id.error().message;
        });
        EXPECT_EQ(g.closed(), !c.acceptedAfter);
        EXPECT_EQ(bool(g.spawn("after", body)), c.acceptedAfter);
        // Waits for the "after" task where it was accepted, so the count below is final: 1 after a
        // pause, 0 after a close.
        g.close();
        EXPECT_EQ(ran, c.acceptedAfter ? 1 : 0);
        // A refused spawn leaves no record, so the lookup falls through to the empty one.
        EXPECT_EQ(recordOf(g, "late").id, 0u);
    }
}

// Closing asks the running tasks to stop: a loop that checks, or a wait on
// the stop token, ends at once and the close needs no time of its own.
TEST(TaskGroup, ALongTaskThatChecksEndsEarlyWhenTheGroupCloses) {
    struct Case {
        const char* name;
        TaskGroup::Body body;
    };
    // One count for each body: the close must not come before both are under way.
    std::latch running(2);
    Case cases[] = {
        {"loop calling check()",
         [&](TaskContext& ctx) -> Result<void> {
             // The first status is set before the close can come, so the
             // progress check below does not depend on the threads' timing.
             for (std::uint64_t i = 0;; ++i) {
                 if (i % 1000 == 0) ctx.setStatus("item " + std::to_string(i));
                 if (i == 0) running.count_down();
                 // The loop has no other exit, so the error from check() is what ends the body and
                 // becomes its outcome.
                 QM_TRY(ctx.check());
             }
         }},
        {"wait on the stop token",
         [&](TaskContext& ctx) -> Result<void> {
             std::mutex mu;
             std::condition_variable_any cv;
             std::unique_lock lock(mu);
             running.count_down();
             // The predicate is never true and nobody notifies, so only the stop request can end
             // this wait. The check() after it turns the stop into the error the record shows.
             cv.wait(lock, ctx.stopToken(), [] { return false; });
             return ctx.check();
         }},
    };
    TaskGroup g;
    // The bodies are moved out of the table here; the later loops may use only the names.
    for (auto& c : cases) ASSERT_TRUE(g.spawn(c.name, std::move(c.body)));
    running.wait();
    // The bound is a ceiling, not a delay. An empty list means that no task was still running when
    // close() returned.
    EXPECT_EQ(g.close(30s), std::vector<std::string>{});
    for (const auto& c : cases) {
        auto r = recordOf(g, c.name);
        EXPECT_EQ(r.state, TaskState::Failed) << c.name;
        EXPECT_NE(r.error.find("stopped"), std::string::npos) << c.name << ": " << r.error;
    }
    EXPECT_TRUE(recordOf(g, "loop calling check()").status.starts_with("item ")) << "progress is kept";
}

TEST(TaskGroup, ABoundedCloseNamesTheTaskThatDidNotFinish) {
    // The latch and the flag stand outside the block because the task uses them until the group is
    // destroyed, and the flag is read after that.
    std::latch release(1);
    std::atomic<bool> finished{false};
    {
        TaskGroup g;
        std::latch running(1);
        ASSERT_TRUE(g.spawn("laggard", heldUntil(release, &finished)));
        ASSERT_TRUE(g.spawn("prompt", [&](TaskContext& ctx) -> Result<void> {
            running.count_down();
            while (!ctx.stopRequested()) std::this_thread::yield();
            return {};
        }));
        running.wait();
        // The stop ends "prompt", while "laggard" ignores it and outlasts the 50 ms. Its record
        // stays Running, since giving up the wait does not end the task.
        EXPECT_EQ(g.close(50ms), std::vector<std::string>{"laggard"});
        EXPECT_EQ(recordOf(g, "laggard").state, TaskState::Running);
        EXPECT_EQ(recordOf(g, "prompt").state, TaskState::Done);
        EXPECT_FALSE(finished);
        // Must come before the end of the block, or the group's destructor would wait for a body
        // that nobody releases.
        release.count_down();
        // The laggard is still waited for when the group goes.
    }
    EXPECT_TRUE(finished);
}

TEST(TaskGroup, RecordsCarryNameStartProgressAndOutcome) {
    TaskGroup g;
    std::latch reported(1), release(1);
    // Taken before the spawn, so that the start time can be checked from both sides.
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(g.spawn("export ann", [&](TaskContext& ctx) -> Result<void> {
        ctx.setStatus("12 of 40 folders");
        reported.count_down();
        release.wait();
        return {};
    }));
    ASSERT_TRUE(g.spawn("import bob", [](TaskContext&) -> Result<void> { return fail("mbox: truncated"); }));
    // An exception must not escape the task's thread, where it would end the process. It becomes a
    // failed outcome with "uncaught: " before its text.
    ASSERT_TRUE(g.spawn("thrower", [](TaskContext&) -> Result<void> { throw std::runtime_error("boom"); }));
    // The status is set before this latch is counted down, so the record read next already holds
    // it. The body itself is still held by the other latch.
    reported.wait();
    auto running = recordOf(g, "export ann");
    EXPECT_EQ(running.state, TaskState::Running);
    EXPECT_EQ(running.status, "12 of 40 folders");
    EXPECT_GE(running.startedAt, before);
    EXPECT_LE(running.startedAt, std::chrono::system_clock::now());
    EXPECT_EQ(g.list().front().name, "export ann") << "running tasks come first";
    release.count_down();
    g.close();

    struct Want {
        const char* name;
        TaskState state;
        const char* error;
    } wants[] = {
        {"export ann", TaskState::Done, ""},
        {"import bob", TaskState::Failed, "mbox: truncated"},
        {"thrower", TaskState::Failed, "uncaught: boom"},
    };
    for (const auto& w : wants) {
        auto r = recordOf(g, w.name);
        EXPECT_EQ(r.state, w.state) << w.name;
        EXPECT_EQ(r.error, w.error) << w.name;
    }
    EXPECT_EQ(g.list().size(), 3u);
}

TEST(TaskGroup, FinishedRecordsAreKeptUpToTheirBound) {
    TaskGroup g;
    const size_t spawned = TaskGroup::kKeptFinished + 5;
    for (size_t i = 0; i < spawned; ++i)
        ASSERT_TRUE(g.spawn("t" + std::to_string(i), [](TaskContext&) -> Result<void> { return {}; }));
    // Waits until the tasks have finished, since the bound applies to finished records. Of the
    // kKeptFinished + 5 records, five must have gone.
    g.close();
    EXPECT_EQ(g.list().size(), TaskGroup::kKeptFinished);
}

TEST(TaskGroup, APauseRunsItsWorkWithNothingRunningAndThenReopens) {
    TaskGroup g;
    std::latch running(1);
    ASSERT_TRUE(g.spawn("sync", [&](TaskContext& ctx) -> Result<void> {
        running.count_down();
        while (!ctx.stopRequested()) std::this_thread::yield();
        return ctx.check();
    }));
    // Without this wait the pause could begin before the body runs, and would not show that a busy
    // task is stopped first.
    running.wait();
    bool ran = false;
    auto r = g.paused(30s, [&]() -> Result<void> {
        ran = true;
        // The work calls back into the group, so the pause must leave list() usable while the work
        // runs.
        for (const auto& t : g.list()) EXPECT_NE(t.state, TaskState::Running) << t.name;
        return fail("copy: disk full");
    });
    EXPECT_TRUE(ran);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "copy: disk full") << "the work's own error comes back";
    EXPECT_FALSE(g.closed());

    // A task that stays past the bound keeps the work from running; the
    // group opens again all the same.
    std::latch release(1);
    ASSERT_TRUE(g.spawn("laggard", heldUntil(release)));
    ran = false;
    r = g.paused(50ms, [&]() -> Result<void> {
        ran = true;
        return {};
    });
    EXPECT_FALSE(ran);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
    EXPECT_EQ(r.error().message, "tasks still running: laggard");
    release.count_down();

    // New work after a pause gets a stop of its own, not the pause's.
    std::latch started(1), done(1);
    // Starts as true, so the check passes only if the new body ran and saw no stop request.
    std::atomic<bool> stoppedAtStart{true};
    ASSERT_TRUE(g.spawn("fresh", [&](TaskContext& ctx) -> Result<void> {
        stoppedAtStart = ctx.stopRequested();
        started.count_down();
        return {};
    }));
    started.wait();
    EXPECT_FALSE(stoppedAtStart);

    // Paused from one of its own tasks (the database copy switching over), the
    // group waits for the others but not for that task.
    std::atomic<bool> inner{false};
    // If the pause counted its calling task, it would wait for itself until the 30 s ran out and
    // return a timeout, leaving inner false.
    ASSERT_TRUE(g.spawn("switch", [&](TaskContext&) -> Result<void> {
        auto pr = g.paused(30s, [&]() -> Result<void> {
            inner = true;
            return {};
        });
        done.count_down();
        return pr;
    }));
    done.wait();
    EXPECT_TRUE(inner);
    // The latch opens before the body returns, so the close is needed for the record to reach its
    // final state.
    g.close();
    EXPECT_EQ(recordOf(g, "switch").state, TaskState::Done);
}

// A task may hold the group's last handle (a copy of the engine's shared
// state): the group then goes on that task's own thread, which cannot wait
// for itself.
TEST(TaskGroup, ATaskHoldingTheLastHandleEndsCleanly) {
    struct Holder {
        std::shared_ptr<TaskGroup> group;
        std::latch* gone;
        Holder(std::shared_ptr<TaskGroup> g, std::latch* l) : group(std::move(g)), gone(l) {}
        // Moving empties the source's latch pointer, so the temporaries left behind on the way
        // into the task do not count. Declaring this constructor also rules out copies, which
        // leaves one holder to count down.
        Holder(Holder&& o) noexcept : group(std::move(o.group)), gone(std::exchange(o.gone, nullptr)) {}
        ~Holder() {
            // The handle goes first and the latch after it, so an open latch means that the
            // group's destructor has already returned.
            group.reset();
            if (gone) gone->count_down();
        }
    };
    std::latch release(1), gone(1);
    auto g = std::make_shared<TaskGroup>();
    ASSERT_TRUE(g->spawn("holder", [h = Holder(g, &gone), &release](TaskContext&) -> Result<void> {
        release.wait();
        return {};
    }));
    // The body is still held here, so the handle inside the task is now the last one.
    g.reset();
    release.count_down();
    gone.wait();
}

}  // namespace
}  // namespace quillmar
