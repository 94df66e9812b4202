/*
 * Runs getaddrinfo on a detached thread while the asker waits on a condition variable until the
 * deadline. Both hold the same Lookup through a shared_ptr, so whichever finishes last destroys
 * it, along with an address list nobody took.
 */
#include "platform/resolve.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace quillmar::net {

namespace {

// Shared by the asker and the look-up thread, which may outlive the asker.
struct Lookup {
    std::string host, service;
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    int rc = 0;
    addrinfo* found = nullptr;
    ~Lookup() {
        if (found) ::freeaddrinfo(found);
    }
};

}  // namespace

Result<AddrInfoList> resolveStream(const std::string& host, int port, std::chrono::steady_clock::time_point deadline) {
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->service = std::to_string(port);
    std::thread([lookup] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &hints, &found);
        // Locked only after the blocking call; holding the mutex during it would keep the asker
        // from waking at its deadline.
        std::lock_guard lock(lookup->mu);
        lookup->rc = rc;
        lookup->found = found;
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mu);
    // The predicate covers an answer that arrived before the wait began, as well as spurious
    // wake-ups.
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; }))
        return fail("name look-up timed out", ErrorKind::Timeout);
    if (lookup->rc != 0) return fail(gai_strerror(lookup->rc));
    // Leaves null behind, so ~Lookup does not free the list the caller now owns.
    return AddrInfoList(std::exchange(lookup->found, nullptr));
}

}  // namespace quillmar::net
