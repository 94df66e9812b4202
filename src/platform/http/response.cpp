/*
 * Fills in the answer a handler builds: a buffered body, a redirect page or a stream, plus the
 * work held until the answer is sent. Both send overloads and redirect replace the body, while
 * openStream caches its stream in the response. MemoryStream shares its frames, closed flag and
 * callback under one mutex.
 */
#include "platform/http/response.h"

#include "platform/tmpl/escapers.h"

namespace quillmar::http {

namespace {

const char* redirectText(int code) {
    switch (code) {
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        default: return "Redirect";
    }
}

}  // namespace

void AfterSent::add(std::function<void()> fn) {
    if (!fn_) {
        fn_ = std::move(fn);
        return;
    }
    // Wrapping keeps the order of adding: after a, b and c, one run() calls a, then b, then c.
    fn_ = [first = std::move(fn_), then = std::move(fn)] {
        first();
        then();
    };
}

void AfterSent::run() {
    if (!fn_) return;
    // Emptied before the call, so a later run(), such as the destructor's, finds nothing and the
    // work is not repeated.
    auto fn = std::exchange(fn_, nullptr);
    fn();
}

void Response::send(int code, std::string_view contentType, std::string_view bytes) {
    status = code;
    // An empty contentType leaves a Content-Type set earlier in place.
    if (!contentType.empty()) headers.set("Content-Type", contentType);
    body_.assign(bytes);
}

void Response::send(int code, std::string_view contentType, std::string&& bytes) {
    status = code;
    if (!contentType.empty()) headers.set("Content-Type", contentType);
    body_ = std::move(bytes);
}

void Response::redirect(int code, std::string_view location) {
    status = code;
    headers.set("Location", location);
    headers.set("Content-Type", "text/html; charset=utf-8");
    body_ = "<a href=\"";
    tmpl::htmlEscape(location, body_);
    body_ += "\">" + std::string(redirectText(code)) + "</a>.\n\n";
}

std::shared_ptr<Stream> Response::openStream() {
    if (stream_) return stream_;
    if (streamFactory) stream_ = streamFactory(*this);
    else stream_ = std::make_shared<MemoryStream>();
    return stream_;
}

bool MemoryStream::write(std::string bytes) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    frames_.push_back(std::move(bytes));
    return true;
}

bool MemoryStream::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

void MemoryStream::finish() {
    std::function<void()> cb;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        // Moved out under the lock but called after it is released, since a callback that uses
        // this stream would otherwise lock mu_ twice.
        cb = std::move(onClose_);
    }
    if (cb) cb();
}

void MemoryStream::close() { finish(); }
void MemoryStream::disconnect() { finish(); }

void MemoryStream::onClose(std::function<void()> callback) {
    {
        // On a stream already closed, the callback runs at once on the caller's thread instead of
        // being stored.
        std::lock_guard lock(mu_);
        if (!closed_) {
            onClose_ = std::move(callback);
            return;
        }
    }
    if (callback) callback();
}

std::vector<std::string> MemoryStream::frames() const {
    std::lock_guard lock(mu_);
    return frames_;
}

}  // namespace quillmar::http
