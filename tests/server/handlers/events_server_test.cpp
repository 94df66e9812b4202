/*
 * Runs the event stream route behind a real HTTP server and reads it over raw sockets, so the
 * checks see the bytes a client receives. The fixture opens a fresh SQLite store with one user; a
 * test stores its messages, calls start(), and connects a StreamReader to the server's port. That
 * order matters, because server_ is empty until start() has run. Test and route share one hub: the
 * test broadcasts into it and reads its stream counts. Registration and departure happen on the
 * server's side, so the tests poll those counts until they change.
 */
#include "db/labels.h"
#include "db/store_fixture.h"
#include "platform/http/raw_socket.h"
#include "platform/http/server.h"
#include "server/handlers/events.h"
#include "server/middleware/context.h"
#include "sse/frames.h"
#include "support/current_db.h"
#include "support/tokens.h"
#include "support/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;
using http::testing::RawSocket;
using nlohmann::json;

constexpr const char* kAnn = "ann@example.com";

// A browser's view of one event stream: the answer head, then the body
// decoded from its chunks as it arrives.
class StreamReader {
public:
    explicit StreamReader(std::uint16_t port) : sock_(port) {}

    // `extra` holds whole header lines, each with its own CRLF, because the blank line that ends
    // the head is added right behind it. An error status still returns true; the caller checks
    // answer().status.
    bool open(const std::string& target, const std::string& extra = {}) {
        if (!sock_.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n")) return false;
        auto head = sock_.readUntil("\r\n\r\n");
        if (!head) return false;
        // Cuts the blank line's two characters, so the last header line keeps its own CRLF.
        answer_.head = head->substr(0, head->size() - 2);
        // In "HTTP/1.1 200 OK" the three digits start at index 9; the size check keeps a shorter
        // head away from std::stoi.
        if (answer_.head.size() > 12) answer_.status = std::stoi(answer_.head.substr(9, 3));
        return true;
    }
    const http::testing::RawAnswer& answer() const { return answer_; }

    // Reads chunks until the body holds `needle`; true when it does.
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = 5s) {
        // One deadline covers all reads, so a stream of heartbeats cannot stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (body_.find(needle) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The body is searched before this check, so text that came with or before the last
            // chunk is still found.
            if (left.count() <= 0 || ended_) return false;
            auto chunk = sock_.readChunk(left);
            if (!chunk) return false;
            // A chunk of length zero closes a chunked body.
            if (chunk->empty()) ended_ = true;
            body_ += *chunk;
        }
        return true;
    }
    // True when the answer's last chunk arrives in time.
    bool waitForEnd(std::chrono::milliseconds timeout = 5s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Returns at once if waitFor() already met the last chunk. Otherwise the chunks on the way
        // are kept, so body() is complete afterwards.
        while (!ended_) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            auto chunk = sock_.readChunk(left);
            if (!chunk) return false;
            if (chunk->empty()) ended_ = true;
            body_ += *chunk;
        }
        return true;
    }
    const std::string& body() const { return body_; }
    void leave() { sock_.close(); }

private:
    RawSocket sock_;
    http::testing::RawAnswer answer_;
    std::string body_;
    bool ended_ = false;
};

class StreamOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        connectFresh(EngineParam{"sqlite"}, cfg_, dir_);
        // A fatal failure inside a helper only leaves that helper, so it has to be asked for here
        // before the pool is used.
        if (HasFatalFailure()) return;
        auto pool = db::poolIfConnected();
        ASSERT_TRUE(pool->exec("INSERT INTO users (email) VALUES (?)", {std::string(kAnn)}));
        // Creates the inbox label that inboxMessage() looks up.
        ASSERT_TRUE(db::ensureSystemLabels(quillmar::test::currentDb(), kAnn));
        cfg_.jwtSecret = "stream-secret";
    }
    void TearDown() override {
        // The server stops first, so that no request is still using the store when the pool
        // closes.
        if (server_) server_->stop(1s);
        if (auto pool = db::poolIfConnected()) pool->close();
    }

    // The route behind a stand-in for the session middleware that signs
    // every request in as ann.
    void start(const config::Config* cfg) {
        // With a null cfg the stream has no session to lose and tests can connect without a
        // cookie; with &cfg_ the authToken cookie decides how long it lives.
        handlers::SSEHandler route(cfg, hub_);
        // The route is captured by value because the local one is gone when start() returns.
        auto s = http::Server::listen(http::ServerOptions{}, [route](http::Request& req, http::Response& res) {
            req.context.email = std::string(kAnn);
            route(req, res);
        });
        ASSERT_TRUE(s) << s.error().message;
        server_ = std::move(*s);
        server_->start();
    }

    // A message appears in the inbox view through its label row, so message, flags and label are
    // stored together. The id returned can serve as a lastId.
    int64_t inboxMessage(const std::string& subject) {
        auto pool = db::poolIfConnected();
        auto r = pool->exec("INSERT INTO messages (email, message_id, subject, from_address) VALUES (?, ?, ?, ?)",
                            {std::string(kAnn), std::string("<m@x>"), subject, std::string("s@example.org")});
        EXPECT_TRUE(r);
        int64_t id = r ? r->lastInsertId : 0;
        EXPECT_TRUE(pool->exec("INSERT INTO message_flags (email, message_id) VALUES (?, ?)", {std::string(kAnn), id}));
        auto label =
            pool->scalar<int64_t>("SELECT id FROM labels WHERE email = ? AND slug = 'inbox'", {std::string(kAnn)});
        EXPECT_TRUE(label && *label);
        EXPECT_TRUE(pool->exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                               {std::string(kAnn), id, **label}));
        return id;
    }

    // A short beat keeps the tests quick: departed clients and expired sessions are noticed at a
    // heartbeat.
    static sse::HubOptions quickBeats() {
        sse::HubOptions o;
        o.heartbeatInterval = 150ms;
        return o;
    }

    TempDir dir_;
    config::Config cfg_;
    // Declared before server_ and so destroyed after it, which keeps the hub alive while the route
    // can still use it.
    sse::Hub hub_{quickBeats()};
    std::unique_ptr<http::Server> server_;
    LogCapture log_;
};

TEST_F(StreamOverHttp, BrowserGetsConnectedCatchUpLiveEventsAndHeartbeatsInOrder) {
    int64_t seen = inboxMessage("seen");
    int64_t missed = inboxMessage("missed");
    start(nullptr);

    StreamReader browser(server_->port());
    ASSERT_TRUE(browser.open(fmt::format("/api/events?lastId={}", seen)));
    EXPECT_EQ(browser.answer().status, 200);
    EXPECT_EQ(browser.answer().header("Content-Type"), "text/event-stream");
    EXPECT_EQ(browser.answer().header("Cache-Control"), "no-cache");
    EXPECT_EQ(browser.answer().header("X-Accel-Buffering"), "no");

    ASSERT_TRUE(browser.waitFor(fmt::format("\"id\":{}", missed)));
    // A broadcast reaches only streams registered at that moment, so the test waits for the
    // registration first.
    ASSERT_TRUE(eventually([&] { return hub_.streamCount(kAnn) == 1; }));
    hub_.broadcast(kAnn, "labels_changed", json{{"email", kAnn}});
    ASSERT_TRUE(browser.waitFor("event: labels_changed\ndata: {\"email\":\"ann@example.com\"}\n\n"));
    ASSERT_TRUE(browser.waitFor(std::string(sse::kHeartbeatFrame)));

    // The reader keeps everything it received, so the order of the frames can be checked
    // afterwards by position.
    const std::string& body = browser.body();
    EXPECT_TRUE(body.starts_with(sse::kConnectedFrame)) << body;
    size_t catchUp = body.find("event: new_message\ndata: ");
    size_t live = body.find("event: labels_changed");
    ASSERT_NE(catchUp, std::string::npos);
    EXPECT_LT(catchUp, live);
    EXPECT_EQ(body.find("event: new_message", catchUp + 1), std::string::npos) << "only the missed message";
}

TEST_F(StreamOverHttp, LeavingUnregistersTheStream) {
    start(nullptr);
    StreamReader browser(server_->port());
    ASSERT_TRUE(browser.open("/api/events"));
    ASSERT_TRUE(browser.waitFor(std::string(sse::kConnectedFrame)));
    ASSERT_TRUE(eventually([&] { return hub_.streamCount(kAnn) == 1; }));

    browser.leave();
    // Noticed on the next write at the latest, which the heartbeat makes.
    ASSERT_TRUE(eventually([&] { return hub_.streamCount(kAnn) == 0; }));
    // Polled as well, since the log line may come after the count has dropped.
    EXPECT_TRUE(eventually([&] { return log_.contains(" disconnected"); }));
    hub_.broadcast(kAnn, "x", 1);  // nobody left; nothing breaks
}

TEST_F(StreamOverHttp, ExpiredSessionEndsTheAnswerAfterTheAuthExpiredFrame) {
    start(&cfg_);
    StreamReader browser(server_->port());
    ASSERT_TRUE(browser.open("/api/events", "Cookie: authToken=" + tokenExpiringIn(kAnn, cfg_.jwtSecret, 2) + "\r\n"));
    // A heartbeat first shows that the session was accepted before it expired.
    ASSERT_TRUE(browser.waitFor(std::string(sse::kHeartbeatFrame)));
    ASSERT_TRUE(browser.waitFor(std::string(sse::kAuthExpiredFrame), 5s));
    EXPECT_TRUE(browser.waitForEnd());
    // Checked after the last chunk, so nothing at all followed the frame.
    EXPECT_TRUE(browser.body().ends_with(sse::kAuthExpiredFrame));
    EXPECT_EQ(hub_.streamCount(kAnn), 0u);
    EXPECT_FALSE(log_.contains(" disconnected"));
}

TEST_F(StreamOverHttp, ServerStopEndsAndUnregistersOpenStreams) {
    start(nullptr);
    StreamReader a(server_->port()), b(server_->port());
    ASSERT_TRUE(a.open("/api/events"));
    ASSERT_TRUE(b.open("/api/events"));
    ASSERT_TRUE(eventually([&] { return hub_.streamCount(kAnn) == 2; }));
    server_->stop(1s);
    // With the server destroyed there is nothing left to wait for, and the count is read just
    // once.
    server_.reset();
    EXPECT_EQ(hub_.streamCount(kAnn), 0u);
}

}  // namespace
}  // namespace quillmar::test
