/*
 * Lets a handler write to an open response from any thread while the connection's executor does
 * the sending. Writers put frames in a queue under the mutex and post pump() only when none is
 * posted or running; pump() joins what is queued, sends it, and runs again when that write
 * completes. A stream ends once, through finish() or detach(), which also hand out the close
 * callback. Meanwhile watchStream() keeps a read open on the same socket to notice a client that
 * leaves, and finish() wakes it when the stream ends normally.
 */
#include "platform/http/event_stream.h"

#include "platform/http/wire.h"
#include "platform/log.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace quillmar::http::detail {

namespace {

// A stream whose client stopped reading this long is given up.
constexpr std::size_t kMaxPendingFrames = 1024;

}  // namespace

// Returns strong references and lets go of the lock, so the caller can end the streams although
// finish() takes the same mutex to remove each one.
std::vector<std::shared_ptr<StreamImpl>> StreamRegistry::live() {
    std::vector<std::shared_ptr<StreamImpl>> out;
    std::lock_guard lock(mu);
    for (auto& [p, w] : streams)
        if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
}

// The executor is read from conn_, since the parameter has been moved from by then; this depends
// on conn_ being declared before executor_.
StreamImpl::StreamImpl(std::shared_ptr<Conn> conn, bool chunked, std::shared_ptr<StreamRegistry> registry)
    : conn_(std::move(conn)), executor_(conn_->stream.get_executor()), chunked_(chunked),
      registry_(std::move(registry)) {}

// Must come before the first write(), or a frame would go out ahead of the head. Setting writing_
// here makes early writes queue behind it without posting a second pump().
void StreamImpl::start(std::string head) {
    asio::any_io_executor ex;
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(head));
        writing_ = true;
        ex = executor_;
    }
    asio::post(ex, [self = shared_from_this()] { self->pump(); });
}

bool StreamImpl::write(std::string bytes) {
    // Nothing is queued for empty input: in a chunked body, a chunk of length zero means the end.
    if (bytes.empty()) return !closed();
    bool kick = false;
    asio::any_io_executor ex;
    {
        std::lock_guard lock(mu_);
        if (finished_ || closing_ || overflow_) return false;
        if (queue_.size() >= kMaxPendingFrames) {
            // The client stopped reading: drop it rather than queue without end.
            overflow_ = true;
            asio::post(executor_, [self = shared_from_this()] { self->finish(true); });
            return false;
        }
        std::string frame;
        if (chunked_) appendChunk(frame, bytes);
        else frame = std::move(bytes);
        queue_.push_back(std::move(frame));
        // Only the writer that finds no pump() under way posts one; the others rely on the running
        // one to look at the queue again. The executor is copied under the lock because finish()
        // and detach() clear it.
        kick = !writing_;
        writing_ = true;
        ex = executor_;
    }
    if (kick) asio::post(ex, [self = shared_from_this()] { self->pump(); });
    return true;
}

std::size_t StreamImpl::pending() const {
    std::lock_guard lock(mu_);
    // A write in flight counts as one, however many frames were joined into it.
    return queue_.size() + (inFlight_ ? 1 : 0);
}

bool StreamImpl::closed() const {
    std::lock_guard lock(mu_);
    // True as soon as close() is called, while finished() waits until the last bytes are out or
    // the client is gone.
    return finished_ || closing_;
}

void StreamImpl::close() {
    bool kick = false;
    asio::any_io_executor ex;
    {
        std::lock_guard lock(mu_);
        if (finished_ || closing_) return;
        closing_ = true;
        // The closing chunk queues behind the frames already waiting, so they still reach the
        // client.
        if (chunked_) queue_.push_back("0\r\n\r\n");
        kick = !writing_;
        writing_ = true;
        ex = executor_;
    }
    if (kick) asio::post(ex, [self = shared_from_this()] { self->pump(); });
}

void StreamImpl::onClose(std::function<void()> callback) {
    {
        std::lock_guard lock(mu_);
        if (!finished_) {
            onClose_ = std::move(callback);
            return;
        }
    }
    // Already finished: the callback runs at once, outside the lock, because it may call back into
    // the stream and the mutex is not recursive.
    if (callback) callback();
}

bool StreamImpl::finished() const {
    std::lock_guard lock(mu_);
    return finished_;
}

bool StreamImpl::keepsConnection() const {
    std::lock_guard lock(mu_);
    // A chunked body marks its own end, so the connection can go on; otherwise the end of the body
    // is the end of the connection.
    return chunked_ && !departed_;
}

void StreamImpl::detach() {
    std::function<void()> cb;
    std::shared_ptr<Conn> conn;
    {
        std::lock_guard lock(mu_);
        if (!finished_) {
            finished_ = true;
            // Taken only by whoever finishes the stream first, so the callback is not run a second
            // time after finish().
            cb = std::move(onClose_);
        }
        queue_.clear();
        // Moved out so that a last reference to the connection is let go after the lock is
        // released.
        conn = std::move(conn_);
        executor_ = {};
    }
    if (cb) cb();
}

void StreamImpl::pump() {
    std::shared_ptr<Conn> conn;
    {
        std::lock_guard lock(mu_);
        if (finished_) {
            writing_ = false;
            return;
        }
        if (queue_.empty()) {
            // Cleared under the same lock that saw the queue empty, so a write() arriving next
            // posts a new pump() and no frame is left lying.
            writing_ = false;
            if (closing_) {
                // Every frame and the end of the body went out.
            } else {
                return;
            }
        } else {
            out_.clear();
            // Frames that gathered during the last write go out as one. out_ must not change until
            // this write completes, which holds because writing_ allows one pump() at a time.
            for (auto& f : queue_) out_ += f;
            queue_.clear();
            inFlight_ = true;
            conn = conn_;
        }
    }
    if (!conn) {
        // Closed by its owner and everything written; without chunks the
        // end of the body is the end of the connection.
        finish(!chunked_);
        return;
    }
    // A timeout left from an earlier write must not cut this one; a client that stops reading is
    // caught by the frame limit in write() instead.
    conn->stream.expires_never();
    asio::async_write(conn->stream, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        {
            std::lock_guard lock(self->mu_);
            self->inFlight_ = false;
        }
        if (ec) {
            self->finish(true);
            return;
        }
        self->pump();
    });
}

// A failed write, a failed read, an overflow and a normal end can all arrive here; the first one
// settles it and the rest return early.
void StreamImpl::finish(bool gone) {
    std::function<void()> cb;
    std::shared_ptr<Conn> conn;
    {
        std::lock_guard lock(mu_);
        if (finished_) return;
        finished_ = true;
        writing_ = true;  // nothing is posted any more
        departed_ = gone;
        queue_.clear();
        cb = std::move(onClose_);
        conn = conn_;
    }
    {
        // Taken after mu_ is released, so the two mutexes are not held together.
        std::lock_guard lock(registry_->mu);
        registry_->streams.erase(this);
    }
    if (cb) {
        // A throwing callback must not skip the release of the connection below.
        try {
            cb();
        } catch (const std::exception& e) {
            log::line("[http] stream close callback failed: {}", e.what());
        }
    }
    if (!conn) return;
    beast::error_code ec;
    if (gone) {
        conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        conn->stream.socket().close(ec);
    } else if (conn->watching) {
        // Wakes the connection, which waits on the socket, to go on with
        // the next request.
        conn->stream.socket().cancel(ec);
    }
    // Nothing of the connection may outlive the server, which may go
    // before the owner of this stream lets it go.
    std::lock_guard lock(mu_);
    conn_.reset();
    executor_ = {};
}

asio::awaitable<bool> watchStream(Conn& c, StreamImpl& s) {
    while (!s.finished()) {
        c.stream.expires_never();
        // Tells finish() that a read is waiting and has to be cancelled; otherwise the loop's own
        // condition notices the end.
        c.watching = true;
        auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(4096), kTuple);
        c.watching = false;
        if (ec) {
            // An aborted read on a finished stream is finish() waking us. It can also follow when
            // finish() closed the socket on a lost client, and keepsConnection() then says no.
            if (ec == asio::error::operation_aborted && s.finished()) break;
            s.departed();
            co_return false;
        }
        // Bytes that came early stay in the connection's buffer for the next request.
        c.buffer.commit(n);
        // A client that talks while it should listen is not served further.
        if (c.buffer.size() > 64 * 1024) {
            s.departed();
            co_return false;
        }
    }
    co_return true;
}

}  // namespace quillmar::http::detail
