// A test fixture for the IMAP client against the test Dovecot: a fresh user
// per test (test cases run as parallel processes) and logged-in clients.
#pragma once

#include "platform/imap/client.h"
#include "support/dovecot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quillmar::imap::testing {

class ImapTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = &test::requireDovecot();
        user = test::freshDovecotUser("imap");
    }

    // Plain port with STARTTLS by default; the test CA trusted.
    ConnectOptions options(int port = 0, bool tls = false) const {
        ConnectOptions o;
        o.host = env->host;
        o.port = port ? port : env->port;
        o.tls = tls;
        o.caFile = env->caFile;
        o.connectTimeout = std::chrono::seconds(5);
        o.commandTimeout = std::chrono::seconds(10);
        return o;
    }

    Result<Client> login(int port = 0) const { return loginAs(user, options(port)); }

    static Result<Client> loginAs(const test::DovecotUser& u, const ConnectOptions& o) {
        auto c = Client::connect(o);
        if (!c) return c;
        if (auto r = c->login(u.email, u.password); !r) return std::unexpected(r.error());
        return c;
    }

    void save(const std::string& mailbox, const std::string& message, const std::string& conf = "") const {
        test::doveadmSave(conf.empty() ? env->conf : conf, user.email, mailbox, message);
    }

    const test::DovecotEnv* env = nullptr;
    test::DovecotUser user;
};

}  // namespace quillmar::imap::testing
