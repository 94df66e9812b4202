// What a stranger on the port can make the server do: malformed framing,
// endless extensions, slow clients, floods, hostile paths.
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "raw_socket.h"
#include "support/support.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillmar::http {
namespace {

using namespace std::chrono_literals;
using testing::RawAnswer;
using testing::RawSocket;

// Each test here starts its own server on a loopback port with the limits it needs and speaks raw
// bytes to it; TearDown stops it. start must run before answerTo, which reads the port from
// server.
class HostileClients : public ::testing::Test {
protected:
    void start(Handler handler, ServerOptions options = {}) {
        // Address and port are overwritten here, so a test sets only limits. Port 0 lets the
        // system pick a free one.
        options.address = "127.0.0.1";
        options.port = 0;
        auto s = Server::listen(std::move(options), std::move(handler));
        ASSERT_TRUE(s) << s.error().message;
        server = std::move(*s);
        server->start();
    }
    void TearDown() override {
        if (server) server->stop(1s);
    }
    // The status of the one answer to `bytes`, and whether the server then
    // closed; 0 when no answer came.
    std::pair<int, bool> answerTo(const std::string& bytes) {
        RawSocket sock(server->port());
        sock.send(bytes);  // the server may stop reading before the end
        auto a = sock.readAnswer();
        if (!a) return {0, false};
        // Whoever answers, no browser may guess another type for it.
        EXPECT_EQ(a->header("X-Content-Type-Options"), "nosniff") << a->head;
        // The read must come first, because closedByPeer throws away whatever is still buffered.
        // On a connection the server keeps open it waits out its full 5 s before giving false.
        return {a->status, sock.closedByPeer()};
    }
    // The answer is the body's size as text, so a test sees how many bytes were taken as body.
    // calls may be null; otherwise it must outlive the handler's use, and it is atomic since
    // handlers run off the test thread.
    static Handler echo(std::atomic<int>* calls = nullptr) {
        return [calls](Request& req, Response& res) {
            if (calls) ++*calls;
            res.send(200, "text/plain", std::to_string(req.bodySize));
        };
    }
    std::unique_ptr<Server> server;
};

constexpr const char* kChunkedHead = "POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(HostileClients, FramingThatCannotBeTrustedIs400AndClosed) {
    std::atomic<int> calls{0};
    start(echo(&calls));
    // Holds no line break, so the line it belongs to never ends: the 400 has to come from a limit
    // while the server is still reading.
    const std::string endless(400 * 1024, 'a');
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"chunk extension without end", std::string(kChunkedHead) + "1;" + endless},
        {"one long chunk extension",
         std::string(kChunkedHead) + "1;x=" + std::string(8000, 'b') + "\r\nz\r\n0\r\n\r\n"},
        {"trailer without end", std::string(kChunkedHead) + "1\r\nz\r\n0\r\nX-T: " + endless},
        {"malformed chunk size", std::string(kChunkedHead) + "zz\r\nabc\r\n0\r\n\r\n"},
        {"final coding not chunked", "POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc"},
        {"chunked then gzip",
         "POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"coding beside a length",
         "POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc"},
        {"no Host", "GET /u HTTP/1.1\r\n\r\n"},
        {"two Hosts", "GET /u HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
        {"NUL in the path", "GET /static/..%00/ HTTP/1.1\r\nHost: t\r\n\r\n"},
        {"line break in the path", "GET /a%0d%0aX:%20y HTTP/1.1\r\nHost: t\r\n\r\n"},
        {"DEL in the path", "GET /a%7f HTTP/1.1\r\nHost: t\r\n\r\n"},
        {"a flood of one-byte chunks",
         [] {
             // Each chunk spends five bytes of framing on one byte of body: 20000 chunks are
             // 120000 bytes on the wire for 20000 of content.
             std::string flood(kChunkedHead);
             for (int i = 0; i < 20000; ++i) flood += "1\r\nz\r\n";
             return flood + "0\r\n\r\n";
         }()},
        {"small chunks among large ones",
         [] {
             // 4000 is hexadecimal, 16384 bytes. One large chunk at the start must not make up for
             // the 5000 chunks of two bytes that follow.
             std::string mixed(kChunkedHead);
             mixed += "4000\r\n" + std::string(0x4000, 'y') + "\r\n";
             for (int i = 0; i < 5000; ++i) mixed += "2\r\nzz\r\n";
             return mixed + "0\r\n\r\n";
         }()},
    };
    for (const auto& c : cases) {
        auto [status, closed] = answerTo(c.bytes);
        EXPECT_EQ(status, 400) << c.what;
        EXPECT_TRUE(closed) << c.what;
    }
    // Checked before the accepted requests below, which go to the same counter.
    EXPECT_EQ(calls.load(), 0);
    // HTTP/1.0 may leave Host out; a chunked body with small extensions passes.
    EXPECT_EQ(answerTo("GET /u HTTP/1.0\r\n\r\n").first, 200);
    EXPECT_EQ(answerTo(std::string(kChunkedHead) + "3;a=b\r\nabc\r\n0\r\nX-T: 1\r\n\r\n").first, 200);
    // Many chunks are fine when they carry bytes; so are a few tiny ones.
    std::string many(kChunkedHead), few(kChunkedHead);
    // 64 is hexadecimal for 100 bytes, so 3000 chunks carry 300000. The number of chunks alone
    // does not decide: 3000 of these pass, where 5000 of two bytes were refused.
    for (int i = 0; i < 3000; ++i) many += "64\r\n" + std::string(100, 'x') + "\r\n";
    for (int i = 0; i < 1000; ++i) few += "1\r\nx\r\n";
    EXPECT_EQ(answerTo(many + "0\r\n\r\n").first, 200);
    EXPECT_EQ(answerTo(few + "0\r\n\r\n").first, 200);
}

TEST_F(HostileClients, SlowHeadsAndTricklingBodiesAre408) {
    ServerOptions opts;
    opts.headTimeout = 300ms;
    opts.bodyTimeout = 300ms;
    // At 2^30 bytes a second the declared 100000 bytes earn about 0.1 ms, so the 300 ms are nearly
    // all the client gets.
    opts.minBodyRate = 1 << 30;  // the grace alone counts
    start(echo(), opts);
    // Each keeps sending, just too slowly: only a deadline over the whole
    // head or body ends it.
    const std::string starts[] = {
        "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ",
        "POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n",
        std::string(kChunkedHead) + "100000\r\n",
    };
    for (const auto& begin : starts) {
        RawSocket sock(server->port());
        ASSERT_TRUE(sock.send(begin));
        auto t0 = std::chrono::steady_clock::now();
        std::optional<RawAnswer> answer;
        // Each pass sends one byte and waits up to 50 ms for an answer, so a timer restarted by
        // each byte would never fire. The result of send is not checked, as the server may have
        // closed by then; 5 s bound the loop.
        while (!answer && std::chrono::steady_clock::now() - t0 < 5s) {
            sock.send("a");
            answer = sock.readAnswer(false, 50ms);
        }
        ASSERT_TRUE(answer) << begin;
        EXPECT_EQ(answer->status, 408) << begin;
        // t0 is taken after the first bytes left, when the server's clock may already run; the
        // bound is therefore 50 ms below the 300 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    }
}

TEST_F(HostileClients, LargeBodiesMayTakeTheirTimeAtTheMinimumRate) {
    ServerOptions opts;
    opts.bodyTimeout = 200ms;
    opts.minBodyRate = 1 << 20;
    start(echo(), opts);
    // 2 MiB at the minimum rate may take 2.2 s; sent at once it is well inside.
    RawSocket sock(server->port());
    std::string body(2 << 20, 'x');
    ASSERT_TRUE(
        sock.send("POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    ASSERT_TRUE(sock.send(body));
    auto a = sock.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, std::to_string(body.size()));
}

TEST_F(HostileClients, BodiesAreReadOnlyOnceTheRouteAdmitsThem) {
    test::TempDir dir;
    std::atomic<int> calls{0};
    Router router;
    // The callback sees the request before its body is read. When it returns false it must have
    // written the answer itself, here the 401.
    router.handle("/u", echo(&calls), RouteOptions{64 << 20, [](Request& req, Response& res) {
                                                       if (req.header("Cookie") == "ok") return true;
                                                       res.send(401, "application/json", "{}");
                                                       return false;
                                                   }});
    ServerOptions opts;
    opts.memoryBodyBytes = 1000;
    opts.tempDir = dir.path();
    // Limit and admission come from the same router that handles the request, so they follow the
    // route's own options. It is held by reference and must outlive the requests.
    opts.bodyLimit = [&router](std::string_view p) { return router.bodyLimit(p); };
    opts.admitBody = [&router](Request& req, Response& res) { return router.admitBody(req, res); };
    start(router.asHandler(), opts);

    // The refusal comes without a byte of the 50 MB being sent, and no spill
    // file is made for it.
    RawSocket refused(server->port());
    // Only the head is sent. A server waiting for the body would leave readAnswer without an
    // answer until its 5 s run out.
    ASSERT_TRUE(refused.send("POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: 50000000\r\n\r\n"));
    auto a = refused.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 401);
    EXPECT_TRUE(refused.closedByPeer());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // Admitted, a body larger than memory goes to its file and the next
    // pipelined request is read after it.
    RawSocket admitted(server->port());
    // 300000 bytes exceed the 1000 kept in memory. The second request follows in the same send: if
    // the body were read short, its leftover y bytes would be taken for the next request line.
    ASSERT_TRUE(admitted.send("POST /u HTTP/1.1\r\nHost: t\r\nCookie: ok\r\nContent-Length: 300000\r\n\r\n" +
                              std::string(300000, 'y') + "GET /u HTTP/1.1\r\nHost: t\r\nCookie: ok\r\n\r\n"));
    auto first = admitted.readAnswer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "300000");
    auto second = admitted.readAnswer();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "0");
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(HostileClients, ASpillFileThatCannotBeMadeIs503) {
    test::TempDir dir;
    ServerOptions opts;
    opts.memoryBodyBytes = 100;
    // The folder does not exist, so the file cannot be created. Both bodies pass the 100 bytes
    // kept in memory: one declares its 1000 bytes up front, the other shows them only in its
    // chunk, where 3e8 is 1000.
    opts.tempDir = std::filesystem::path(dir.path()) / "missing";
    start(echo(), opts);
    for (std::string request : {"POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'z'),
                                std::string(kChunkedHead) + "3e8\r\n" + std::string(1000, 'z') + "\r\n0\r\n\r\n"}) {
        auto [status, closed] = answerTo(request);
        EXPECT_EQ(status, 503);
        EXPECT_TRUE(closed);
    }
}

TEST_F(HostileClients, ConnectionsAboveTheCapAre503AndStreamsHaveAReserve) {
    std::mutex mu;
    std::vector<std::shared_ptr<Stream>> streams;
    Router router;
    router.handle("/u", echo());
    router.handle("/events", [&](Request&, Response& res) {
        res.setHeader("Content-Type", "text/event-stream");
        auto s = res.openStream();
        s->write("retry: 1\n\n");
        std::lock_guard lock(mu);
        streams.push_back(s);
    });
    ServerOptions opts;
    opts.maxConnections = 4;
    start(router.asHandler(), opts);

    // A connection is counted once it is served.
    auto served = [&](RawSocket& s) {
        if (!s.send("GET /u HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
        auto a = s.readAnswer();
        return a && a->status == 200;
    };
    RawSocket stream(server->port());
    ASSERT_TRUE(stream.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Waiting for the first event makes sure the stream is open before the others connect and are
    // counted.
    ASSERT_TRUE(stream.readUntil("retry: 1"));
    std::vector<std::unique_ptr<RawSocket>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawSocket>(server->port()));
        ASSERT_TRUE(served(*held.back())) << "an open stream takes none of the four: " << i;
    }
    RawSocket over(server->port());
    auto busy = over.readAnswer();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(over.closedByPeer());

    // One leaves: the next client is served again.
    held.front()->close();
    // The server needs a moment to notice the closed socket, so the check is retried. Each try
    // closes its own socket at the end of the lambda, so tries do not pile up against the cap.
    EXPECT_TRUE(test::eventually(
        [&] {
            RawSocket next(server->port());
            return served(next);
        },
        5s));
}

TEST_F(HostileClients, AnOpenStreamKeepsNothingOfItsRequest) {
    test::TempDir dir;
    std::mutex mu;
    std::filesystem::path bodyFile;
    std::shared_ptr<Stream> stream;
    ServerOptions opts;
    opts.memoryBodyBytes = 100;
    opts.tempDir = dir.path();
    start(
        [&](Request& req, Response& res) {
            res.setHeader("Content-Type", "text/event-stream");
            auto s = res.openStream();
            s->write("retry: 1\n\n");
            std::lock_guard lock(mu);
            bodyFile = req.bodyFile;
            stream = s;
        },
        opts);
    RawSocket sock(server->port());
    ASSERT_TRUE(sock.send("POST /events HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(100 * 1024, 'h') +
                          "\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b')));
    ASSERT_TRUE(sock.readUntil("retry: 1"));
    // The body's file lives exactly as long as the request.
    std::lock_guard lock(mu);
    ASSERT_FALSE(bodyFile.empty());
    // The file goes away some time after the handler returns, hence the polling. stream is still
    // held here and must still be open, so the file cannot be waiting for it to end.
    EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(bodyFile); }, 5s));
    ASSERT_TRUE(stream);
    EXPECT_FALSE(stream->closed());
}

// The limit belongs to the process, so it stays raised for tests that run after this one. It is
// read back from the system rather than judged by the returned value alone.
TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
    auto limit = raiseDescriptorLimit();
    ASSERT_TRUE(limit) << limit.error().message;
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
    EXPECT_EQ(*limit, rl.rlim_cur);
}

}  // namespace
}  // namespace quillmar::http
