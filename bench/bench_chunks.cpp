// The server's CPU time for a stranger's body of 1,000,000 one-byte chunks
// (5.7 MB on the wire), against a body of the same size on the wire sent with
// Content-Length; the client runs in a child process, so only the server's
// own work is counted. A flood that costs the server more than the bound
// stops the run: tiny chunks must be refused long before their end.
#include "harness.h"

#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace http = quillmar::http;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 5;
constexpr int kChunks = 1'000'000;
// The server's CPU time a flood may cost at most.
constexpr double kBoundSeconds = 0.5;

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Sends `bytes` to the port from a child process and reads the answer's
// status; the server's CPU time meanwhile. The run stops unless the status
// is `want`.
double serverCost(std::uint16_t port, const std::string& bytes, int want, const char* what) {
    const double before = cpuSeconds();
    pid_t pid = ::fork();
    if (pid < 0) bench::die("fork failed");
    if (pid == 0) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
        // The server may stop reading and answer before the end.
        for (std::size_t sent = 0; sent < bytes.size();) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += std::size_t(n);
        }
        ::shutdown(fd, SHUT_WR);
        std::string answer;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
        int status = 0;
        if (std::sscanf(answer.c_str(), "HTTP/1.1 %d", &status) != 1) ::_exit(3);
        ::_exit(status == want ? 0 : 4);
    }
    int code = 0;
    ::waitpid(pid, &code, 0);
    const double cost = cpuSeconds() - before;
    if (!WIFEXITED(code) || WEXITSTATUS(code) != 0)
        bench::die(std::string(what) + ": the answer was not " + std::to_string(want) + " (child " +
                   std::to_string(WIFEXITED(code) ? WEXITSTATUS(code) : -1) + ")");
    return cost;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    http::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    // Large enough for either body, so that only the framing decides.
    options.bodyLimit = [](std::string_view) -> std::uint64_t { return 16u << 20; };
    auto server = http::Server::listen(std::move(options), [](http::Request& req, http::Response& res) {
        res.send(200, "text/plain", std::to_string(req.bodySize));
    });
    bench::must(server, "listen");
    (*server)->start();
    bench::cleanup = [&] { (*server)->stop(1s); };
    const std::uint16_t port = (*server)->port();

    const std::string head = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::string flood = head + "Transfer-Encoding: chunked\r\n\r\n";
    flood.reserve(flood.size() + std::size_t(kChunks) * 6 + 5);
    for (int i = 0; i < kChunks; ++i) flood += "1\r\nz\r\n";
    flood += "0\r\n\r\n";
    const std::size_t wire = flood.size() - head.size();
    std::string plain = head + "Content-Length: " + std::to_string(wire) + "\r\n\r\n" + std::string(wire, 'z');

    std::vector<double> ours, reference;
    for (int round = 0; round < kRounds; ++round) {
        // Alternating which goes first.
        if (round % 2 == 0) {
            ours.push_back(serverCost(port, flood, 400, "chunk flood"));
            reference.push_back(serverCost(port, plain, 200, "Content-Length body"));
        } else {
            reference.push_back(serverCost(port, plain, 200, "Content-Length body"));
            ours.push_back(serverCost(port, flood, 400, "chunk flood"));
        }
    }
    (*server)->stop(1s);
    bench::cleanup = nullptr;

    const double flooded = median(ours), sized = median(reference);
    std::printf("chunk flood (%d one-byte chunks, %.1f MB): server CPU %.4f s (bound %.1f s)\n", kChunks,
                double(flood.size()) / 1e6, flooded, kBoundSeconds);
    std::printf("Content-Length body of the same size: server CPU %.4f s\n", sized);
    if (flooded > kBoundSeconds) bench::die("the chunk flood cost more than the bound");
    bench::printRatio(flooded, std::max(sized, 1e-4));
    return 0;
}
