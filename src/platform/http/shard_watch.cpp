/*
 * Notices shards whose threads are all stuck in handlers and lends them helper threads. Every
 * thread that runs a shard has a Runner, whose counter a Mark makes odd when a handler begins and
 * even when it ends. The watch thread compares the counters tick by tick, and a helper lent to a
 * shard runs its io_context until another thread there is free. The watch rests when no counter
 * moves, and the next Mark wakes it. Shutdown has an order: stop the watch, stop the io_contexts,
 * then join the helpers.
 */
#include "platform/http/shard_watch.h"

#include "platform/log.h"

#include <algorithm>

namespace quillmar::http::detail {

namespace {

// Null on threads that run no shard, where a Mark does nothing.
thread_local Runner* currentRunner = nullptr;

}  // namespace

// Home threads take the first half of the runners and helpers the second: with 4 shards, 0 to 3
// and 4 to 7. The array never grows, so pointers into it stay valid.
ShardWatch::ShardWatch(const std::vector<std::unique_ptr<Shard>>& shards)
    : shards_(shards), runners_(std::make_unique<Runner[]>(2 * shards.size())), runnerCount_(2 * shards.size()) {}

void ShardWatch::runHome(std::size_t i) {
    Runner& runner = runners_[i];
    Shard& shard = *shards_[i];
    currentRunner = &runner;
    // A library fault in one connection must not end the process.
    while (true) {
        try {
            shard.ioc.run();
            return;
        } catch (const std::exception& e) {
            log::line("[http] network thread: {}", e.what());
        }
    }
}

void ShardWatch::start() {
    // The home threads count from here, before they run.
    for (std::size_t i = 0; i < shards_.size(); ++i) {
        runners_[i].shard.store(int(i), std::memory_order_relaxed);
        shards_[i]->threads.store(1);
    }
    thread_ = std::thread([this] { run(); });
}

void ShardWatch::stop() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // No helper is added once the watch has ended.
    std::lock_guard lock(mu_);
    // Wakes helpers waiting to be lent; one inside a shard leaves once that io_context is stopped.
    for (auto& h : helpers_) h->wake.notify_one();
}

void ShardWatch::joinHelpers() {
    for (auto& h : helpers_) h->thread.join();
    helpers_.clear();
}

void ShardWatch::run() {
    std::unique_lock lock(mu_);
    int quietTicks = 0;
    std::vector<int> held(shards_.size()), running(shards_.size());
    while (!stop_) {
        if (resting_.load(std::memory_order_relaxed)) {
            cv_.wait(lock, [this] { return stop_ || !resting_.load(); });
            quietTicks = 0;
            continue;
        }
        cv_.wait_for(lock, kTick, [this] { return stop_; });
        if (stop_) break;
        std::fill(held.begin(), held.end(), 0);
        std::fill(running.begin(), running.end(), 0);
        bool moved = false;
        for (std::size_t i = 0; i < runnerCount_; ++i) {
            Runner& r = runners_[i];
            int shard = r.shard.load(std::memory_order_relaxed);
            std::uint64_t seq = r.seq.load(std::memory_order_relaxed);
            if (shard < 0) continue;
            ++running[std::size_t(shard)];
            if (seq != r.seen) moved = true;
            // Odd and unchanged means the same handler has run since the last look: 7 then 7 is
            // held, 7 then 9 is a later handler and is not.
            if ((seq & 1) != 0 && seq == r.seen) ++held[std::size_t(shard)];
            r.seen = seq;
        }
        for (std::size_t s = 0; s < shards_.size(); ++s) {
            shards_[s]->held.store(held[s], std::memory_order_relaxed);
            // A lent helper counts as running too, so a shard with one helper gets a second only
            // when both threads are held.
            if (running[s] > 0 && held[s] >= running[s]) lendHelper(s);
        }
        quietTicks = moved ? 0 : quietTicks + 1;
        if (quietTicks >= kTicksBeforeRest) resting_.store(true);
    }
}

void ShardWatch::lendHelper(std::size_t shard) {
    Helper* idle = nullptr;
    for (auto& h : helpers_)
        if (h->shard < 0) {
            idle = h.get();
            break;
        }
    if (!idle) {
        if (helpers_.size() >= shards_.size()) return;
        Runner* runner = &runners_[shards_.size() + helpers_.size()];
        helpers_.push_back(std::make_unique<Helper>());
        idle = helpers_.back().get();
        idle->runner = runner;
        // The new thread blocks on mu_, which the caller holds, so it first looks at its shard
        // after that is set below.
        idle->thread = std::thread([this, idle] { runHelper(*idle); });
    }
    idle->shard = int(shard);
    idle->wake.notify_one();
}

void ShardWatch::runHelper(Helper& h) {
    currentRunner = h.runner;
    std::unique_lock lock(mu_);
    while (true) {
        h.wake.wait(lock, [&] { return stop_ || h.shard >= 0; });
        if (stop_) return;
        const int lent = h.shard;
        Shard& shard = *shards_[std::size_t(lent)];
        lock.unlock();
        // With the home thread held, 2 threads less 1 held leaves 1 and the helper stays; once
        // held drops to 0 the difference is 2 and it leaves.
        shard.threads.fetch_add(1);
        h.runner->shard.store(lent, std::memory_order_relaxed);
        // Until another thread of the shard is free besides this one.
        while (!shard.ioc.stopped() && shard.threads.load() - shard.held.load(std::memory_order_relaxed) < 2) {
            try {
                // The time limit brings an idle helper back to the loop's condition, which no
                // event would otherwise make it check.
                shard.ioc.run_one_for(kTick * 5);
            } catch (const std::exception& e) {
                log::line("[http] network thread: {}", e.what());
            }
        }
        h.runner->shard.store(-1, std::memory_order_relaxed);
        shard.threads.fetch_sub(1);
        lock.lock();
        // Set under the lock, since lendHelper takes a negative shard as free to lend.
        h.shard = -1;
    }
}

ShardWatch::Mark::Mark(ShardWatch& watch) : runner_(currentRunner) {
    if (!runner_) return;
    // Only the runner's own thread writes the counter, so a plain load and store is enough. Marks
    // must not nest on a thread: a second one would make the count even while a handler runs.
    runner_->seq.store(runner_->seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (watch.resting_.load(std::memory_order_relaxed)) watch.wake();
}

ShardWatch::Mark::~Mark() {
    if (runner_) runner_->seq.store(runner_->seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void ShardWatch::wake() {
    {
        std::lock_guard lock(mu_);
        // Several handlers may see the rest at once; the first to get the lock ends it and the
        // others return.
        if (!resting_.load()) return;
        resting_.store(false);
    }
    cv_.notify_all();
}

}  // namespace quillmar::http::detail
