// An event stream without a socket: it keeps what was written, can be made to
// stall (frames stay unwritten, so pending() grows) and to lose its client.
#pragma once

#include "platform/http/response.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quillmar::test {

// Stands in for a network stream by sorting each write into a written or an unwritten list,
// depending on whether it is stalled. Resuming moves the backlog across in order. A close and a
// client's departure both end in finish, which runs the registered callback at most once. One
// mutex guards all state and is released before a callback runs.
class FakeStream : public http::Stream {
public:
    // False means closed, and the bytes are dropped. A stalled stream still returns true.
    bool write(std::string bytes) override {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        if (stalled_) {
            unwritten_.push_back(std::move(bytes));
        } else {
            written_.push_back(std::move(bytes));
        }
        return true;
    }
    std::size_t pending() const override {
        std::lock_guard lock(mu_);
        return unwritten_.size();
    }
    bool closed() const override {
        std::lock_guard lock(mu_);
        return closed_;
    }
    // Repeated calls are counted, though only the first closes. The lock must be released before
    // finish, which takes it again.
    void close() override {
        {
            std::lock_guard lock(mu_);
            closeCalls_++;
        }
        finish();
    }
    // On a closed stream the callback runs at once, on the caller's thread.
    void onClose(std::function<void()> callback) override {
        {
            std::lock_guard lock(mu_);
            if (!closed_) {
                onClose_ = std::move(callback);
                return;
            }
        }
        if (callback) callback();
    }

    // The client left.
    void depart() { finish(); }
    void stall() {
        std::lock_guard lock(mu_);
        stalled_ = true;
    }
    // The connection drains what piled up.
    void resume() {
        std::lock_guard lock(mu_);
        stalled_ = false;
        for (auto& f : unwritten_) written_.push_back(std::move(f));
        unwritten_.clear();
    }
    std::vector<std::string> written() const {
        std::lock_guard lock(mu_);
        return written_;
    }
    std::string text() const {
        std::string all;
        for (const auto& f : written()) all += f;
        return all;
    }
    int closeCalls() const {
        std::lock_guard lock(mu_);
        return closeCalls_;
    }

private:
    void finish() {
        std::function<void()> cb;
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
            // Moved out under the lock and called after it, so the callback may use this stream
            // without deadlock.
            cb = std::move(onClose_);
        }
        if (cb) cb();
    }

    mutable std::mutex mu_;
    std::vector<std::string> written_;
    std::vector<std::string> unwritten_;
    bool stalled_ = false;
    bool closed_ = false;
    int closeCalls_ = 0;
    std::function<void()> onClose_;
};

}  // namespace quillmar::test
