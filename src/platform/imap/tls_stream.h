// The byte stream under libetpan: a non-blocking TCP socket, optionally
// wrapped in OpenSSL, exposed as a mailstream low driver. It gives every read
// and write a time limit, checks certificates the way libetpan's own GnuTLS
// stream does not, upgrades in place for STARTTLS, and lets another thread
// wake a wait for server data (the IDLE stop).
#pragma once

#include "platform/result.h"

#include <chrono>
#include <string>
#include <sys/types.h>

struct _mailstream;
struct ssl_st;
struct ssl_ctx_st;

namespace quillmar::imap::detail {

class Transport {
public:
    Transport();
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // TCP to host:port, trying each resolved address within one time limit.
    Result<void> connect(const std::string& host, int port, std::chrono::milliseconds timeout);
    // TLS over the open socket: the system trust store plus caFile when given,
    // the whole chain checked, serverName matched against the certificate
    // (DNS name or IP address) and sent as SNI when it is a name.
    Result<void> startTls(const std::string& serverName, const std::string& caFile);
    bool secure() const { return ssl_ != nullptr; }

    // A mailstream reading and writing through this transport; the transport
    // must outlive it. nullptr when libetpan cannot allocate it.
    _mailstream* openStream();

    void setIoTimeout(std::chrono::milliseconds t) { ioTimeout_ = t; }
    std::chrono::milliseconds ioTimeout() const { return ioTimeout_; }

    // The driver's side. Each call blocks at most ioTimeout.
    ssize_t read(void* buf, size_t count);
    ssize_t write(const void* buf, size_t count);
    void close();
    int fd() const { return fd_; }

    // Why the last read or write failed ("read timed out after 30s", ...).
    const std::string& lastError() const { return lastError_; }
    bool timedOut() const { return timedOut_; }
    bool hasPending() const { return !pending_.empty(); }

    enum class Wait { Data, Woken, TimedOut, Failed };
    // Waits until the server sends something, wake() is called, or the time
    // passes; bytes already kept count only when they hold a whole line.
    // Bytes read while waiting are kept for the next read().
    Wait waitForData(std::chrono::milliseconds timeout);
    // Reads whatever the socket holds now without waiting (TLS records
    // included) into the bytes kept for the next read(); false when the
    // connection failed or was closed.
    bool readAvailable();
    // Drops complete untagged OK lines (keep-alives) from the bytes read while
    // waiting; true when nothing else has arrived.
    bool onlyKeepAlivesPending();
    // Thread-safe.
    void wake();
    void clearWake();

private:
    bool waitFd(short events, std::chrono::steady_clock::time_point deadline, const char* what);
    void setError(std::string message, bool timeout = false);

    int fd_ = -1;
    int wakeFd_ = -1;
    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    std::chrono::milliseconds ioTimeout_{30000};
    std::string pending_;
    std::string lastError_;
    bool timedOut_ = false;
};

// "30s", "1500ms".
std::string formatDuration(std::chrono::milliseconds d);

}  // namespace quillmar::imap::detail
