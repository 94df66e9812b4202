// One test body for both engines: each test gets a fresh database (a
// temporary SQLite file, or a new database on the test MariaDB server) with
// the schema applied, connected as the process-wide handle.
#pragma once

#include "db_fixture.h"

namespace quillmar::test {

class StoreTest : public ::testing::TestWithParam<EngineParam> {
protected:
    void SetUp() override {
        connectFresh(GetParam(), cfg_, dir_);
        if (HasFatalFailure()) return;
        db_ = db::DB();
    }
    void TearDown() override {
        if (db_) db_->close();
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
        return r ? *r : sql::ExecResult{};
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
#define QM_ON_BOTH_ENGINES(Suite)                                                                            \
    INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                                                 \
                             ::testing::Values(::quillmar::test::EngineParam{"sqlite"},                      \
                                               ::quillmar::test::EngineParam{"mariadb"}),                    \
                             ::quillmar::test::engineName)
