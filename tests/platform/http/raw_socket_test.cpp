// The raw test client itself: a whole answer is read within the time the
// caller gave, its body as well as its head.
#include "raw_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace quillmar::http {
namespace {

using namespace std::chrono_literals;
using testing::RawSocket;

// A peer on a free loopback port that sends `bytes` to its one client and
// holds the connection open until the client closes it.
class OneShotPeer {
public:
    explicit OneShotPeer(std::string bytes) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, bytes = std::move(bytes)] {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            char sink[256];
            while (::recv(fd, sink, sizeof sink, 0) > 0) {}
            ::close(fd);
        });
    }
    ~OneShotPeer() {
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST(RawSocket, AnAnswersBodyIsWaitedForAsLongAsItsHead) {
    struct Case {
        const char* name;
        std::string bytes;
        bool arrives;
    };
    for (const auto& c : {Case{"whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
                          Case{"body missing", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", false},
                          Case{"head missing", "HTTP/1.1 200 OK\r\nContent-Len", false}}) {
        SCOPED_TRACE(c.name);
        OneShotPeer peer(c.bytes);
        std::optional<testing::RawAnswer> a;
        auto t0 = std::chrono::steady_clock::now();
        {
            RawSocket sock(peer.port());
            ASSERT_TRUE(sock.connected());
            a = sock.readAnswer(false, 300ms);
        }
        // The default of a read is seconds longer than the time given here.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        EXPECT_EQ(a.has_value(), c.arrives);
        if (a && c.arrives) {
            EXPECT_EQ(a->body, "hello");
        }
    }
}

}  // namespace
}  // namespace quillmar::http
