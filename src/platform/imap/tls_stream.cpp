/*
 * Carries bytes between libetpan and a nonblocking socket, in plain text or through OpenSSL.
 * Control runs from connect() to an optional startTls(), then openStream() hands libetpan a stream
 * whose callbacks lead back to read() and write(); those poll until a deadline and leave their
 * reason in lastError_ and timedOut_. For idle waiting, waitForData() and readAvailable() move
 * bytes into pending_, which read() serves before it touches the socket, so nothing read early is
 * lost. An eventfd lets wake() interrupt such a wait. TLS contexts are shared between transports
 * through a locked cache.
 */
#include "platform/imap/tls_stream.h"

#include "platform/imap/errors.h"
#include "platform/resolve.h"

#include <libetpan/libetpan.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmar::imap::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps at both ends for poll: a negative number would mean waiting forever, and a larger count
// would not fit an int. A deadline already passed gives 0, so poll still checks once without
// waiting.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

std::string opensslError() {
    // Takes the oldest entry, usually the root cause, and empties the rest so that it cannot
    // colour the next SSL_get_error on this thread.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

bool isIpAddress(const std::string& host) {
    // Sized for IPv6, the larger of the two, since inet_pton writes the parsed address even though
    // only its verdict is used.
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// closed peer; this one sends with MSG_NOSIGNAL.
int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
    // The descriptor itself travels in the BIO's data pointer; startTls puts it there.
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n >= 0) {
        *written = static_cast<size_t>(n);
        return 1;
    }
    // Without the retry flag, SSL_get_error would report a full socket buffer as a failure instead
    // of WANT_WRITE.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return 0;
}

int bioRead(BIO* b, char* data, size_t len, size_t* readBytes) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    ssize_t n = ::recv(fd, data, len, 0);
    if (n > 0) {
        *readBytes = static_cast<size_t>(n);
        return 1;
    }
    // Keeps three outcomes apart for OpenSSL: try again later, end of stream, and a real error,
    // which sets neither flag and leaves errno to explain it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
    else if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return 0;
}

long bioCtrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
        // OpenSSL flushes during the handshake and treats anything but success as an error. There
        // is no buffer here, so there is nothing to do.
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_EOF: return BIO_test_flags(b, BIO_FLAGS_IN_EOF) ? 1 : 0;
        default: return 0;
    }
}

int bioCreate(BIO* b) {
    // OpenSSL refuses to read or write on a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* socketMethod() {
    // Built once, with the thread-safe start of a local static, and kept for the life of the
    // process. A null result is reported by startTls.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillmar socket");
        if (!m) return m;
        BIO_meth_set_write_ex(m, bioWrite);
        BIO_meth_set_read_ex(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

// The mailstream low driver. The transport belongs to the client, so freeing
// the low stream frees only libetpan's own record.
ssize_t lowRead(mailstream_low* s, void* buf, size_t count) {
    // data holds the transport that openStream() passed in as this.
    return static_cast<Transport*>(s->data)->read(buf, count);
}
ssize_t lowWrite(mailstream_low* s, const void* buf, size_t count) {
    return static_cast<Transport*>(s->data)->write(buf, count);
}
int lowClose(mailstream_low* s) {
    static_cast<Transport*>(s->data)->close();
    return 0;
}
int lowGetFd(mailstream_low* s) { return static_cast<Transport*>(s->data)->fd(); }
void lowFree(mailstream_low* s) { std::free(s); }
void lowCancel(mailstream_low*) {}
struct mailstream_cancel* lowGetCancel(mailstream_low*) {
    return nullptr;
}
carray* lowCertificateChain(mailstream_low*) { return nullptr; }
// Reports failure for libetpan's own idle hooks.
int lowIdleUnsupported(mailstream_low*) { return -1; }

// The entries are matched by position, so their order must follow libetpan's struct.
mailstream_low_driver kDriver = {
    lowRead,
    lowWrite,
    lowClose,
    lowGetFd,
    lowFree,
    lowCancel,
    lowGetCancel,
    lowCertificateChain,
    lowIdleUnsupported,
    lowIdleUnsupported,
    lowIdleUnsupported,
};

// Reading the system trust store costs far more than a handshake, so one
// context per CA file serves every connection for an hour.
struct ContextCache {
    // Guards entries, as transports on different threads may connect at once.
    std::mutex mu;
    // Maps the CA file path, empty for the system store alone, to a context and the time it was
    // loaded. Each entry holds one reference of its own.
    std::map<std::string, std::pair<SSL_CTX*, Clock::time_point>> entries;
    ~ContextCache() {
        for (auto& [file, entry] : entries) SSL_CTX_free(entry.first);
    }
};

// The returned context carries a reference for the caller, to be given back with SSL_CTX_free. The
// lock is held while loading too, so connections starting together read the trust store once.
Result<SSL_CTX*> sharedContext(const std::string& caFile) {
    static ContextCache contexts;
    auto& cache = contexts.entries;
    std::lock_guard lock(contexts.mu);
    auto now = Clock::now();
    auto it = cache.find(caFile);
    // Age counts from loading, not from last use: after 59 minutes the context is reused, after 61
    // the files are read again, which picks up changed certificates.
    if (it != cache.end() && now - it->second.second < std::chrono::hours(1)) {
        SSL_CTX_up_ref(it->second.first);
        return it->second.first;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return fail(opensslError());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A client does not stop at a bad certificate by default; this makes the handshake fail on
    // one.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        SSL_CTX_free(ctx);
        return fail("system trust store: " + opensslError());
    }
    // The file adds to the system store and does not replace it.
    if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
        SSL_CTX_free(ctx);
        return fail(fmt::format("load CA file {}: {}", caFile, opensslError()));
    }
    // Done only after the new context has loaded completely, so a failed reload leaves the map
    // entry as it was.
    if (it != cache.end()) SSL_CTX_free(it->second.first);  // connections still using it keep their reference
    cache[caFile] = {ctx, now};
    // SSL_CTX_new's reference now belongs to the cache, and this one is for the caller.
    SSL_CTX_up_ref(ctx);
    return ctx;
}

}  // namespace

std::string formatDuration(std::chrono::milliseconds d) {
    auto ms = d.count();
    // Whole seconds are shortened: 30000 ms reads "30s", while 1500 ms stays "1500ms".
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}ms", ms);
}

// Created here rather than in connect() so that wake() works before a connection exists and across
// reconnects. A failure is left as -1, which connect() checks.
Transport::Transport() { wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

Transport::~Transport() {
    // close() ends only the connection; the context and the eventfd outlive it and are released
    // here.
    close();
    if (ctx_) SSL_CTX_free(ctx_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Sets text and timeout mark together, so timedOut_ always describes the error in lastError_.
void Transport::setError(std::string message, bool timeout) {
    lastError_ = std::move(message);
    timedOut_ = timeout;
}

// Tries the resolved addresses in order and keeps the first that answers. The socket is still in
// plain text afterwards.
Result<void> Transport::connect(const std::string& host, int port, std::chrono::milliseconds timeout) {
    std::string where = fmt::format("{}:{}", host, port);
    if (wakeFd_ < 0)
        return failCode(fmt::format("connect {}: eventfd: {}", where, std::strerror(errno)), ErrorCode::Network);
    // One deadline covers the name lookup and all addresses, so many dead addresses cannot
    // multiply the wait.
    auto deadline = Clock::now() + timeout;
    auto found = net::resolveStream(host, port, deadline);
    if (!found)
        return failCode(fmt::format("connect {}: {}", where, found.error().message), ErrorCode::Network,
                        found.error().kind);
    std::string lastFailure = "no address";
    bool timedOut = false;
    for (addrinfo* a = found->get(); a; a = a->ai_next) {
        // The loops in read(), write() and readAvailable() depend on a nonblocking socket: they
        // expect EAGAIN where a blocking one would hang past the deadline.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastFailure = std::strerror(errno);
            continue;
        }
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready;
            do {
                ready = ::poll(&p, 1, remainingMs(deadline));
            } while (ready < 0 && errno == EINTR);
            // No time is left for the remaining addresses, so the loop ends here instead of going
            // on to the next one.
            if (ready == 0) {
                ::close(fd);
                lastFailure = "timed out after " + formatDuration(timeout);
                timedOut = true;
                break;
            }
            // poll only says that the attempt is over. SO_ERROR tells whether it succeeded, and a
            // refused connection shows up there.
            int err = 0;
            socklen_t len = sizeof err;
            if (ready < 0) err = errno;
            else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            // Puts the late result into the form connect itself uses, so the check below serves
            // both cases.
            r = err == 0 ? 0 : -1;
            errno = err;
        }
        if (r != 0) {
            lastFailure = std::strerror(errno);
            ::close(fd);
            continue;
        }
        // Commands are short, so they are sent at once instead of being held back to fill a
        // packet; keepalive probes let the system notice a dead peer on a quiet connection.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        // Set only for a connected socket, which is why a negative fd_ after the loop means that
        // no address worked.
        fd_ = fd;
        break;
    }
    if (fd_ < 0)
        return failCode(fmt::format("connect {}: {}", where, lastFailure), ErrorCode::Network,
                        timedOut ? ErrorKind::Timeout : ErrorKind::Other);
    return {};
}

// Encrypts the connected socket and checks the server's certificate against serverName. ssl_ is
// set only at the very end, and until then read() and write() use plain text. A failure leaves the
// socket open, so the caller has to close the transport.
Result<void> Transport::startTls(const std::string& serverName, const std::string& caFile) {
    auto tlsFail = [&](std::string why, ErrorKind kind = ErrorKind::Other) {
        return failCode(fmt::format("tls handshake with {}: {}", serverName, why), ErrorCode::Tls, kind);
    };
    if (fd_ < 0) return tlsFail("not connected");
    ERR_clear_error();
    // The context is kept across reconnects, so caFile counts only for the first handshake of a
    // transport.
    if (!ctx_) {
        auto ctx = sharedContext(caFile);
        if (!ctx) return tlsFail(ctx.error().message);
        ctx_ = *ctx;
    }
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) return tlsFail(opensslError());
    BIO_METHOD* method = socketMethod();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        return tlsFail("cannot create the socket BIO");
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    // The same BIO serves both directions and is owned by ssl from here on, so SSL_free below
    // releases it too.
    SSL_set_bio(ssl, bio, bio);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An address is compared with the certificate's IP entries and a name with its host names. The
    // server name extension allows only names, so it is left out for addresses.
    bool ip = isIpAddress(serverName);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str())
                : X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
    if (!ip) {
        // A star must stand for a whole label; patterns with a star inside a label do not match.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (ok == 1) ok = static_cast<int>(SSL_set_tlsext_host_name(ssl, serverName.c_str()));
    }
    if (ok != 1) {
        SSL_free(ssl);
        return tlsFail("invalid server name");
    }
    // The deadline spans the whole handshake, not each round trip.
    auto deadline = Clock::now() + ioTimeout_;
    for (;;) {
        int r = SSL_connect(ssl);
        if (r == 1) break;
        int err = SSL_get_error(ssl, r);
        // Zero stands for a real failure; the other values name what the handshake is waiting for.
        short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events && waitFd(events, deadline, "handshake")) continue;
        std::string why;
        ErrorKind kind = ErrorKind::Other;
        // Has to be read before SSL_free. A rejected certificate gives a far clearer reason than
        // the general handshake error.
        long verify = SSL_get_verify_result(ssl);
        // With events set, waitFd gave up and has already stored the reason, including whether it
        // was a timeout.
        if (events) {
            why = lastError_;
            kind = timedOut_ ? ErrorKind::Timeout : ErrorKind::Other;
        } else if (verify != X509_V_OK) {
            why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
        } else if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
            why = errno != 0 ? std::strerror(errno) : "connection closed by the server";
        } else {
            why = opensslError();
        }
        ERR_clear_error();
        SSL_free(ssl);
        return tlsFail(why, kind);
    }
    ssl_ = ssl;
    return {};
}

// The stream stores this, so the transport must stay in place and outlive it. The caller owns the
// stream. On failure only libetpan's record is freed and the socket remains open.
_mailstream* Transport::openStream() {
    mailstream_low* low = mailstream_low_new(this, &kDriver);
    if (!low) return nullptr;
    mailstream* s = mailstream_new(low, 8192);
    if (!s) mailstream_low_free(low);
    return s;
}

// Waits until the socket is ready or the deadline passes. The message names ioTimeout_, so callers
// are expected to derive the deadline from it.
bool Transport::waitFd(short events, Clock::time_point deadline, const char* what) {
    pollfd p{fd_, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, remainingMs(deadline));
        // Also true for a hang-up or socket error; the caller's next read or write then meets it
        // and reports it.
        if (r > 0) return true;
        if (r == 0) {
            setError(fmt::format("{} timed out after {}", what, formatDuration(ioTimeout_)), true);
            return false;
        }
        // A signal only restarts the poll, with the time that is left.
        if (errno != EINTR) {
            setError(fmt::format("{}: {}", what, std::strerror(errno)));
            return false;
        }
    }
}

// Returns what is at hand, possibly less than count. The end of the stream comes back as -1 with a
// reason, not as 0.
ssize_t Transport::read(void* buf, size_t count) {
    if (fd_ < 0) {
        setError("connection closed");
        return -1;
    }
    // Kept bytes arrived earlier than anything still in the socket. With 10 kept and count 4, four
    // are returned and six wait for the next call.
    if (!pending_.empty()) {
        size_t n = std::min(count, pending_.size());
        std::memcpy(buf, pending_.data(), n);
        pending_.erase(0, n);
        return static_cast<ssize_t>(n);
    }
    // Each call gets a fresh deadline, so a long answer may take longer than ioTimeout_ as long as
    // data keeps coming.
    auto deadline = Clock::now() + ioTimeout_;
    for (;;) {
        if (ssl_) {
            size_t got = 0;
            ERR_clear_error();
            // With errno cleared, a system error that leaves it at 0 can be recognised below as an
            // end of stream.
            errno = 0;
            if (SSL_read_ex(ssl_, buf, count, &got) == 1) return static_cast<ssize_t>(got);
            int err = SSL_get_error(ssl_, 0);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                // A TLS read may first have to write, for instance to answer a key update, so the
                // wait follows what OpenSSL asks for.
                if (!waitFd(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "read")) return -1;
                continue;
            }
            // A server can end a TLS stream with a proper goodbye, with a bare close seen as errno
            // 0, or with the error OpenSSL reports for a missing goodbye. All three give the same
            // text.
            if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0) ||
                (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
                ERR_clear_error();
                setError("connection closed by the server");
                return -1;
            }
            setError(err == SSL_ERROR_SYSCALL ? std::string("read: ") + std::strerror(errno)
                                              : "read: " + opensslError());
            return -1;
        }
        ssize_t n = ::recv(fd_, buf, count, 0);
        if (n > 0) return n;
        if (n == 0) {
            setError("connection closed by the server");
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFd(POLLIN, deadline, "read")) return -1;
            continue;
        }
        setError(std::string("read: ") + std::strerror(errno));
        return -1;
    }
}

// Sends the whole buffer or returns -1; how much went out before a failure is not reported.
ssize_t Transport::write(const void* buf, size_t count) {
    if (fd_ < 0) {
        setError("connection closed");
        return -1;
    }
    // Covers the whole buffer, so a slow peer cannot stretch one call by taking a few bytes at a
    // time.
    auto deadline = Clock::now() + ioTimeout_;
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < count) {
        if (ssl_) {
            size_t n = 0;
            ERR_clear_error();
            errno = 0;
            // After a wait, done is unchanged, so the retry passes the same pointer and length, as
            // OpenSSL requires for a repeated write.
            if (SSL_write_ex(ssl_, p + done, count - done, &n) == 1) {
                done += n;
                continue;
            }
            int err = SSL_get_error(ssl_, 0);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                if (!waitFd(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "write")) return -1;
                continue;
            }
            // An errno of 0 would read as "Success", so a broken pipe is named in its place.
            setError(err == SSL_ERROR_SYSCALL ? std::string("write: ") + std::strerror(errno ? errno : EPIPE)
                                              : "write: " + opensslError());
            return -1;
        }
        ssize_t n = ::send(fd_, p + done, count - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFd(POLLOUT, deadline, "write")) return -1;
            continue;
        }
        setError(std::string("write: ") + std::strerror(errno));
        return -1;
    }
    return static_cast<ssize_t>(done);
}

// May be called repeatedly, since each part is skipped once released. lastError_ is kept, so the
// reason for a failure can still be read afterwards.
void Transport::close() {
    if (ssl_) {
        // Must come before the descriptor is closed, because the notice still goes through it.
        SSL_shutdown(ssl_);  // best effort: one close_notify, no waiting
        SSL_free(ssl_);
        ssl_ = nullptr;
        ERR_clear_error();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Leftovers of this connection must not be read as the start of the next one's answers.
    pending_.clear();
}

// Waits for news without taking it from the reader: whatever arrives is kept for read(). Data
// means that bytes came, not that they form a whole line; onlyKeepAlivesPending tells the two
// apart.
Transport::Wait Transport::waitForData(std::chrono::milliseconds timeout) {
    // Decrypted bytes OpenSSL still holds join the kept ones; half a line is
    // not news yet: its rest must be read, or a caller that waits for whole
    // lines would spin on it.
    while (ssl_ && SSL_pending(ssl_) > 0) {
        char buf[4096];
        size_t got = 0;
        if (SSL_read_ex(ssl_, buf, sizeof buf, &got) != 1) break;
        pending_.append(buf, got);
    }
    // A whole line is at hand, so there is no need to poll; this comes before the check for a
    // wake.
    if (pending_.find("\r\n") != std::string::npos) return Wait::Data;
    if (fd_ < 0) {
        setError("connection closed");
        return Wait::Failed;
    }
    auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int r = ::poll(p, 2, remainingMs(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            setError(std::string("wait: ") + std::strerror(errno));
            return Wait::Failed;
        }
        // A wake wins over data that arrived with it, which stays in the socket. The counter is
        // not reset here, so without clearWake() the next poll would return Woken at once.
        if (p[1].revents & POLLIN) return Wait::Woken;
        if (r == 0) return Wait::TimedOut;
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Read what came so that TLS records carrying no data (session
        // tickets) do not count as news.
        char buf[4096];
        if (ssl_) {
            size_t got = 0;
            ERR_clear_error();
            errno = 0;
            if (SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1) {
                pending_.append(buf, got);
                return Wait::Data;
            }
            int err = SSL_get_error(ssl_, 0);
            // The record held no application data, so the wait goes on against the same deadline.
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
            ERR_clear_error();
            setError("connection closed by the server");
            return Wait::Failed;
        }
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            pending_.append(buf, static_cast<size_t>(n));
            return Wait::Data;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        setError(n == 0 ? "connection closed by the server" : std::string("wait: ") + std::strerror(errno));
        return Wait::Failed;
    }
}

// Moves what the socket has into pending_ without waiting. True means that it ran dry, false that
// the connection ended; bytes read before the end stay in pending_ until close().
bool Transport::readAvailable() {
    if (fd_ < 0) {
        setError("connection closed");
        return false;
    }
    char buf[4096];
    for (;;) {
        if (ssl_) {
            size_t got = 0;
            ERR_clear_error();
            errno = 0;
            if (SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1) {
                pending_.append(buf, got);
                continue;
            }
            int err = SSL_get_error(ssl_, 0);
            // OpenSSL has no more complete records to give, which is the normal way out.
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
            ERR_clear_error();
            setError("connection closed by the server");
            return false;
        }
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            pending_.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        setError(n == 0 ? "connection closed by the server" : std::string("read: ") + std::strerror(errno));
        return false;
    }
}

// Drops leading untagged OK lines and reports whether anything else is waiting. The first other
// line, such as "* 5 EXISTS", stays in place for read(), but the keep-alives before it are gone.
bool Transport::onlyKeepAlivesPending() {
    for (;;) {
        size_t eol = pending_.find("\r\n");
        if (eol == std::string::npos) return true;  // nothing or half a line: wait for the rest
        std::string_view line(pending_.data(), eol);
        // "* OK Still here" and a bare "* ok" match, while "* OKAY" fails on its fifth character.
        // A brace may announce a literal whose bytes follow the line break, so such a line is not
        // dropped on its own.
        bool keepAlive = line.size() >= 4 && line[0] == '*' && line[1] == ' ' && (line[2] == 'O' || line[2] == 'o') &&
                         (line[3] == 'K' || line[3] == 'k') && (line.size() == 4 || line[4] == ' ') &&
                         line.find('{') == std::string_view::npos;
        if (!keepAlive) return false;
        // The 2 takes the line break along, so the next search starts at a new line.
        pending_.erase(0, eol + 2);
    }
}

// Meant to interrupt a wait running elsewhere; it touches nothing but the eventfd. A wake sent
// before the wait begins is not lost, as the counter stays set.
void Transport::wake() {
    uint64_t one = 1;
    if (wakeFd_ < 0) return;
    ssize_t n = ::write(wakeFd_, &one, sizeof one);
    (void)n;  // a full counter already wakes the waiter
}

void Transport::clearWake() {
    uint64_t value;
    // One read returns the counter and resets it, so three wakes clear at once. The next read
    // finds nothing and fails instead of blocking, which ends the loop.
    while (wakeFd_ >= 0 && ::read(wakeFd_, &value, sizeof value) > 0) {}
}

}  // namespace quillmar::imap::detail
