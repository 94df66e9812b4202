// One test body for both engines: each test gets a fresh database (a
// temporary SQLite file, or a new database on the test MariaDB server) with
// the schema applied, connected as the process-wide handle.
#pragma once

#include "db/label_states.h"
#include "db/mailbox_counters.h"
#include "db_fixture.h"
#include "support/current_db.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace quillmar::test {

class StoreTest : public ::testing::TestWithParam<EngineParam> {
protected:
    void SetUp() override {
        connectFresh(GetParam(), cfg_, dir_);
        if (HasFatalFailure()) return;
        db_ = db::poolIfConnected();
    }
    void TearDown() override {
        if (!db_) return;
        if (!HasFatalFailure()) {
            expectCountersMatchRecount();
            expectLabelStatesMatchRows();
        }
        db_->close();
    }

    static std::string describe(const db::MailboxCounters& c) {
        std::ostringstream out;
        out << "user{flagged " << c.user.flagged << ", starred " << c.user.starredUnarchived << "}";
        for (const auto& [id, l] : c.labels)
            out << " label " << id << "{links " << l.links << ", flagged " << l.flagged << ", unarchived "
                << l.unarchived << ", unread " << l.unreadUnarchived << ", read " << l.readUnarchived
                << ", unread archived " << l.unreadArchived << "}";
        return out.str();
    }

    // A test that dropped a table or closed the handle has nothing to compare.
    bool countedTablesReadable() {
        for (const char* t : {"users", "labels", "message_labels", "message_flags", "label_counts", "mailbox_counts"})
            if (!db_->scalar<int64_t>(std::string("SELECT COUNT(*) FROM ") + t + " WHERE 1 = 0")) return false;
        return true;
    }

    // Whatever the test did, the stored counters of every user equal a count
    // over the rows, and none is negative.
    void expectCountersMatchRecount() {
        if (!countedTablesReadable()) return;
        auto users = db_->select<std::string>("SELECT email FROM users");
        ASSERT_TRUE(users) << users.error().message;
        for (const auto& [email] : *users) {
            auto stored = db::readMailboxCounters(*db_, email);
            auto counted = db::countMailboxCounters(*db_, email);
            ASSERT_TRUE(stored && counted) << (stored ? counted.error().message : stored.error().message);
            EXPECT_EQ(describe(*stored), describe(*counted)) << "counters of " << email;
            auto negative = [](int64_t n) { return n < 0; };
            bool anyNegative = negative(stored->user.flagged) || negative(stored->user.starredUnarchived);
            for (const auto& [id, l] : stored->labels)
                anyNegative = anyNegative || negative(l.links) || negative(l.flagged) || negative(l.unarchived) ||
                              negative(l.unreadUnarchived) || negative(l.readUnarchived) || negative(l.unreadArchived);
            EXPECT_FALSE(anyNegative) << email << ": " << describe(*stored);
        }
    }

    // Whatever the test did, label_state_keys holds exactly the rows its
    // triggers derive from the links, flags and messages: none missing, none
    // left over, none with a stale state or sort key.
    void expectLabelStatesMatchRows() {
        if (!countedTablesReadable() || !db_->scalar<int64_t>("SELECT COUNT(*) FROM label_state_keys WHERE 1 = 0"))
            return;
        const std::string stored =
            "SELECT message_id, label_id, email, read_state, starred, sort_key FROM label_state_keys";
        const std::string derived(db::kLabelStateRowsSQL);
        auto extra = db_->scalar<int64_t>("SELECT COUNT(*) FROM (" + stored + " EXCEPT " + derived + ") x");
        auto missing = db_->scalar<int64_t>("SELECT COUNT(*) FROM (" + derived + " EXCEPT " + stored + ") x");
        ASSERT_TRUE(extra && missing) << (extra ? missing.error().message : extra.error().message);
        EXPECT_EQ(extra->value_or(-1), 0) << "label_state_keys rows that the links, flags and messages do not give";
        EXPECT_EQ(missing->value_or(-1), 0) << "label_state_keys rows missing";
    }

    // Rows written behind the stores' back (the arrangement of a test) get
    // their counters by a recount, as a migrated database does.
    void recountAfterRawChange(const std::string& sql) {
        std::string lower(sql);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        bool writes = lower.starts_with("insert") || lower.starts_with("update") || lower.starts_with("delete");
        bool counted = lower.find("message") != std::string::npos || lower.find("labels") != std::string::npos;
        if (writes && counted) recountCounters();
    }

    void recountCounters() {
        auto r = db::backfillMailboxCounters(quillmar::test::currentDb());
        EXPECT_TRUE(r) << r.error().message;
    }

    bool sqlite() const { return GetParam().name == "sqlite"; }
    sql::Pool& db() { return *db_; }

    // A users row, as sign-in creates it.
    void addUser(const std::string& email) {
        auto r = db_->exec("INSERT INTO users (email) VALUES (?)", {email});
        ASSERT_TRUE(r) << r.error().message;
    }

    // Runs a statement that must succeed and returns its result.
    sql::ExecResult mustExec(const std::string& sql, std::initializer_list<sql::Value> args = {}) {
        auto r = db_->exec(sql, args);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
        if (r) recountAfterRawChange(sql);
        return r ? *r : sql::ExecResult{};
    }

    // From now on a message with the subject "poison" cannot be stored.
    void poisonMessageInserts() {
        if (sqlite())
            mustExec(
                "CREATE TRIGGER poison BEFORE INSERT ON messages WHEN NEW.subject = 'poison' "
                "BEGIN SELECT RAISE(ABORT, 'poisoned'); END");
        else
            mustExec(
                "CREATE TRIGGER poison BEFORE INSERT ON messages FOR EACH ROW "
                "IF NEW.subject = 'poison' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'poisoned'; END IF");
    }

    // From now on a folder mapping of `uid` cannot be written. With a
    // `conflicts` budget (MariaDB only) the refusal is a deadlock, the first
    // `conflicts` times only: the budget sits in a table that a rollback
    // leaves alone.
    void refuseMappingsOf(uint32_t uid, int conflicts = -1) {
        const std::string u = std::to_string(uid);
        if (sqlite()) {
            mustExec("CREATE TRIGGER refuse_mapping BEFORE INSERT ON message_mailboxes WHEN NEW.uid = " + u +
                     " BEGIN SELECT RAISE(ABORT, 'mapping refused'); END");
            return;
        }
        if (conflicts < 0) {
            mustExec("CREATE TRIGGER refuse_mapping BEFORE INSERT ON message_mailboxes FOR EACH ROW IF NEW.uid = " + u +
                     " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'mapping refused'; END IF");
            return;
        }
        mustExec("CREATE TABLE IF NOT EXISTS fault_budget (n INT NOT NULL) ENGINE=MyISAM");
        mustExec("DELETE FROM fault_budget");
        mustExec("INSERT INTO fault_budget (n) VALUES (?)", {int64_t(conflicts)});
        mustExec("CREATE TRIGGER refuse_mapping BEFORE INSERT ON message_mailboxes FOR EACH ROW IF NEW.uid = " + u +
                 " AND (SELECT n FROM fault_budget) > 0 THEN UPDATE fault_budget SET n = n - 1; "
                 "SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'Deadlock found when trying to get "
                 "lock; try restarting transaction'; END IF");
    }
    void allowMappings() { mustExec("DROP TRIGGER refuse_mapping"); }

    // From now on no row of `table` (one keyed by message_id) can be written
    // for a message with that subject; allowRowsOf lifts it.
    void refuseRowsOf(const std::string& table, const std::string& subject) {
        const std::string name = "refuse_" + table;
        const std::string test = "(SELECT subject FROM messages WHERE id = NEW.message_id) = '" + subject + "'";
        if (sqlite())
            mustExec("CREATE TRIGGER " + name + " BEFORE INSERT ON " + table + " WHEN " + test +
                     " BEGIN SELECT RAISE(ABORT, 'row refused'); END");
        else
            mustExec("CREATE TRIGGER " + name + " BEFORE INSERT ON " + table + " FOR EACH ROW IF " + test +
                     " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'row refused'; END IF");
    }
    void allowRowsOf(const std::string& table) { mustExec("DROP TRIGGER refuse_" + table); }

    // The id of an existing label, 0 (and a failure) when there is none.
    int64_t labelID(const std::string& owner, const std::string& slug) {
        auto id = db_->scalar<int64_t>("SELECT id FROM labels WHERE email = ? AND slug = ?", {owner, slug});
        EXPECT_TRUE(id && *id) << slug;
        return id && *id ? **id : 0;
    }

    int64_t count(const std::string& table, const std::string& where = "1=1",
                  std::initializer_list<sql::Value> args = {}) {
        auto n = db_->scalar<int64_t>("SELECT COUNT(*) FROM " + table + " WHERE " + where, args);
        EXPECT_TRUE(n) << (n ? "" : n.error().message);
        return n && *n ? **n : -1;
    }

    TempDir dir_;
    config::Config cfg_;
    std::shared_ptr<sql::Pool> db_;
};

}  // namespace quillmar::test

// Runs every TEST_P of the suite on SQLite and on MariaDB.
#define QM_ON_BOTH_ENGINES(Suite)                                                                             \
    INSTANTIATE_TEST_SUITE_P(                                                                                 \
        Engines, Suite,                                                                                       \
        ::testing::Values(::quillmar::test::EngineParam{"sqlite"}, ::quillmar::test::EngineParam{"mariadb"}), \
        ::quillmar::test::engineName)
