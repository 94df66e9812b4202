#include "platform/http/server.h"

#include "platform/http/connection.h"
#include "platform/http/event_stream.h"
#include "platform/http/request_reader.h"
#include "platform/http/shard_watch.h"
#include "platform/http/wire.h"
#include "platform/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <unordered_map>

namespace quillmar::http {

namespace {

using namespace detail;

// Each connection may hold a spill file besides its socket, and the
// database, logs and templates need descriptors of their own.
std::size_t connectionsForDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 16384;
    std::uint64_t usable = rl.rlim_cur > 512 ? rl.rlim_cur - 256 : rl.rlim_cur / 2;
    // Two descriptors per request, and the stream reserve on top.
    return std::size_t(std::clamp<std::uint64_t>(usable * 2 / 5, 8, 65536));
}

// One request on its connection: the parser of its head, the request and
// the answer. Their field lists reuse the storage of the connection's
// request before (emptied), so that filling them allocates no list.
struct Exchange {
    Exchange(std::uint64_t maxHeaderBytes, Conn& c) : parser(maxHeaderBytes, std::move(c.requestFields)) {
        res.headers = std::move(c.answerFields);
        res.headers.reserve(8);
    }
    // Hands the lists' storage back to the connection, without their
    // fields; a list grown past what requests usually need is let go.
    void recycle(Conn& c) {
        constexpr std::size_t kKeptFields = 32;
        req.headers.clear();
        res.headers.clear();
        if (req.headers.capacity() <= kKeptFields) c.requestFields = std::move(req.headers);
        if (res.headers.capacity() <= kKeptFields) c.answerFields = std::move(res.headers);
    }
    RequestParser parser;
    Request req;
    Response res;
};

class ServerImpl : public Server {
public:
    ServerImpl(ServerOptions options, Handler handler)
        : options_(std::move(options)), handler_(std::move(handler)), shards_(makeShards(threadCount(options_))),
          watch_(shards_), acceptStrand_(asio::make_strand(shards_.front()->ioc)), acceptor_(acceptStrand_) {
        if (options_.admitBody)
            admit_ = [this](Request& req, Response& refusal) {
                ShardWatch::Mark mark(watch_);
                return options_.admitBody(req, refusal);
            };
    }

    ~ServerImpl() override { stop(std::chrono::milliseconds(0)); }

    Result<void> open() {
        boost::system::error_code ec;
        auto address = asio::ip::make_address(options_.address, ec);
        if (ec) return fail("listen: bad address " + options_.address + ": " + ec.message());
        tcp::endpoint ep(address, options_.port);
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail("listen " + options_.address + ":" + std::to_string(options_.port) + ": " + ec.message());
        port_ = acceptor_.local_endpoint(ec).port();
        maxConnections_ = options_.maxConnections ? options_.maxConnections : connectionsForDescriptorLimit();
        return {};
    }

    std::uint16_t port() const override { return port_; }

    void start() override {
        std::lock_guard lock(lifeMu_);
        if (started_ || stopped_) return;
        started_ = true;
        asio::co_spawn(acceptStrand_, acceptLoop(), asio::detached);
        // Handlers run inline on these threads; each thread runs the
        // connections of its own shard, and a shard whose threads are all
        // held by handlers is lent a helper (see ShardWatch).
        watch_.start();
        for (std::size_t i = 0; i < shards_.size(); ++i) threads_.emplace_back([this, i] { watch_.runHome(i); });
    }

    void stop(std::chrono::milliseconds grace) override {
        {
            std::lock_guard lock(lifeMu_);
            if (stopped_) return;
            stopped_ = true;
        }
        auto deadline = std::chrono::steady_clock::now() + grace;
        stopping_ = true;
        asio::post(acceptStrand_, [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
        });
        forEachConn([](const std::shared_ptr<Conn>& c) {
            if (c->idle) closeSocket(*c);
        });
        {
            std::unique_lock lock(activeMu_);
            activeCv_.wait_until(lock, deadline, [this] {
                return std::all_of(shards_.begin(), shards_.end(), [](const auto& s) { return s->active == 0; });
            });
        }
        for (auto& s : streams_->live()) s->close();
        // Answers still going out have the rest of the grace. An event
        // stream is no request: one whose client takes no more bytes (gone
        // without a word, or not reading) would hold the stop for all of it,
        // so streams only get a moment to send their end.
        waitForConnections(deadline, true);
        waitForConnections(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        forEachConn([](const std::shared_ptr<Conn>& c) { closeSocket(*c); });
        waitForConnections(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        watch_.stop();
        for (auto& shard : shards_) {
            shard->work.reset();
            shard->ioc.stop();
        }
        // A handler still running holds its thread: joining waits for it.
        for (auto& t : threads_) t.join();
        threads_.clear();
        watch_.joinHelpers();
        for (auto& s : streams_->live()) s->detach();
    }

private:
    void forEachConn(const std::function<void(const std::shared_ptr<Conn>&)>& fn) {
        std::vector<std::shared_ptr<Conn>> conns;
        {
            std::lock_guard lock(connsMu_);
            for (auto& [p, w] : conns_)
                if (auto c = w.lock()) conns.push_back(std::move(c));
        }
        for (auto& c : conns) asio::post(c->stream.get_executor(), [c, fn] { fn(c); });
    }

    // Until no connection is left, or (`streamsAside`) none but those of
    // event streams still open; a stream that ends closes its connection
    // while the server stops.
    void waitForConnections(std::chrono::steady_clock::time_point until, bool streamsAside = false) {
        std::unique_lock lock(connsMu_);
        connsCv_.wait_until(lock, until, [&] {
            if (!streamsAside) return conns_.empty();
            std::lock_guard streams(streams_->mu);
            return conns_.size() <= streams_->streams.size();
        });
    }

    asio::awaitable<void> acceptLoop() {
        asio::steady_timer backoff(acceptStrand_);
        while (!stopping_) {
            // Connections are dealt to the shards in turn.
            Shard* target = shards_[nextShard_++ % shards_.size()].get();
            auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(target->ioc), kTuple);
            if (ec) {
                if (stopping_ || ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
                // Out of descriptors and the like: give the system a moment,
                // and the log one line a second at most.
                auto now = std::chrono::steady_clock::now();
                ++acceptFailures_;
                if (now - lastAcceptLog_ >= std::chrono::seconds(1)) {
                    log::line("[http] accept: {} ({} times)", ec.message(), acceptFailures_);
                    acceptFailures_ = 0;
                    lastAcceptLog_ = now;
                }
                backoff.expires_after(std::chrono::milliseconds(50));
                co_await backoff.async_wait(kTuple);
                continue;
            }
            boost::system::error_code ignored;
            if (!roomFor()) {
                refuseBusy(socket);
                continue;
            }
            socket.set_option(tcp::no_delay(true), ignored);
            // Writes try the socket directly first (see writeAll).
            socket.non_blocking(true, ignored);
            auto conn = std::make_shared<Conn>(tcp::socket(std::move(socket)), bufferLimit(), options_.idleTimeout);
            conn->shard = target;
            if (auto ep = conn->stream.socket().remote_endpoint(ignored); !ignored) {
                conn->remoteAddress = ep.address().to_string();
                conn->remotePort = ep.port();
            }
            {
                std::lock_guard lock(connsMu_);
                conns_.emplace(conn.get(), conn);
            }
            asio::co_spawn(conn->stream.get_executor(), session(conn), asio::detached);
        }
    }

    std::size_t bufferLimit() const { return std::size_t(options_.maxHeaderBytes) + 64 * 1024; }

    // Requests take the connection budget; open event streams have their
    // reserve on top of it.
    bool roomFor() {
        std::size_t open = 0, streaming = 0;
        {
            std::lock_guard lock(connsMu_);
            open = conns_.size();
        }
        {
            std::lock_guard lock(streams_->mu);
            streaming = streams_->streams.size();
        }
        std::size_t serving = open > streaming ? open - streaming : 0;
        return serving < maxConnections_ && open < maxConnections_ + maxConnections_ / 4;
    }

    // A fresh socket takes a short answer at once; nothing waits on it.
    template <class Socket>
    static void refuseBusy(Socket& socket) {
        static constexpr std::string_view kBusy =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nRetry-After: 1\r\nContent-Length: 20\r\n"
            "Connection: close\r\n\r\nService Unavailable\n";
        boost::system::error_code ec;
        socket.non_blocking(true, ec);
        socket.write_some(asio::buffer(kBusy), ec);
        socket.shutdown(tcp::socket::shutdown_send, ec);
        socket.close(ec);
    }

    // A connection waiting for its next request longer than the idle limit
    // is closed, which ends that wait.
    void keepIdleLimit(const std::shared_ptr<Conn>& conn, std::chrono::steady_clock::time_point at) {
        conn->idleTimer.expires_at(at);
        conn->idleTimer.async_wait([this, weak = std::weak_ptr<Conn>(conn)](beast::error_code ec) {
            auto c = weak.lock();
            if (ec || !c) return;
            const auto now = std::chrono::steady_clock::now();
            if (c->idle && now - c->idleSince >= options_.idleTimeout) {
                closeSocket(*c);
                return;
            }
            keepIdleLimit(c, (c->idle ? c->idleSince : now) + options_.idleTimeout);
        });
    }

    asio::awaitable<void> session(std::shared_ptr<Conn> conn) {
        keepIdleLimit(conn, std::chrono::steady_clock::now() + options_.idleTimeout);
        try {
            co_await serveConnection(conn);
        } catch (const std::exception& e) {
            log::line("[http] connection failed: {}", e.what());
        }
        closeSocket(*conn);
        conn->idleTimer.cancel();
        {
            std::lock_guard lock(connsMu_);
            conns_.erase(conn.get());
        }
        connsCv_.notify_all();
    }

    // What one request leaves to the connection: go on, close, or an event
    // stream to watch.
    struct Served {
        bool again = false;
        std::shared_ptr<StreamImpl> stream;
        bool keepAlive = false;
    };

    asio::awaitable<void> serveConnection(std::shared_ptr<Conn> conn) {
        Conn& c = *conn;
        // Each request's parser, request and answer live here rather than in
        // a coroutine frame of their own: a frame that large is not recycled
        // by the executor and cost two allocations a request.
        std::optional<Exchange> exchange;
        while (!stopping_) {
            exchange.emplace(options_.maxHeaderBytes, c);
            Served served = co_await serveOne(conn, *exchange);
            // The request is gone once it is answered: an open event stream
            // keeps nothing of it.
            exchange->recycle(c);
            exchange.reset();
            if (served.stream) {
                if (!co_await watchStream(c, *served.stream) || stopping_) co_return;
                if (!served.stream->keepsConnection() || !served.keepAlive) co_return;
                continue;
            }
            if (!served.again) co_return;
            // The client has only just been answered: its next request is
            // rarely there yet, and a read now would come back empty and be
            // made again once it arrives. The connections that were ready
            // with this one are served first; by then it usually is there.
            if (c.buffer.size() == 0) co_await asio::post(c.stream.get_executor(), asio::use_awaitable);
        }
    }

    // One request: its head, its body, the handler, the answer.
    asio::awaitable<Served> serveOne(std::shared_ptr<Conn> conn, Exchange& ex) {
        Conn& c = *conn;
        RequestParser& hp = ex.parser;
        if (c.buffer.size() == 0 && !co_await awaitRequest(c)) co_return Served{};
        // Most heads arrive whole: parsed here without a coroutine of their own.
        beast::error_code headError;
        if (!headFromBuffer(c, hp, headError)) headError = co_await readHead(conn, hp, options_.headTimeout);
        if (headError) {
            co_await refuseHead(c, headError);
            co_return Served{};
        }
        if (stopping_) co_return Served{};

        Request& req = ex.req;
        bool keepAlive = hp.keep_alive();
        const int minor = hp.version % 10;
        if (!takeHead(hp, c, req)) {
            co_await refuse(c, 400, "Bad Request\n");
            co_return Served{};
        }
        if (!hp.is_done() && !co_await receiveBody(conn, hp, options_, req, minor, admit_)) co_return Served{};

        Response& res = ex.res;
        handle(conn, req, res, keepAlive, minor);
        // A long header (the body mirror) must not stay with the connection.
        if (c.buffer.size() == 0 && c.buffer.capacity() > 16 * 1024) c.buffer.shrink_to_fit();
        if (res.stream()) {
            res.runAfterSent();
            auto s = std::dynamic_pointer_cast<StreamImpl>(res.stream());
            co_return Served{false, std::move(s), keepAlive};
        }
        if (stopping_) keepAlive = false;
        const bool isHead = req.method == "HEAD";
        if (res.file()) {
            res.runAfterSent();
            bool ok = co_await sendFile(c, req, res, keepAlive, minor, isHead);
            co_return Served{ok && keepAlive, nullptr, false};
        }
        // Written here when the socket takes it at once, as nearly always:
        // the coroutines of a write would cost more than the write.
        bool withBody = false;
        const std::string head = bufferedHead(res, keepAlive, minor, isHead, withBody);
        asio::const_buffer a = asio::buffer(head);
        asio::const_buffer b = withBody ? asio::buffer(res.body()) : asio::const_buffer();
        bool ok = writeNow(c, a, b);
        // The answer is on its way before what the handler held is let go;
        // a client that takes it slowly waits without it.
        res.runAfterSent();
        if (ok && a.size() + b.size() > 0) ok = co_await writeAll(c, a, b);
        co_return Served{ok && keepAlive, nullptr, false};
    }

    // Runs the handler inline, counted for the stop, with a factory for the
    // event stream it may open.
    void handle(const std::shared_ptr<Conn>& conn, Request& req, Response& res, bool keepAlive, int minor) {
        // Held by the frame while the handler runs: the factory, gone after
        // it, captures one pointer and needs no allocation of its own.
        struct StreamStart {
            const std::shared_ptr<StreamRegistry>* streams;
            const std::shared_ptr<Conn>* conn;
            bool keepAlive;
            int minor;
        } streamStart{&streams_, &conn, keepAlive, minor};
        res.streamFactory = [start = &streamStart](Response& r) -> std::shared_ptr<Stream> {
            auto& [streams, owner, alive, httpMinor] = *start;
            bool chunked = httpMinor >= 1;
            auto s = std::make_shared<StreamImpl>(*owner, chunked, *streams);
            {
                std::lock_guard lock((*streams)->mu);
                (*streams)->streams.emplace(s.get(), s);
            }
            HeadShape shape{r.status, httpMinor, chunked && alive, std::nullopt, chunked};
            s->start(renderHead(r.headers, shape));
            return s;
        };

        std::atomic<int>& active = conn->shard->active;
        ++active;
        // Inline: a hand-off to other threads and back costs more than
        // the whole of a small request.
        runHandler(req, res);
        // Only a stop waits for the count; it sets stopping_ before it
        // reads the count, so one of the two sees the other.
        if (--active == 0 && stopping_) {
            std::lock_guard lock(activeMu_);
            activeCv_.notify_all();
        }
        res.streamFactory = nullptr;
    }

    void runHandler(Request& req, Response& res) {
        ShardWatch::Mark mark(watch_);
        std::string what;
        try {
            handler_(req, res);
            return;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown exception";
        }
        log::line("[http] handler failed on {} {}: {}", req.method, req.path, what);
        if (res.stream()) {
            res.stream()->close();
            return;
        }
        Response fresh;
        fresh.send(500, "text/plain; charset=utf-8", "Internal Server Error\n");
        res = std::move(fresh);
    }

    static unsigned threadCount(const ServerOptions& o) { return std::max({1u, o.networkThreads, o.workerThreads}); }
    static std::vector<std::unique_ptr<Shard>> makeShards(unsigned n) {
        std::vector<std::unique_ptr<Shard>> shards;
        for (unsigned i = 0; i < n; ++i) shards.push_back(std::make_unique<Shard>());
        return shards;
    }

    ServerOptions options_;
    Handler handler_;
    Admit admit_;  // options_.admitBody, run as a handler; empty without it
    std::vector<std::unique_ptr<Shard>> shards_;
    ShardWatch watch_;
    asio::strand<asio::io_context::executor_type> acceptStrand_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
    std::size_t nextShard_ = 0;  // accept strand only

    std::mutex lifeMu_;
    bool started_ = false;
    bool stopped_ = false;
    std::atomic<bool> stopping_{false};

    // Handlers running; the mutex only pairs the stop's wait with the last one's end.
    std::mutex activeMu_;
    std::condition_variable activeCv_;

    std::mutex connsMu_;
    std::condition_variable connsCv_;
    std::unordered_map<Conn*, std::weak_ptr<Conn>> conns_;

    std::shared_ptr<StreamRegistry> streams_ = std::make_shared<StreamRegistry>();
    std::size_t maxConnections_ = 1024;
    // Accept strand only.
    std::chrono::steady_clock::time_point lastAcceptLog_{};
    std::size_t acceptFailures_ = 0;
};

}  // namespace

Result<std::uint64_t> raiseDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return fail(std::string("getrlimit: ") + std::strerror(errno));
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return fail(std::string("setrlimit: ") + std::strerror(errno));
        rl = raised;
    }
    return std::uint64_t(rl.rlim_cur);
}

Result<std::unique_ptr<Server>> Server::listen(ServerOptions options, Handler handler) {
    auto server = std::make_unique<ServerImpl>(std::move(options), std::move(handler));
    QM_TRY(server->open());
    return std::unique_ptr<Server>(std::move(server));
}

}  // namespace quillmar::http
