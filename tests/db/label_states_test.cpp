/*
 * Runs label search on a MariaDB account that lacks the TRIGGER privilege. An administrator
 * connection prepares the database and the restricted user, then db::connect opens the pool as
 * that user and must come up with the labelStates feature off. The search is then checked against
 * rows written through that pool.
 */
#include "db/label_states.h"
#include "db/connect.h"
#include "db/handle.h"
#include "db/search_store.h"
#include "support/current_db.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quillmar::test {
namespace {

// A MariaDB user who may not make triggers gets the table but not its
// triggers: the table is then never read, and the search of a label with a
// state still finds its messages through the links and the flags.
TEST(LabelStatesOnMariaDB, WithoutTriggersTheSearchReadsTheLinksAndFlags) {
    auto target = freshMariaDb("qm_notrigger");
    auto admin = db::openMariaDB(target);
    // Accounts belong to the whole server and not to one database, so the process id keeps
    // parallel runs from colliding.
    std::string user = "qm_nt_" + std::to_string(::getpid());
    ASSERT_TRUE(admin->exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'nt'"));
    ASSERT_TRUE(admin->exec("GRANT ALL PRIVILEGES ON `" + target.database + "`.* TO '" + user + "'@'127.0.0.1'"));
    // The revoke must follow the grant, because ALL PRIVILEGES includes TRIGGER.
    ASSERT_TRUE(admin->exec("REVOKE TRIGGER ON `" + target.database + "`.* FROM '" + user + "'@'127.0.0.1'"));

    config::Config cfg;
    cfg.dbName = target.database;
    cfg.dbHost = target.host;
    cfg.dbPort = target.port;
    cfg.dbUser = user;
    cfg.dbPass = "nt";
    // The capture must exist before connect, which writes the message looked for below.
    LogCapture log;
    ASSERT_TRUE(db::connect(cfg));
    EXPECT_TRUE(log.contains("label_state_keys has no triggers"));
    EXPECT_FALSE(db::current()->pool->features().labelStates);

    auto& db = *db::poolIfConnected();
    // Runs one statement as the restricted user and returns the new id, or 0 after recording a
    // failure.
    auto one = [&](const std::string& sql, std::initializer_list<sql::Value> args) -> int64_t {
        auto r = db.exec(sql, args);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
        return r ? r->lastInsertId : 0;
    };
    const std::string ann = "ann@example.test";
    one("INSERT INTO users (email) VALUES (?)", {ann});
    int64_t inbox = one("INSERT INTO labels (email, name, slug) VALUES (?, 'Inbox', 'inbox')", {ann});
    // Three messages, of which the second is read, so the unread search must find 2.
    for (bool read : {false, true, false}) {
        int64_t m = one("INSERT INTO messages (email, subject) VALUES (?, 'hi')", {ann});
        one("INSERT INTO message_flags (email, message_id, is_read) VALUES (?, ?, ?)", {ann, m, read});
        one("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", {ann, m, inbox});
    }
    // The answer must not depend on which search indexes may be used.
    for (auto indexes : {db::SearchIndexes::Auto, db::SearchIndexes::None}) {
        auto page = db::searchMessagesSortedWith(quillmar::test::currentDb(), indexes, ann, "label:inbox is:unread", 1,
                                                 50, "desc");
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(page->total, 2);
        EXPECT_EQ(page->rows.size(), 2u);
    }
    // A rebuild cannot work around the missing triggers; it fails with an error that names the
    // privilege.
    auto rebuilt = db::rebuildLabelStateKeys(quillmar::test::currentDb());
    ASSERT_FALSE(rebuilt);
    EXPECT_NE(rebuilt.error().message.find("TRIGGER privilege"), std::string::npos) << rebuilt.error().message;

    // The restricted user's pool is closed before its account is dropped, and the administrator
    // connection goes last because it does the dropping.
    db.close();
    (void)admin->exec("DROP USER '" + user + "'@'127.0.0.1'");
    admin->close();
}

}  // namespace
}  // namespace quillmar::test
