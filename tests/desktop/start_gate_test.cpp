// The gate between the host's first requests and the application built
// beside it: requests wait for the build, a failed build answers them and
// quits whatever registered for it.
#include "desktop/start_gate.h"
#include "platform/http/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace quillmar::desktop {
namespace {

// Plays both sides of the gate: requests go through gatedHandler while the test gives the
// builder's verdict with open(). A true verdict lets them reach the wrapped handler; a false one
// answers 503 without it and runs the failure actions. The first verdict is final.
TEST(StartGate, RequestsBeforeTheBuildAreServedOnceTheApplicationStands) {
    auto gate = std::make_shared<StartGate>();
    std::atomic<bool> built{false};
    std::atomic<int> served{0};
    auto handler = gatedHandler(gate, [&](http::Request& req, http::Response& res) {
        // Counts only requests handled after the build, so one let through early would leave the
        // total below 2.
        if (built) ++served;
        res.send(200, "text/plain", "page " + req.target);
    });
    std::latch entered(2);
    // Sized in advance, so each thread writes its own element and the vector never moves.
    std::vector<http::Response> answers(2);
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i)
        clients.emplace_back([&, i] {
            http::Request req;
            req.target = "/" + std::to_string(i);
            entered.count_down();
            handler(req, answers[i]);
        });
    // Both threads have started by now, but either may still be just short of the gate. The
    // answers must be the same in both cases.
    entered.wait();
    // Has to be set before the gate opens, or a released request could still read false.
    built = true;
    gate->open(true);
    for (auto& c : clients) c.join();
    EXPECT_EQ(served, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(answers[i].status, 200);
        EXPECT_EQ(answers[i].body(), "page /" + std::to_string(i));
    }
    // The gate stays open; a later verdict changes nothing.
    gate->open(false);
    EXPECT_TRUE(gate->wait());
}

TEST(StartGate, AFailedBuildAnswersUnavailableAndRunsTheFailureAction) {
    auto gate = std::make_shared<StartGate>();
    int before = 0, after = 0;
    gate->onFailure([&] { ++before; });
    bool reached = false;
    auto handler = gatedHandler(gate, [&](http::Request&, http::Response&) { reached = true; });
    std::thread builder([&] { gate->open(false); });
    // After the join the plain int can be read here without a race.
    builder.join();
    EXPECT_EQ(before, 1);
    // An action registered after the failure runs at once, inside this call.
    gate->onFailure([&] { ++after; });
    EXPECT_EQ(after, 1);

    http::Request req;
    http::Response res;
    handler(req, res);
    EXPECT_FALSE(reached);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body(), "Service Unavailable\n");
}

TEST(StartGate, NoFailureActionAfterABuildThatStands) {
    StartGate gate;
    int ran = 0;
    gate.onFailure([&] { ++ran; });
    gate.open(true);
    // Registered once before and once after the good verdict, the action must run in neither case.
    gate.onFailure([&] { ++ran; });
    EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace quillmar::desktop
