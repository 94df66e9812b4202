// An event stream of the HTTP server: the handler's writes queued and sent in
// order on the connection's strand, chunked for HTTP/1.1, and the watch of
// the socket that tells when the client left.
#pragma once

#include "platform/http/connection.h"
#include "platform/http/response.h"

#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillmar::http::detail {

class StreamImpl;

// Streams still open, so that stop() can end them.
struct StreamRegistry {
    std::mutex mu;
    std::unordered_map<StreamImpl*, std::weak_ptr<StreamImpl>> streams;

    std::vector<std::shared_ptr<StreamImpl>> live();
};

class StreamImpl : public Stream, public std::enable_shared_from_this<StreamImpl> {
public:
    StreamImpl(std::shared_ptr<Conn> conn, bool chunked, std::shared_ptr<StreamRegistry> registry);

    // Queues the head; the writes follow it.
    void start(std::string head);

    bool write(std::string bytes) override;
    std::size_t pending() const override;
    bool closed() const override;
    void close() override;
    void onClose(std::function<void()> callback) override;

    // Strand only.
    bool finished() const;
    bool keepsConnection() const;

    // The client went away (read or write failed). Strand only.
    void departed() { finish(true); }

    // After the network threads have stopped: drop the connection without
    // touching the socket's executor again.
    void detach();

private:
    void pump();
    void finish(bool gone);

    mutable std::mutex mu_;
    std::shared_ptr<Conn> conn_;
    asio::any_io_executor executor_;
    bool chunked_;
    std::shared_ptr<StreamRegistry> registry_;
    std::deque<std::string> queue_;
    std::string out_;  // strand only
    std::function<void()> onClose_;
    bool writing_ = false;
    bool inFlight_ = false;
    bool closing_ = false;
    bool finished_ = false;
    bool departed_ = false;
    bool overflow_ = false;
};

// Waits on the socket while the event stream is open: a read that ends
// means the client left. True when the stream ended and the connection may
// serve another request.
asio::awaitable<bool> watchStream(Conn& c, StreamImpl& s);

}  // namespace quillmar::http::detail
