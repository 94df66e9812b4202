// The desktop program as a user starts it, in its headless form: a fresh
// data folder, the proxy on the headless port, the persisted session across
// a restart, the mail-server settings through the proxy only.
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "support/dovecot.h"
#include "support/support.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

namespace quillmar::desktop {
namespace {

// Runs the built desktop program as a child process and judges it from outside, by its HTTP
// answers, file modes, log lines and exit code. DesktopProcess starts the program in a temporary
// home, learns the proxy's and the inner server's ports from the log, and ends it with SIGTERM.
// start() must succeed before call() is used. One object can be started again after stop(), and
// since the home stays, stored state carries over. A path that stat cannot read has mode 0 here,
// so a missing file fails a mode check.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

// Keeps only a reference to the home folder, so the TempDir must be declared before this object
// and outlive it.
class DesktopProcess {
public:
    explicit DesktopProcess(const test::TempDir& home) : home_(home) {}
    // Ends the child when a failed ASSERT leaves the test early. After an explicit stop() this
    // does nothing.
    ~DesktopProcess() { stop(); }

    std::string dataDir() const { return home_.file("Quillmar"); }

    void start() {
        const std::string out = home_.file("out.txt");
        const std::string logFile = dataDir() + "/quillmar.log";
        // The log keeps the lines of earlier starts, so its size is taken before the fork. If the
        // first run left 900 bytes, the second search begins at byte 900 and cannot pick up the
        // first run's ports.
        const auto logged = std::filesystem::exists(logFile) ? std::filesystem::file_size(logFile) : 0;
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        // The child must never return into the test: it either becomes the program or leaves
        // through _exit with 127, which skips the exit handlers it inherited from the parent.
        if (pid_ == 0) {
            ::setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1);
            ::setenv("QUILLMAR_HEADLESS", "1", 1);
            ::unsetenv("DISPLAY");
            // The test CA signs the test Dovecot's certificate.
            ::setenv("SSL_CERT_FILE", test::requireDovecot().caFile.c_str(), 1);
            ::chdir(home_.path().c_str());
            // Append mode keeps the output of earlier starts and stops the two streams, opened
            // separately on one file, from overwriting each other.
            std::freopen(out.c_str(), "a", stdout);
            std::freopen(out.c_str(), "a", stderr);
            ::execl(QM_DESKTOP_BIN, QM_DESKTOP_BIN, nullptr);
            ::_exit(127);
        }
        // The log of this start: what follows the earlier starts' lines.
        std::smatch m;
        // Polls for up to 60 seconds and prints the program's output if the lines do not appear.
        ASSERT_TRUE(test::eventually(
            [&] {
                std::string log = std::filesystem::exists(logFile) ? test::readFile(logFile).substr(logged) : "";
                static const std::regex serving(R"(headless host: serving on http://127\.0\.0\.1:(\d+)/)");
                static const std::regex app(R"(web application on http://127\.0\.0\.1:(\d+)/)");
                std::smatch a;
                // Both lines must be there before either port is set, so a half-written log only
                // means another round.
                if (!std::regex_search(log, m, serving) || !std::regex_search(log, a, app)) return false;
                // The matches point into log, which ends with this lambda call, so the ports are
                // read here and not after the wait.
                port = std::uint16_t(std::stoi(m[1]));
                appPort = std::uint16_t(std::stoi(a[1]));
                return true;
            },
            std::chrono::seconds(60)))
            << test::readFile(out);
    }

    // Returns -1 if no child is running, otherwise its exit code, or 128 plus the signal number if
    // a signal ended it: 139 for a segmentation fault, signal 11. Any code but 0 also fails the
    // test.
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Once reaped, the process id may be given to another process, so it is cleared before a
        // later stop() could signal it.
        pid_ = -1;
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code != 0) {
            std::string out = test::readFile(home_.file("out.txt"));
            auto at = out.find("ERROR: ");
            // The excerpt starts at the first "ERROR: ", or else at the last 6000 bytes: 10000
            // bytes of output start at 4000. The size is compared first because the subtraction is
            // unsigned and would wrap on short output.
            at = at == std::string::npos ? (out.size() > 6000 ? out.size() - 6000 : 0) : at;
            ADD_FAILURE() << "the program ended with " << code << ":\n" << out.substr(at, 8000);
        }
        return code;
    }

    http::ClientResponse call(const std::string& method, const std::string& target,
                              std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "",
                              std::uint16_t to = 0) {
        http::ClientOptions o;
        // A port of 0 means the proxy; tests pass appPort to reach the inner server directly.
        o.port = to ? to : port;
        http::ClientRequest r;
        r.method = method;
        r.target = target;
        for (auto& [n, v] : headers) r.headers.add(n, v);
        r.body = std::move(body);
        auto res = http::fetch(o, r);
        EXPECT_TRUE(res) << (res ? "" : res.error().message);
        return res ? *res : http::ClientResponse{};
    }

    std::string log() const { return test::readFile(dataDir() + "/quillmar.log"); }

    std::uint16_t port = 0;
    std::uint16_t appPort = 0;

private:
    const test::TempDir& home_;
    pid_t pid_ = -1;
};

// What a browser sends when it loads a page. The proxy's answer depends on it: /setup gives a 200
// script page with these headers and a plain 303 with a JSON Accept.
const std::vector<std::pair<std::string, std::string>> kNavigation = {
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}, {"Sec-Fetch-Mode", "navigate"}};

TEST(DesktopProgram, StartsPrivatelyAndServesThroughItsProxy) {
    test::TempDir home;
    DesktopProcess p(home);
    p.start();
    const std::string dir = p.dataDir();
    // The folder and the files in it are open to their owner only.
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir + "/secret.key"), 0600u);
    EXPECT_EQ(modeOf(dir + "/quillmar.log"), 0600u);
    EXPECT_EQ(test::readFile(dir + "/secret.key").size(), 64u);
    EXPECT_NE(p.log().find("[desktop] "), std::string::npos);
    EXPECT_NE(p.log().find(" starting (version "), std::string::npos);

    // The start page without a session is the sign-in page.
    auto start = p.call("GET", "/", kNavigation);
    EXPECT_EQ(start.status, 200);
    EXPECT_NE(start.body.find(R"(id="desktop-setup")"), std::string::npos);
    EXPECT_NE(p.log().find("[desktop] GET / → login (no session)"), std::string::npos);

    // A redirect of a page navigation arrives as a page that moves by script.
    auto setup = p.call("GET", "/setup", kNavigation);
    EXPECT_EQ(setup.status, 200);
    EXPECT_NE(setup.body.find(R"(<script>window.location.replace("/login");</script>)"), std::string::npos);
    EXPECT_EQ(p.call("GET", "/setup", {{"Accept", "application/json"}}).status, 303);

    // A lost JSON body comes back from the mirror header.
    const auto& dove = test::requireDovecot();
    const std::string servers = nlohmann::json{{"imapHost", dove.host}, {"imapPort", dove.port}, {"imapTls", false},
                                               {"smtpHost", dove.host}, {"smtpPort", 2525},      {"smtpTls", false}}
                                    .dump();
    // No body is passed, so the settings travel in the header alone, encoded by encodePath.
    auto saved = p.call("POST", "/api/desktop/mail-config",
                        {{"Content-Type", "application/json"}, {"X-QM-Body-Mirror", http::encodePath(servers)}});
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body, R"({"success":true})");
    EXPECT_EQ(modeOf(dir + "/mailserver.json"), 0600u);
    EXPECT_NE(p.log().find("[desktop] body mirror used: POST /api/desktop/mail-config"), std::string::npos);
    // Reading the settings back shows that they were stored and not just acknowledged.
    auto got = nlohmann::json::parse(p.call("GET", "/api/desktop/mail-config").body);
    EXPECT_EQ(got["configured"], true);
    EXPECT_EQ(got["config"]["imapHost"], dove.host);

    // The loopback server itself keeps the route from everyone but the proxy.
    EXPECT_EQ(p.call("GET", "/api/desktop/mail-config", {}, "", p.appPort).status, 404);
    EXPECT_EQ(
        p.call("POST", "/api/desktop/mail-config", {{"Content-Type", "application/json"}}, servers, p.appPort).status,
        404);
    // Another site's page may not ride on the headless port's session.
    EXPECT_EQ(p.call("POST", "/api/desktop/mail-config",
                     {{"Content-Type", "application/json"}, {"Origin", "https://evil.example"}}, servers)
                  .status,
              403);
    // The port is right and no Origin is sent, so the foreign host name alone causes the refusal.
    EXPECT_EQ(p.call("GET", "/", {{"Host", "rebound.example:" + std::to_string(p.port)}}).status, 403);

    // stop() waits for the process to end, so the last log line is already written when it is read
    // below.
    EXPECT_EQ(p.stop(), 0);
    EXPECT_NE(p.log().find("[desktop] stopped"), std::string::npos);
}

TEST(DesktopProgram, SignInSurvivesARestartUntilSignOut) {
    test::TempDir home;
    const std::string dir = home.file("Quillmar");
    const auto& dove = test::requireDovecot();
    const auto user = test::freshDovecotUser("desk");
    DesktopProcess p(home);
    p.start();
    const std::string servers = nlohmann::json{{"imapHost", dove.host}, {"imapPort", dove.tlsPort}, {"imapTls", true},
                                               {"smtpHost", dove.host}, {"smtpPort", 2525},         {"smtpTls", false}}
                                    .dump();
    // The sign-in below is checked against this mail server, so the test cannot go on without it.
    ASSERT_EQ(p.call("POST", "/api/desktop/mail-config", {{"Content-Type", "application/json"}}, servers).status, 200);

    // Signed in through the proxy, against the mail server just saved.
    const std::string credentials = nlohmann::json{{"email", user.email}, {"password", dove.freshPassword}}.dump();
    auto signIn = p.call("POST", "/api/auth/login", {{"Content-Type", "application/json"}}, credentials);
    ASSERT_EQ(signIn.status, 200) << signIn.body;
    EXPECT_EQ(modeOf(dir + "/session.json"), 0600u);
    const auto stored = nlohmann::json::parse(test::readFile(dir + "/session.json"));
    EXPECT_FALSE(stored["token"].get<std::string>().empty());

    // The first pass uses the process that signed in; the second starts a new one, which has only
    // the files in the data folder to go by. Each pass ends with the program stopped.
    for (int start = 0; start < 2; ++start) {
        if (start > 0) p.start();
        // The window's own requests carry no cookie: the proxy adds the stored one.
        auto page = p.call("GET", "/settings", kNavigation);
        EXPECT_EQ(page.status, 200) << "start " << start;
        // A redirect to the sign-in page would also arrive with status 200, so the status alone
        // does not prove that the session holds.
        EXPECT_EQ(page.body.find("window.location.replace"), std::string::npos) << "start " << start;
        EXPECT_NE(page.body.find("Settings"), std::string::npos) << "start " << start;
        // The window's pages, and only they, load the host's runtime and the bridge.
        EXPECT_NE(page.body.find(R"(<script type="module" src="/qm-host/runtime.js"></script>)"), std::string::npos);
        EXPECT_NE(page.body.find("/static/js/desktop-bridge.js"), std::string::npos);
        auto check = nlohmann::json::parse(p.call("GET", "/api/auth/check").body);
        // A missing email reads as an empty string, so the check fails with the whole answer
        // printed instead of throwing.
        EXPECT_EQ(check.value("email", ""), user.email) << check.dump();
        EXPECT_EQ(p.stop(), 0);
    }

    // Signing out ends the stored session for the next start too.
    p.start();
    p.call("POST", "/api/auth/logout");
    // access() gives 0 for an existing file, so this requires that signing out removed it.
    EXPECT_NE(::access((dir + "/session.json").c_str(), F_OK), 0);
    EXPECT_EQ(p.stop(), 0);
    p.start();
    auto page = p.call("GET", "/settings", kNavigation);
    // The text stops before the closing quote, so a query after /login still matches.
    EXPECT_NE(page.body.find(R"(window.location.replace("/login)"), std::string::npos) << page.body;
    EXPECT_EQ(p.stop(), 0);
}

}  // namespace
}  // namespace quillmar::desktop
