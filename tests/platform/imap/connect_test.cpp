// Connecting, TLS, login and time limits.
#include "imap_fixture.h"
#include "support/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <thread>

using namespace quillmar::imap;
using quillmar::imap::testing::ImapTest;
using Clock = std::chrono::steady_clock;

namespace {

// A socket on 127.0.0.1 that listens; with greeting set, it accepts one
// connection, sends the greeting and then never answers again.
class SilentServer {
public:
    // An empty greeting starts no thread: the kernel still completes connections into the backlog,
    // so a client gets through the TCP connect and then waits for bytes that never come.
    explicit SilentServer(std::string greeting = "") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the kernel picks a free one and parallel
        // runs do not collide; getsockname reads the choice back below.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (!greeting.empty()) {
            thread_ = std::thread([this, greeting] {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                ::send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
                char buf[512];
                // Reading and discarding holds the connection open, so the client meets silence
                // rather than an end of stream. The loop ends when the client closes its side or
                // the read fails.
                while (::recv(c, buf, sizeof buf, 0) > 0) {}
                ::close(c);
            });
        }
    }
    // On Linux, shutdown wakes an accept still waiting for a client, and its negative result ends
    // the thread. If a client did connect, join waits until that connection ends, so a test
    // declares its server before its client: locals are destroyed in reverse order. The descriptor
    // is closed last, when the thread can no longer use it.
    ~SilentServer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A one-connection IMAP server that follows a script: for each command name
// the answers to give in turn ("{tag}" becomes the command's tag; the last
// answer repeats). It records the command lines it was sent.
class ScriptedServer {
public:
    ScriptedServer(std::string greeting, std::map<std::string, std::deque<std::string>> script)
        : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, greeting] { serve(greeting); });
    }
    ~ScriptedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Hands out a copy taken under the lock. serve records a command before it answers, so once a
    // client call has got its reply, the command is in this list.
    std::vector<std::string> received() {
        std::lock_guard lock(mu_);
        return received_;
    }

private:
    // Runs on the server's own thread for a single connection: send the greeting, cut the input
    // into lines, then record and answer each command until LOGOUT or the end of the stream.
    void serve(const std::string& greeting) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ::send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        std::string buf, lastTag;
        char tmp[1024];
        for (;;) {
            size_t eol;
            // TCP keeps no line boundaries: one read may hold half a command or several. With "a1
            // NOOP\r\na2 LO" in the buffer, the first line is handled at once and "a2 LO" waits
            // for more bytes.
            while ((eol = buf.find("\r\n")) == std::string::npos) {
                ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
                if (n <= 0) {
                    ::close(c);
                    return;
                }
                buf.append(tmp, static_cast<size_t>(n));
            }
            std::string line = buf.substr(0, eol);
            buf.erase(0, eol + 2);
            auto sp = line.find(' ');
            std::string tag = line.substr(0, sp);
            // "a1 LOGIN user pass" splits into tag "a1" and command "LOGIN". A line with no space
            // is all tag and gives an empty command; without the check, sp + 1 would wrap to 0 and
            // make the whole line the rest.
            std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
            std::string command = rest.substr(0, rest.find(' '));
            // DONE travels without a tag, so "a4 IDLE" followed by "DONE" is answered with a4, the
            // tag kept from the line before.
            if (line == "DONE") {  // ends IDLE, whose tag it answers with
                command = "DONE";
                tag = lastTag;
            }
            lastTag = tag;
            {
                std::lock_guard lock(mu_);
                received_.push_back(command);
            }
            std::string answer = "{tag} BAD unknown command\r\n";
            // Names match exactly, in letter case too, and a name without answers gets the BAD
            // line. The size check keeps the last answer in the queue: from {A, B} the replies are
            // A, B, B and so on.
            if (auto it = script_.find(command); it != script_.end() && !it->second.empty()) {
                answer = it->second.front();
                if (it->second.size() > 1) it->second.pop_front();
            }
            // Fills in each placeholder, 5 being the length of "{tag}". An answer without one,
            // such as "+ idling", goes out unchanged.
            for (size_t at; (at = answer.find("{tag}")) != std::string::npos;) answer.replace(at, 5, tag);
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (command == "LOGOUT") break;
        }
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    // Filled before the thread starts and used by that thread alone afterwards, so it needs no
    // lock. received_ is shared with the test's thread and is guarded by mu_.
    std::map<std::string, std::deque<std::string>> script_;
    std::mutex mu_;
    std::vector<std::string> received_;
    std::thread thread_;
};

ConnectOptions silent(int port, bool tls, std::chrono::milliseconds timeout) {
    ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.tls = tls;
    o.commandTimeout = timeout;
    return o;
}

}  // namespace

TEST_F(ImapTest, StartTlsIsUsedWhenTlsIsOffAndTheCapabilitiesAreRenewed) {
    auto c = Client::connect(options());
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_TRUE(c->secure());
    EXPECT_TRUE(c->hasCapability("IMAP4rev1"));
    EXPECT_FALSE(c->hasCapability("STARTTLS"));  // the list asked again inside TLS
    EXPECT_FALSE(c->hasCapability("MOVE"));      // announced only after login
    ASSERT_TRUE(c->login(user.email, user.password));
    EXPECT_TRUE(c->hasCapability("MOVE"));
    EXPECT_TRUE(c->hasCapability("uidplus"));
    ASSERT_TRUE(c->noop());
    ASSERT_TRUE(c->logout());
    auto after = c->noop();
    ASSERT_FALSE(after);
    EXPECT_EQ(codeOf(after.error()), ErrorCode::Closed);
}

TEST_F(ImapTest, CertificatesAreCheckedForChainAndName) {
    struct Case {
        const char* name;
        std::string host;
        bool tls;
        bool trustTestCa;
        // Empty means the certificate is checked against host; otherwise it is checked against
        // this name, so a mismatch can be tested while still connecting to 127.0.0.1.
        std::string serverName;
        const char* wantError;  // nullptr: must connect
    } cases[] = {
        {"implicit TLS, IP address in the certificate", "127.0.0.1", true, true, "", nullptr},
        {"implicit TLS, DNS name in the certificate", "localhost", true, true, "", nullptr},
        {"implicit TLS, CA not trusted", "127.0.0.1", true, false, "", "certificate verify failed"},
        {"implicit TLS, wrong name", "127.0.0.1", true, true, "mail.example.test", "certificate verify failed"},
        {"implicit TLS, wrong IP address", "127.0.0.1", true, true, "127.0.0.2", "certificate verify failed"},
        {"STARTTLS, CA not trusted", "127.0.0.1", false, false, "", "certificate verify failed"},
        {"STARTTLS, wrong name", "127.0.0.1", false, true, "mail.example.test", "certificate verify failed"},
    };
    for (const auto& k : cases) {
        auto o = options(k.tls ? env->tlsPort : env->port, k.tls);
        o.host = k.host;
        o.serverName = k.serverName;
        // Without the CA file the client does not know the test CA, so the chain check fails
        // although the name fits.
        if (!k.trustTestCa) o.caFile.clear();
        auto c = Client::connect(o);
        if (!k.wantError) {
            ASSERT_TRUE(c) << k.name << ": " << c.error().message;
            EXPECT_TRUE(c->secure()) << k.name;
            EXPECT_TRUE(c->login(user.email, user.password)) << k.name;
            continue;
        }
        ASSERT_FALSE(c) << k.name;
        EXPECT_EQ(codeOf(c.error()), ErrorCode::Tls) << k.name;
        EXPECT_NE(c.error().message.find(k.wantError), std::string::npos) << k.name << ": " << c.error().message;
    }
}

TEST_F(ImapTest, ARejectedPasswordIsAuthFailedAndNeverLogged) {
    quillmar::test::LogCapture log;
    auto c = Client::connect(options());
    ASSERT_TRUE(c) << c.error().message;
    const std::string wrong = "wrong-" + user.password;
    auto r = c->login(user.email, wrong);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isAuthFailed(r.error()));
    EXPECT_EQ(r.error().message, "Authentication failed.");  // the server's text, its [CODE] left out

    auto unknown = c->login("nobody-" + user.email, wrong);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(isAuthFailed(unknown.error()));

    // The refusal leaves the session usable for another try.
    ASSERT_TRUE(c->login(user.email, user.password));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(wrong), std::string::npos) << line;
        EXPECT_EQ(line.find(user.password), std::string::npos) << line;
    }
}

TEST_F(ImapTest, PasswordsAreSentAsStringsWhateverTheyHold) {
    // Each value strains the rules of IMAP strings: a quote and a backslash need escaping, bytes
    // above 127 do not fit a quoted string, "{5}" looks like the length of a literal, and ")" or a
    // space would end a bare word.
    for (std::string password :
         {std::string("q\"uo\\te d"), std::string("caf\xc3\xa9 {5}"), std::string("a) LOGOUT")}) {
        auto u = quillmar::test::freshDovecotUser("pw", password);
        auto c = loginAs(u, options());
        EXPECT_TRUE(c) << password << ": " << c.error().message;
    }
    auto c = Client::connect(options());
    ASSERT_TRUE(c) << c.error().message;
    // Sent as it stands, the line break would end LOGIN and turn the rest into a command of its
    // own, "A1 LOGOUT". The client must refuse with Invalid before writing anything, which the
    // next login on the same session confirms.
    auto r = c->login(user.email, "x\r\nA1 LOGOUT");
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), ErrorCode::Invalid);
    EXPECT_TRUE(c->login(user.email, user.password)) << "nothing was sent, the session is intact";
}

TEST(ImapTimeouts, ASilentServerFailsWithinTheTimeLimit) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::string greeting;
        bool tls;
        ErrorCode code;
    } cases[] = {
        {"no greeting", "", false, ErrorCode::Closed},
        {"no TLS handshake", "", true, ErrorCode::Tls},
        {"no answer to LOGIN", "* OK [CAPABILITY IMAP4rev1] ready\r\n", false, ErrorCode::Closed},
    };
    for (const auto& k : cases) {
        SilentServer server(k.greeting);
        auto start = Clock::now();
        auto c = Client::connect(silent(server.port(), k.tls, 300ms));
        quillmar::Error e;
        // Only the case with a greeting can get past connect and time out in login; the other two
        // fail inside connect, so the error is collected from either place.
        if (c) {
            auto r = c->login("user@example.test", "secret");
            ASSERT_FALSE(r) << k.name;
            e = r.error();
            auto next = c->noop();
            ASSERT_FALSE(next) << k.name;
            EXPECT_EQ(codeOf(next.error()), ErrorCode::Closed) << k.name << ": a timed-out session stays closed";
        } else {
            e = c.error();
        }
        auto took = Clock::now() - start;
        EXPECT_EQ(e.kind, quillmar::ErrorKind::Timeout) << k.name << ": " << e.message;
        EXPECT_EQ(codeOf(e), k.code) << k.name << ": " << e.message;
        EXPECT_NE(e.message.find("timed out after 300ms"), std::string::npos) << k.name << ": " << e.message;
        // The lower bound, a little under the 300ms limit, shows that the client really waited;
        // the upper one leaves room for a slow machine.
        EXPECT_GE(took, 250ms) << k.name;
        EXPECT_LT(took, 3s) << k.name;
    }
}

TEST(ImapConnect, ARefusedPortIsANetworkError) {
    int port;
    {
        SilentServer gone;  // bound, then closed: nothing listens there now
        port = gone.port();
    }
    auto c = Client::connect(silent(port, false, std::chrono::seconds(2)));
    ASSERT_FALSE(c);
    EXPECT_EQ(codeOf(c.error()), ErrorCode::Network);
    EXPECT_NE(c.error().message.find("Connection refused"), std::string::npos) << c.error().message;
}

TEST(ImapLogin, RefusalsAreToldApartByTheirResponseCode) {
    struct Case {
        const char* name;
        std::string answer;
        // A NO with no code counts as a wrong password, while UNAVAILABLE and LIMIT say nothing
        // about the password and map to Refused. The text below is the server's wording with the
        // tag, status and bracketed code removed.
        ErrorCode want;
        const char* text;
    } cases[] = {
        {"AUTHENTICATIONFAILED", "{tag} NO [AUTHENTICATIONFAILED] Authentication failed.\r\n", ErrorCode::AuthFailed,
         "Authentication failed."},
        {"a bare NO", "{tag} NO Login incorrect\r\n", ErrorCode::AuthFailed, "Login incorrect"},
        {"EXPIRED", "{tag} NO [EXPIRED] Password expired\r\n", ErrorCode::AuthFailed, "Password expired"},
        {"UNAVAILABLE", "{tag} NO [UNAVAILABLE] Temporary authentication failure.\r\n", ErrorCode::Refused,
         "Temporary authentication failure."},
        {"LIMIT", "{tag} NO [LIMIT] Maximum number of connections from user+IP exceeded\r\n", ErrorCode::Refused,
         "Maximum number of connections from user+IP exceeded"},
        {"BAD", "{tag} BAD Error in IMAP command LOGIN\r\n", ErrorCode::Bad, "Error in IMAP command LOGIN"},
    };
    for (const auto& k : cases) {
        ScriptedServer server("* OK [CAPABILITY IMAP4rev1] ready\r\n", {{"LOGIN", {k.answer}}});
        auto c = Client::connect(silent(server.port(), false, std::chrono::seconds(5)));
        ASSERT_TRUE(c) << k.name << ": " << c.error().message;
        auto r = c->login("user@example.test", "secret");
        ASSERT_FALSE(r) << k.name;
        EXPECT_EQ(codeOf(r.error()), k.want) << k.name;
        EXPECT_EQ(isAuthFailed(r.error()), k.want == ErrorCode::AuthFailed) << k.name;
        EXPECT_EQ(r.error().message, k.text) << k.name;
    }
}

TEST(ImapLogin, LoginDisabledSendsNoCredentials) {
    ScriptedServer server("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready\r\n", {{"LOGOUT", {"{tag} OK bye\r\n"}}});
    auto c = Client::connect(silent(server.port(), false, std::chrono::seconds(5)));
    ASSERT_TRUE(c) << c.error().message;
    auto r = c->login("user@example.test", "secret");
    ASSERT_FALSE(r);
    EXPECT_FALSE(isAuthFailed(r.error()));
    EXPECT_TRUE(c->logout());
    // Comparing the full list proves that no LOGIN was sent, since it would stand ahead of LOGOUT.
    EXPECT_EQ(server.received(), (std::vector<std::string>{"LOGOUT"}));
}

TEST(ImapConnect, PlainTextSlippedInAfterStartTlsIsRefused) {
    // Both lines leave in one send, so the injected one can already be in the client's buffer when
    // it reads the OK. Carried over the handshake, it would pass for a capability list received
    // inside TLS.
    ScriptedServer server(
        "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n",
        {{"STARTTLS", {"{tag} OK Begin TLS\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected\r\n"}}});
    auto c = Client::connect(silent(server.port(), false, std::chrono::seconds(5)));
    ASSERT_FALSE(c);
    EXPECT_EQ(codeOf(c.error()), ErrorCode::Tls);
    EXPECT_NE(c.error().message.find("before the TLS handshake"), std::string::npos) << c.error().message;
}

TEST(ImapIdle, WithoutIdleTheClientPollsWithNoopAndStillStops) {
    using namespace std::chrono_literals;
    // The NOOP answers are used up in turn: two empty polls, then one with news, which ends the
    // first idle after exactly three. The fourth repeats and keeps the second idle quiet until it
    // is stopped.
    ScriptedServer server(
        "* OK [CAPABILITY IMAP4rev1] ready\r\n",
        {{"LOGIN", {"{tag} OK Logged in\r\n"}},
         {"CAPABILITY", {"* CAPABILITY IMAP4rev1 UIDPLUS\r\n{tag} OK done\r\n"}},
         {"SELECT", {"* 2 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n* OK [UIDNEXT 3] ok\r\n{tag} OK [READ-WRITE] done\r\n"}},
         {"NOOP",
          {"{tag} OK nothing\r\n", "{tag} OK nothing\r\n", "* 1 EXPUNGE\r\n* 4 EXISTS\r\n{tag} OK news\r\n",
           "{tag} OK nothing\r\n"}}});
    auto c = Client::connect(silent(server.port(), false, std::chrono::seconds(5)));
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->login("user@example.test", "secret"));
    ASSERT_FALSE(c->hasCapability("IDLE"));
    auto sel = c->select("INBOX");
    ASSERT_TRUE(sel) << sel.error().message;
    EXPECT_EQ(sel->exists, 2u);
    IdleOptions opts;
    opts.pollInterval = 50ms;
    auto update = c->idle(opts);
    ASSERT_TRUE(update) << update.error().message;
    EXPECT_FALSE(update->stopped);
    EXPECT_EQ(update->expunged, (std::vector<uint32_t>{1}));
    EXPECT_EQ(update->exists, 4u);
    auto noops = server.received();
    EXPECT_EQ(std::count(noops.begin(), noops.end(), "NOOP"), 3);
    EXPECT_EQ(std::count(noops.begin(), noops.end(), "IDLE"), 0);

    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        c->stopIdle();
    });
    // With 10s between polls, returning within 2s is possible only if stopIdle interrupts the
    // wait.
    opts.pollInterval = 10s;
    auto start = Clock::now();
    update = c->idle(opts);
    // The join comes before the ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    stopper.join();
    ASSERT_TRUE(update) << update.error().message;
    EXPECT_TRUE(update->stopped);
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(ImapIdle, NewsSentBeforeTheContinuationIsNotLost) {
    using namespace std::chrono_literals;
    // The first IDLE answer puts "* 3 EXISTS" ahead of the "+" line, and later ones carry no news.
    // A client that skipped lines while waiting for "+" would never see the 3.
    ScriptedServer server("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n",
                          {{"LOGIN", {"{tag} OK Logged in\r\n"}},
                           {"CAPABILITY", {"* CAPABILITY IMAP4rev1 IDLE\r\n{tag} OK done\r\n"}},
                           {"SELECT", {"* 2 EXISTS\r\n{tag} OK [READ-WRITE] done\r\n"}},
                           {"IDLE", {"* 3 EXISTS\r\n+ idling\r\n", "+ idling\r\n"}},
                           {"DONE", {"{tag} OK Idle completed\r\n"}}});
    auto c = Client::connect(silent(server.port(), false, std::chrono::seconds(5)));
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->login("user@example.test", "secret"));
    ASSERT_TRUE(c->select("INBOX"));
    IdleOptions opts;
    opts.restartInterval = 200ms;
    // A fallback for a client that lost the news: it would keep restarting IDLE every 200ms, and
    // this stop after 2s makes it return with stopped set, so the test fails instead of hanging.
    std::thread stopper([&] {
        std::this_thread::sleep_for(2s);
        c->stopIdle();
    });
    auto update = c->idle(opts);
    stopper.join();
    ASSERT_TRUE(update) << update.error().message;
    EXPECT_EQ(update->exists, 3u);
    EXPECT_FALSE(update->stopped);
}
