#include "platform/http/server.h"

#include "platform/http/router.h"
#include "platform/http/tempfile.h"
#include "platform/http/wire.h"
#include "platform/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace quillmar::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kFileChunk = 64 * 1024;
// A stream whose client stopped reading this long is given up.
constexpr std::size_t kMaxPendingFrames = 1024;

class StreamImpl;
struct Shard;

struct Conn {
    // The buffer limit bounds what a client can make us hold: a head, a chunk
    // line, a trailer.
    Conn(tcp::socket s, std::size_t bufferLimit)
        : stream(std::move(s)), buffer(bufferLimit), deadline(stream.get_executor()),
          idleTimer(stream.get_executor()) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    // The head's and the body's deadlines: unlike the stream's own timeout,
    // which closes the socket, this one leaves it open for the 408.
    asio::steady_timer deadline;
    bool timedOut = false;
    // Keeps the wait between requests: armed once for the connection and
    // moved on when it fires, so that a keep-alive wait arms no timer.
    asio::steady_timer idleTimer;
    std::chrono::steady_clock::time_point idleSince;  // strand only
    Shard* shard = nullptr;  // the one it lives on
    // The peer, read once when the connection is accepted.
    std::string remoteAddress;
    std::uint16_t remotePort = 0;
    // Strand only.
    bool idle = false;
    bool watching = false;
};

// Each connection may hold a spill file besides its socket, and the
// database, logs and templates need descriptors of their own.
std::size_t connectionsForDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 16384;
    std::uint64_t usable = rl.rlim_cur > 512 ? rl.rlim_cur - 256 : rl.rlim_cur / 2;
    // Two descriptors per request, and the stream reserve on top.
    return std::size_t(std::clamp<std::uint64_t>(usable * 2 / 5, 8, 65536));
}

// Streams still open, so that stop() can end them.
struct StreamRegistry {
    std::mutex mu;
    std::unordered_map<StreamImpl*, std::weak_ptr<StreamImpl>> streams;
};

class StreamImpl : public Stream, public std::enable_shared_from_this<StreamImpl> {
public:
    StreamImpl(std::shared_ptr<Conn> conn, bool chunked, std::shared_ptr<StreamRegistry> registry)
        : conn_(std::move(conn)), executor_(conn_->stream.get_executor()), chunked_(chunked),
          registry_(std::move(registry)) {}

    void start(std::string head) {
        asio::any_io_executor ex;
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(head));
            writing_ = true;
            ex = executor_;
        }
        asio::post(ex, [self = shared_from_this()] { self->pump(); });
    }

    bool write(std::string bytes) override {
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
            if (chunked_)
                appendChunk(frame, bytes);
            else
                frame = std::move(bytes);
            queue_.push_back(std::move(frame));
            kick = !writing_;
            writing_ = true;
            ex = executor_;
        }
        if (kick) asio::post(ex, [self = shared_from_this()] { self->pump(); });
        return true;
    }

    std::size_t pending() const override {
        std::lock_guard lock(mu_);
        return queue_.size() + (inFlight_ ? 1 : 0);
    }

    bool closed() const override {
        std::lock_guard lock(mu_);
        return finished_ || closing_;
    }

    void close() override {
        bool kick = false;
        asio::any_io_executor ex;
        {
            std::lock_guard lock(mu_);
            if (finished_ || closing_) return;
            closing_ = true;
            if (chunked_) queue_.push_back("0\r\n\r\n");
            kick = !writing_;
            writing_ = true;
            ex = executor_;
        }
        if (kick) asio::post(ex, [self = shared_from_this()] { self->pump(); });
    }

    void onClose(std::function<void()> callback) override {
        {
            std::lock_guard lock(mu_);
            if (!finished_) {
                onClose_ = std::move(callback);
                return;
            }
        }
        if (callback) callback();
    }

    // Strand only.
    bool finished() const {
        std::lock_guard lock(mu_);
        return finished_;
    }
    bool keepsConnection() const {
        std::lock_guard lock(mu_);
        return chunked_ && !departed_;
    }

    // The client went away (read or write failed). Strand only.
    void departed() { finish(true); }

    // After the network threads have stopped: drop the connection without
    // touching the socket's executor again.
    void detach() {
        std::function<void()> cb;
        std::shared_ptr<Conn> conn;
        {
            std::lock_guard lock(mu_);
            if (!finished_) {
                finished_ = true;
                cb = std::move(onClose_);
            }
            queue_.clear();
            conn = std::move(conn_);
            executor_ = {};
        }
        if (cb) cb();
    }

private:
    void pump() {
        std::shared_ptr<Conn> conn;
        {
            std::lock_guard lock(mu_);
            if (finished_) {
                writing_ = false;
                return;
            }
            if (queue_.empty()) {
                writing_ = false;
                if (closing_) {
                    // Every frame and the end of the body went out.
                } else {
                    return;
                }
            } else {
                out_.clear();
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
        conn->stream.expires_never();
        asio::async_write(conn->stream, asio::buffer(out_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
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

    void finish(bool gone) {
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
            std::lock_guard lock(registry_->mu);
            registry_->streams.erase(this);
        }
        if (cb) {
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

// Chunk extensions and trailers carry nothing we use: they are bounded
// rather than buffered without end.
constexpr std::size_t kMaxChunkExtensionBytes = 4 * 1024;
constexpr std::size_t kMaxTrailerBytes = 16 * 1024;
// Body reads go straight into the body or through this block to its file.
constexpr std::size_t kBodyBlock = 256 * 1024;

// Collects the head into our own Headers: the library's field container
// refuses values above 64 KiB, and one of our headers can be 128 KiB long.
class RequestParser : public bhttp::basic_parser<true> {
public:
    // Where body bytes go once the head has been read; false stops reading.
    std::function<bool(std::string_view)> sink;
    std::string method, target;
    int version = 11;
    Headers headers;

private:
    void on_request_impl(bhttp::verb, beast::string_view methodStr, beast::string_view tgt, int v,
                         beast::error_code&) override {
        method.assign(methodStr.data(), methodStr.size());
        target.assign(tgt.data(), tgt.size());
        version = v;
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
        if (headDone_) {
            // A trailer: counted, never kept.
            trailerBytes_ += name.size() + value.size() + 4;
            if (trailerBytes_ > kMaxTrailerBytes) ec = bhttp::error::header_limit;
            return;
        }
        headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    }
    void on_header_impl(beast::error_code&) override { headDone_ = true; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
        if (!sink || !sink(std::string_view(body.data(), body.size()))) ec = bhttp::error::body_limit;
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view ext, beast::error_code& ec) override {
        extensionBytes_ += ext.size();
        if (ext.size() > kMaxChunkExtensionBytes || extensionBytes_ > 16 * kMaxChunkExtensionBytes)
            ec = bhttp::error::bad_chunk_extension;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
        if (!sink || !sink(std::string_view(body.data(), body.size()))) ec = bhttp::error::body_limit;
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

    bool headDone_ = false;
    std::size_t trailerBytes_ = 0;
    std::size_t extensionBytes_ = 0;
};

// The last coding of Transfer-Encoding, lower-cased; empty when none.
std::string finalCoding(const Headers& headers) {
    std::string last;
    for (auto value : headers.all("Transfer-Encoding")) {
        auto comma = value.rfind(',');
        auto coding = comma == std::string_view::npos ? value : value.substr(comma + 1);
        auto semi = coding.find(';');
        if (semi != std::string_view::npos) coding = coding.substr(0, semi);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
        last.clear();
        for (char ch : coding) last.push_back(char(std::tolower(static_cast<unsigned char>(ch))));
    }
    return last;
}

bool hasControlCharacter(std::string_view path) {
    for (unsigned char ch : path)
        if (ch < 0x20 || ch == 0x7f) return true;
    return false;
}

enum class BodyOutcome { Read, TooLarge, Malformed, TimedOut, NoSpill, Gone };

// "http://host/p?q" and "/p?q" both give "/p" and "q".
void splitTarget(std::string_view target, std::string& rawPath, std::string& rawQuery) {
    if (target.starts_with("http://") || target.starts_with("https://")) {
        size_t slash = target.find('/', target.find("://") + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t q = target.find('?');
    rawPath = std::string(target.substr(0, q));
    rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

// A connection lives on one shard: its own io_context, whose thread reads,
// handles and writes its connections without locks shared with the other
// threads and sleeps in its own wait for the sockets.
struct Shard {
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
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
    int shard = -1;  // lent to; -1 parked (the server's watchMu_)
    std::condition_variable wake;
};

thread_local Runner* currentRunner = nullptr;

class ServerImpl : public Server {
public:
    ServerImpl(ServerOptions options, Handler handler)
        : options_(std::move(options)), handler_(std::move(handler)), shards_(makeShards(threadCount(options_))),
          acceptStrand_(asio::make_strand(shards_.front()->ioc)), acceptor_(acceptStrand_),
          runners_(std::make_unique<Runner[]>(2 * shards_.size())), runnerCount_(2 * shards_.size()) {}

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
        // held by handlers is lent a helper (see watchShards).
        for (std::size_t i = 0; i < shards_.size(); ++i) {
            Runner& runner = runners_[i];
            runner.shard.store(int(i), std::memory_order_relaxed);
            shards_[i]->threads.store(1);
            threads_.emplace_back([this, &runner, &shard = *shards_[i]] {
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
            });
        }
        watcher_ = std::thread([this] { watchShards(); });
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
        for (auto& s : liveStreams()) s->close();
        // Streams and answers in progress get a moment to go out.
        waitForConnections(std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
        forEachConn([](const std::shared_ptr<Conn>& c) { closeSocket(*c); });
        waitForConnections(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        {
            std::lock_guard lock(watchMu_);
            watchStop_ = true;
        }
        watchCv_.notify_all();
        if (watcher_.joinable()) watcher_.join();
        {
            // No helper is added once the watch has ended.
            std::lock_guard lock(watchMu_);
            for (auto& h : helpers_) h->wake.notify_one();
        }
        for (auto& shard : shards_) {
            shard->work.reset();
            shard->ioc.stop();
        }
        // A handler still running holds its thread: joining waits for it.
        for (auto& t : threads_) t.join();
        threads_.clear();
        for (auto& h : helpers_) h->thread.join();
        helpers_.clear();
        for (auto& s : liveStreams()) s->detach();
    }

private:
    static void closeSocket(Conn& c) {
        beast::error_code ec;
        c.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        c.stream.socket().close(ec);
    }

    void forEachConn(const std::function<void(const std::shared_ptr<Conn>&)>& fn) {
        std::vector<std::shared_ptr<Conn>> conns;
        {
            std::lock_guard lock(connsMu_);
            for (auto& [p, w] : conns_)
                if (auto c = w.lock()) conns.push_back(std::move(c));
        }
        for (auto& c : conns) asio::post(c->stream.get_executor(), [c, fn] { fn(c); });
    }

    void waitForConnections(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(connsMu_);
        connsCv_.wait_until(lock, until, [this] { return conns_.empty(); });
    }

    std::vector<std::shared_ptr<StreamImpl>> liveStreams() {
        std::vector<std::shared_ptr<StreamImpl>> out;
        std::lock_guard lock(streams_->mu);
        for (auto& [p, w] : streams_->streams)
            if (auto s = w.lock()) out.push_back(std::move(s));
        return out;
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
            auto conn = std::make_shared<Conn>(tcp::socket(std::move(socket)), bufferLimit());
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

    // g++ 12 cannot take braced lists inside coroutines; hence the two forms.
    asio::awaitable<bool> writeAll(Conn& c, asio::const_buffer a, asio::const_buffer b = {}) {
        std::array<asio::const_buffer, 2> buffers{a, b};
        // Most answers fit the socket's send buffer: written at once, they
        // need no completion handed through the scheduler to another thread.
        beast::error_code ec;
        std::size_t sent = c.stream.socket().write_some(buffers, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
        if (ec) sent = 0;
        std::size_t first = std::min(sent, a.size());
        a += first;
        b += sent - first;
        if (a.size() + b.size() == 0) co_return true;
        std::vector<asio::const_buffer> rest;
        if (a.size() > 0) rest.push_back(a);
        if (b.size() > 0) rest.push_back(b);
        c.stream.expires_after(options_.idleTimeout);
        auto [wec, n] = co_await asio::async_write(c.stream, rest, kTuple);
        co_return !wec;
    }

    asio::awaitable<void> writeSimple(Conn& c, int status, std::string_view text, bool keepAlive) {
        Headers h;
        h.set("Content-Type", "text/plain; charset=utf-8");
        std::string head = renderHead(h, HeadShape{status, 1, keepAlive, text.size(), false});
        co_await writeAll(c, asio::buffer(head), asio::buffer(text));
    }

    // Reads a little of what the client still sends, so that closing does
    // not reset the connection before the client has read our answer.
    asio::awaitable<void> lingerClose(Conn& c) {
        beast::error_code ec;
        c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        c.stream.expires_after(std::chrono::milliseconds(500));
        std::vector<char> sink(16 * 1024);
        std::size_t total = 0;
        while (total < 256 * 1024) {
            auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(sink), kTuple);
            if (rec) break;
            total += n;
        }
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
        while (!stopping_) {
            // The request is gone once it is answered: an open event stream
            // keeps nothing of it.
            Served served = co_await serveOne(conn);
            if (served.stream) {
                if (!co_await watch(c, *served.stream)) co_return;
                if (!served.stream->keepsConnection() || !served.keepAlive) co_return;
                continue;
            }
            if (!served.again) co_return;
        }
    }

    static void armDeadline(const std::shared_ptr<Conn>& conn, std::chrono::steady_clock::time_point at) {
        conn->stream.expires_never();
        conn->timedOut = false;
        conn->deadline.expires_at(at);
        conn->deadline.async_wait([weak = std::weak_ptr<Conn>(conn)](beast::error_code ec) {
            auto c = weak.lock();
            if (ec || !c) return;
            c->timedOut = true;
            beast::error_code ignored;
            c->stream.socket().cancel(ignored);
        });
    }
    static void disarmDeadline(Conn& c) { c.deadline.cancel(); }

    asio::awaitable<void> refuse(Conn& c, int status, std::string_view text) {
        co_await writeSimple(c, status, text, false);
        co_await lingerClose(c);
    }

    asio::awaitable<Served> serveOne(std::shared_ptr<Conn> conn) {
        Conn& c = *conn;
        RequestParser hp;
        hp.header_limit(std::uint32_t(std::min<std::uint64_t>(options_.maxHeaderBytes, UINT32_MAX)));
        hp.body_limit(boost::none);
        if (c.buffer.size() == 0) {
            // Idle until the first byte, within the connection's idle limit
            // rather than a timer of this read; the head's own deadline
            // starts then.
            c.stream.expires_never();
            c.idle = true;
            c.idleSince = std::chrono::steady_clock::now();
            auto room = std::min<std::size_t>(16 * 1024, c.buffer.max_size() - c.buffer.size());
            auto [ec, n] = co_await c.stream.socket().async_read_some(c.buffer.prepare(room), kTuple);
            c.idle = false;
            if (ec) co_return Served{};
            c.buffer.commit(n);
        }
        // The head is parsed from what has arrived; only a head that needs
        // more reads gets its deadline timer (most come in one piece).
        bool armed = false;
        beast::error_code ec;
        while (true) {
            ec = {};
            std::size_t used = hp.put(c.buffer.data(), ec);
            c.buffer.consume(used);
            if (!ec && hp.is_header_done()) break;
            if (ec && ec != bhttp::error::need_more) break;
            ec = {};
            if (c.buffer.size() >= c.buffer.max_size()) {
                ec = bhttp::error::header_limit;
                break;
            }
            if (!armed) {
                armDeadline(conn, std::chrono::steady_clock::now() + options_.headTimeout);
                armed = true;
            }
            auto room = std::min<std::size_t>(16 * 1024, c.buffer.max_size() - c.buffer.size());
            auto [rec, n] = co_await c.stream.async_read_some(c.buffer.prepare(room), kTuple);
            if (rec) {
                ec = c.timedOut ? beast::error_code(beast::error::timeout) : beast::error_code(bhttp::error::partial_message);
                break;
            }
            c.buffer.commit(n);
        }
        if (armed) disarmDeadline(c);
        if (ec) {
            if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
                co_await refuse(c, 431, "Request Header Fields Too Large\n");
            } else if (ec == beast::error::timeout) {
                co_await refuse(c, 408, "Request Timeout\n");
            } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                       ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                co_await writeSimple(c, 400, "Bad Request\n", false);
            }
            co_return Served{};
        }
        if (stopping_) co_return Served{};

        Request req;
        bool keepAlive = hp.keep_alive();
        int minor = hp.version % 10;
        req.method = std::move(hp.method);
        req.target = std::move(hp.target);
        req.headers = std::move(hp.headers);
        splitTarget(req.target, req.rawPath, req.rawQuery);
        auto decoded = decodePath(req.rawPath);
        // A NUL or control byte in a path would reach file names and logs.
        if (!decoded || req.rawPath.empty() || req.rawPath.front() != '/' || hasControlCharacter(*decoded)) {
            co_await refuse(c, 400, "Bad Request\n");
            co_return Served{};
        }
        // Framing other than chunked would leave the body to be read as the
        // next request; a missing or doubled Host leaves the target unclear.
        std::size_t hosts = req.headers.count("Host");
        bool hasCoding = req.headers.has("Transfer-Encoding");
        if ((hasCoding && finalCoding(req.headers) != "chunked") || hosts > 1 || (hosts == 0 && minor >= 1)) {
            co_await refuse(c, 400, "Bad Request\n");
            co_return Served{};
        }
        req.path = std::move(*decoded);
        req.remoteAddress = c.remoteAddress;
        req.remotePort = c.remotePort;

        if (!hp.is_done()) {
            std::uint64_t limit = options_.bodyLimit ? options_.bodyLimit(req.path) : RouteOptions{}.maxBodyBytes;
            if (hp.content_length() && *hp.content_length() > limit) {
                co_await refuse(c, 413, "Request Entity Too Large\n");
                co_return Served{};
            }
            // The route and its session check see the head before a byte of
            // the body is taken.
            if (options_.admitBody) {
                Response refusal;
                bool admitted = false;
                try {
                    HandlerMark mark(*this);
                    admitted = options_.admitBody(req, refusal);
                } catch (const std::exception& e) {
                    log::line("[http] admission failed on {} {}: {}", req.method, req.path, e.what());
                    refusal = Response();
                    refusal.send(500, "text/plain; charset=utf-8", "Internal Server Error\n");
                }
                if (!admitted) {
                    if (refusal.status == 0 || refusal.status == 200) refusal.status = 403;
                    if (co_await sendBuffered(c, refusal, false, minor, req.method == "HEAD")) co_await lingerClose(c);
                    co_return Served{};
                }
            }
            if (equalsIgnoreCase(req.header("Expect"), "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                if (!co_await writeAll(c, asio::buffer(kContinue))) co_return Served{};
            }
            switch (co_await readBody(conn, hp, limit, req)) {
                case BodyOutcome::Read: break;
                case BodyOutcome::TooLarge: co_await refuse(c, 413, "Request Entity Too Large\n"); co_return Served{};
                case BodyOutcome::Malformed: co_await refuse(c, 400, "Bad Request\n"); co_return Served{};
                case BodyOutcome::TimedOut: co_await refuse(c, 408, "Request Timeout\n"); co_return Served{};
                case BodyOutcome::NoSpill: co_await refuse(c, 503, "Service Unavailable\n"); co_return Served{};
                case BodyOutcome::Gone: co_return Served{};
            }
        }

        Response res;
        bool isHead = req.method == "HEAD";
        // Held by the frame while the handler runs: the factory, gone after
        // it, captures one pointer and needs no allocation of its own.
        struct StreamStart {
            ServerImpl* server;
            const std::shared_ptr<Conn>* conn;
            bool keepAlive;
            int minor;
        } streamStart{this, &conn, keepAlive, minor};
        res.streamFactory = [start = &streamStart](Response& r) -> std::shared_ptr<Stream> {
            auto& [self, owner, alive, httpMinor] = *start;
            bool chunked = httpMinor >= 1;
            auto s = std::make_shared<StreamImpl>(*owner, chunked, self->streams_);
            {
                std::lock_guard lock(self->streams_->mu);
                self->streams_->streams.emplace(s.get(), s);
            }
            HeadShape shape{r.status, httpMinor, chunked && alive, std::nullopt, chunked};
            s->start(renderHead(r.headers, shape));
            return s;
        };

        std::atomic<int>& active = c.shard->active;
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

        // A long header (the body mirror) must not stay with the connection.
        if (c.buffer.size() == 0 && c.buffer.capacity() > 16 * 1024) c.buffer.shrink_to_fit();
        if (res.stream()) {
            auto s = std::dynamic_pointer_cast<StreamImpl>(res.stream());
            co_return Served{false, std::move(s), keepAlive};
        }
        if (stopping_) keepAlive = false;
        bool ok = res.file() ? co_await sendFile(c, req, res, keepAlive, minor, isHead)
                             : co_await sendBuffered(c, res, keepAlive, minor, isHead);
        co_return Served{ok && keepAlive, nullptr, false};
    }

    void runHandler(Request& req, Response& res) {
        HandlerMark mark(*this);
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

    // Waits on the socket while the event stream is open: a read that ends
    // means the client left. True when the stream ended and the connection
    // may serve another request.
    asio::awaitable<bool> watch(Conn& c, StreamImpl& s) {
        while (!s.finished()) {
            c.stream.expires_never();
            c.watching = true;
            auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(4096), kTuple);
            c.watching = false;
            if (ec) {
                if (ec == asio::error::operation_aborted && s.finished()) break;
                s.departed();
                co_return false;
            }
            c.buffer.commit(n);
            // A client that talks while it should listen is not served further.
            if (c.buffer.size() > 64 * 1024) {
                s.departed();
                co_return false;
            }
        }
        co_return !stopping_;
    }

    // The time a body of `bytes` may take from `start`.
    std::chrono::steady_clock::time_point bodyDeadline(std::chrono::steady_clock::time_point start,
                                                       std::uint64_t bytes) const {
        auto rate = std::max<std::uint64_t>(options_.minBodyRate, 1);
        return start + options_.bodyTimeout + std::chrono::milliseconds(bytes * 1000 / rate);
    }

    static BodyOutcome readFailure(const Conn& c, const beast::error_code& ec) {
        if (c.timedOut || ec == beast::error::timeout) return BodyOutcome::TimedOut;
        if (ec == bhttp::error::body_limit) return BodyOutcome::TooLarge;
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return BodyOutcome::Gone;
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) return BodyOutcome::Malformed;
        return BodyOutcome::Gone;
    }

    // Only called once the route admitted the body, so a spill file is
    // never made for a request that is then refused.
    asio::awaitable<BodyOutcome> readBody(std::shared_ptr<Conn> conn, RequestParser& p, std::uint64_t limit,
                                          Request& req) {
        Conn& c = *conn;
        struct Disarm {
            Conn& c;
            ~Disarm() { disarmDeadline(c); }
        } disarm{c};
        std::optional<TempFile> spill;
        auto toDisk = [&]() -> bool {
            auto f = TempFile::create(options_.tempDir, "qm-body-");
            if (!f) {
                log::line("[http] request body: {}", f.error().message);
                return false;
            }
            spill = std::move(*f);
            req.ownTempFile(spill->path());
            if (!spill->write(req.body)) return false;
            req.body.clear();
            req.body.shrink_to_fit();
            return true;
        };
        auto finish = [&](std::uint64_t total) {
            if (spill) {
                spill->close();
                req.bodyFile = spill->path();
            }
            req.bodySize = total;
        };
        const auto start = std::chrono::steady_clock::now();

        if (p.content_length()) {
            // Known length: read past the parser, in large blocks, straight
            // into the body or its file.
            const std::uint64_t length = *p.content_length();
            armDeadline(conn, bodyDeadline(start, length));
            std::vector<char> block;
            if (length > options_.memoryBodyBytes) {
                if (!toDisk()) co_return BodyOutcome::NoSpill;
                block.resize(kBodyBlock);
            } else {
                req.body.resize(std::size_t(length));
            }
            std::uint64_t got = 0;
            auto take = [&](const char* data, std::size_t n) -> bool {
                if (spill) return spill->write(std::string_view(data, n)).has_value();
                std::memcpy(req.body.data() + got, data, n);
                return true;
            };
            std::size_t buffered = std::size_t(std::min<std::uint64_t>(c.buffer.size(), length));
            if (buffered > 0) {
                if (!take(static_cast<const char*>(c.buffer.data().data()), buffered)) co_return BodyOutcome::NoSpill;
                c.buffer.consume(buffered);
                got = buffered;
            }
            while (got < length) {
                std::size_t want = std::size_t(std::min<std::uint64_t>(length - got, spill ? block.size() : length - got));
                char* into = spill ? block.data() : req.body.data() + got;
                auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(into, want), kTuple);
                if (ec) co_return readFailure(c, ec);
                if (spill && !spill->write(std::string_view(block.data(), n))) co_return BodyOutcome::NoSpill;
                got += n;
            }
            finish(length);
            co_return BodyOutcome::Read;
        }

        // Chunked: the parser frames it; the buffer is made large enough
        // for full-sized reads.
        std::uint64_t total = 0;
        bool noSpill = false;
        p.sink = [&](std::string_view bytes) {
            total += bytes.size();
            if (total > limit) return false;
            if (!spill && total > options_.memoryBodyBytes && !toDisk()) {
                noSpill = true;
                return false;
            }
            if (spill) {
                if (!spill->write(bytes)) {
                    noSpill = true;
                    return false;
                }
            } else {
                req.body.append(bytes);
            }
            return true;
        };
        p.body_limit(limit);
        c.buffer.reserve(std::min<std::size_t>(kBodyBlock / 2, c.buffer.max_size()));
        while (!p.is_done()) {
            armDeadline(conn, bodyDeadline(start, total));
            auto [ec, n] = co_await bhttp::async_read_some(c.stream, c.buffer, p, kTuple);
            if (noSpill) co_return BodyOutcome::NoSpill;
            if (ec) co_return readFailure(c, ec);
        }
        p.sink = nullptr;
        finish(total);
        co_return BodyOutcome::Read;
    }

    asio::awaitable<bool> sendBuffered(Conn& c, Response& res, bool keepAlive, int minor, bool isHead) {
        const std::string& body = res.body();
        std::optional<std::uint64_t> length;
        if (!bodyless(res.status)) {
            length = body.size();
            // A HEAD handler may announce the length of a body it did not make.
            if (isHead && body.empty()) {
                auto declared = res.headers.get("Content-Length");
                std::uint64_t v = 0;
                auto [p, err] = std::from_chars(declared.data(), declared.data() + declared.size(), v);
                if (!declared.empty() && err == std::errc() && p == declared.data() + declared.size()) length = v;
            }
        }
        std::string head = renderHead(res.headers, HeadShape{res.status, minor, keepAlive, length, false});
        if (isHead || bodyless(res.status) || body.empty()) co_return co_await writeAll(c, asio::buffer(head));
        co_return co_await writeAll(c, asio::buffer(head), asio::buffer(body));
    }

    asio::awaitable<bool> sendFile(Conn& c, const Request& req, Response& res, bool keepAlive, int minor,
                                   bool isHead) {
        const FileBody& fb = *res.file();
        int fd = ::open(fb.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            log::line("[http] open {} for {}: {}", fb.path.string(), req.path, std::strerror(errno));
            co_await writeSimple(c, 500, "Internal Server Error\n", keepAlive);
            co_return true;
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        std::string head = renderHead(res.headers, HeadShape{res.status, minor, keepAlive, fb.length, false});
        if (!co_await writeAll(c, asio::buffer(head))) co_return false;
        if (isHead) co_return true;
        std::vector<char> chunk(std::size_t(std::min<std::uint64_t>(kFileChunk, std::max<std::uint64_t>(fb.length, 1))));
        std::uint64_t offset = fb.offset, left = fb.length;
        while (left > 0) {
            std::size_t want = std::size_t(std::min<std::uint64_t>(left, chunk.size()));
            ssize_t got = ::pread(fd, chunk.data(), want, off_t(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // The file shrank under us: the announced length cannot be kept.
                log::line("[http] read {}: {}", fb.path.string(), got < 0 ? std::strerror(errno) : "short file");
                co_return false;
            }
            if (!co_await writeAll(c, asio::buffer(chunk.data(), std::size_t(got)))) co_return false;
            offset += std::uint64_t(got);
            left -= std::uint64_t(got);
        }
        co_return true;
    }

    static unsigned threadCount(const ServerOptions& o) {
        return std::max({1u, o.networkThreads, o.workerThreads});
    }
    static std::vector<std::unique_ptr<Shard>> makeShards(unsigned n) {
        std::vector<std::unique_ptr<Shard>> shards;
        for (unsigned i = 0; i < n; ++i) shards.push_back(std::make_unique<Shard>());
        return shards;
    }

    // Every tick, a shard whose threads are all inside handlers that were
    // already running at the tick before is lent a helper thread, which
    // serves the shard's other connections until one of its own threads is
    // free again. Helpers are made on first need, at most one per shard in
    // all, and wait parked between loans. The watch rests after a second
    // without a handler anywhere until the next one begins.
    void watchShards() {
        std::unique_lock lock(watchMu_);
        int quietTicks = 0;
        std::vector<int> held(shards_.size()), running(shards_.size());
        while (!watchStop_) {
            if (watchResting_.load(std::memory_order_relaxed)) {
                watchCv_.wait(lock, [this] { return watchStop_ || !watchResting_.load(); });
                quietTicks = 0;
                continue;
            }
            watchCv_.wait_for(lock, kWatchTick, [this] { return watchStop_; });
            if (watchStop_) break;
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
                if ((seq & 1) != 0 && seq == r.seen) ++held[std::size_t(shard)];
                r.seen = seq;
            }
            for (std::size_t s = 0; s < shards_.size(); ++s) {
                shards_[s]->held.store(held[s], std::memory_order_relaxed);
                if (running[s] > 0 && held[s] >= running[s]) lendHelper(s);
            }
            quietTicks = moved ? 0 : quietTicks + 1;
            if (quietTicks >= kTicksBeforeRest) watchResting_.store(true);
        }
    }

    // Called with watchMu_ held.
    void lendHelper(std::size_t shard) {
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
            idle->thread = std::thread([this, idle] { runHelper(*idle); });
        }
        idle->shard = int(shard);
        idle->wake.notify_one();
    }

    void runHelper(Helper& h) {
        currentRunner = h.runner;
        std::unique_lock lock(watchMu_);
        while (true) {
            h.wake.wait(lock, [&] { return watchStop_ || h.shard >= 0; });
            if (watchStop_) return;
            const int lent = h.shard;
            Shard& shard = *shards_[std::size_t(lent)];
            lock.unlock();
            shard.threads.fetch_add(1);
            h.runner->shard.store(lent, std::memory_order_relaxed);
            // Until another thread of the shard is free besides this one.
            while (!shard.ioc.stopped() && shard.threads.load() - shard.held.load(std::memory_order_relaxed) < 2) {
                try {
                    shard.ioc.run_one_for(kWatchTick * 5);
                } catch (const std::exception& e) {
                    log::line("[http] network thread: {}", e.what());
                }
            }
            h.runner->shard.store(-1, std::memory_order_relaxed);
            shard.threads.fetch_sub(1);
            lock.lock();
            h.shard = -1;
        }
    }

    // Marks the calling thread as inside a handler for the watch; the watch
    // is woken from its rest by the first handler after a quiet second.
    struct HandlerMark {
        Runner* runner;
        explicit HandlerMark(ServerImpl& server) : runner(currentRunner) {
            if (!runner) return;
            runner->seq.store(runner->seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            if (server.watchResting_.load(std::memory_order_relaxed)) server.wakeWatch();
        }
        ~HandlerMark() {
            if (runner) runner->seq.store(runner->seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
    };

    void wakeWatch() {
        {
            std::lock_guard lock(watchMu_);
            if (!watchResting_.load()) return;
            watchResting_.store(false);
        }
        watchCv_.notify_all();
    }

    static constexpr std::chrono::milliseconds kWatchTick{10};
    static constexpr int kTicksBeforeRest = 100;

    ServerOptions options_;
    Handler handler_;
    std::vector<std::unique_ptr<Shard>> shards_;
    asio::strand<asio::io_context::executor_type> acceptStrand_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
    std::size_t nextShard_ = 0;  // accept strand only

    // One per home thread, then one per helper.
    std::unique_ptr<Runner[]> runners_;
    std::size_t runnerCount_;
    std::mutex watchMu_;
    std::condition_variable watchCv_;
    bool watchStop_ = false;  // watchMu_
    std::atomic<bool> watchResting_{false};
    std::thread watcher_;
    std::vector<std::unique_ptr<Helper>> helpers_;  // watchMu_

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
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
            return fail(std::string("setrlimit: ") + std::strerror(errno));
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
