// A blocking TCP client for server tests: writes raw bytes and reads the
// answer back exactly as it came over the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quillmar::http::testing {

struct RawAnswer {
    int status = 0;
    std::string head;  // status line and fields
    std::string body;
    std::string header(const std::string& name) const {
        std::string lowerHead, key;
        for (char c : head) lowerHead.push_back(char(std::tolower(static_cast<unsigned char>(c))));
        for (char c : name) key.push_back(char(std::tolower(static_cast<unsigned char>(c))));
        auto p = lowerHead.find("\r\n" + key + ":");
        if (p == std::string::npos) return {};
        p += key.size() + 3;
        auto e = head.find("\r\n", p);
        std::string v = head.substr(p, e - p);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
    }
};

class RawSocket {
public:
    explicit RawSocket(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawSocket() { close(); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Sends FIN and goes on listening: a half-closed connection.
    void shutdownSend() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    }

    bool send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }

    // Reads until `needle` arrives; everything up to and including it is
    // returned and the rest is kept. Nothing on timeout or end of stream.
    std::optional<std::string> readUntil(const std::string& needle,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto p = buf_.find(needle);
            if (p != std::string::npos) {
                std::string out = buf_.substr(0, p + needle.size());
                buf_.erase(0, p + needle.size());
                return out;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    std::optional<std::string> readExactly(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (buf_.size() < n)
            if (!fill(deadline)) return std::nullopt;
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }

    // True when the peer closed the connection (nothing more to read) in time.
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (!buf_.empty()) buf_.clear();
            if (!fill(deadline)) return eof_;
        }
    }

    // One answer with Content-Length framing (or none, for HEAD and 304);
    // the head and then the body may each take up to `timeout`.
    std::optional<RawAnswer> readAnswer(bool headOnly = false,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto head = readUntil("\r\n\r\n", timeout);
        if (!head) return std::nullopt;
        RawAnswer a;
        a.head = head->substr(0, head->size() - 2);
        if (a.head.size() > 12) a.status = std::stoi(a.head.substr(9, 3));
        std::string len = a.header("Content-Length");
        if (!headOnly && !len.empty()) {
            auto body = readExactly(std::stoul(len), timeout);
            if (!body) return std::nullopt;
            a.body = *body;
        }
        return a;
    }

    // One chunk of a chunked body: its data, empty for the last one.
    std::optional<std::string> readChunk(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto line = readUntil("\r\n", timeout);
        if (!line) return std::nullopt;
        size_t size = std::stoul(*line, nullptr, 16);
        auto data = readExactly(size + 2, timeout);
        if (!data) return std::nullopt;
        return data->substr(0, size);
    }

private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(tmp, size_t(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buf_;
};

}  // namespace quillmar::http::testing
