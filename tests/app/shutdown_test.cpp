// The program's stop with event streams open: whatever the browser did with
// its stream (closed it, stopped reading, half-closed it, or just stays
// there), the server and the application both return within a few seconds.
#include "app/app.h"
#include "auth/token.h"
#include "db/handle.h"
#include "db/user_settings.h"
#include "platform/http/raw_socket.h"
#include "platform/http/server.h"
#include "support/current_db.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmar::app {
namespace {

using namespace std::chrono_literals;
using http::testing::RawSocket;

// What the browser does with its stream before the program is told to stop.
struct Departure {
    const char* name;
    std::function<void(RawSocket&)> leave;
    // Events for the stream's user while it is gone, each this large.
    std::size_t mailBytes = 0;
};

void PrintTo(const Departure& d, std::ostream* os) { *os << d.name; }

class ProgramStop : public ::testing::TestWithParam<Departure> {
protected:
    void SetUp() override {
        cfg_.dbName = "sqlite";
        cfg_.sqlitePath = dir_.file("quillmar.db");
        cfg_.jwtSecret = std::string(64, 's');
        cfg_.setMailServers({"127.0.0.1", 1, false}, {"127.0.0.1", 1, false});  // nothing listens
        auto app = App::start(cfg_, "");
        ASSERT_TRUE(app) << app.error().message;
        app_ = std::move(*app);
        http::ServerOptions opts;
        opts.bodyLimit = app_->bodyLimit;
        opts.admitBody = app_->admitBody;
        auto server = http::Server::listen(opts, app_->handler);
        ASSERT_TRUE(server) << server.error().message;
        server_ = std::move(*server);
        server_->start();
    }
    void TearDown() override {
        // A stop that hung is left to the test's own timeout; nothing here waits again.
        if (stopper_.joinable()) stopper_.detach();
        if (!stopHung_) {
            server_.reset();
            app_.reset();
        } else {
            (void)server_.release();
            (void)app_.release();
        }
    }

    std::string signIn(const std::string& email) {
        EXPECT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {email}));
        EXPECT_TRUE(db::getUserSettings(quillmar::test::currentDb(), email));
        auto token = auth::generateToken(email, cfg_);
        EXPECT_TRUE(token);
        return token ? *token : std::string();
    }

    // The program's own stop, as on SIGTERM: the server, then the application.
    // True when both returned within the bound. The grace for requests in
    // progress is longer than the bound: no request is, and an event stream
    // is not one.
    bool stopWithin(std::chrono::milliseconds bound) {
        stopper_ = std::thread([this] {
            server_->stop(20s);
            app_->stop();
            std::lock_guard lock(mu_);
            stopped_ = true;
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        bool done = cv_.wait_for(lock, bound, [this] { return stopped_; });
        if (done) {
            lock.unlock();
            stopper_.join();
        } else {
            stopHung_ = true;
        }
        return done;
    }

    test::TempDir dir_;
    config::Config cfg_;
    std::unique_ptr<App> app_;
    std::unique_ptr<http::Server> server_;
    std::thread stopper_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    bool stopHung_ = false;
};

TEST_P(ProgramStop, EndsWithinSecondsWhateverTheBrowserDidWithItsStream) {
    const std::string token = signIn("ann@example.test");
    RawSocket browser(server_->port());
    ASSERT_TRUE(browser.connected());
    ASSERT_TRUE(browser.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: authToken=" + token +
                             "\r\nAccept: text/event-stream\r\n\r\n"));
    auto head = browser.readUntil("\r\n\r\n", 10s);
    ASSERT_TRUE(head);
    ASSERT_NE(head->find(" 200 "), std::string::npos) << *head;
    ASSERT_TRUE(browser.readUntil("event: connected", 10s));
    GetParam().leave(browser);
    if (const auto size = GetParam().mailBytes) {
        // More than the socket takes: a write is under way when the stop comes.
        const nlohmann::json data{{"email", "ann@example.test"}, {"filler", std::string(size, 'x')}};
        for (int i = 0; i < 200; ++i) app_->services().hub->broadcast("ann@example.test", "labels_changed", data);
    }

    EXPECT_TRUE(stopWithin(8s)) << "still running 8 s after the stop";
}

INSTANTIATE_TEST_SUITE_P(Departures, ProgramStop,
                         ::testing::Values(Departure{"ClosedTheSocket", [](RawSocket& s) { s.close(); }},
                                           Departure{"StaysWithoutReading", [](RawSocket&) {}},
                                           Departure{"HalfClosed", [](RawSocket& s) { s.shutdownSend(); }},
                                           Departure{"StopsReadingWhileEventsArrive", [](RawSocket&) {}, 256 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmar::app
