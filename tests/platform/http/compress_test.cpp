/*
 * Checks gzip coding of answers at two levels: compressAnswer on Request and Response objects
 * built in memory, then compressAnswers wrapped around a handler behind a real socket. The tables
 * give an input and the expected outcome, and bodies come from page, which yields the same text
 * for the same size, so an unpacked answer can be compared with a fresh call. In the server test
 * the handler passes its open stream to the test thread through StreamSlot.
 */
#include "platform/http/compress.h"
#include "platform/http/server.h"
#include "raw_socket.h"
#include "support/gunzip.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::http {
namespace {

using test::gunzip;

using namespace std::chrono_literals;
using testing::RawSocket;

// Repetitive enough to shrink, as pages do.
std::string page(std::size_t size) {
    // Each row holds the length so far, so rows differ while the markup repeats. The loop may
    // overshoot by part of a row and resize cuts it, which makes the size exact: page(200) is 200
    // bytes.
    std::string s;
    while (s.size() < size) s += "<tr class=\"row\"><td>" + std::to_string(s.size()) + "</td></tr>\n";
    s.resize(size);
    return s;
}

// A weight given to gzip itself beats the star: the star alone accepts, but with gzip;q=0 beside
// it the answer is no. A weight that is no number counts as a refusal, and the name must match
// whole, so gzipx is not gzip.
TEST(Compress, AcceptEncodingValues) {
    struct Case {
        const char* value;
        bool gzip;
    } cases[] = {
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"br;q=1.0, GZIP;q=0.5", true},
        {"x-gzip", true},
        {"*", true},
        {"", false},
        {"identity", false},
        {"deflate, br", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"*, gzip;q=0", false},
        {"*;q=0", false},
        {"gzip;q=zero", false},
        {"gzipx", false},
    };
    for (const auto& c : cases) EXPECT_EQ(acceptsGzip(c.value), c.gzip) << "'" << c.value << "'";
}

// coded and vary are apart because a cache must know that the header mattered even when this
// client got plain bytes. A client without gzip thus expects Vary, while an image, a tiny body or
// a 304 expects none, as their plain form does not depend on the header.
TEST(Compress, WhichAnswersAreCoded) {
    struct Case {
        const char* name;
        std::string method = "GET";
        std::vector<std::pair<std::string, std::string>> request = {{"Accept-Encoding", "gzip, br"}};
        int status = 200;
        std::string type = "text/html; charset=utf-8";
        std::size_t size = 20000;
        std::vector<std::pair<std::string, std::string>> answer = {};
        bool coded = true;
        bool vary = true;
    };
    // A row names only what differs from the defaults, in the order of the fields, as designated
    // initializers require. The empty request list is needed to drop the default Accept-Encoding.
    const Case cases[] = {
        {.name = "page"},
        {.name = "json", .type = "application/json"},
        {.name = "script", .type = "text/javascript; charset=utf-8"},
        {.name = "svg", .type = "image/svg+xml"},
        {.name = "error page", .status = 404},
        {.name = "client takes no gzip", .request = {{"Accept-Encoding", "br"}}, .coded = false},
        {.name = "no Accept-Encoding", .request = {}, .coded = false},
        {.name = "gzip refused by weight", .request = {{"Accept-Encoding", "gzip;q=0"}}, .coded = false},
        {.name = "asked for by another site",
         .request = {{"Accept-Encoding", "gzip"}, {"Sec-Fetch-Site", "cross-site"}},
         .coded = false},
        {.name = "same-site fetch", .request = {{"Accept-Encoding", "gzip"}, {"Sec-Fetch-Site", "same-origin"}}},
        {.name = "tiny body", .size = 200, .coded = false, .vary = false},
        {.name = "image", .type = "image/png", .coded = false, .vary = false},
        {.name = "zip", .type = "application/zip", .coded = false, .vary = false},
        {.name = "octet stream", .type = "application/octet-stream", .coded = false, .vary = false},
        {.name = "no type", .type = "", .coded = false, .vary = false},
        {.name = "event stream", .type = "text/event-stream", .coded = false, .vary = false},
        {.name = "already coded", .answer = {{"Content-Encoding", "br"}}, .coded = false, .vary = false},
        {.name = "no-transform", .answer = {{"Cache-Control", "no-transform"}}, .coded = false, .vary = false},
        {.name = "partial content",
         .status = 206,
         .answer = {{"Content-Range", "bytes 0-19999/40000"}},
         .coded = false,
         .vary = false},
        {.name = "range asked",
         .request = {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-"}},
         .coded = false,
         .vary = false},
        {.name = "HEAD", .method = "HEAD", .coded = false, .vary = false},
        {.name = "POST", .method = "POST", .coded = false, .vary = false},
        {.name = "not modified", .status = 304, .coded = false, .vary = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request req;
        req.method = c.method;
        for (const auto& [n, v] : c.request) req.headers.set(n, v);
        Response res;
        res.send(c.status, c.type, page(c.size));
        // These fields go in after send and before the coding step, so that compressAnswer meets
        // them as if a handler had set them. The plain copy must also be taken first, since the
        // body is replaced in place.
        for (const auto& [n, v] : c.answer) res.headers.set(n, v);
        const std::string plain = res.body();
        compressAnswer(req, res);
        EXPECT_EQ(res.headers.get("Content-Encoding") == "gzip", c.coded);
        EXPECT_EQ(res.headers.get("Vary") == "Accept-Encoding", c.vary) << res.headers.get("Vary");
        if (c.coded) {
            EXPECT_LT(res.body().size(), plain.size() / 2);
            EXPECT_EQ(gunzip(res.body()), plain);
        } else {
            EXPECT_EQ(res.body(), plain);
        }
    }
}

TEST(Compress, HeadersOfACodedAnswer) {
    Request req;
    req.method = "GET";
    req.headers.set("Accept-Encoding", "gzip");
    Response res;
    res.send(200, "text/css", page(5000));
    res.setHeader("ETag", "\"abc\"");
    res.setHeader("Accept-Ranges", "bytes");
    res.setHeader("Vary", "HX-Request");
    compressAnswer(req, res);
    // The strong validator and the ranges belong to the plain bytes.
    EXPECT_EQ(res.headers.get("ETag"), "W/\"abc\"");
    EXPECT_FALSE(res.headers.has("Accept-Ranges"));
    EXPECT_EQ(res.headers.all("Vary"), (std::vector<std::string_view>{"HX-Request", "Accept-Encoding"}));

    // A second pass (a wrapper behind another) changes nothing.
    const std::string once = res.body();
    // The first pass left Content-Encoding on the answer, which stops the second. Coding again
    // would change the body and could add a third Vary field.
    compressAnswer(req, res);
    EXPECT_EQ(res.body(), once);
    EXPECT_EQ(res.headers.count("Vary"), 2u);

    // A precompressed body is taken as it is.
    Response pre;
    pre.send(200, "text/css", page(5000));
    auto coded = gzip(pre.body(), 9);
    ASSERT_TRUE(coded);
    compressAnswer(req, pre, {}, *coded);
    EXPECT_EQ(pre.body(), *coded);
    EXPECT_EQ(gunzip(pre.body()), page(5000));
}

struct StreamSlot {
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<Stream> stream;
    std::shared_ptr<Stream> wait() {
        std::unique_lock lock(mu);
        // The predicate covers a notify that came before the wait began. After 5 s without a
        // stream the result is null, so the caller has to check it.
        cv.wait_for(lock, 5s, [&] { return stream != nullptr; });
        return stream;
    }
};

class CompressServer : public ::testing::Test {
protected:
    void start(Handler handler) {
        ServerOptions options;
        options.address = "127.0.0.1";
        options.port = 0;
        auto s = Server::listen(std::move(options), compressAnswers(std::move(handler)));
        ASSERT_TRUE(s) << s.error().message;
        server = std::move(*s);
        server->start();
    }
    void TearDown() override {
        if (server) server->stop(1s);
    }
    std::unique_ptr<Server> server;
};

TEST_F(CompressServer, CodedAnswerOnTheWireAndStreamsLeftAlone) {
    StreamSlot slot;
    start([&](Request& req, Response& res) {
        if (req.path == "/events") {
            res.setHeader("Content-Type", "text/event-stream");
            auto s = res.openStream();
            std::lock_guard lock(slot.mu);
            slot.stream = s;
            slot.cv.notify_all();
            return;
        }
        res.send(200, "text/html; charset=utf-8", page(100000));
    });
    RawSocket sock(server->port());
    ASSERT_TRUE(sock.send("GET /page HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n"));
    auto a = sock.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header("Content-Encoding"), "gzip");
    EXPECT_EQ(a->header("Vary"), "Accept-Encoding");
    // readAnswer cuts the body by this very header, so a length left at the plain 100000 would
    // already have timed out there. What this line catches is a missing header, which gives an
    // empty body and compares an empty text with "0".
    EXPECT_EQ(a->header("Content-Length"), std::to_string(a->body.size()));
    EXPECT_EQ(gunzip(a->body), page(100000));

    // Each frame of an event stream is on the wire, plain, while the stream is open.
    ASSERT_TRUE(sock.send("GET /events HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n"));
    auto head = sock.readUntil("\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->find("Content-Encoding"), std::string::npos) << *head;
    auto stream = slot.wait();
    ASSERT_TRUE(stream);
    const std::string frame = "data: " + page(4000) + "\n\n";
    ASSERT_TRUE(stream->write(frame));
    // One write has to arrive as one chunk of 4008 bytes (6 + 4000 + 2). A frame held back until
    // the stream ends would make readChunk give up after 5 s, as close comes only afterwards.
    EXPECT_EQ(sock.readChunk(), frame);
    stream->close();
}

}  // namespace
}  // namespace quillmar::http
