// The headless host's own port: the runtime script, service calls and the
// event poll as the runtime uses them, and the refusal of other sites.
#include "platform/http/client.h"
#include "platform/webview/headless.h"

#include <gtest/gtest.h>

namespace quillmar::webview {
namespace {

// Gives each test a fresh host on its own port and drives it with real HTTP requests through
// call(), while emit() puts events in from the host's side. SetUp registers an Echo service with
// one method that succeeds and one that fails, and an asset handler that repeats the request
// target, so a body shows which route answered. call() needs the port that listen() returned, so
// it works only once SetUp has finished.
class HeadlessPort : public ::testing::Test {
protected:
    void SetUp() override {
        AppOptions o;
        o.assets = [](http::Request& req, http::Response& res) { res.send(200, "text/plain", "asset " + req.target); };
        host = std::make_unique<HeadlessApplication>(std::move(o));
        Service echo{"Echo", {}};
        echo.methods["Back"] = [](const nlohmann::json& args) -> Result<nlohmann::json> { return args; };
        echo.methods["Fail"] = [](const nlohmann::json&) -> Result<nlohmann::json> { return fail("no luck"); };
        host->registerService(echo);
        auto port = host->listen();
        ASSERT_TRUE(port);
        // The local port is the result of listen() and hides the member of the same name, hence
        // this->.
        this->port = *port;
    }
    http::ClientResponse call(const std::string& method, const std::string& target, std::string body = "",
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::ClientOptions o;
        o.port = port;
        http::ClientRequest r{method, target, {}, std::move(body)};
        for (auto& [n, v] : headers) r.headers.add(n, v);
        auto res = http::fetch(o, r);
        // A failed fetch is recorded here and an empty response returned, so the caller's own
        // checks still run. ASSERT_TRUE cannot be used in a function that returns a value.
        EXPECT_TRUE(res);
        return res ? *res : http::ClientResponse{};
    }
    std::unique_ptr<HeadlessApplication> host;
    std::uint16_t port = 0;
};

TEST_F(HeadlessPort, RuntimeCallsAndAssets) {
    auto js = call("GET", "/qm-host/runtime.js");
    EXPECT_EQ(js.status, 200);
    EXPECT_NE(js.body.find("window.qmHost"), std::string::npos);
    // The query string has to reach the asset handler as part of the target.
    EXPECT_EQ(call("GET", "/static/x.css?v=1").body, "asset /static/x.css?v=1");

    auto ok = call("POST", "/qm-host/call", R"({"service":"Echo","method":"Back","args":["a",1]})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(nlohmann::json::parse(ok.body)["result"], nlohmann::json::array({"a", 1}));
    // A method that fails, an unknown method and an unknown service all answer 500. The array sent
    // after them is valid JSON but not a call object, and answers 400.
    for (const char* bad : {R"({"service":"Echo","method":"Fail"})", R"({"service":"Echo","method":"Nope"})",
                            R"({"service":"Nope","method":"Back"})"})
        EXPECT_EQ(call("POST", "/qm-host/call", bad).status, 500) << bad;
    EXPECT_EQ(call("POST", "/qm-host/call", "[]").status, 400);
}

TEST_F(HeadlessPort, EventPollStartsAtTheCurrentEnd) {
    host->emit("old", "1");
    // With after=-1 the poll skips the backlog: "old" is counted in next but not delivered.
    auto first = nlohmann::json::parse(call("GET", "/qm-host/events?after=-1").body);
    EXPECT_EQ(first["next"], 1);
    EXPECT_TRUE(first["events"].empty());
    host->emit("qm:sse:labels_changed", "{}");
    host->emit("quillmar:notification-click", "/mailbox/a/inbox/1");
    // after is the number of events already passed, so 1 skips "old" and returns the two that
    // follow, moving next to 3.
    auto next = nlohmann::json::parse(call("GET", "/qm-host/events?after=1").body);
    EXPECT_EQ(next["next"], 3);
    EXPECT_EQ(next["events"],
              nlohmann::json::array({nlohmann::json::array({"qm:sse:labels_changed", "{}"}),
                                     nlohmann::json::array({"quillmar:notification-click", "/mailbox/a/inbox/1"})}));
}

TEST_F(HeadlessPort, OtherSitesAndRebindingAreRefused) {
    // The host's own origin includes the port, which differs between runs, so it is built here.
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } cases[] = {
        {{}, 200},
        {{{"Origin", self}}, 200},
        {{{"Sec-Fetch-Site", "same-origin"}}, 200},
        {{{"Origin", "https://evil.example"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Sec-Fetch-Site", "cross-site"}}, 403},
        {{{"Host", "evil.example:" + std::to_string(port)}}, 403},
    };
    // The case without headers shows that a client sending neither Origin nor Sec-Fetch-Site is
    // let in. The Host case carries the right port with a foreign name, so a matching port alone
    // is not enough.
    for (const auto& c : cases)
        EXPECT_EQ(call("POST", "/qm-host/call", R"({"service":"Echo","method":"Back"})", c.headers).status, c.status)
            << (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second);
}

}  // namespace
}  // namespace quillmar::webview
