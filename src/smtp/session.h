// One SMTP client connection over the IMAP layer's transport (the same
// verified OpenSSL stream): replies read line by line within their limits,
// the EHLO extensions, STARTTLS in place and DATA with dot-stuffing.
#pragma once

#include "platform/imap/tls_stream.h"
#include "platform/result.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::smtp {

struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // the text of each line, without code and separator
    // "550 5.1.1 No such user", continuation lines joined by spaces.
    std::string text() const;
};

class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { close(); }

    Result<void> connect(const std::string& host, int port, std::chrono::milliseconds timeout);
    Result<void> startTls(const std::string& serverName, const std::string& caFile);
    void setTimeout(std::chrono::milliseconds t) { transport_.setIoTimeout(t); }

    Result<Reply> readReply();
    // Writes the line and CRLF, then reads the reply.
    Result<Reply> command(std::string_view line);
    // EHLO, or HELO when the server does not know EHLO; keeps the extensions.
    Result<Reply> hello(std::string_view name);
    // STARTTLS and the handshake; bytes the server sent before the handshake are refused.
    Result<void> upgrade(const std::string& serverName, const std::string& caFile);
    // The dot-stuffed message and its terminating line, then the server's verdict.
    Result<Reply> sendData(std::string_view message);

    bool hasExtension(std::string_view name) const;
    bool secure() const { return transport_.secure(); }
    // After a failed read, write or handshake, or a reply that made no sense,
    // the stream is out of step and nothing more is worth sending.
    bool broken() const { return broken_; }
    // Whether the connected peer is a loopback address.
    bool peerIsLoopback() const;
    void close() { transport_.close(); }

private:
    Result<void> writeAll(std::string_view bytes);
    Result<std::string> readLine();
    std::unexpected<Error> transportError(std::string_view what);
    std::unexpected<Error> malformed(std::string what);

    imap::detail::Transport transport_;
    std::string buffer_;
    bool broken_ = false;
    std::map<std::string, std::string> extensions_;  // upper-case keyword -> parameters
};

}  // namespace quillmar::smtp
