// The transport's wait for server data, against a loopback peer that writes
// exactly the bytes a case needs.
#include "platform/imap/tls_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using quillmar::imap::detail::Transport;
using namespace std::chrono_literals;

// One accepted loopback connection.
class Peer {
public:
    Peer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("peer listen");
        port_ = ntohs(a.sin_port);
    }
    ~Peer() {
        if (conn_ >= 0) ::close(conn_);
        ::close(listener_);
    }
    int port() const { return port_; }
    void accept() { conn_ = ::accept(listener_, nullptr, nullptr); }
    void send(const std::string& bytes) {
        ASSERT_EQ(::write(conn_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

private:
    int listener_ = -1, conn_ = -1, port_ = 0;
};

// A line that arrives in two pieces is news only once it is whole, and the
// wait goes on reading for its rest instead of answering at once forever.
TEST(Transport, HalfALineWaitsForItsRest) {
    Peer peer;
    Transport t;
    ASSERT_TRUE(t.connect("127.0.0.1", peer.port(), 5s));
    peer.accept();

    peer.send("* OK Still here\r\n");
    ASSERT_EQ(t.waitForData(5s), Transport::Wait::Data);
    EXPECT_TRUE(t.onlyKeepAlivesPending());
    EXPECT_FALSE(t.hasPending());

    peer.send("* 1 FETCH (FLA");
    ASSERT_EQ(t.waitForData(5s), Transport::Wait::Data);
    EXPECT_TRUE(t.onlyKeepAlivesPending()) << "half a line is no news yet";
    EXPECT_EQ(t.waitForData(100ms), Transport::Wait::TimedOut) << "answered without reading anything";

    peer.send("GS (\\Flagged))\r\n");
    ASSERT_EQ(t.waitForData(5s), Transport::Wait::Data);
    EXPECT_FALSE(t.onlyKeepAlivesPending());
    char buf[64];
    ssize_t n = t.read(buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)), "* 1 FETCH (FLAGS (\\Flagged))\r\n");
}

}  // namespace
