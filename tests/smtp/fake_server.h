// A scripted SMTP peer for the failures a real server does not stage: a
// connection dropped mid-session, or a listener on a non-loopback address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmar::test {

// Serves a single connection on a thread of its own, so a test with two peers makes two servers. A
// line is recorded before `answer_` sees it, so a client that has the reply can count on finding
// that line in received().
class FakeSmtpServer {
public:
    // `answer` gets each line the client sent and returns the reply to send,
    // or none to drop the connection there.
    using Answer = std::function<std::optional<std::string>(const std::string& line)>;

    FakeSmtpServer(const std::string& address, Answer answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A failed bind or listen leaves fd_ at -1 and starts no thread; a test learns of it
        // through listening().
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        // The bind asked for port 0, which lets the kernel choose, so the chosen port is read back
        // here for port().
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeSmtpServer() {
        // Shutting the listener down wakes an accept() that no client came for. The join comes
        // before the close, so serve() does not work on a closed descriptor. A session still open
        // ends when the client closes it or `answer_` drops it.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }

    bool listening() const { return fd_ >= 0; }
    int port() const { return port_; }
    std::vector<std::string> received() const {
        std::lock_guard lock(mu_);
        return received_;
    }

private:
    void serve() {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        auto send = [&](const std::string& s) { return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) >= 0; };
        send("220 fake ESMTP\r\n");
        std::string buf;
        char chunk[1024];
        for (;;) {
            ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            size_t eol;
            bool open = true;
            // One recv can bring several lines or a part of one: from "A\r\nB" line A is handled
            // now and B waits in buf for its line end.
            while (open && (eol = buf.find("\r\n")) != std::string::npos) {
                std::string line = buf.substr(0, eol);
                buf.erase(0, eol + 2);
                {
                    std::lock_guard lock(mu_);
                    received_.push_back(line);
                }
                auto reply = answer_(line);
                // An empty reply sends nothing and keeps the session open, which the lines after
                // DATA need; no reply at all ends it.
                open = reply && send(*reply);
            }
            if (!open) break;
        }
        ::close(c);
    }

    Answer answer_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::string> received_;
};

}  // namespace quillmar::test
