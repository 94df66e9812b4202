/*
 * Speaks SMTP line by line over one transport that starts plain and may turn to TLS. Commands go
 * out through writeAll; replies come back through readLine, which cuts lines from buffer_, and
 * readReply, which gathers them into one Reply. buffer_ carries bytes read past the current line
 * over to the next call. broken_ is set when the transport or the reply format fails, and nothing
 * here clears it. connect comes first, and hello must succeed before hasExtension has anything to
 * report.
 */
#include "smtp/session.h"

#include "platform/imap/errors.h"
#include "platform/quote.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quillmar::smtp {
namespace {

// RFC 5321 allows 512 octets per reply line; servers send more, within reason.
constexpr size_t kMaxReplyLine = 4096;
// Together with kMaxReplyLine this bounds the memory one reply can take.
constexpr size_t kMaxReplyLines = 200;

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string Reply::text() const {
    std::string out = std::to_string(code);
    for (const auto& l : lines) {
        out += ' ';
        out += l;
    }
    return out;
}

std::unexpected<Error> Session::malformed(std::string what) {
    broken_ = true;
    return imap::failCode(std::move(what), imap::ErrorCode::Bad);
}

// An empty lastError is reported as a closed connection. A timeout gets its own ErrorKind so that
// callers can tell it from other transport failures.
std::unexpected<Error> Session::transportError(std::string_view what) {
    broken_ = true;
    bool timeout = transport_.timedOut();
    std::string why = transport_.lastError().empty() ? "connection closed" : transport_.lastError();
    return imap::failCode(fmt::format("{}: {}", what, why), imap::ErrorCode::Closed,
                          timeout ? ErrorKind::Timeout : ErrorKind::Other);
}

Result<void> Session::connect(const std::string& host, int port, std::chrono::milliseconds timeout) {
    auto r = transport_.connect(host, port, timeout);
    if (!r) broken_ = true;
    return r;
}

Result<void> Session::startTls(const std::string& serverName, const std::string& caFile) {
    auto r = transport_.startTls(serverName, caFile);
    if (!r) broken_ = true;
    return r;
}

// A short write counts as a failure, since part of a command may already be on its way.
Result<void> Session::writeAll(std::string_view bytes) {
    if (transport_.write(bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return transportError("write");
    return {};
}

// Looks in buffer_ before reading, because one read may bring several lines. A line may end in
// CRLF or a bare LF.
Result<std::string> Session::readLine() {
    for (;;) {
        size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The limit is tested here for finished lines and below for unfinished ones: with 4000
            // bytes held, a 4096-byte chunk can complete a line of 8095.
            if (line.size() > kMaxReplyLine) break;
            return line;
        }
        if (buffer_.size() > kMaxReplyLine) break;
        char chunk[4096];
        ssize_t n = transport_.read(chunk, sizeof chunk);
        if (n <= 0) return transportError("read reply");
        buffer_.append(chunk, static_cast<size_t>(n));
    }
    return malformed("read reply: reply line too long");
}

Result<Reply> Session::readReply() {
    Reply reply;
    for (;;) {
        auto line = readLine();
        if (!line) return std::unexpected(line.error());
        // Three digits may stand alone or be followed by a space or '-'. "250-SIZE" announces more
        // lines, while "250 OK" and a bare "250" end the reply.
        if (line->size() < 3 || !std::isdigit(static_cast<unsigned char>((*line)[0])) ||
            !std::isdigit(static_cast<unsigned char>((*line)[1])) ||
            !std::isdigit(static_cast<unsigned char>((*line)[2])) ||
            (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-'))
            return malformed("malformed reply " + quote(line->substr(0, 80)));
        int code = std::stoi(line->substr(0, 3));
        if (reply.code != 0 && code != reply.code) return malformed("malformed reply: codes differ between lines");
        reply.code = code;
        reply.lines.push_back(line->size() > 4 ? line->substr(4) : "");
        if (line->size() <= 3 || (*line)[3] == ' ') return reply;
        // Tested after the end of the reply, so 200 lines pass if the 200th is the last.
        if (reply.lines.size() >= kMaxReplyLines) return malformed("malformed reply: too many lines");
    }
}

Result<Reply> Session::command(std::string_view line) {
    std::string out(line);
    out += "\r\n";
    if (auto w = writeAll(out); !w) return std::unexpected(w.error());
    return readReply();
}

Result<Reply> Session::hello(std::string_view name) {
    auto r = command(fmt::format("EHLO {}", name));
    if (!r) return r;
    // Cleared before the fallback, so a server that knows only HELO ends up with no extensions.
    extensions_.clear();
    if (r->code == 500 || r->code == 502) return command(fmt::format("HELO {}", name));
    if (r->code != 250) return r;
    for (size_t i = 1; i < r->lines.size(); ++i) {
        const std::string& l = r->lines[i];
        size_t sp = l.find(' ');
        extensions_[upper(l.substr(0, sp))] = sp == std::string::npos ? "" : l.substr(sp + 1);
    }
    return r;
}

bool Session::hasExtension(std::string_view name) const { return extensions_.contains(upper(name)); }

Result<void> Session::upgrade(const std::string& serverName, const std::string& caFile) {
    auto r = command("STARTTLS");
    if (!r) return std::unexpected(r.error());
    // A refusal leaves the session in step and unbroken, so QUIT can still be sent.
    if (r->code != 220) return fail(r->text(), ErrorKind::Other, r->code);
    // Anything already sent would be read as if it came over TLS.
    if (!buffer_.empty() || transport_.hasPending()) {
        broken_ = true;
        return imap::failCode("STARTTLS: the server sent data before the handshake", imap::ErrorCode::Tls);
    }
    if (auto t = startTls(serverName, caFile); !t) return t;
    extensions_.clear();
    return {};
}

Result<Reply> Session::sendData(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 64 + 8);
    // The message begins at a line start, so a leading dot is doubled too. "a\r\n.b" goes out as
    // "a\r\n..b" and the server drops the extra dot; without this a line holding a lone dot would
    // end the data early.
    bool lineStart = true;
    for (char c : message) {
        if (lineStart && c == '.') out.push_back('.');
        out.push_back(c);
        lineStart = c == '\n';
    }
    // The closing dot must stand on its own line. An empty message needs no CRLF here, as the one
    // ending the DATA command serves.
    if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
    out += ".\r\n";
    if (auto w = writeAll(out); !w) return std::unexpected(w.error());
    return readReply();
}

// Judges the address the socket is connected to, not the configured host name, because submit lets
// a password go unencrypted on a true answer. No socket, a failed call or another address family
// gives false.
bool Session::peerIsLoopback() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (transport_.fd() < 0 || ::getpeername(transport_.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    }
    if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace quillmar::smtp
