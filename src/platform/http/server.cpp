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

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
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

struct Conn {
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    // Strand only.
    bool idle = false;
    bool watching = false;
};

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
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
        headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
        if (!sink || !sink(std::string_view(body.data(), body.size()))) ec = bhttp::error::body_limit;
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
        if (!sink || !sink(std::string_view(body.data(), body.size()))) ec = bhttp::error::body_limit;
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}
};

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

class ServerImpl : public Server {
public:
    ServerImpl(ServerOptions options, Handler handler)
        : options_(std::move(options)), handler_(std::move(handler)),
          acceptStrand_(asio::make_strand(ioc_)), acceptor_(acceptStrand_), work_(asio::make_work_guard(ioc_)) {}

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
        return {};
    }

    std::uint16_t port() const override { return port_; }

    void start() override {
        std::lock_guard lock(lifeMu_);
        if (started_ || stopped_) return;
        started_ = true;
        asio::co_spawn(acceptStrand_, acceptLoop(), asio::detached);
        // Handlers run inline on these threads, so they are the bounded
        // pool: a blocked handler holds one and the others go on serving.
        unsigned n = std::max({1u, options_.networkThreads, options_.workerThreads});
        for (unsigned i = 0; i < n; ++i)
            threads_.emplace_back([this] {
                // A library fault in one connection must not end the process.
                while (true) {
                    try {
                        ioc_.run();
                        return;
                    } catch (const std::exception& e) {
                        log::line("[http] network thread: {}", e.what());
                    }
                }
            });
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
            activeCv_.wait_until(lock, deadline, [this] { return active_ == 0; });
        }
        for (auto& s : liveStreams()) s->close();
        // Streams and answers in progress get a moment to go out.
        waitForConnections(std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
        forEachConn([](const std::shared_ptr<Conn>& c) { closeSocket(*c); });
        waitForConnections(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        work_.reset();
        ioc_.stop();
        // A handler still running holds its thread: joining waits for it.
        for (auto& t : threads_) t.join();
        threads_.clear();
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
            auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), kTuple);
            if (ec) {
                if (stopping_ || ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
                // Out of descriptors and the like: give the system a moment.
                log::line("[http] accept: {}", ec.message());
                backoff.expires_after(std::chrono::milliseconds(50));
                co_await backoff.async_wait(kTuple);
                continue;
            }
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto conn = std::make_shared<Conn>(tcp::socket(std::move(socket)));
            {
                std::lock_guard lock(connsMu_);
                conns_.emplace(conn.get(), conn);
            }
            asio::co_spawn(conn->stream.get_executor(), session(conn), asio::detached);
        }
    }

    // g++ 12 cannot take braced lists inside coroutines; hence the two forms.
    asio::awaitable<bool> writeAll(Conn& c, asio::const_buffer a, asio::const_buffer b = {}) {
        std::vector<asio::const_buffer> buffers;
        buffers.push_back(a);
        if (b.size() > 0) buffers.push_back(b);
        c.stream.expires_after(options_.idleTimeout);
        auto [ec, n] = co_await asio::async_write(c.stream, buffers, kTuple);
        co_return !ec;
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

    asio::awaitable<void> session(std::shared_ptr<Conn> conn) {
        try {
            co_await serveConnection(conn);
        } catch (const std::exception& e) {
            log::line("[http] connection failed: {}", e.what());
        }
        closeSocket(*conn);
        {
            std::lock_guard lock(connsMu_);
            conns_.erase(conn.get());
        }
        connsCv_.notify_all();
    }

    asio::awaitable<void> serveConnection(std::shared_ptr<Conn> conn) {
        Conn& c = *conn;
        while (!stopping_) {
            RequestParser hp;
            hp.header_limit(std::uint32_t(std::min<std::uint64_t>(options_.maxHeaderBytes, UINT32_MAX)));
            hp.body_limit(boost::none);
            c.stream.expires_after(options_.idleTimeout);
            c.idle = true;
            auto [ec, n] = co_await bhttp::async_read_header(c.stream, c.buffer, hp, kTuple);
            c.idle = false;
            if (ec) {
                if (ec == bhttp::error::header_limit) {
                    co_await writeSimple(c, 431, "Request Header Fields Too Large\n", false);
                    co_await lingerClose(c);
                } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                    co_await writeSimple(c, 400, "Bad Request\n", false);
                }
                co_return;
            }
            if (stopping_) co_return;

            Request req;
            bool keepAlive = hp.keep_alive();
            int minor = hp.version % 10;
            req.method = std::move(hp.method);
            req.target = std::move(hp.target);
            req.headers = std::move(hp.headers);
            splitTarget(req.target, req.rawPath, req.rawQuery);
            auto decoded = decodePath(req.rawPath);
            if (!decoded || req.rawPath.empty() || req.rawPath.front() != '/') {
                co_await writeSimple(c, 400, "Bad Request\n", false);
                co_return;
            }
            req.path = std::move(*decoded);
            {
                beast::error_code epErr;
                auto ep = c.stream.socket().remote_endpoint(epErr);
                if (!epErr) {
                    req.remoteAddress = ep.address().to_string();
                    req.remotePort = ep.port();
                }
            }

            std::uint64_t limit = options_.bodyLimit ? options_.bodyLimit(req.path) : RouteOptions{}.maxBodyBytes;
            if (hp.content_length() && *hp.content_length() > limit) {
                co_await writeSimple(c, 413, "Request Entity Too Large\n", false);
                co_await lingerClose(c);
                co_return;
            }
            if (!hp.is_done()) {
                if (equalsIgnoreCase(req.header("Expect"), "100-continue")) {
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    if (!co_await writeAll(c, asio::buffer(kContinue))) co_return;
                }
                bool tooLarge = false;
                if (!co_await readBody(c, hp, limit, req, tooLarge)) {
                    if (tooLarge) {
                        co_await writeSimple(c, 413, "Request Entity Too Large\n", false);
                        co_await lingerClose(c);
                    }
                    co_return;
                }
            }

            Response res;
            bool isHead = req.method == "HEAD";
            res.streamFactory = [this, conn, keepAlive, minor](Response& r) -> std::shared_ptr<Stream> {
                bool chunked = minor >= 1;
                auto s = std::make_shared<StreamImpl>(conn, chunked, streams_);
                {
                    std::lock_guard lock(streams_->mu);
                    streams_->streams.emplace(s.get(), s);
                }
                HeadShape shape{r.status, minor, chunked && keepAlive, std::nullopt, chunked};
                s->start(renderHead(r.headers, shape));
                return s;
            };

            {
                std::lock_guard lock(activeMu_);
                ++active_;
            }
            // Inline: a hand-off to other threads and back costs more than
            // the whole of a small request.
            runHandler(req, res);
            {
                std::lock_guard lock(activeMu_);
                --active_;
            }
            activeCv_.notify_all();
            res.streamFactory = nullptr;

            // A long header (the body mirror) must not stay with the connection.
            if (c.buffer.size() == 0 && c.buffer.capacity() > 16 * 1024) c.buffer.shrink_to_fit();
            if (res.stream()) {
                auto s = std::dynamic_pointer_cast<StreamImpl>(res.stream());
                if (!s) co_return;
                if (!co_await watch(c, *s)) co_return;
                if (!s->keepsConnection() || !keepAlive) co_return;
                continue;
            }
            if (stopping_) keepAlive = false;
            bool ok = res.file() ? co_await sendFile(c, req, res, keepAlive, minor, isHead)
                                 : co_await sendBuffered(c, res, keepAlive, minor, isHead);
            if (!ok || !keepAlive) co_return;
        }
    }

    void runHandler(Request& req, Response& res) {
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

    asio::awaitable<bool> readBody(Conn& c, RequestParser& p, std::uint64_t limit, Request& req, bool& tooLarge) {
        std::optional<TempFile> spill;
        std::uint64_t total = 0;
        bool failed = false;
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
        if (p.content_length() && *p.content_length() > options_.memoryBodyBytes) {
            if (!toDisk()) co_return false;
        } else if (p.content_length()) {
            req.body.reserve(std::size_t(*p.content_length()));
        }
        p.sink = [&](std::string_view bytes) {
            total += bytes.size();
            if (total > limit) {
                tooLarge = true;
                return false;
            }
            if (!spill && total > options_.memoryBodyBytes && !toDisk()) {
                failed = true;
                return false;
            }
            if (spill) {
                if (!spill->write(bytes)) {
                    failed = true;
                    return false;
                }
            } else {
                req.body.append(bytes);
            }
            return true;
        };
        p.body_limit(limit);
        while (!p.is_done()) {
            c.stream.expires_after(options_.idleTimeout);
            auto [ec, n] = co_await bhttp::async_read_some(c.stream, c.buffer, p, kTuple);
            if (ec == bhttp::error::body_limit && !failed) tooLarge = true;
            if (ec) co_return false;
        }
        p.sink = nullptr;
        if (spill) {
            spill->close();
            req.bodyFile = spill->path();
        }
        req.bodySize = total;
        co_return true;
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

    ServerOptions options_;
    Handler handler_;
    asio::io_context ioc_;
    asio::strand<asio::io_context::executor_type> acceptStrand_;
    tcp::acceptor acceptor_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;

    std::mutex lifeMu_;
    bool started_ = false;
    bool stopped_ = false;
    std::atomic<bool> stopping_{false};

    std::mutex activeMu_;
    std::condition_variable activeCv_;
    int active_ = 0;

    std::mutex connsMu_;
    std::condition_variable connsCv_;
    std::unordered_map<Conn*, std::weak_ptr<Conn>> conns_;

    std::shared_ptr<StreamRegistry> streams_ = std::make_shared<StreamRegistry>();
};

}  // namespace

Result<std::unique_ptr<Server>> Server::listen(ServerOptions options, Handler handler) {
    auto server = std::make_unique<ServerImpl>(std::move(options), std::move(handler));
    QM_TRY(server->open());
    return std::unique_ptr<Server>(std::move(server));
}

}  // namespace quillmar::http
