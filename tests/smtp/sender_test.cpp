// Submission against the test aiosmtpd: what the server received, command by
// command and byte by byte, for each way a send succeeds or fails.
#include "smtp/sender.h"
#include "fake_server.h"
#include "support/smtp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ifaddrs.h>
#include <iostream>

using namespace quillmar;

namespace {

// With `tls` set the send must be encrypted or fail; without it, STARTTLS is still taken if
// offered. The port picks the form: 465 means TLS from the first byte, others start in plain text.
struct Server {
    std::string host;
    int port;
    bool tls;
};

class SenderTest : public ::testing::Test {
protected:
    const test::SmtpEnv& env = test::requireSmtp();
    // One config serves the whole test, and sender() overwrites its SMTP server at each call, so
    // make a sender right before using it.
    config::Config cfg;

    // The default "use-env" stands for the fixture's CA file. An empty string is passed on as it
    // is, which the case with the untrusted certificate relies on.
    smtp::Sender sender(Server s, std::string caFile = "use-env") {
        cfg.setMailServers(cfg.imapServer(), {s.host, s.port, s.tls});
        smtp::SenderOptions o;
        o.caFile = caFile == "use-env" ? env.caFile : caFile;
        return smtp::Sender(cfg, o);
    }

    // The sender address doubles as the user name, and tests pass a fresh one, so a session can be
    // found by it later. The body has a line with a leading dot to exercise dot-stuffing, and the
    // subject is not ASCII.
    smtp::SendRequest request(const std::string& from, std::string password) {
        smtp::SendRequest r;
        r.from = from;
        r.to = {test::uniqueSmtpAddress("to")};
        r.subject = "Grüße";
        r.textBody = "Hello.\n.leading dot stays\n";
        r.username = from;
        r.password = std::move(password);
        return r;
    }

    // The commands of the one session in which `who` appeared.
    test::SmtpSession onlySession(const std::string& who) {
        // A helper that returns a value cannot use ASSERT, so a wrong count is reported and an
        // empty session returned. The caller's own ASSERT on find() then stops the test without a
        // bad access.
        auto sessions = test::smtpSessionsOf(who);
        EXPECT_EQ(sessions.size(), 1u) << who;
        return sessions.empty() ? test::SmtpSession{} : sessions.front();
    }

    static std::vector<std::string> rcpts(const test::SmtpSession& s) {
        // Keeps the server's order and any repeats and marks refused recipients, so a single
        // comparison covers who was asked, in what order and with what result.
        std::vector<std::string> out;
        for (const auto& c : s.commands)
            if (c.event == "rcpt") out.push_back(c.address + (c.accepted ? "" : " (refused)"));
        return out;
    }
    static const test::SmtpCommand* find(const test::SmtpSession& s, const std::string& event) {
        // Returns the first match as a pointer into `s`, so the session has to be kept in a
        // variable for as long as the pointer is used. Null means that the command did not come.
        for (const auto& c : s.commands)
            if (c.event == event) return &c;
        return nullptr;
    }
};

// The same request goes to each kind of listener, and the server's record shows which listener
// took it and whether AUTH came over TLS.
TEST_F(SenderTest, SubmitsOverEachTLSFormAndAnswersTheBytesTheServerGot) {
    struct Case {
        const char* what;
        Server server;
        const char* listener;
        bool encrypted;  // when AUTH came
    } cases[] = {
        {"STARTTLS", {env.host, env.starttlsPort, true}, "starttls", true},
        {"implicit TLS on port 465", {env.tlsHost, env.tlsPort, true}, "tls", true},
        {"STARTTLS taken when offered, TLS not required", {env.host, env.starttlsPort, false}, "starttls", true},
        {"plain to a loopback server that offers no TLS", {env.host, env.plainPort, false}, "plain", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Skips a single case and lets the loop go on, where GTEST_SKIP would leave the whole
        // test.
        if (c.server.port != 465 && std::string_view(c.listener) == "tls") {
            // Implicit TLS goes with port 465, which only a privileged fixture can bind.
            std::cout << "skipped: " << c.what << " (the test server has no port 465)\n";
            continue;
        }
        auto from = test::uniqueSmtpAddress("sender");
        auto req = request(from, env.password);
        const std::string a = req.to[0], b = test::uniqueSmtpAddress("cc"), d = test::uniqueSmtpAddress("bcc");
        req.cc = {b};
        // The first To address is repeated in Bcc. The expected envelope is a, b, d, a: To, then
        // Cc, then Bcc, with the repeat kept.
        req.bcc = {d, a};
        auto raw = sender(c.server).sendGetRaw(req);
        ASSERT_TRUE(raw) << raw.error().message;

        auto s = onlySession(from);
        EXPECT_EQ(s.listener, c.listener);
        const auto* ehlo = find(s, "ehlo");
        ASSERT_TRUE(ehlo);
        const auto* auth = find(s, "auth");
        ASSERT_TRUE(auth);
        EXPECT_EQ(auth->tls, c.encrypted);
        EXPECT_TRUE(auth->accepted);
        EXPECT_EQ(rcpts(s), (std::vector<std::string>{a, b, d, a}));
        const auto* mail = find(s, "mail");
        ASSERT_TRUE(mail);
        // Comparing the whole list also shows that MAIL FROM asks for no option besides the 8-bit
        // body.
        EXPECT_EQ(mail->options, (std::vector<std::string>{"BODY=8BITMIME"}));
        ASSERT_EQ(s.messages.size(), 1u);
        EXPECT_EQ(s.messages[0].content, *raw) << "the answered bytes are the bytes submitted";
        EXPECT_EQ(s.messages[0].mailFrom, from);
        // The returned message has the single dot. The second dot exists just on the wire and is
        // taken off by the server, so the two contents can be equal.
        EXPECT_NE(raw->find("\r\n.leading dot stays"), std::string::npos);
        EXPECT_EQ(raw->find(d), std::string::npos) << "Bcc leaked into the message";
    }
}

// Each case fails at a later step than the one before: login, recipient, data. The checks cover
// the error text, the code taken from the reply, and how far the server saw the session go.
TEST_F(SenderTest, RefusalsEndTheSendAtTheirStep) {
    struct Case {
        const char* what;
        std::string password;
        std::vector<std::string> to;
        std::string body;
        std::string error;  // prefix
        int code;
        // Ends at the recipient that was refused: `later` is in the request but missing from the
        // expected list, so no RCPT may follow a refusal.
        std::vector<std::string> rcpts;  // as the server saw them
        bool authAccepted;
    };
    const std::string ok = test::uniqueSmtpAddress("ok"), refused = test::uniqueSmtpAddress("refused"),
                      later = test::uniqueSmtpAddress("later");
    Case cases[] = {
        {"a refused password", env.badPassword, {ok}, "x", "smtp auth failed: 535 ", 535, {}, false},
        {"a refused recipient",
         env.password,
         {ok, refused, later},
         "x",
         "smtp RCPT TO " + refused + " failed: 550 5.1.1 <" + refused + ">",
         550,
         {ok, refused + " (refused)"},
         true},
        {"a message refused after its data",
         env.password,
         {ok},
         "REFUSE-DATA",
         "smtp write failed: 554 5.7.1",
         554,
         {ok},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto from = test::uniqueSmtpAddress("refusal");
        auto req = request(from, c.password);
        req.to = c.to;
        req.textBody = c.body;
        auto raw = sender({env.host, env.starttlsPort, true}).sendGetRaw(req);
        ASSERT_FALSE(raw);
        // Only the start is compared, because the server's wording may go on after it.
        EXPECT_TRUE(raw.error().message.starts_with(c.error)) << raw.error().message;
        EXPECT_EQ(smtp::replyCode(raw.error()), c.code);

        auto s = onlySession(from);
        const auto* auth = find(s, "auth");
        ASSERT_TRUE(auth);
        EXPECT_EQ(auth->accepted, c.authAccepted);
        EXPECT_EQ(rcpts(s), c.rcpts);
        // The session may hold a message the server took in and then refused, so its entries must
        // be marked as not accepted; the lookup by sender must find none at all.
        for (const auto& m : s.messages) EXPECT_FALSE(m.accepted);
        EXPECT_TRUE(test::smtpMessagesFrom(from).empty());
    }
}

// The failures here come from the connection, the handshake or a missing extension, so the error
// must carry no reply code. That lets a caller tell them from a refusal by the server.
TEST_F(SenderTest, ConnectionFailuresAreNotServerReplies) {
    test::FakeSmtpServer dropping("127.0.0.1", [](const std::string& line) -> std::optional<std::string> {
        if (line.starts_with("EHLO")) return "250-fake\r\n250 8BITMIME\r\n";
        return std::nullopt;  // drops the connection at MAIL FROM
    });
    ASSERT_TRUE(dropping.listening());
    // A man in the middle answering STARTTLS with a reply of its own behind it.
    test::FakeSmtpServer injecting("127.0.0.1", [](const std::string& line) -> std::optional<std::string> {
        if (line.starts_with("EHLO")) return "250-fake\r\n250 STARTTLS\r\n";
        // Both replies leave in one send, so the second can already be in the client's buffer when
        // it reads the first. A client that kept it would take plain text for a reply that came
        // over TLS.
        if (line == "STARTTLS") return "220 go ahead\r\n250 injected\r\n";
        return "250 ok\r\n";
    });
    ASSERT_TRUE(injecting.listening());
    struct Case {
        const char* what;
        Server server;
        std::string caFile;
        std::string error;  // prefix
    } cases[] = {
        {"the server's certificate is not trusted",
         {env.host, env.starttlsPort, true},
         "",
         "smtp connect failed: tls handshake with 127.0.0.1: certificate verify failed"},
        {"TLS required and STARTTLS not offered",
         {env.host, env.plainPort, true},
         env.caFile,
         "smtp connect failed: smtp: server doesn't support STARTTLS"},
        {"the connection drops mid-session",
         {"127.0.0.1", dropping.port(), false},
         env.caFile,
         "smtp MAIL FROM failed: read reply: connection closed by the server"},
        {"plain text injected before the TLS handshake",
         {"127.0.0.1", injecting.port(), true},
         env.caFile,
         "smtp connect failed: STARTTLS: the server sent data before the handshake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The empty password means no login is tried although a user name is set, so after EHLO
        // the dropping server hears MAIL FROM next.
        auto req = request(test::uniqueSmtpAddress("conn"), "");
        auto raw = sender(c.server, c.caFile).sendGetRaw(req);
        ASSERT_FALSE(raw);
        EXPECT_TRUE(raw.error().message.starts_with(c.error)) << raw.error().message;
        // Zero is what replyCode gives for an error that does not come from a server's reply.
        EXPECT_EQ(smtp::replyCode(raw.error()), 0);
    }
    // A line is recorded before the script answers it, so the MAIL FROM that caused the drop is
    // counted: 2 lines.
    EXPECT_EQ(dropping.received().size(), 2u) << "EHLO and MAIL FROM, nothing after the drop";
    // The list ends at STARTTLS: the client sent no further command in plain text once it had
    // found the injected reply.
    EXPECT_EQ(injecting.received(), (std::vector<std::string>{"EHLO localhost", "STARTTLS"}));
}

// An old server: EHLO unknown, no extensions. The client falls back to HELO,
// asks for no 8-bit body and dot-stuffs the data on the wire.
TEST_F(SenderTest, AServerWithoutEHLOIsGreetedWithHELO) {
    // Used by the server's thread through the lambda's reference. It is declared before the
    // server, so it is destroyed after the server has joined that thread.
    bool inData = false;
    test::FakeSmtpServer old("127.0.0.1", [&](const std::string& line) -> std::optional<std::string> {
        if (inData) {
            // A data line gets an empty reply, which sends nothing but keeps the connection; a
            // real reply here would be read as the verdict on the message. The lone dot ends the
            // data.
            if (line != ".") return "";
            inData = false;
            return "250 queued\r\n";
        }
        // A 5xx reply to EHLO is what makes the client try HELO. The HELO itself gets the plain
        // "250 ok" below.
        if (line.starts_with("EHLO")) return "502 5.5.2 command not recognised\r\n";
        if (line == "DATA") {
            inData = true;
            return "354 go on\r\n";
        }
        return "250 ok\r\n";
    });
    ASSERT_TRUE(old.listening());
    auto req = request(test::uniqueSmtpAddress("old"), "");
    auto raw = sender({"127.0.0.1", old.port(), false}).sendGetRaw(req);
    ASSERT_TRUE(raw) << raw.error().message;
    auto lines = old.received();
    // Guards the five fixed positions read below.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "EHLO localhost");
    EXPECT_EQ(lines[1], "HELO localhost");
    // Matches the whole line, so a BODY=8BITMIME after the address would fail the test; a server
    // greeted with HELO has offered no extension.
    EXPECT_EQ(lines[2], "MAIL FROM:<" + req.from + ">");
    EXPECT_EQ(lines[3], "RCPT TO:<" + req.to[0] + ">");
    EXPECT_EQ(lines[4], "DATA");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "..leading dot stays"), lines.end());
    EXPECT_EQ(lines.back(), "QUIT");
}

// A message built before is submitted as it is, and the caller hears of the
// acceptance before the session says anything more: before QUIT, and also
// when the server then drops the line.
TEST_F(SenderTest, ABuiltMessageIsReportedAcceptedBeforeTheSessionEnds) {
    // `accepted` is about the verdict after the data and `error` about the result of the call. The
    // second case sets them against the dropped line: the server closes at QUIT, and the send
    // still counts as a success.
    struct Case {
        const char* name;
        const char* dataReply;  // the verdict on the message
        bool dropsAtQuit;       // the server closes instead of answering QUIT
        bool accepted;
        const char* error;  // the start of the send's error; "" for none
    } cases[] = {
        {"accepted", "250 2.0.0 queued", false, true, ""},
        {"accepted, then the line drops", "250 2.0.0 queued", true, true, ""},
        {"refused after the data", "554 5.7.1 rejected as spam", false, false, "smtp write failed: 554 5.7.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts anew for each case and outlives the server declared after it, whose thread
        // changes it.
        bool inData = false;
        test::FakeSmtpServer server("127.0.0.1", [&](const std::string& line) -> std::optional<std::string> {
            if (inData) {
                if (line != ".") return "";
                inData = false;
                return std::string(c.dataReply) + "\r\n";
            }
            if (line == "QUIT") {
                if (c.dropsAtQuit) return std::nullopt;
                return "221 bye\r\n";
            }
            if (line == "DATA") {
                inData = true;
                return "354 go on\r\n";
            }
            // This also answers EHLO, with no extension listed, so the session stays in plain text
            // and has nothing to negotiate.
            return "250 ok\r\n";
        });
        ASSERT_TRUE(server.listening());
        auto req = request(test::uniqueSmtpAddress("built"), "");
        auto message = smtp::buildMessage(req);
        ASSERT_TRUE(message) << message.error().message;

        int reported = 0;
        std::vector<std::string> seenWhenReported;
        // The callback copies what the server has heard at that very moment. A list taken after
        // the call would already hold QUIT and could not show the order.
        auto sent = sender({"127.0.0.1", server.port(), false}).submitBuilt(req, *message, [&] {
            ++reported;
            seenWhenReported = server.received();
        });
        // Counts calls, so a report made twice fails as well as one that is missing or comes after
        // a refusal.
        EXPECT_EQ(reported, c.accepted ? 1 : 0);
        // Tests the first character, so the empty string in the table means that the send must
        // succeed.
        if (*c.error) {
            ASSERT_FALSE(sent);
            EXPECT_TRUE(sent.error().message.starts_with(c.error)) << sent.error().message;
        } else {
            EXPECT_TRUE(sent) << sent.error().message;
        }
        if (c.accepted) {
            ASSERT_FALSE(seenWhenReported.empty());
            // The last line heard is the dot that ends the data, so QUIT had not been sent when
            // the report came.
            EXPECT_EQ(seenWhenReported.back(), ".") << "nothing is said between the verdict and the report";
        }
        // The bytes on the wire are the message given, dot-stuffed.
        auto lines = server.received();
        auto body = std::find(lines.begin(), lines.end(), "DATA");
        // The loop below starts at body + 1, which must not be formed from the end of the list.
        ASSERT_NE(body, lines.end());
        std::string wire;
        // Undoes the stuffing: "..leading dot stays" loses one dot, and each line gets its CRLF
        // back. A lone "." can only be the end mark, since a message line of one dot travels as
        // "..".
        for (auto it = body + 1; it != lines.end() && *it != "."; ++it)
            wire += (it->starts_with("..") ? it->substr(1) : *it) + "\r\n";
        EXPECT_EQ(wire, *message);
        // QUIT is expected in each case, after a refusal too, and also where the server drops the
        // connection on hearing it.
        EXPECT_EQ(lines.back(), "QUIT");
    }
}

// Every address field with the ways an address can smuggle a command or a
// header: each is refused before a connection is made.
TEST_F(SenderTest, HostileEnvelopeAddressesAreRefusedBeforeAnythingIsSent) {
    // Line breaks and a closing bracket could add a command or a parameter; the others are not a
    // bare address. The NUL entry gives its length, 15, so that the string does not end at the
    // NUL. The last one has 263 characters.
    const std::string hostile[] = {
        "a@example.test\r\nRCPT TO:<evil@example.test>",
        "a@example.test\nDATA",
        "a@example.test> NOTIFY=NEVER",
        "<a@example.test",
        std::string("a\0@example.test", 15),
        "Name <a@example.test>",
        "a b@example.test",
        "no-at-sign",
        "",
        std::string(250, 'l') + "@example.test",
    };
    enum Field { From, To, Cc, Bcc };
    // Tries each bad address in each field, 4 times 10 sends, so a check missing for one field
    // shows.
    for (Field field : {From, To, Cc, Bcc}) {
        for (const auto& bad : hostile) {
            SCOPED_TRACE(testing::Message() << "field " << field << ": " << testing::PrintToString(bad));
            auto user = test::uniqueSmtpAddress("hostile");
            auto req = request(user, env.password);
            // The user name stays valid and unique even where From is replaced, so the lookup at
            // the end has a key to search by.
            req.username = user;
            switch (field) {
                case From: req.from = bad; break;
                // The good recipient stays in front, so one bad address has to refuse the whole
                // send and not just itself.
                case To: req.to.push_back(bad); break;
                case Cc: req.cc = {bad}; break;
                case Bcc: req.bcc = {bad}; break;
            }
            auto raw = sender({env.host, env.plainPort, false}).sendGetRaw(req);
            ASSERT_FALSE(raw);
            // The prefix names the step the address was meant for, although the check comes before
            // the connection: MAIL FROM for the sender, RCPT TO for the three recipient fields.
            EXPECT_TRUE(raw.error().message.starts_with(field == From ? "smtp MAIL FROM " : "smtp RCPT TO "))
                << raw.error().message;
            EXPECT_EQ(raw.error().message.find('\n'), std::string::npos) << "the error text holds the raw address";
            EXPECT_TRUE(test::smtpSessionsOf(user).empty()) << "a connection was made";
        }
    }
}

// The password goes in the clear only to this machine: a server on another
// address that offers no TLS never sees AUTH.
TEST_F(SenderTest, NoPasswordOverPlainTextToARemoteAddress) {
    std::string address;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        // Stops at the first usable address. An interface may have no address at all, so the
        // pointer is tested before its family is read.
        for (ifaddrs* i = list; i && address.empty(); i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            char buf[INET_ADDRSTRLEN];
            auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
            if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) address = buf;
        }
        ::freeifaddrs(list);
    }
    // Without such an address the rule cannot be tried, because a loopback server is allowed to
    // get the password in plain text.
    if (address.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
    test::FakeSmtpServer remote(address, [](const std::string& line) -> std::optional<std::string> {
        // AUTH is offered but STARTTLS is not, so a login would be possible and what stops it is
        // the client's own rule.
        if (line.starts_with("EHLO")) return "250-fake\r\n250 AUTH PLAIN\r\n";
        return "250 ok\r\n";
    });
    ASSERT_TRUE(remote.listening());
    auto req = request(test::uniqueSmtpAddress("remote"), "secret-password");
    auto raw = sender({address, remote.port(), false}).sendGetRaw(req);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message, "smtp auth failed: refusing to send the password over an unencrypted connection");
    // Checks what was really sent, since the error alone would not show that the password stayed
    // back.
    for (const auto& line : remote.received()) EXPECT_FALSE(line.starts_with("AUTH")) << line;
}

}  // namespace
