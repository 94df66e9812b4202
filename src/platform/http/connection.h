// One accepted connection of the HTTP server and the writes it is answered
// with: short refusals, buffered answers and files.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quillmar::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Shard;

struct Conn {
    // The buffer limit bounds what a client can make us hold: a head, a chunk
    // line, a trailer.
    Conn(tcp::socket s, std::size_t bufferLimit, std::chrono::seconds writeTimeout)
        : stream(std::move(s)), buffer(bufferLimit), deadline(stream.get_executor()), idleTimer(stream.get_executor()),
          writeTimeout(writeTimeout) {}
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
    Shard* shard = nullptr;                           // the one it lives on
    // The peer, read once when the connection is accepted.
    std::string remoteAddress;
    std::uint16_t remotePort = 0;
    // Strand only.
    bool idle = false;
    bool watching = false;
    // What a write that does not complete at once may take.
    std::chrono::seconds writeTimeout;
    // The stream's own timeout may be armed (by a write or a linger), so the
    // wait for the next request clears it; most connections never arm it.
    bool streamTimed = false;
    // Storage of the last request's field lists, empty, for the next one.
    Headers requestFields, answerFields;
};

void closeSocket(Conn& c);

// Until `at`, after which a read of the connection ends with timedOut set.
void armDeadline(const std::shared_ptr<Conn>& conn, std::chrono::steady_clock::time_point at);
inline void disarmDeadline(Conn& c) { c.deadline.cancel(); }

// Writes what the socket takes at once, leaving the rest in a and b. False
// when the client is gone.
bool writeNow(Conn& c, asio::const_buffer& a, asio::const_buffer& b);

// Writes both buffers. False when the client is gone.
asio::awaitable<bool> writeAll(Conn& c, asio::const_buffer a, asio::const_buffer b = {});

// A plain-text answer of the given status.
asio::awaitable<void> writeSimple(Conn& c, int status, std::string_view text, bool keepAlive);

// Reads a little of what the client still sends, so that closing does not
// reset the connection before the client has read our answer.
asio::awaitable<void> lingerClose(Conn& c);

// A plain-text answer, then the connection's end.
asio::awaitable<void> refuse(Conn& c, int status, std::string_view text);

// The head of the handler's answer from memory; withBody says whether the
// body follows it.
std::string bufferedHead(const Response& res, bool keepAlive, int minor, bool isHead, bool& withBody);

// The handler's answer from memory, or from its file. False when the client
// is gone (or the file could not be sent whole).
asio::awaitable<bool> sendBuffered(Conn& c, Response& res, bool keepAlive, int minor, bool isHead);
asio::awaitable<bool> sendFile(Conn& c, const Request& req, Response& res, bool keepAlive, int minor, bool isHead);

}  // namespace quillmar::http::detail
