#include "sqlitedb/qm_driver.h"

#include "platform/sql/registry.h"
#include "platform/sql/sqlite_driver.h"
#include "sqlitedb/functions.h"
#include "sqlitedb/rewrite.h"
#include "sqlitedb/timecells.h"

#include <algorithm>
#include <mutex>

namespace quillmar::sqlitedb {
namespace {

class QmCursor : public sql::Cursor {
public:
    QmCursor(std::unique_ptr<sql::Cursor> inner, const std::vector<bool>& timeColumns)
        : inner_(std::move(inner)), timeColumns_(timeColumns) {}
    Result<bool> next() override {
        auto more = inner_->next();
        if (more && *more) convertTimeCells(inner_->row(), timeColumns_);
        return more;
    }
    std::vector<sql::Value>& row() override { return inner_->row(); }
    const std::vector<std::string>& columns() const override { return inner_->columns(); }

private:
    std::unique_ptr<sql::Cursor> inner_;
    const std::vector<bool>& timeColumns_;  // the statement's, which outlives its cursor
};

class QmStatement : public sql::Statement {
public:
    explicit QmStatement(std::unique_ptr<sql::Statement> inner)
        : inner_(std::move(inner)), timeColumns_(timeColumns(sql::sqlite::declaredColumnTypes(*inner_))),
          anyTime_(std::find(timeColumns_.begin(), timeColumns_.end(), true) != timeColumns_.end()) {}
    // Arguments go to the engine as they are: its driver binds a time as the
    // UTC text this driver's columns are read back from, so rewriting every
    // argument of a statement with a time among them (64 message rows of a
    // sync) bought nothing.
    Result<sql::ExecResult> exec(sql::Args args) override { return inner_->exec(args); }
    Result<std::unique_ptr<sql::Cursor>> query(sql::Args args) override {
        QM_TRY_ASSIGN(auto cursor, inner_->query(args));
        // Rows without a time column need no conversion, nor its wrapper.
        if (!anyTime_) return cursor;
        return std::unique_ptr<sql::Cursor>(new QmCursor(std::move(cursor), timeColumns_));
    }
    int paramCount() const override { return inner_->paramCount(); }

private:
    std::unique_ptr<sql::Statement> inner_;
    std::vector<bool> timeColumns_;
    bool anyTime_;
};

class QmConnection : public sql::Connection {
public:
    explicit QmConnection(std::unique_ptr<sql::Connection> inner) : inner_(std::move(inner)) {}
    // The pool caches prepared statements per connection, so a text is
    // rewritten once per connection, not at every execution.
    Result<std::unique_ptr<sql::Statement>> prepare(std::string_view text) override {
        QM_TRY_ASSIGN(auto stmt, mayNeedRewrite(text) ? inner_->prepare(rewrite(text)) : inner_->prepare(text));
        return std::unique_ptr<sql::Statement>(new QmStatement(std::move(stmt)));
    }
    Result<void> begin() override { return inner_->begin(); }
    Result<bool> beginRead() override { return inner_->beginRead(); }
    Result<void> commit() override { return inner_->commit(); }
    Result<void> rollback() override { return inner_->rollback(); }
    Result<void> ping() override { return inner_->ping(); }
    bool broken() const override { return inner_->broken(); }

private:
    std::unique_ptr<sql::Connection> inner_;
};

}  // namespace

Result<std::unique_ptr<sql::Connection>> openConnection(std::string_view dsn) {
    auto inner = sql::sqlite::open(dsn, [](sqlite3* db) -> Result<void> {
        if (auto r = registerCompatFunctions(db); !r) return failWith("sqlite-qm: ", r.error());
        return {};
    });
    if (!inner) return std::unexpected(inner.error());
    return std::unique_ptr<sql::Connection>(new QmConnection(std::move(*inner)));
}

void registerDriver() {
    static std::once_flag once;
    std::call_once(once, [] {
        sql::registerDriver(std::string(kDriverName), sql::Dialect::SQLite,
                            [](const std::string& dsn) { return openConnection(dsn); });
    });
}

}  // namespace quillmar::sqlitedb
