// The answer a handler builds. A buffered answer is sent when the handler
// returns; a file answer is streamed by the server afterwards; an event stream
// keeps the connection open after the handler has returned, without a thread.
#pragma once

#include "platform/http/headers.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::http {

class Request;

struct Cookie {
    std::string name;
    std::string value;
    std::string path = "/";
    std::string domain;
    std::optional<int> maxAge;  // 0 or less expires the cookie at once
    std::optional<std::chrono::system_clock::time_point> expires;
    bool httpOnly = false;
    bool secure = false;
    std::string sameSite;  // "Lax", "Strict", "None" or empty

    std::string headerValue() const;
};

// A long-lived answer: frames are queued and flushed one by one. Every member
// is safe to call from any thread.
class Stream {
public:
    virtual ~Stream() = default;
    // Queues bytes and flushes them; false once the client has gone.
    virtual bool write(std::string bytes) = 0;
    // Frames queued but not yet written to the socket.
    virtual std::size_t pending() const = 0;
    virtual bool closed() const = 0;
    // Ends the answer; queued frames are still written first.
    virtual void close() = 0;
    // Runs once, on the network thread, when the client leaves or close()
    // completes; set it before the handler returns.
    virtual void onClose(std::function<void()> callback) = 0;
};

// The stream openStream gives when no server is behind the answer (a handler
// called directly by a test): frames are kept for inspection.
class MemoryStream : public Stream {
public:
    bool write(std::string bytes) override;
    std::size_t pending() const override { return 0; }
    bool closed() const override;
    void close() override;
    void onClose(std::function<void()> callback) override;

    std::vector<std::string> frames() const;
    // As if the client had left: later writes fail and onClose runs.
    void disconnect();

private:
    void finish();
    mutable std::mutex mu_;
    std::vector<std::string> frames_;
    bool closed_ = false;
    std::function<void()> onClose_;
};

struct FileBody {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Work to run once, when the answer it belongs to has been handed to the
// socket or is dropped unsent. A copy of an answer does not carry it.
class AfterSent {
public:
    AfterSent() = default;
    AfterSent(AfterSent&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
    AfterSent(const AfterSent&) {}
    AfterSent& operator=(AfterSent&& other) noexcept {
        if (this != &other) {
            run();
            fn_ = std::exchange(other.fn_, nullptr);
        }
        return *this;
    }
    AfterSent& operator=(const AfterSent&) {
        run();
        return *this;
    }
    ~AfterSent() { run(); }

    void add(std::function<void()> fn);
    void run();

private:
    std::function<void()> fn_;
};

class Response {
public:
    int status = 200;
    Headers headers;

    void setHeader(std::string_view name, std::string_view value) { headers.set(name, value); }
    void addCookie(const Cookie& c) { headers.add("Set-Cookie", c.headerValue()); }

    void write(std::string_view bytes) { body_.append(bytes); }
    // Status, Content-Type and the whole body in one step.
    void send(int code, std::string_view contentType, std::string_view bytes);
    // The same, taking over a body made for the answer instead of copying it.
    void send(int code, std::string_view contentType, std::string&& bytes);
    void send(int code, std::string_view contentType, const char* bytes) {
        send(code, contentType, std::string_view(bytes));
    }
    void redirect(int code, std::string_view location);
    // Streams a byte range of a file after the handler returns.
    void sendFile(FileBody file) { file_ = std::move(file); }

    // Sends status and headers now and hands back the stream; the handler
    // may return at once and keep the stream elsewhere. A second call gives
    // the same stream.
    std::shared_ptr<Stream> openStream();

    const std::string& body() const { return body_; }
    std::string& mutableBody() { return body_; }
    const std::optional<FileBody>& file() const { return file_; }
    const std::shared_ptr<Stream>& stream() const { return stream_; }

    // Set by the server: how openStream makes its stream for this connection.
    std::function<std::shared_ptr<Stream>(Response&)> streamFactory;

    // What the handler's work holds until its answer is on the way (a
    // database read): run by the server right after it handed the answer
    // to the socket, before it waits on a slow client, and in any case when
    // the answer goes.
    void afterSent(std::function<void()> fn) { afterSent_.add(std::move(fn)); }
    void runAfterSent() { afterSent_.run(); }

private:
    std::string body_;
    std::optional<FileBody> file_;
    std::shared_ptr<Stream> stream_;
    AfterSent afterSent_;
};

using Handler = std::function<void(Request&, Response&)>;

}  // namespace quillmar::http
