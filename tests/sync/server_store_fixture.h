// A store on either engine and a fresh user on one of the three test
// Dovecots (with MOVE; without MOVE; without MOVE, UIDPLUS, UNSELECT and
// special-use folders), with doveadm to read the server behind the client's back.
#pragma once

#include "db/labels.h"
#include "db/store_fixture.h"
#include "support/current_db.h"
#include "support/dovecot.h"
#include "sync/imap_connect.h"
#include "sync/strategies.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quillmar::sync::testing {

namespace t = quillmar::test;

struct Server {
    const char* name;
    int port;
    std::string conf;
};

class ServerStoreTest : public t::StoreTest {
protected:
    EngineContext engine_;  // this test's own tracker and user locks
    void SetUp() override {
        t::StoreTest::SetUp();
        if (HasFatalFailure()) return;
        env = &t::requireDovecot();
        cfg_.mailCAFile = env->caFile;
        use({"main", env->port, env->conf});
    }

    std::vector<Server> servers() const {
        return {{"with MOVE", env->port, env->conf},
                {"without MOVE", env->nomovePort, env->nomoveConf},
                {"bare", env->barePort, env->bareConf}};
    }

    // A fresh user on the given server, known to the store.
    void use(const Server& s) {
        server = s;
        user = t::freshDovecotUser("ops");
        addUser(user.email);
        ASSERT_TRUE(
            db::ensureSystemLabels(quillmar::test::currentDb(), user.email));  // as the first full synchronisation does
        cfg_.setMailServers({env->host, s.port, false}, {env->host, 25, false});
    }

    // doveadm COMMAND -u USER ARGS on the current server.
    std::string doveadm(std::vector<std::string> command, const std::vector<std::string>& args) {
        command.push_back("-u");
        command.push_back(user.email);
        command.insert(command.end(), args.begin(), args.end());
        return t::doveadmCommand(server.conf, command);
    }

    void createFolder(const std::string& folder) { doveadm({"mailbox", "create"}, {folder}); }

    std::string save(const std::string& folder, const std::string& subject) {
        auto m = t::testMessage(subject, user.email, user.email);
        t::doveadmSave(server.conf, user.email, folder, m);
        return m;
    }

    // UIDs of the folder's messages matching a doveadm search query.
    std::vector<uint32_t> search(const std::string& folder, std::vector<std::string> query) {
        std::vector<std::string> args{"mailbox", folder};
        args.insert(args.end(), query.begin(), query.end());
        std::istringstream out(doveadm({"search"}, args));
        std::vector<uint32_t> uids;
        std::string guid;
        uint32_t uid;
        while (out >> guid >> uid) uids.push_back(uid);
        return uids;
    }
    std::vector<uint32_t> withSubject(const std::string& folder, const std::string& subject,
                                      std::vector<std::string> more = {}) {
        std::vector<std::string> q{"header", "subject", subject};
        q.insert(q.end(), more.begin(), more.end());
        return search(folder, q);
    }

    void markDeletedByAnotherClient(const std::string& folder, uint32_t uid) {
        doveadm({"flags", "add"}, {"\\Deleted", "mailbox", folder, "uid", std::to_string(uid)});
    }

    void syncFolder(const std::string& folder) {
        auto c = connectIMAP(user.email, user.password, cfg_);
        ASSERT_TRUE(c) << c.error().message;
        auto r = syncMailbox(engine_, *c, user.email, folder);
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE(c->logout());
    }

    int64_t idOf(const std::string& subject) {
        auto id =
            db().scalar<int64_t>("SELECT id FROM messages WHERE email = ? AND subject = ?", {user.email, subject});
        EXPECT_TRUE(id && *id) << subject;
        return id && *id ? **id : 0;
    }

    void mapAlsoTo(int64_t id, const std::string& folder, uint32_t uid) {
        mustExec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid) VALUES (?, ?, ?, ?)",
                 {user.email, id, folder, int64_t(uid)});
    }

    bool mappingCurrent(int64_t id, const std::string& folder) {
        auto v = db().scalar<int64_t>(
            "SELECT COALESCE(is_current, 1) FROM message_mailboxes WHERE email = ? AND message_id = ? AND mailbox = ?",
            {user.email, id, folder});
        return v && *v && **v == 1;
    }

    // The UID of the message's mapping to the folder; -1 when there is none.
    int64_t mappedUID(int64_t id, const std::string& folder) {
        auto v = db().scalar<int64_t>(
            "SELECT COALESCE(uid, 0) FROM message_mailboxes WHERE email = ? AND message_id = ? AND mailbox = ?",
            {user.email, id, folder});
        return v && *v ? **v : -1;
    }

    const t::DovecotEnv* env = nullptr;
    Server server;
    t::DovecotUser user;
};

}  // namespace quillmar::sync::testing
