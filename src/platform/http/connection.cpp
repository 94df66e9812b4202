/*
 * Sends answers over one connection and ends it. Each send first offers its bytes to the socket
 * directly in writeNow(), and only what the socket did not take goes through an asynchronous write
 * with a timeout. Buffered answers and short texts are rendered to a head plus body and passed to
 * writeAll() together; a file's head goes first and its bytes follow in pieces. The buffers handed
 * down are views, so the string or vector behind them must live until the awaited write returns.
 */
#include "platform/http/connection.h"

#include "platform/http/wire.h"
#include "platform/log.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace quillmar::http::detail {

namespace {

// The most read from a file at once, and so the most memory one file answer holds for its bytes.
constexpr std::size_t kFileChunk = 64 * 1024;

}  // namespace

// Errors land in ec and are dropped, so a socket the peer has already torn down, or one closed
// before, does not throw here.
void closeSocket(Conn& c) {
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c.stream.socket().close(ec);
}

// Moving the timer cancels an earlier wait, whose handler then sees an error and does nothing. The
// handler holds the connection weakly, so a pending deadline does not keep it alive. The stream's
// own timeout is switched off first: left over from a write, it could close the socket before this
// deadline fires.
void armDeadline(const std::shared_ptr<Conn>& conn, std::chrono::steady_clock::time_point at) {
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

// g++ 12 cannot take braced lists inside coroutines; hence the two forms.
bool writeNow(Conn& c, asio::const_buffer& a, asio::const_buffer& b) {
    std::array<asio::const_buffer, 2> buffers{a, b};
    beast::error_code ec;
    std::size_t sent = c.stream.socket().write_some(buffers, ec);
    // A full send buffer is not a failure: it counts as zero bytes sent and both buffers stay
    // whole for the asynchronous write.
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return false;
    if (ec) sent = 0;
    // The bytes sent are taken from a first, then from b. With 100 bytes in a, 500 in b and 250
    // sent, a ends empty and b has 350 left.
    std::size_t first = std::min(sent, a.size());
    a += first;
    b += sent - first;
    return true;
}

asio::awaitable<bool> writeAll(Conn& c, asio::const_buffer a, asio::const_buffer b) {
    // Most answers fit the socket's send buffer: written at once, they
    // need no completion handed through the scheduler to another thread.
    if (!writeNow(c, a, b)) co_return false;
    if (a.size() + b.size() == 0) co_return true;
    std::vector<asio::const_buffer> rest;
    if (a.size() > 0) rest.push_back(a);
    if (b.size() > 0) rest.push_back(b);
    // Noted so that the wait for the next request knows it has a timeout to clear.
    c.streamTimed = true;
    c.stream.expires_after(c.writeTimeout);
    auto [wec, n] = co_await asio::async_write(c.stream, rest, kTuple);
    co_return !wec;
}

asio::awaitable<void> writeSimple(Conn& c, int status, std::string_view text, bool keepAlive) {
    Headers h;
    h.set("Content-Type", "text/plain; charset=utf-8");
    // The head lives in this coroutine's frame until the write is done; the bytes of text belong
    // to the caller and must last as long.
    std::string head = renderHead(h, HeadShape{status, 1, keepAlive, text.size(), false});
    co_await writeAll(c, asio::buffer(head), asio::buffer(text));
}

asio::awaitable<void> lingerClose(Conn& c) {
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.streamTimed = true;
    // Set once before the loop, so the half second covers all the reads together and a client
    // sending slowly cannot stretch it.
    c.stream.expires_after(std::chrono::milliseconds(500));
    std::vector<char> sink(16 * 1024);
    std::size_t total = 0;
    // Stops on an error, the end of input or the timeout, or once 256 KiB have been thrown away.
    // The socket stays open; closing it is left to the caller.
    while (total < 256 * 1024) {
        auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(sink), kTuple);
        if (rec) break;
        total += n;
    }
}

asio::awaitable<void> refuse(Conn& c, int status, std::string_view text) {
    co_await writeSimple(c, status, text, false);
    co_await lingerClose(c);
}

std::string bufferedHead(const Response& res, bool keepAlive, int minor, bool isHead, bool& withBody) {
    const std::string& body = res.body();
    // Stays empty for a status that has no body, so that the head is rendered without a length.
    std::optional<std::uint64_t> length;
    if (!bodyless(res.status)) {
        length = body.size();
        // A HEAD handler may announce the length of a body it did not make.
        if (isHead && body.empty()) {
            auto declared = res.headers.get("Content-Length");
            std::uint64_t v = 0;
            auto [p, err] = std::from_chars(declared.data(), declared.data() + declared.size(), v);
            // Taken only when the whole field is a number: "1234" announces 1234, while "12x" or
            // an overflowing value leaves the length at 0.
            if (!declared.empty() && err == std::errc() && p == declared.data() + declared.size()) length = v;
        }
    }
    withBody = !isHead && !bodyless(res.status) && !body.empty();
    return renderHead(res.headers, HeadShape{res.status, minor, keepAlive, length, false});
}

asio::awaitable<bool> sendBuffered(Conn& c, Response& res, bool keepAlive, int minor, bool isHead) {
    bool withBody = false;
    std::string head = bufferedHead(res, keepAlive, minor, isHead, withBody);
    if (!withBody) co_return co_await writeAll(c, asio::buffer(head));
    // Head and body go down together, so a small answer can leave in a single write.
    co_return co_await writeAll(c, asio::buffer(head), asio::buffer(res.body()));
}

asio::awaitable<bool> sendFile(Conn& c, const Request& req, Response& res, bool keepAlive, int minor, bool isHead) {
    const FileBody& fb = *res.file();
    // Opened before the head goes out, while a failure can still be answered with a 500.
    int fd = ::open(fb.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log::line("[http] open {} for {}: {}", fb.path.string(), req.path, std::strerror(errno));
        co_await writeSimple(c, 500, "Internal Server Error\n", keepAlive);
        co_return true;
    }
    // Closes the descriptor on every way out, also when the coroutine is destroyed while it waits.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string head = renderHead(res.headers, HeadShape{res.status, minor, keepAlive, fb.length, false});
    if (!co_await writeAll(c, asio::buffer(head))) co_return false;
    if (isHead) co_return true;
    // No larger than the range needs: 10 bytes take a 10-byte buffer, 200000 take 64 KiB. The
    // minimum of 1 keeps the buffer from being empty for a file of no length.
    std::vector<char> chunk(std::size_t(std::min<std::uint64_t>(kFileChunk, std::max<std::uint64_t>(fb.length, 1))));
    std::uint64_t offset = fb.offset, left = fb.length;
    while (left > 0) {
        std::size_t want = std::size_t(std::min<std::uint64_t>(left, chunk.size()));
        // Reads at an explicit offset, so a range starts where it should without a seek. A short
        // read is fine, as offset and left move by what came: 200000 bytes go out as three pieces
        // of 65536 and one of 3392 when each read is full.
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

}  // namespace quillmar::http::detail
