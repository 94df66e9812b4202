/*
 * Runs a real server on a loopback port and mostly talks to it through raw sockets, so the tests
 * see the bytes, their order and the state of the connection. The fixture starts the server with
 * the handler of each test and stops it afterwards. Handlers run on the server's threads, so what
 * they share with a test goes through mutexes, condition variables and promises. For event streams
 * the handler hands its stream to the test, which then writes from its own thread. The last tests
 * hold handlers on purpose and must release them before the server is stopped.
 */
#include "platform/http/server.h"
#include "platform/http/client.h"
#include "platform/http/router.h"
#include "raw_socket.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmar::http {
namespace {

using namespace std::chrono_literals;
using testing::RawSocket;

class ServerTest : public ::testing::Test {
protected:
    // Address and port in the given options are overwritten: port 0 lets the system pick a free
    // one, which the tests read back from the server. A failed ASSERT in here returns from this
    // helper only, so a test that dereferences the server itself should check it first.
    void start(Handler handler, ServerOptions options = {}) {
        options.address = "127.0.0.1";
        options.port = 0;
        auto s = Server::listen(std::move(options), std::move(handler));
        ASSERT_TRUE(s) << s.error().message;
        server = std::move(*s);
        server->start();
    }
    // The pointer is null when listening failed or when a test has reset it. Some tests have
    // stopped the server already, so stop must bear a second call.
    void TearDown() override {
        if (server) server->stop(1s);
    }
    // Each line in extra has to bring its own line break; the one added at the end closes the
    // head.
    std::string get(const std::string& target, const std::string& extra = {}) {
        return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
    }
    std::unique_ptr<Server> server;
};

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsShareOneConnection) {
    std::mutex mu;
    // The client's port identifies its connection, so a single entry at the end proves that all
    // the requests came over the same one.
    std::set<std::uint16_t> ports;
    start([&](Request& req, Response& res) {
        {
            std::lock_guard lock(mu);
            ports.insert(req.remotePort);
        }
        res.send(200, "text/plain", req.path + "?" + req.query("n"));
    });
    RawSocket sock(server->port());
    ASSERT_TRUE(sock.connected());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sock.send(get("/k?n=" + std::to_string(i))));
        auto a = sock.readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->body, "/k?" + std::to_string(i));
        EXPECT_EQ(a->header("Content-Length"), std::to_string(a->body.size()));
    }
    // Both requests leave in one send, before an answer is read. The answers must come back in
    // request order; the first has nothing after its question mark because it carries no n.
    ASSERT_TRUE(sock.send(get("/p1") + get("/p%20two?n=x+y")));
    EXPECT_EQ(sock.readAnswer()->body, "/p1?");
    EXPECT_EQ(sock.readAnswer()->body, "/p two?x y");
    // Once asked to close, the server has to say so in its answer and then really end the
    // connection.
    ASSERT_TRUE(sock.send(get("/last", "Connection: close\r\n")));
    auto last = sock.readAnswer();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header("Connection"), "close");
    EXPECT_TRUE(sock.closedByPeer());
    EXPECT_EQ(ports.size(), 1u);
}

TEST_F(ServerTest, AnAnswerLargerThanTheSocketTakesAtOnceArrivesWhole) {
    // Far more than a socket's send buffer: the write goes on once the
    // client reads, and the next request on the connection is served after it.
    std::string big(8 << 20, '\0');
    // The alphabet repeats every 26 bytes, which divides no power of two, so losing or repeating a
    // buffer of such a size would shift the letters and show in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    start([&](Request& req, Response& res) { res.send(200, "text/plain", req.path == "/big" ? big : "small"); });
    RawSocket sock(server->port());
    ASSERT_TRUE(sock.connected());
    // The second request is already waiting while the 8 MiB answer is still being written, and its
    // answer must not cut in.
    ASSERT_TRUE(sock.send(get("/big") + get("/after")));
    auto a = sock.readAnswer(false, 20s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_TRUE(a->body == big) << a->body.size() << " bytes";
    auto b = sock.readAnswer();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, "small");
}

// What a handler holds until its answer is on the way is let go once the
// socket has taken what it takes at once, not after a client that does not
// read has taken the rest; an answer replaced after a throw lets it go too.
TEST_F(ServerTest, WhatTheAnswerHoldsIsLetGoOnceItIsHandedToTheSocket) {
    std::string big(8 << 20, 'x');
    // A promise can be set just once, and a second set_value throws, so each of the two callbacks
    // has to run exactly once.
    std::promise<void> sentBig, sentThrown;
    start([&](Request& req, Response& res) {
        if (req.path == "/throw") {
            // Registered before the throw, so the callback belongs to an answer that is never
            // sent. It must still run when the 500 takes that answer's place.
            res.afterSent([&] { sentThrown.set_value(); });
            throw std::runtime_error("after the hold");
        }
        res.send(200, "text/plain", big);
        res.afterSent([&] { sentBig.set_value(); });
    });
    RawSocket sock(server->port());
    ASSERT_TRUE(sock.connected());
    ASSERT_TRUE(sock.send(get("/big")));
    // Nothing is read yet: the rest of the answer waits on this client.
    EXPECT_EQ(sentBig.get_future().wait_for(10s), std::future_status::ready);
    // Reading the rest frees the connection for the next request.
    auto a = sock.readAnswer(false, 20s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body.size(), big.size());

    // Takes in the line that the server logs for the exception.
    test::LogCapture log;
    ASSERT_TRUE(sock.send(get("/throw")));
    auto b = sock.readAnswer();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 500);
    EXPECT_EQ(sentThrown.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(ServerTest, HeaderLineOf128KiBIsAcceptedAndAnOversizedHeaderRefused) {
    start([](Request& req, Response& res) {
        // Answers with the length of the header it received, so a line cut short on the way would
        // show as a smaller number than 131072.
        res.send(200, "text/plain", std::to_string(req.header("X-QM-Body-Mirror").size()));
    });
    std::string mirror(128 * 1024, 'a');
    RawSocket sock(server->port());
    ASSERT_TRUE(sock.send(get("/", "X-QM-Body-Mirror: " + mirror + "\r\n")));
    auto a = sock.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, std::to_string(mirror.size()));

    // At 200 KiB the head is over the limit, which therefore lies between this size and the 128
    // KiB accepted above. It must be answered with a 431 and not just a dropped connection.
    RawSocket big(server->port());
    ASSERT_TRUE(big.send(get("/", "X-Big: " + std::string(200 * 1024, 'b') + "\r\n")));
    auto refused = big.readAnswer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431);
}

TEST_F(ServerTest, BodyLimitIsTheRoutesAndLargeBodiesGoToATemporaryFile) {
    test::TempDir dir;
    Router router;
    std::mutex mu;
    std::filesystem::path seenFile;
    router.handle(
        "/small", [](Request& req, Response& res) { res.send(200, "text/plain", req.body); }, RouteOptions{10});
    router.handle("/upload", [&](Request& req, Response& res) {
        {
            std::lock_guard lock(mu);
            // Kept so that the test can look for the file after the request is over.
            seenFile = req.bodyFile;
        }
        auto text = req.bodyText();
        // The answer spells out the body size, where the body was held, how many bytes could be
        // read back and whether each was a "z", for example "5000 file 5000 ok".
        res.send(200, "text/plain",
                 std::to_string(req.bodySize) + " " + (req.bodyFile.empty() ? "memory" : "file") + " " +
                     std::to_string(text ? text->size() : 0) + " " +
                     (text && *text == std::string(text->size(), 'z') ? "ok" : "bad"));
    });
    ServerOptions opts;
    opts.memoryBodyBytes = 1000;
    opts.tempDir = dir.path();
    // The limit is looked up by path, so it can be applied while the body is still coming in,
    // before the handler runs.
    opts.bodyLimit = [&router](std::string_view p) { return router.bodyLimit(p); };
    start(router.asHandler(), opts);

    RawSocket sock(server->port());
    // Ten bytes are exactly the limit and still pass; the eleven sent further down do not.
    ASSERT_TRUE(sock.send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789"));
    EXPECT_EQ(sock.readAnswer()->body, "0123456789");
    ASSERT_TRUE(sock.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 500\r\n\r\n" + std::string(500, 'z')));
    EXPECT_EQ(sock.readAnswer()->body, "500 memory 500 ok");
    // Chunked, so the size is only known while reading.
    std::string chunked = "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The chunk size is hexadecimal: 3e8 is 1000. Five chunks make 5000 bytes, over the 1000 that
    // may stay in memory, so this body ends up in a file.
    for (int i = 0; i < 5; ++i) chunked += "3e8\r\n" + std::string(1000, 'z') + "\r\n";
    chunked += "0\r\n\r\n";
    ASSERT_TRUE(sock.send(chunked));
    EXPECT_EQ(sock.readAnswer()->body, "5000 file 5000 ok");
    ASSERT_TRUE(sock.send(get("/small")));  // the next request has ended the last one
    ASSERT_TRUE(sock.readAnswer());
    {
        std::lock_guard lock(mu);
        ASSERT_FALSE(seenFile.empty());
        EXPECT_EQ(seenFile.parent_path(), dir.path());
        EXPECT_FALSE(std::filesystem::exists(seenFile));
    }

    RawSocket over(server->port());
    ASSERT_TRUE(over.send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n01234567890"));
    auto a = over.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    // The connection cannot be kept after a refusal, because unread body bytes would be taken for
    // the next request.
    EXPECT_TRUE(over.closedByPeer());

    // No length is announced here, and each chunk of 6 is below the limit of 10. It is the sum of
    // 12 that has to be refused, so the count must run across chunks.
    RawSocket overChunked(server->port());
    ASSERT_TRUE(
        overChunked.send("POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n"));
    auto b = overChunked.readAnswer();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 413);
}

TEST_F(ServerTest, HeadGetsTheLengthWithoutTheBody) {
    start([](Request&, Response& res) { res.send(200, "text/html", "hello"); });
    RawSocket sock(server->port());
    ASSERT_TRUE(sock.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The flag tells the reader that no body follows, or it would wait for the 5 bytes that the
    // length announces.
    auto a = sock.readAnswer(true);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header("Content-Length"), "5");
    // Had a body been sent, it would now stand before the next answer.
    ASSERT_TRUE(sock.send(get("/")));
    auto b = sock.readAnswer();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 200);
    EXPECT_EQ(b->body, "hello");
}

TEST_F(ServerTest, HandlerExceptionAnswers500AndTheServerGoesOn) {
    test::LogCapture log;
    start([](Request& req, Response& res) {
        // Set before the throw to show that the 500 starts afresh: nothing of the half-built
        // answer may reach the client.
        res.setHeader("X-Partial", "1");
        if (req.path == "/boom") throw std::runtime_error("kaput");
        res.send(200, "text/plain", "fine");
    });
    RawSocket sock(server->port());
    ASSERT_TRUE(sock.send(get("/boom")));
    auto a = sock.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 500);
    EXPECT_EQ(a->header("X-Partial"), "");
    EXPECT_TRUE(log.contains("[http]"));
    EXPECT_TRUE(log.contains("kaput"));
    // Sent on the same connection, which has to survive the failed request.
    ASSERT_TRUE(sock.send(get("/ok")));
    EXPECT_EQ(sock.readAnswer()->body, "fine");
}

TEST_F(ServerTest, MalformedRequestsAre400) {
    start([](Request&, Response& res) { res.send(200, "text/plain", "x"); });
    // The first has no valid request line; the second is well formed except for an escape in its
    // path that is not hexadecimal. Each gets its own connection, so neither depends on what the
    // server does after a 400.
    for (std::string bad : {"GARBAGE\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n"}) {
        RawSocket sock(server->port());
        ASSERT_TRUE(sock.send(bad));
        auto a = sock.readAnswer();
        ASSERT_TRUE(a) << bad;
        EXPECT_EQ(a->status, 400) << bad;
    }
}

TEST_F(ServerTest, IdleConnectionsAreClosed) {
    ServerOptions opts;
    opts.idleTimeout = 1s;
    start([](Request&, Response& res) { res.send(200, "text/plain", "x"); }, opts);
    RawSocket sock(server->port());
    ASSERT_TRUE(sock.send(get("/")));
    ASSERT_TRUE(sock.readAnswer());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(sock.closedByPeer(5s));
    // The lower bound shows that the connection was not closed straight after the answer. It is a
    // little under the 1s timeout because the server may start counting before the client has read
    // the answer.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
}

// Hands the handler's stream to the test.
struct StreamSlot {
    // Guards the stream and the count of closes, which are set on server threads while the test
    // waits for them.
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<Stream> stream;
    int closes = 0;

    // The returned handler and the close callback both keep a pointer to this slot, so it has to
    // outlive the streams that are opened through it.
    Handler handler() {
        return [this](Request&, Response& res) {
            res.setHeader("Content-Type", "text/event-stream");
            res.setHeader("Cache-Control", "no-cache");
            auto s = res.openStream();
            // Sent as part of opening, so a test that has read this frame knows that the stream
            // works.
            s->write("retry: 3000\n\n");
            // Registered before the stream is handed over, so a test cannot close it without being
            // counted.
            s->onClose([this] {
                std::lock_guard lock(mu);
                ++closes;
                cv.notify_all();
            });
            // Taken only now because the close callback locks the same mutex: holding it during
            // the registration would deadlock if the callback ran at once.
            std::lock_guard lock(mu);
            stream = s;
            cv.notify_all();
        };
    }
    // Returns null when no stream has come within 5 seconds. A handler that ran before this call
    // is no problem, since the condition is checked before sleeping.
    std::shared_ptr<Stream> wait() {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 5s, [this] { return stream != nullptr; });
        return stream;
    }
    // The count does not go down, so this also succeeds when the close came before the call.
    bool waitClosed() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [this] { return closes > 0; });
    }
};

TEST_F(ServerTest, EventStreamFramesArriveOneByOneAndCloseKeepsTheConnection) {
    StreamSlot slot;
    Router router;
    router.handle("/api/events", slot.handler());
    router.handle("/after", [](Request&, Response& res) { res.send(200, "text/plain", "after"); });
    start(router.asHandler());
    RawSocket sock(server->port());
    ASSERT_TRUE(sock.send(get("/api/events")));
    auto head = sock.readUntil("\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_NE(head->find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(head->find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(head->find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_EQ(sock.readChunk(), "retry: 3000\n\n");
    auto stream = slot.wait();
    ASSERT_TRUE(stream);
    for (int i = 0; i < 5; ++i) {
        std::string frame = "event: n\ndata: {\"i\":" + std::to_string(i) + "}\n\n";
        // Writing and reading take turns, so a frame held back until more data came would stall
        // the read that follows it.
        ASSERT_TRUE(stream->write(frame));
        // Each frame is on the wire while the stream is still open.
        EXPECT_EQ(sock.readChunk(), frame);
    }
    EXPECT_FALSE(stream->closed());
    // Closing sends the final empty chunk, which readChunk reports as empty text. That marks the
    // end of the answer without ending the connection, so the next request can follow on it.
    stream->close();
    EXPECT_EQ(sock.readChunk(), "");
    EXPECT_TRUE(slot.waitClosed());
    EXPECT_TRUE(stream->closed());
    EXPECT_FALSE(stream->write("late"));
    ASSERT_TRUE(sock.send(get("/after")));
    auto a = sock.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "after");
}

TEST_F(ServerTest, ClientDepartureRunsOnClose) {
    StreamSlot slot;
    start(slot.handler());
    {
        RawSocket sock(server->port());
        ASSERT_TRUE(sock.send(get("/api/events")));
        ASSERT_TRUE(sock.readUntil("retry: 3000\n\n"));
        // The stream must have reached the slot before the socket goes at the end of this block,
        // since the checks below use it without another wait.
        ASSERT_TRUE(slot.wait());
    }
    EXPECT_TRUE(slot.waitClosed());
    EXPECT_TRUE(slot.stream->closed());
    EXPECT_FALSE(slot.stream->write("data: x\n\n"));
    // The failed write after the departure must not count as a second close.
    EXPECT_EQ(slot.closes, 1);
}

TEST_F(ServerTest, AStreamWhoseClientStopsReadingIsDropped) {
    StreamSlot slot;
    start(slot.handler());
    RawSocket sock(server->port());
    ASSERT_TRUE(sock.send(get("/api/events")));
    ASSERT_TRUE(sock.readUntil("retry: 3000\n\n"));
    auto stream = slot.wait();
    ASSERT_TRUE(stream);
    // The client reads nothing more: socket buffers fill, then the queue.
    std::string frame(16 * 1024, 'x');
    // The bound of 20000 frames of 16 KiB, about 312 MiB, only keeps the loop from running
    // forever. The write has to return false well before that, and must not block while the client
    // is not reading.
    int accepted = 0;
    while (accepted < 20000 && stream->write(frame)) ++accepted;
    EXPECT_LT(accepted, 20000);
    EXPECT_TRUE(slot.waitClosed());
    EXPECT_TRUE(stream->closed());
}

TEST_F(ServerTest, StopEndsOpenStreamsAndIdleConnections) {
    StreamSlot slot;
    start(slot.handler());
    RawSocket sock(server->port());
    ASSERT_TRUE(sock.send(get("/api/events")));
    ASSERT_TRUE(sock.readUntil("retry: 3000\n\n"));
    ASSERT_TRUE(slot.wait());
    // This connection never sends a request, so stop has to end it without waiting for one.
    RawSocket idle(server->port());
    ASSERT_TRUE(idle.connected());
    auto t0 = std::chrono::steady_clock::now();
    server->stop(2s);
    // Finishing within the grace period shows that the open stream was closed actively, not waited
    // for until the time ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(slot.closes, 1);
    EXPECT_TRUE(slot.stream->closed());
    EXPECT_TRUE(sock.closedByPeer(2s));
    EXPECT_TRUE(idle.closedByPeer(2s));
    // The slot still shares the stream, which therefore outlives the server; a write must then
    // fail quietly and not touch what is gone. The null pointer also makes TearDown skip its stop.
    server.reset();
    EXPECT_FALSE(slot.stream->write("after the server is gone"));
}

TEST_F(ServerTest, StopLetsARunningRequestFinish) {
    // Set on entry to the handler, which can happen once: a second request to this server would
    // make set_value throw.
    std::promise<void> entered;
    start([&](Request&, Response& res) {
        entered.set_value();
        std::this_thread::sleep_for(300ms);
        res.send(200, "text/plain", "done");
    });
    RawSocket sock(server->port());
    ASSERT_TRUE(sock.send(get("/slow")));
    // Without this wait, stop could run before the request has reached its handler, and the test
    // would not cover a running one.
    entered.get_future().wait();
    server->stop(5s);
    auto a = sock.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "done");
    // The client did not ask for this; the server announces it because it is stopping.
    EXPECT_EQ(a->header("Connection"), "close");
}

TEST_F(ServerTest, ClientKeepsEveryHeaderAndReportsFailures) {
    start([](Request& req, Response& res) {
        if (req.path == "/slow") std::this_thread::sleep_for(600ms);
        Cookie a, b;
        a.name = "authToken";
        a.value = "t1";
        b.name = "theme";
        b.value = "dark";
        res.addCookie(a);
        res.addCookie(b);
        res.setHeader("X-Method", req.method);
        // A request without a body gets "{}", which is where the length of 2 comes from in the
        // HEAD check below.
        res.send(201, "application/json", req.body.empty() ? "{}" : req.body);
    });
    ClientOptions opts;
    opts.port = server->port();
    ClientRequest post;
    post.method = "POST";
    post.target = "/api/x?y=1";
    post.headers.set("Content-Type", "application/json");
    post.body = "{\"a\":1}";
    auto r = fetch(opts, post);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "{\"a\":1}");
    EXPECT_EQ(r->headers.get("X-Method"), "POST");
    // The two cookies must stay separate entries in the order they were added, not be merged into
    // one header value.
    auto cookies = r->headers.all("Set-Cookie");
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0], "authToken=t1; Path=/");
    EXPECT_EQ(cookies[1], "theme=dark; Path=/");

    ClientRequest head;
    head.method = "HEAD";
    auto h = fetch(opts, head);
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(h->headers.get("Content-Length"), "2");
    EXPECT_EQ(h->body, "");

    ClientOptions impatient = opts;
    // The handler sleeps for 600ms, four times this limit, so the read runs out while the server
    // is still busy. The error has to be recognisable as a timeout.
    impatient.readTimeout = 150ms;
    ClientRequest slow;
    slow.target = "/slow";
    auto t = fetch(impatient, slow);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is(ErrorKind::Timeout)) << t.error().message;

    ClientOptions nowhere;
    // Relies on nothing listening on port 1. A refused connection must come back as an error
    // result.
    nowhere.port = 1;
    EXPECT_FALSE(fetch(nowhere, {}));
}

TEST_F(ServerTest, FileAnswersAreStreamedFromTheFile) {
    test::TempDir dir;
    std::string content;
    // Counting up with commas makes the text differ from place to place, so a range read from the
    // wrong offset would not compare equal.
    for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + ",";
    test::writeFile(dir.file("data.bin"), content);
    start([&](Request&, Response& res) {
        res.setHeader("Content-Type", "application/octet-stream");
        res.status = 206;
        // The offset is 1000 and the length 200000, both inside the file of at least 300000 bytes.
        // The status set before stays 206.
        res.sendFile(FileBody{dir.file("data.bin"), 1000, 200000});
    });
    RawSocket sock(server->port());
    ASSERT_TRUE(sock.send(get("/f")));
    auto a = sock.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 206);
    EXPECT_EQ(a->body.size(), 200000u);
    EXPECT_TRUE(a->body == content.substr(1000, 200000));
    // The length must come from the range, with no file bytes behind it. The GET that follows on
    // the same connection would be misread if there were any.
    ASSERT_TRUE(sock.send("HEAD /f HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto h = sock.readAnswer(true);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->header("Content-Length"), "200000");
    ASSERT_TRUE(sock.send(get("/f")));
    EXPECT_EQ(sock.readAnswer()->body.size(), 200000u);
}

// Routes for the tests of blocked handlers: /block holds its thread until
// released, /fast answers at once, /api/events opens a stream.
struct BlockingRoutes {
    // Guards blocked and released, which the handlers and the test both use. As a mutex cannot be
    // moved, neither can this struct, so the pointers kept by its handlers stay valid.
    std::mutex mu;
    std::condition_variable cv;
    // Counts the handlers that have entered so far; it does not go down when they leave.
    int blocked = 0;
    bool released = false;
    StreamSlot slot;
    Router router;

    BlockingRoutes() {
        router.handle("/block", [this](Request&, Response& res) {
            std::unique_lock lock(mu);
            ++blocked;
            cv.notify_all();
            // Waiting gives up the mutex, so further handlers can enter and be counted. After 10
            // seconds the handler answers anyway, so a test that forgets to release it still ends.
            cv.wait_for(lock, 10s, [&] { return released; });
            res.send(200, "text/plain", "unblocked");
        });
        router.handle("/fast", [](Request&, Response& res) { res.send(200, "text/plain", "fast"); });
        router.handle("/api/events", slot.handler());
    }
    // Waits for exactly n, so asking for fewer than have already entered runs into the timeout.
    bool waitBlocked(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return blocked == n; });
    }
    // The flag is set under the mutex so that a handler between its check and its sleep cannot
    // miss it. It stays set: later requests to /block pass straight through, and a second release
    // does no harm.
    void release() {
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
    }
};

// Lets the blocked handlers go and stops the server before the state they
// wait on goes, whatever fails in the test.
struct ReleaseAndStop {
    // Only references are held, so this guard must be declared after both targets; it is then
    // destroyed first.
    BlockingRoutes& routes;
    Server& server;
    ~ReleaseAndStop() {
        // Release has to come before stop, which would otherwise spend its grace period on
        // handlers that are still waiting.
        routes.release();
        server.stop(5s);
    }
};

// Opens the event stream on `events`; the server's side of it, or null.
std::shared_ptr<Stream> openEvents(RawSocket& events, BlockingRoutes& routes, const std::string& request) {
    // Takes the head and the first frame off the socket, so the next chunk a test reads is one it
    // wrote itself.
    if (!events.send(request) || !events.readUntil("\r\n\r\n")) return nullptr;
    EXPECT_EQ(events.readChunk(), "retry: 3000\n\n");
    return routes.slot.wait();
}

TEST_F(ServerTest, BlockedHandlersLeaveTheOtherThreadsServing) {
    BlockingRoutes routes;
    ServerOptions opts;
    opts.networkThreads = 1;
    opts.workerThreads = 4;
    start(routes.router.asHandler(), opts);
    // A failure inside start does not end this test, and the next line dereferences the pointer.
    ASSERT_TRUE(server);
    ReleaseAndStop guard{routes, *server};

    RawSocket events(server->port());
    auto stream = openEvents(events, routes, get("/api/events"));
    ASSERT_TRUE(stream);

    // Three of the four threads are held by handlers that block.
    std::vector<std::unique_ptr<RawSocket>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::make_unique<RawSocket>(server->port()));
        ASSERT_TRUE(slow.back()->send(get("/block")));
    }
    // Goes on only when all three are inside their handlers; otherwise the fast requests might be
    // served before the threads are really held.
    ASSERT_TRUE(routes.waitBlocked(3));

    // New connections, keep-alive requests and stream frames still go through.
    RawSocket fast(server->port());
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(fast.send(get("/fast")));
        auto a = fast.readAnswer();
        ASSERT_TRUE(a) << i;
        EXPECT_EQ(a->body, "fast");
    }
    ASSERT_TRUE(stream->write("data: while blocked\n\n"));
    EXPECT_EQ(events.readChunk(), "data: while blocked\n\n");

    // The guard will release again at the end of the test, but the blocked answers are needed here
    // already.
    routes.release();
    for (auto& s : slow) {
        auto a = s->readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, "unblocked");
    }
}

// With one thread, every connection lives on the blocked handler's shard:
// the watch lends the shard a helper, and lets it go once the handler ends.
TEST_F(ServerTest, AHandlerHoldingTheOnlyThreadLeavesTheOtherConnectionsServed) {
    BlockingRoutes routes;
    ServerOptions opts;
    opts.networkThreads = 1;
    opts.workerThreads = 1;
    start(routes.router.asHandler(), opts);
    ASSERT_TRUE(server);
    ReleaseAndStop guard{routes, *server};

    RawSocket events(server->port());
    auto stream = openEvents(events, routes, get("/api/events"));
    ASSERT_TRUE(stream);
    RawSocket fast(server->port());
    // Served before the thread is held, so this connection later stands for one that was already
    // open and idle.
    ASSERT_TRUE(fast.send(get("/fast")));
    auto first = fast.readAnswer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "fast");

    RawSocket slow(server->port());
    ASSERT_TRUE(slow.send(get("/block")));
    ASSERT_TRUE(routes.waitBlocked(1));
    // A connection open before, a new one and the stream all go on.
    RawSocket late(server->port());
    // The new connection must be accepted as well as served while the thread is held. The older
    // one comes twice, to show that it stays usable after its first answer.
    for (RawSocket* s : {&fast, &late, &fast}) {
        ASSERT_TRUE(s->send(get("/fast")));
        auto a = s->readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, "fast");
    }
    ASSERT_TRUE(stream->write("data: while blocked\n\n"));
    EXPECT_EQ(events.readChunk(), "data: while blocked\n\n");

    routes.release();
    auto a = slow.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "unblocked");
    // The slow connection itself goes on after its answer.
    ASSERT_TRUE(slow.send(get("/fast")));
    auto after = slow.readAnswer();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "fast");
}

}  // namespace
}  // namespace quillmar::http
