// What the sign-in and re-entry handler tests share: a fresh SQLite store,
// the configuration pointed at the test Dovecot, requests built in hand and
// a recorder in place of the background synchronisation.
#pragma once

#include "auth/token.h"
#include "config/cipher.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "db/users.h"
#include "server/handlers/background_sync.h"
#include "server/middleware/context.h"
#include "support/current_db.h"
#include "support/dovecot.h"
#include "sync/imap_connect.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quillmar::handlers::test {

class SignInFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dovecot = &quillmar::test::requireDovecot();
        cfg.mailCAFile = dovecot->caFile;
        cfg.jwtSecret = "signin-test-secret";
        auto key = config::deriveKey(cfg.jwtSecret);
        ASSERT_TRUE(key);
        cfg.encryptionKey = *key;
        useImapPort(dovecot->tlsPort);
        quillmar::test::connectFresh({"sqlite"}, cfg, dir);
    }
    void TearDown() override {
        if (auto p = db::poolIfConnected()) p->close();
    }

    void useImapPort(int port) { cfg.setMailServers({dovecot->host, port, true}, cfg.smtpServer()); }

    // A request with a JSON (or any) body; `signedIn` fills the context as
    // the session middleware does.
    http::Request request(const std::string& method, const std::string& path, const std::string& body = {},
                          const std::string& signedIn = {}) {
        http::Request req;
        req.method = method;
        req.path = req.rawPath = req.target = path;
        req.body = body;
        req.bodySize = body.size();
        if (!body.empty()) req.headers.set("Content-Type", "application/json");
        if (!signedIn.empty()) {
            req.context.email = signedIn;
            req.context.sessionEmail = signedIn;
            req.context.isAdmin = false;
        }
        return req;
    }

    std::string storedPassword(const std::string& email) {
        auto u = db::getUser(quillmar::test::currentDb(), email);
        if (!u || !*u) return "<no user>";
        auto p = cfg.decryptPassword((*u)->encryptedPassword);
        return p ? *p : "<undecryptable>";
    }

    // Records the synchronisations the handlers start.
    SyncStarter recorder() {
        return [this](const std::string& email, const std::string& password) {
            std::lock_guard lock(syncsMu);
            syncs.emplace_back(email, password);
        };
    }
    std::vector<std::pair<std::string, std::string>> startedSyncs() {
        std::lock_guard lock(syncsMu);
        return syncs;
    }

    const quillmar::test::DovecotEnv* dovecot = nullptr;
    quillmar::test::TempDir dir;
    config::Config cfg;
    std::mutex syncsMu;
    std::vector<std::pair<std::string, std::string>> syncs;
};

}  // namespace quillmar::handlers::test
