// The HTTP/1.1 request reader (request line, header fields, Content-Length and
// chunked bodies, pipelined requests) as the server runs it: each input is
// sent over a loopback connection to a server whose handler reads the form.
#include "fuzz_check.h"

#include "platform/http/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

using namespace quillmar;
using namespace quillmar::http;

namespace {

Server& server() {
    static std::unique_ptr<Server> s = [] {
        ServerOptions options;
        options.workerThreads = 2;
        options.memoryBodyBytes = 512;  // larger bodies take the temporary-file path
        options.idleTimeout = std::chrono::seconds(5);
        options.bodyLimit = [](std::string_view path) -> std::uint64_t { return path == "/small" ? 16 : 1 << 16; };
        auto made = Server::listen(options, [](Request& req, Response& res) {
            FUZZ_CHECK(!req.path.empty() && req.path.front() == '/');
            auto body = req.bodyText();
            FUZZ_CHECK(body && body->size() == req.bodySize);
            std::string out = req.method + " " + req.path;
            if (auto form = req.form()) out += " " + std::to_string(form->values.size());
            res.send(200, "text/plain", out);
        });
        FUZZ_CHECK(made.has_value());
        (*made)->start();
        return std::move(*made);
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::uint16_t port = server().port();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The fuzzer's timer signal can interrupt the connect, which then
        // goes on by itself.
        pollfd p{fd, POLLOUT, 0};
        int err = errno;
        if (err == EINTR && ::poll(&p, 1, 10000) == 1) {
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
        if (err != 0 && err != EINTR) {
            std::fprintf(stderr, "connect: %s\n", std::strerror(err));
            FUZZ_CHECK(false);
        }
    }
    // A server that stops answering is a hang: the read below gives up and
    // the check fails.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server may close early on a bad request
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        if (n < 0) {
            FUZZ_CHECK(errno == ECONNRESET);
            break;
        }
        answer.append(buf, static_cast<std::size_t>(n));
    }
    // A reset instead of an orderly close: the server side, which closed
    // first, would otherwise keep every connection in TIME_WAIT and run the
    // loopback out of ports within minutes of fuzzing.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1."));
    return 0;
}
