/*
 * Checks the IMAP sign-in against a real Dovecot server, and above all that a refused password can
 * be told from a server that could not be reached. Each test points the configuration at a port
 * and TLS mode with useServer, calls authenticateWithIMAP and looks at the prefix of the error and
 * at isAuthError. The fixture gets a fresh mail user for each test; the last test needs no server
 * and classifies errors made by hand.
 */
#include "auth/imap_login.h"
#include "sync/imap_connect.h"

#include "support/dovecot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace quillmar::auth {
namespace {

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the system for a free one; getsockname
    // then tells which it chose. listen is never called and the socket is closed, so a connection
    // to that port is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// rfind from position 0 can match only at the very start, so it does not search the rest of the
// text.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class ImapLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = &test::requireDovecot();
        cfg.mailCAFile = env->caFile;  // the same further CA file as the mail engine's connections
        user = test::freshDovecotUser("auth");
    }
    // Replaces the IMAP server only; the SMTP server is passed back as it was because the setter
    // takes both.
    void useServer(int port, bool tls) { cfg.setMailServers({env->host, port, tls}, cfg.smtpServer()); }

    const test::DovecotEnv* env = nullptr;
    test::DovecotUser user;
    config::Config cfg;
};

TEST_F(ImapLoginTest, AcceptsTheRightPasswordOverImplicitTlsAndStartTls) {
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "implicit TLS" : "STARTTLS");
        // With tls false the plain port is used and the session is upgraded by STARTTLS.
        useServer(tls ? env->tlsPort : env->port, tls);
        auto r = authenticateWithIMAP(user.email, user.password, cfg);
        EXPECT_TRUE(r) << r.error().message;
    }
}

TEST_F(ImapLoginTest, AWrongPasswordIsAnAuthenticationError) {
    useServer(env->tlsPort, true);
    // The wrong password begins with the right one, so the search for the right one at the end
    // would also find the wrong one if the error repeated it.
    auto r = authenticateWithIMAP(user.email, user.password + "-wrong", cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(startsWith(r.error().message, "imap login failed: ")) << r.error().message;
    EXPECT_TRUE(isAuthError(r.error())) << r.error().message;
    // Never the password in the text that callers may log.
    EXPECT_EQ(r.error().message.find(user.password), std::string::npos);
}

TEST_F(ImapLoginTest, AnUnreachableServerIsNotAnAuthenticationError) {
    struct Case {
        const char* name;
        int port;
        bool tls;
    };
    // One case fails at the TCP connection, the other in the TLS handshake. The credentials are
    // right in both, so a failure cannot come from them.
    const Case cases[] = {
        {"nothing listening", closedPort(), false},
        {"TLS spoken to the plain port", env->port, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useServer(c.port, c.tls);
        auto r = authenticateWithIMAP(user.email, user.password, cfg);
        ASSERT_FALSE(r);
        EXPECT_TRUE(startsWith(r.error().message, "imap connect failed: ")) << r.error().message;
        EXPECT_FALSE(isAuthError(r.error())) << r.error().message;
    }
}

TEST(IsAuthError, GoesByWhatTheServerDidNotByItsWording) {
    // Both errors carry only a text, one with the login prefix and one with words that sound like
    // a refusal. Neither may count, so the verdict must rest on something other than the message.
    EXPECT_FALSE(isAuthError(Error{"imap login failed: LOGIN: connection closed"}));
    EXPECT_FALSE(isAuthError(Error{"imap connect failed: Authentication failed."}));
}

}  // namespace
}  // namespace quillmar::auth
