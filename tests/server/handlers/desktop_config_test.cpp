// The desktop mail-server settings: who may reach the route, what a save
// accepts, what it stores and hands on.
#include "server/handlers/desktop_config.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace quillmar::handlers {
namespace {

// The key and the Host value that a request must present. call() copies both, so a request passes
// the gate unless a test spoils it.
const DesktopGate kGate{"k3y", "127.0.0.1:4321"};

// Builds a request that satisfies the gate, leaving each test to change the one thing it is about.
// An empty type leaves out the Content-Type header altogether.
http::Request call(std::string method, std::string body = "", std::string type = "application/json") {
    http::Request r;
    r.method = std::move(method);
    r.target = r.rawPath = r.path = "/api/desktop/mail-config";
    r.remoteAddress = "127.0.0.1";
    r.headers.set("Host", kGate.host);
    r.headers.set(kDesktopGateHeader, kGate.key);
    if (!type.empty()) r.headers.set("Content-Type", type);
    r.body = std::move(body);
    // Has to read r.body, not the parameter, which has been moved from by now.
    r.bodySize = r.body.size();
    return r;
}

// A body that would be accepted. When a request carrying it is refused, the cause must lie in the
// gate or the content type.
constexpr const char* kComplete =
    R"({"imapHost":"imap.example.test","imapPort":993,"imapTls":true,"smtpHost":"smtp.example.test","smtpPort":587,"smtpTls":false})";

class DesktopConfig : public ::testing::Test {
protected:
    // Takes the request by value because the handlers want a modifiable reference, which a
    // temporary from call() could not bind to.
    http::Response run(http::Request req) {
        http::Response res;
        if (req.method == "GET") h->get(req, res);
        else h->save(req, res);
        return res;
    }
    test::TempDir dir;
    // Declared after dir because its initialiser uses dir.path().
    std::unique_ptr<DesktopConfigHandler> h = std::make_unique<DesktopConfigHandler>(dir.path(), kGate);
};

// Each case spoils a single property of a good request. "k3y!" starts with the right key and must
// still fail, so a prefix is not enough. The refusal is a plain 404, which does not tell the
// caller that the route exists.
TEST_F(DesktopConfig, OnlyTheDesktopProxysRequestsGetIn) {
    struct Case {
        const char* name;
        void (*spoil)(http::Request&);
    } cases[] = {
        {"no key", [](http::Request& r) { r.headers.remove(kDesktopGateHeader); }},
        {"wrong key", [](http::Request& r) { r.headers.set(kDesktopGateHeader, "k3z"); }},
        {"longer key", [](http::Request& r) { r.headers.set(kDesktopGateHeader, "k3y!"); }},
        {"rebound host", [](http::Request& r) { r.headers.set("Host", "attacker.example:4321"); }},
        {"other port", [](http::Request& r) { r.headers.set("Host", "127.0.0.1:4322"); }},
        {"not loopback", [](http::Request& r) { r.remoteAddress = "192.0.2.7"; }},
    };
    for (const auto& c : cases)
        for (const char* method : {"GET", "POST"}) {
            // Made afresh for every method, since spoil alters the request and run() consumes it.
            auto req = call(method, kComplete);
            c.spoil(req);
            auto res = run(std::move(req));
            EXPECT_EQ(res.status, 404) << c.name << " " << method;
            EXPECT_EQ(res.body(), "404 page not found\n") << c.name;
        }
    // None of the POST requests, each with a complete body, may have reached the save.
    EXPECT_FALSE(h->current().isConfigured());

    // Without a key of its own, or without a data folder, nothing gets in.
    for (auto* other : {new DesktopConfigHandler(dir.path(), {}), new DesktopConfigHandler("", kGate)}) {
        http::Response res;
        auto req = call("GET");
        other->get(req, res);
        EXPECT_EQ(res.status, 404);
        // The loop owns both handlers. The checks before this are EXPECTs, which do not return
        // early, so the delete is reached even when one fails.
        delete other;
    }
}

// A body of blanks counts as empty. A port given as text makes the body unreadable, while port 0
// is readable but counts as missing, so the two get different messages.
TEST_F(DesktopConfig, RefusedSaves) {
    struct Case {
        std::string body;
        std::string type;
        int status;
        std::string error;
    } cases[] = {
        {"", "application/json", 400,
         "Request arrived empty (webview body loss). Please restart the app and try again."},
        {" \r\n\t ", "application/json", 400,
         "Request arrived empty (webview body loss). Please restart the app and try again."},
        {kComplete, "text/plain", 415, "Content-Type must be application/json"},
        {kComplete, "", 415, "Content-Type must be application/json"},
        {"{not json", "application/json", 400, "Invalid request: could not read server details"},
        {"[1]", "application/json", 400, "Invalid request: could not read server details"},
        {R"({"imapHost":"h","imapPort":"993","smtpHost":"s","smtpPort":1})", "application/json", 400,
         "Invalid request: could not read server details"},
        {R"({"imapHost":"h","imapPort":993,"smtpHost":"s","smtpPort":0})", "application/json", 400,
         "IMAP and SMTP host/port are required"},
        {R"({"imapHost":"","imapPort":993,"smtpHost":"s","smtpPort":25})", "application/json", 400,
         "IMAP and SMTP host/port are required"},
    };
    for (const auto& c : cases) {
        auto res = run(call("POST", c.body, c.type));
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(res.body(), (nlohmann::json{{"error", c.error}}.dump() + "\n")) << c.body;
    }
    // access returns 0 when the file exists, so any other result shows that no refused save wrote
    // one.
    EXPECT_NE(::access(dir.file("mailserver.json").c_str(), F_OK), 0);
}

// The log text is phrased in the negative: "no X-QM-Body-Mirror present: true" means that the
// header was missing. The first request therefore logs true and the second, which carries it, logs
// false.
TEST_F(DesktopConfig, EmptyBodyLogSaysWhetherAMirrorWasSent) {
    test::LogCapture log;
    run(call("POST", ""));
    auto withMirror = call("POST", "");
    withMirror.headers.set("X-QM-Body-Mirror", "%7B%7D");
    run(std::move(withMirror));
    EXPECT_EQ(log.count("mail-config save: EMPTY body received (webview body loss; no X-QM-Body-Mirror present: true)"),
              1u);
    EXPECT_EQ(
        log.count("mail-config save: EMPTY body received (webview body loss; no X-QM-Body-Mirror present: false)"), 1u);
}

TEST_F(DesktopConfig, SaveStoresPrivatelyAndHandsTheSetOn) {
    std::vector<MailServerConfig> handed;
    // Registered before the save, as the callback is how the new settings leave the handler. It
    // holds a reference to the local vector, so no save may run on h after this test returns.
    h->setOnSave([&](const MailServerConfig& c) { handed.push_back(c); });

    // Leaves out imapTls, which must become false, and adds an unknown key, which must be ignored.
    // Port 1 is accepted where 0 was refused, and a charset after the media type does no harm.
    auto res = run(call(
        "POST",
        R"({"imapHost":"imap.example.test","imapPort":993,"smtpHost":"smtp.example.test","smtpPort":1,"smtpTls":true,"extra":[1]})",
        "application/json; charset=utf-8"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body(), R"({"success":true})");
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], (MailServerConfig{"imap.example.test", 993, false, "smtp.example.test", 1, true}));

    struct stat st {};
    ASSERT_EQ(::stat(dir.file("mailserver.json").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner and
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Compares the whole text, so key order, two-space indent and the missing final newline are
    // all fixed, and "extra" is seen not to be stored.
    EXPECT_EQ(test::readFile(dir.file("mailserver.json")),
              "{\n  \"imapHost\": \"imap.example.test\",\n  \"imapPort\": 993,\n  \"imapTls\": false,\n"
              "  \"smtpHost\": \"smtp.example.test\",\n  \"smtpPort\": 1,\n  \"smtpTls\": true\n}");

    auto got = run(call("GET"));
    EXPECT_EQ(got.status, 200);
    auto j = nlohmann::json::parse(got.body());
    EXPECT_EQ(j["configured"], true);
    EXPECT_EQ(j["config"]["imapHost"], "imap.example.test");
    EXPECT_EQ(j["config"]["smtpTls"], true);

    // A later start reads what was saved.
    EXPECT_EQ(DesktopConfigHandler(dir.path(), kGate).current(), handed[0]);
}

TEST_F(DesktopConfig, FileWithOnlyHostsIsReadButUnconfigured) {
    test::writeFile(dir.file("mailserver.json"), R"({"imapHost":"i.example","smtpHost":"s.example","junk":{}})");
    // Built after the file is written, because the fixture's own handler was created while the
    // folder was still without it.
    DesktopConfigHandler fresh(dir.path(), kGate);
    EXPECT_FALSE(fresh.current().isConfigured());
    http::Response res;
    auto req = call("GET");
    fresh.get(req, res);
    auto j = nlohmann::json::parse(res.body());
    // Hosts alone do not count as configured, but get still returns them, with 0 for a port that
    // the file does not give.
    EXPECT_EQ(j["configured"], false);
    EXPECT_EQ(j["config"]["imapHost"], "i.example");
    EXPECT_EQ(j["config"]["imapPort"], 0);
}

}  // namespace
}  // namespace quillmar::handlers
