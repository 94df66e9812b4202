// The HTTP server's threads: a shard per thread, each with its own
// io_context whose thread reads, handles and writes its connections, and the
// watch that lends a shard a helper thread while handlers hold all of its own.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quillmar::http::detail {

// A connection lives on one shard: its own io_context, whose thread reads,
// handles and writes its connections without locks shared with the other
// threads and sleeps in its own wait for the sockets.
struct Shard {
    boost::asio::io_context ioc;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{ioc.get_executor()};
    std::atomic<int> threads{0};  // running ioc: its own and a lent helper
    std::atomic<int> held{0};     // of them, inside one handler for a whole tick of the watch
    // Handlers running, counted per shard so that no line is shared by
    // every request of every thread.
    std::atomic<int> active{0};
};

// A thread that runs handlers, as the watch sees it.
struct alignas(64) Runner {
    std::atomic<int> shard{-1};  // the shard it runs; -1 when parked
    // Odd while inside a handler; written by its own thread only.
    std::atomic<std::uint64_t> seq{0};
    std::uint64_t seen = 0;  // the watch's
};

struct Helper {
    std::thread thread;
    Runner* runner = nullptr;
    int shard = -1;  // lent to; -1 parked (the watch's mutex)
    std::condition_variable wake;
};

// Every tick, a shard whose threads are all inside handlers that were
// already running at the tick before is lent a helper thread, which serves
// the shard's other connections until one of its own threads is free again.
// Helpers are made on first need, at most one per shard in all, and wait
// parked between loans. The watch rests after a second without a handler
// anywhere until the next one begins.
class ShardWatch {
public:
    explicit ShardWatch(const std::vector<std::unique_ptr<Shard>>& shards);

    // Runs shard i on the calling thread until its io_context stops.
    void runHome(std::size_t i);

    void start();
    // Ends the watch and lets parked helpers go; no helper is lent after it.
    void stop();
    // Once the shards' io_contexts are stopped.
    void joinHelpers();

    // Marks the calling thread as inside a handler for the watch; the watch
    // is woken from its rest by the first handler after a quiet second.
    class Mark {
    public:
        explicit Mark(ShardWatch& watch);
        ~Mark();
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;

    private:
        Runner* runner_;
    };

private:
    void run();
    void lendHelper(std::size_t shard);  // with mu_ held
    void runHelper(Helper& h);
    void wake();

    static constexpr std::chrono::milliseconds kTick{10};
    static constexpr int kTicksBeforeRest = 100;

    const std::vector<std::unique_ptr<Shard>>& shards_;
    // One per home thread, then one per helper.
    std::unique_ptr<Runner[]> runners_;
    std::size_t runnerCount_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;  // mu_
    std::atomic<bool> resting_{false};
    std::thread thread_;
    std::vector<std::unique_ptr<Helper>> helpers_;  // mu_
};

}  // namespace quillmar::http::detail
