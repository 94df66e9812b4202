#include "platform/http/request_reader.h"

#include "platform/http/router.h"
#include "platform/http/tempfile.h"
#include "platform/log.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

namespace quillmar::http::detail {

namespace bhttp = boost::beast::http;

namespace {

// Chunk extensions and trailers carry nothing we use: they are bounded
// rather than buffered without end.
constexpr std::size_t kMaxChunkExtensionBytes = 4 * 1024;
constexpr std::size_t kMaxTrailerBytes = 16 * 1024;
// Each chunk costs a parse step whatever its size: past the first few, a
// body must average this many bytes a chunk, or it is refused as malformed
// (a million one-byte chunks would otherwise cost seconds of work).
constexpr std::uint64_t kFreeChunks = 1024;
constexpr std::uint64_t kMinAverageChunkBytes = 64;
// Body reads go straight into the body or through this block to its file.
constexpr std::size_t kBodyBlock = 256 * 1024;

// The last coding of Transfer-Encoding, lower-cased; empty when none.
std::string finalCoding(const Headers& headers) {
    std::string last;
    for (auto value : headers.all("Transfer-Encoding")) {
        auto comma = value.rfind(',');
        auto coding = comma == std::string_view::npos ? value : value.substr(comma + 1);
        auto semi = coding.find(';');
        if (semi != std::string_view::npos) coding = coding.substr(0, semi);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
        last.clear();
        for (char ch : coding) last.push_back(char(std::tolower(static_cast<unsigned char>(ch))));
    }
    return last;
}

bool hasControlCharacter(std::string_view path) {
    for (unsigned char ch : path)
        if (ch < 0x20 || ch == 0x7f) return true;
    return false;
}

// "http://host/p?q" and "/p?q" both give "/p" and "q".
void splitTarget(std::string_view target, std::string& rawPath, std::string& rawQuery) {
    if (target.starts_with("http://") || target.starts_with("https://")) {
        size_t slash = target.find('/', target.find("://") + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t q = target.find('?');
    rawPath = std::string(target.substr(0, q));
    rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

enum class BodyOutcome { Read, TooLarge, Malformed, TimedOut, NoSpill, Gone };

BodyOutcome readFailure(const Conn& c, const beast::error_code& ec) {
    if (c.timedOut || ec == beast::error::timeout) return BodyOutcome::TimedOut;
    if (ec == bhttp::error::body_limit) return BodyOutcome::TooLarge;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return BodyOutcome::Gone;
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) return BodyOutcome::Malformed;
    return BodyOutcome::Gone;
}

// The time a body of `bytes` may take from `start`.
std::chrono::steady_clock::time_point bodyDeadline(const ServerOptions& o, std::chrono::steady_clock::time_point start,
                                                   std::uint64_t bytes) {
    auto rate = std::max<std::uint64_t>(o.minBodyRate, 1);
    return start + o.bodyTimeout + std::chrono::milliseconds(bytes * 1000 / rate);
}

// The route and its session check see the head before a byte of the body
// is taken. False when it refused; the refusal is answered.
asio::awaitable<bool> admit(Conn& c, Request& req, int minor, const Admit& admitBody) {
    Response refusal;
    bool admitted = false;
    try {
        admitted = admitBody(req, refusal);
    } catch (const std::exception& e) {
        log::line("[http] admission failed on {} {}: {}", req.method, req.path, e.what());
        refusal = Response();
        refusal.send(500, "text/plain; charset=utf-8", "Internal Server Error\n");
    }
    if (admitted) co_return true;
    if (refusal.status == 0 || refusal.status == 200) refusal.status = 403;
    if (co_await sendBuffered(c, refusal, false, minor, req.method == "HEAD")) co_await lingerClose(c);
    co_return false;
}

// Only called once the route admitted the body, so a spill file is never
// made for a request that is then refused.
asio::awaitable<BodyOutcome> readBody(std::shared_ptr<Conn> conn, RequestParser& p, const ServerOptions& options,
                                      std::uint64_t limit, Request& req) {
    Conn& c = *conn;
    struct Disarm {
        Conn& c;
        ~Disarm() { disarmDeadline(c); }
    } disarm{c};
    std::optional<TempFile> spill;
    auto toDisk = [&]() -> bool {
        auto f = TempFile::create(options.tempDir, "qm-body-");
        if (!f) {
            log::line("[http] request body: {}", f.error().message);
            return false;
        }
        spill = std::move(*f);
        req.ownTempFile(spill->path());
        if (!spill->write(req.body)) return false;
        req.body.clear();
        req.body.shrink_to_fit();
        return true;
    };
    auto finish = [&](std::uint64_t total) {
        if (spill) {
            spill->close();
            req.bodyFile = spill->path();
        }
        req.bodySize = total;
    };
    const auto start = std::chrono::steady_clock::now();

    if (p.content_length()) {
        // Known length: read past the parser, in large blocks, straight
        // into the body or its file.
        const std::uint64_t length = *p.content_length();
        armDeadline(conn, bodyDeadline(options, start, length));
        std::vector<char> block;
        if (length > options.memoryBodyBytes) {
            if (!toDisk()) co_return BodyOutcome::NoSpill;
            block.resize(kBodyBlock);
        } else {
            req.body.resize(std::size_t(length));
        }
        std::uint64_t got = 0;
        auto take = [&](const char* data, std::size_t n) -> bool {
            if (spill) return spill->write(std::string_view(data, n)).has_value();
            std::memcpy(req.body.data() + got, data, n);
            return true;
        };
        std::size_t buffered = std::size_t(std::min<std::uint64_t>(c.buffer.size(), length));
        if (buffered > 0) {
            if (!take(static_cast<const char*>(c.buffer.data().data()), buffered)) co_return BodyOutcome::NoSpill;
            c.buffer.consume(buffered);
            got = buffered;
        }
        while (got < length) {
            std::size_t want = std::size_t(std::min<std::uint64_t>(length - got, spill ? block.size() : length - got));
            char* into = spill ? block.data() : req.body.data() + got;
            auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(into, want), kTuple);
            if (ec) co_return readFailure(c, ec);
            if (spill && !spill->write(std::string_view(block.data(), n))) co_return BodyOutcome::NoSpill;
            got += n;
        }
        finish(length);
        co_return BodyOutcome::Read;
    }

    // Chunked: the parser frames it; the buffer is made large enough
    // for full-sized reads.
    std::uint64_t total = 0;
    bool noSpill = false;
    p.sink = [&](std::string_view bytes) {
        total += bytes.size();
        if (total > limit) return false;
        if (!spill && total > options.memoryBodyBytes && !toDisk()) {
            noSpill = true;
            return false;
        }
        if (spill) {
            if (!spill->write(bytes)) {
                noSpill = true;
                return false;
            }
        } else {
            req.body.append(bytes);
        }
        return true;
    };
    p.body_limit(limit);
    // Every chunk already buffered is parsed in one go: a read and a timer
    // per chunk would make small chunks cost far more than their bytes.
    p.eager(true);
    c.buffer.reserve(std::min<std::size_t>(kBodyBlock / 2, c.buffer.max_size()));
    while (!p.is_done()) {
        if (c.buffer.size() > 0) {
            beast::error_code ec;
            c.buffer.consume(p.put(c.buffer.data(), ec));
            if (noSpill) co_return BodyOutcome::NoSpill;
            if (ec == bhttp::error::need_more) ec = {};
            if (ec) co_return readFailure(c, ec);
            if (p.is_done()) break;
        }
        const std::size_t room = std::min<std::size_t>(kBodyBlock, c.buffer.max_size() - c.buffer.size());
        // A chunk header or trailer that fills the whole buffer.
        if (room == 0) co_return BodyOutcome::Malformed;
        armDeadline(conn, bodyDeadline(options, start, total));
        auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(room), kTuple);
        if (ec) co_return readFailure(c, ec);
        c.buffer.commit(n);
    }
    p.sink = nullptr;
    finish(total);
    co_return BodyOutcome::Read;
}

}  // namespace

RequestParser::RequestParser(std::uint64_t maxHeaderBytes, Headers recycled) : headers(std::move(recycled)) {
    header_limit(std::uint32_t(std::min<std::uint64_t>(maxHeaderBytes, UINT32_MAX)));
    body_limit(boost::none);
    headers.clear();
    // A browser sends a dozen or so fields: room for them at once.
    headers.reserve(16);
}

void RequestParser::on_request_impl(bhttp::verb, beast::string_view methodStr, beast::string_view tgt, int v,
                                    beast::error_code&) {
    method.assign(methodStr.data(), methodStr.size());
    target.assign(tgt.data(), tgt.size());
    version = v;
}

void RequestParser::on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                                  beast::error_code& ec) {
    if (headDone_) {
        // A trailer: counted, never kept.
        trailerBytes_ += name.size() + value.size() + 4;
        if (trailerBytes_ > kMaxTrailerBytes) ec = bhttp::error::header_limit;
        return;
    }
    headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
    if (!sink || !sink(std::string_view(body.data(), body.size()))) ec = bhttp::error::body_limit;
    return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, beast::string_view ext, beast::error_code& ec) {
    extensionBytes_ += ext.size();
    if (ext.size() > kMaxChunkExtensionBytes || extensionBytes_ > 16 * kMaxChunkExtensionBytes) {
        ec = bhttp::error::bad_chunk_extension;
        return;
    }
    if (size == 0) return;  // the last chunk
    ++chunks_;
    chunkBytes_ += size;
    if (chunks_ > kFreeChunks && chunks_ * kMinAverageChunkBytes > chunkBytes_) ec = bhttp::error::bad_chunk;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) {
    if (!sink || !sink(std::string_view(body.data(), body.size()))) ec = bhttp::error::body_limit;
    return body.size();
}

asio::awaitable<bool> awaitRequest(Conn& c) {
    // The head's own deadline starts with its first byte.
    if (c.streamTimed) {
        c.stream.expires_never();
        c.streamTimed = false;
    }
    c.idle = true;
    c.idleSince = std::chrono::steady_clock::now();
    auto room = std::min<std::size_t>(16 * 1024, c.buffer.max_size() - c.buffer.size());
    auto [ec, n] = co_await c.stream.socket().async_read_some(c.buffer.prepare(room), kTuple);
    c.idle = false;
    if (ec) co_return false;
    c.buffer.commit(n);
    co_return true;
}

bool headFromBuffer(Conn& c, RequestParser& p, beast::error_code& ec) {
    // The parser takes nothing of a head until all of it is there, so an
    // incomplete one is offered again whole once more has arrived.
    ec = {};
    std::size_t used = p.put(c.buffer.data(), ec);
    c.buffer.consume(used);
    if (!ec && p.is_header_done()) return true;
    if (ec && ec != bhttp::error::need_more) return true;
    ec = {};
    if (c.buffer.size() >= c.buffer.max_size()) {
        ec = bhttp::error::header_limit;
        return true;
    }
    return false;
}

asio::awaitable<beast::error_code> readHead(const std::shared_ptr<Conn>& conn, RequestParser& p,
                                            std::chrono::milliseconds headTimeout) {
    Conn& c = *conn;
    // Only a head that needs more reads gets its deadline timer (most come
    // in one piece).
    bool armed = false;
    beast::error_code ec;
    while (!headFromBuffer(c, p, ec)) {
        if (!armed) {
            armDeadline(conn, std::chrono::steady_clock::now() + headTimeout);
            armed = true;
        }
        auto room = std::min<std::size_t>(16 * 1024, c.buffer.max_size() - c.buffer.size());
        auto [rec, n] = co_await c.stream.async_read_some(c.buffer.prepare(room), kTuple);
        if (rec) {
            ec = c.timedOut ? beast::error_code(beast::error::timeout)
                            : beast::error_code(bhttp::error::partial_message);
            break;
        }
        c.buffer.commit(n);
    }
    if (armed) disarmDeadline(c);
    co_return ec;
}

asio::awaitable<void> refuseHead(Conn& c, const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        co_await refuse(c, 431, "Request Header Fields Too Large\n");
    } else if (ec == beast::error::timeout) {
        co_await refuse(c, 408, "Request Timeout\n");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await writeSimple(c, 400, "Bad Request\n", false);
    }
}

bool takeHead(RequestParser& p, const Conn& c, Request& req) {
    const int minor = p.version % 10;
    req.method = std::move(p.method);
    req.target = std::move(p.target);
    req.headers = std::move(p.headers);
    splitTarget(req.target, req.rawPath, req.rawQuery);
    auto decoded = decodePath(req.rawPath);
    // A NUL or control byte in a path would reach file names and logs.
    if (!decoded || req.rawPath.empty() || req.rawPath.front() != '/' || hasControlCharacter(*decoded)) return false;
    // Framing other than chunked would leave the body to be read as the
    // next request; a missing or doubled Host leaves the target unclear.
    std::size_t hosts = req.headers.count("Host");
    bool hasCoding = req.headers.has("Transfer-Encoding");
    if ((hasCoding && finalCoding(req.headers) != "chunked") || hosts > 1 || (hosts == 0 && minor >= 1)) return false;
    req.path = std::move(*decoded);
    req.remoteAddress = c.remoteAddress;
    req.remotePort = c.remotePort;
    return true;
}

asio::awaitable<bool> receiveBody(const std::shared_ptr<Conn>& conn, RequestParser& p, const ServerOptions& options,
                                  Request& req, int minor, const Admit& admitBody) {
    Conn& c = *conn;
    std::uint64_t limit = options.bodyLimit ? options.bodyLimit(req.path) : RouteOptions{}.maxBodyBytes;
    if (p.content_length() && *p.content_length() > limit) {
        co_await refuse(c, 413, "Request Entity Too Large\n");
        co_return false;
    }
    if (admitBody && !co_await admit(c, req, minor, admitBody)) co_return false;
    if (equalsIgnoreCase(req.header("Expect"), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await writeAll(c, asio::buffer(kContinue))) co_return false;
    }
    switch (co_await readBody(conn, p, options, limit, req)) {
        case BodyOutcome::Read: co_return true;
        case BodyOutcome::TooLarge: co_await refuse(c, 413, "Request Entity Too Large\n"); co_return false;
        case BodyOutcome::Malformed: co_await refuse(c, 400, "Bad Request\n"); co_return false;
        case BodyOutcome::TimedOut: co_await refuse(c, 408, "Request Timeout\n"); co_return false;
        case BodyOutcome::NoSpill: co_await refuse(c, 503, "Service Unavailable\n"); co_return false;
        case BodyOutcome::Gone: co_return false;
    }
    co_return false;
}

}  // namespace quillmar::http::detail
