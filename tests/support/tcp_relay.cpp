/*
 * Forwards bytes between loopback clients and a local server port, with one pump thread per
 * connection. An accept thread takes each client, connects to the target and starts a pump that
 * copies both ways until either side ends. While held, clients are parked in a list instead, and
 * release() relays them later. stop() ends the accept thread through a pipe, then the pumps, and
 * only then closes the sockets; start() can follow it and binds the same port again. The mutex
 * guards the lists and the flag that the accept thread shares with the caller.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillmar::test {

struct TcpRelay::State {
    int target = 0;
    int port = 0;
    int listener = -1;
    int wake[2] = {-1, -1};  // ends the accept loop
    std::thread acceptor;
    std::mutex mu;
    std::vector<int> open;  // relayed sockets, guarded by mu
    std::vector<std::thread> pumps;
    bool held = false;         // guarded by mu
    std::vector<int> waiting;  // accepted while held, guarded by mu

    // On the first start `port` is 0 and the kernel picks one; getsockname() reads the choice back
    // into `port`, so a later start binds that same number.
    int listen() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
            std::string why = std::strerror(errno);
            ::close(fd);
            throw std::runtime_error("relay listen: " + why);
        }
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        return fd;
    }

    int connectTarget() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static void pump(int a, int b) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buf[16384];
        for (;;) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                // End of stream or an error on either side ends both directions; there is no
                // half-close.
                if (n <= 0) goto done;
                // write() may take fewer bytes than asked, so the rest goes out from `off`: if
                // 10000 of 16384 are taken, the next call sends 6384.
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = ::write(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off));
                    if (w <= 0) goto done;
                    off += w;
                }
            }
        }
    done:
        ::shutdown(a, SHUT_RDWR);
        ::shutdown(b, SHUT_RDWR);
    }

    void acceptLoop(int lfd, int wakeFd) {
        pollfd fds[2] = {{lfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the listener, so a stop wins over a client that is waiting at the
            // same moment.
            if (fds[1].revents) return;
            int client = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            {
                std::lock_guard lock(mu);
                if (held) {
                    waiting.push_back(client);
                    continue;
                }
            }
            relay(client);
        }
    }

    void relay(int client) {
        int server = connectTarget();
        if (server < 0) {
            ::close(client);
            return;
        }
        // Both sockets stay in `open` until stop(), and the pump only shuts them down. Closing
        // them in the pump would free numbers that stop() still uses and that another file could
        // have been given.
        std::lock_guard lock(mu);
        open.push_back(client);
        open.push_back(server);
        pumps.emplace_back(pump, client, server);
    }

    void start() {
        listener = listen();
        if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("relay pipe");
        acceptor = std::thread([this, lfd = listener, w = wake[0]] { acceptLoop(lfd, w); });
    }

    void stop() {
        if (listener < 0) return;
        char x = 1;
        (void)!::write(wake[1], &x, 1);
        acceptor.join();
        ::close(listener);
        ::close(wake[0]);
        ::close(wake[1]);
        listener = -1;
        std::vector<std::thread> done;
        {
            std::lock_guard lock(mu);
            // The shutdown wakes pumps blocked in poll(); without it the joins below would wait
            // until a peer hangs up.
            for (int fd : open) ::shutdown(fd, SHUT_RDWR);
            done.swap(pumps);
        }
        for (auto& t : done) t.join();
        std::lock_guard lock(mu);
        for (int fd : open) ::close(fd);
        open.clear();
        for (int fd : waiting) ::close(fd);
        waiting.clear();
    }
};

TcpRelay::TcpRelay(int targetPort) : s_(std::make_unique<State>()) {
    s_->target = targetPort;
    s_->start();
}

TcpRelay::~TcpRelay() { s_->stop(); }

int TcpRelay::port() const { return s_->port; }

void TcpRelay::down() { s_->stop(); }

void TcpRelay::hold() {
    std::lock_guard lock(s_->mu);
    s_->held = true;
}

void TcpRelay::release() {
    std::vector<int> waiting;
    {
        std::lock_guard lock(s_->mu);
        s_->held = false;
        waiting.swap(s_->waiting);
    }
    // relay() locks the mutex itself, so the list is taken out first and relayed once the lock is
    // gone.
    for (int fd : waiting) s_->relay(fd);
}

void TcpRelay::up() {
    if (s_->listener < 0) s_->start();
}

}  // namespace quillmar::test
