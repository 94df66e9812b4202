// The HTTP/1.1 server: connections are coroutines dealt in turn to a set of
// threads, each with its own io_context, that is also the handler pool: a
// handler runs inline in its connection's coroutine on its thread. Blocking
// calls are fine: a thread whose handler has run past a tick of the server's
// watch (10 ms) gets a helper thread for its other connections while it
// waits, up to one helper per thread in all. Event streams hold no thread.
// Buffered answers carry Content-Length; an event stream is sent chunked (to
// HTTP/1.0 clients without framing, ending with the connection) and, while it
// is open, the connection only watches its socket for the client leaving.
// A handler that throws gets a 500 answer and a "[http] " log line.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillmar::http {

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0 picks a free one
    // The server runs the larger of the two thread counts (and helpers, see
    // above): there is no separate network thread, each thread reads,
    // handles and writes.
    unsigned networkThreads = 1;
    unsigned workerThreads = 16;
    std::uint64_t maxHeaderBytes = 160 * 1024;  // one header line may reach 128 KiB
    std::uint64_t memoryBodyBytes = 1 << 20;    // larger bodies go to a temporary file
    std::filesystem::path tempDir;              // empty: the system's
    std::chrono::seconds idleTimeout{120};      // waiting for a request's first byte
    // A head must be complete this long after its first byte (408 after).
    std::chrono::milliseconds headTimeout{30'000};
    // A body must be complete within bodyTimeout plus its size at
    // minBodyRate, so a large upload may take longer but never trickle.
    std::chrono::milliseconds bodyTimeout{60'000};
    std::uint64_t minBodyRate = 32 * 1024;  // bytes per second
    // Connections served at once, event streams aside (503 above it); 0
    // takes it from the descriptor limit. Event streams have a reserve of
    // a quarter of it on top, so open streams never lock out requests.
    std::size_t maxConnections = 0;
    // The body limit for a path, asked before the body is read (413 above it).
    std::function<std::uint64_t(std::string_view path)> bodyLimit;
    // Asked once the head is read and before any byte of a body is: false
    // refuses the body, and `res` is answered before the connection closes.
    std::function<bool(Request& req, Response& res)> admitBody;
};

// Raises the soft limit of open descriptors to the hard one; the limit now in
// force, or why it stayed.
Result<std::uint64_t> raiseDescriptorLimit();

class Server {
public:
    static Result<std::unique_ptr<Server>> listen(ServerOptions options, Handler handler);
    virtual ~Server() = default;
    virtual std::uint16_t port() const = 0;
    virtual void start() = 0;
    // Stops accepting, lets running requests finish (up to grace), ends
    // event streams, then returns. A handler still running after the grace
    // is waited for; never call it from a handler.
    virtual void stop(std::chrono::milliseconds grace) = 0;
};

}  // namespace quillmar::http
