/*
 * One thread sleeps in epoll_wait until a socket is readable, the earliest timer is due or the
 * eventfd rings; it moves the tasks concerned to ready_, and the workers take them from there in
 * order. A task leaves its table before it is queued, so one registration gives one run at most.
 * The tables and the queue share mu_, which is not held while a task runs, so a task may register
 * further work.
 */
#include "sync/reactor.h"

#include "platform/log.h"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quillmar::sync {

Reactor::Reactor(int workers) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wakeFd_ < 0) {
        log::line("[sync] reactor: cannot create its poll set: {}", std::strerror(errno));
    } else {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wakeFd_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &ev);
    }
    if (workers < 1) workers = 1;
    waiter_ = std::thread([this] { waitLoop(); });
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { workLoop(); });
}

Reactor::~Reactor() {
    stop();
    if (epoll_ >= 0) ::close(epoll_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Reactor::wakeWaiter() {
    // The count stays in the eventfd until it is read, so a wake sent just before the waiter goes
    // to sleep is not lost.
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void Reactor::post(Task task) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        ready_.push_back(std::move(task));
    }
    workCv_.notify_one();
}

void Reactor::watch(int fd, Task task) {
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // After its one-shot fired, a socket has left watched_ but is still in the epoll set, so ADD
    // fails and MOD re-arms it; a known socket that the kernel dropped on close goes the opposite
    // way.
    bool known = watched_.contains(fd);
    watched_[fd] = std::move(task);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = fd;
    // A socket stays in the set after its one-shot fired; MOD re-arms it.
    if (::epoll_ctl(epoll_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0 &&
        ::epoll_ctl(epoll_, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0)
        log::line("[sync] reactor: cannot watch socket {}: {}", fd, std::strerror(errno));
}

void Reactor::unwatch(int fd) {
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    // An event already fetched by epoll_wait finds no entry and is ignored, but a task that has
    // reached ready_ still runs.
    watched_.erase(fd);
}

Reactor::TimerID Reactor::after(Clock::duration delay, Task task) {
    std::lock_guard lock(mu_);
    if (stopping_) return 0;
    TimerID id = nextTimer_++;
    auto at = Clock::now() + delay;
    // The waiter sleeps until the earliest deadline: with one due in 500 ms, a new one in 200 ms
    // must wake it, one in 900 ms need not.
    bool first = deadlines_.empty() || at < deadlines_.begin()->first;
    deadlines_.emplace(at, id);
    timers_.emplace(id, std::make_pair(at, std::move(task)));
    if (first) wakeWaiter();
    return id;
}

void Reactor::cancel(TimerID id) {
    std::lock_guard lock(mu_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    // Timers may share a time point, so the entry is picked by its id. The waiter is not woken; at
    // worst it wakes, finds nothing due and sleeps again.
    auto [lo, hi] = deadlines_.equal_range(it->second.first);
    for (auto d = lo; d != hi; ++d)
        if (d->second == id) {
            deadlines_.erase(d);
            break;
        }
    timers_.erase(it);
}

void Reactor::stop() {
    {
        std::lock_guard lock(mu_);
        if (stopping_ && !waiter_.joinable()) return;
        stopping_ = true;
        ready_.clear();
    }
    wakeWaiter();
    workCv_.notify_all();
    // Joined without mu_, which the threads need to see stopping_.
    if (waiter_.joinable()) waiter_.join();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    std::lock_guard lock(mu_);
    watched_.clear();
    timers_.clear();
    deadlines_.clear();
}

void Reactor::waitLoop() {
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    for (;;) {
        int timeoutMs = -1;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            if (!deadlines_.empty()) {
                // Rounded up, as 0.4 ms cut to 0 would make the loop spin until the deadline.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - Clock::now());
                timeoutMs = left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
            }
        }
        int n = ::epoll_wait(epoll_, events, kBatch, timeoutMs);
        if (n < 0 && errno != EINTR) {
            log::line("[sync] reactor: wait failed: {}", std::strerror(errno));
            return;
        }
        std::vector<Task> due;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == wakeFd_) {
                    uint64_t v;
                    while (::read(wakeFd_, &v, sizeof v) > 0) {}
                    continue;
                }
                auto it = watched_.find(fd);
                if (it == watched_.end()) continue;
                due.push_back(std::move(it->second));
                watched_.erase(it);
            }
            auto now = Clock::now();
            while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
                auto id = deadlines_.begin()->second;
                deadlines_.erase(deadlines_.begin());
                auto t = timers_.find(id);
                if (t == timers_.end()) continue;
                due.push_back(std::move(t->second.second));
                timers_.erase(t);
            }
            for (auto& t : due) ready_.push_back(std::move(t));
        }
        // due keeps its size after its tasks were moved out, so this test still tells whether
        // there is work.
        if (!due.empty()) workCv_.notify_all();
    }
}

void Reactor::workLoop() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mu_);
            workCv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
            if (stopping_) return;
            task = std::move(ready_.front());
            ready_.pop_front();
        }
        task();
    }
}

}  // namespace quillmar::sync
