// What an engine driver implements. The pool and everything above it speak
// only these three interfaces; the SQLite and MariaDB drivers, and the
// rewriting wrapper for SQLite, plug in here.
#pragma once

#include "platform/result.h"
#include "platform/sql/value.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::sql {

using Args = std::span<const Value>;

struct ExecResult {
    int64_t rowsAffected = 0;
    int64_t lastInsertId = 0;
};

// An open result set. The current row is exposed mutably so that a wrapping
// driver can convert cells in place after the engine filled them.
class Cursor {
public:
    virtual ~Cursor() = default;
    virtual Result<bool> next() = 0;
    virtual std::vector<Value>& row() = 0;
    virtual const std::vector<std::string>& columns() const = 0;
};

class Statement {
public:
    virtual ~Statement() = default;
    virtual Result<ExecResult> exec(Args args) = 0;
    // Only one cursor of a statement is open at a time; the cursor must be
    // destroyed before the statement is used again.
    virtual Result<std::unique_ptr<Cursor>> query(Args args) = 0;
    virtual int paramCount() const = 0;
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual Result<std::unique_ptr<Statement>> prepare(std::string_view sql) = 0;
    virtual Result<void> begin() = 0;
    // A transaction for reads alone, where the engine pays per transaction
    // what a run of reads could share; commit() ends it. False when the
    // engine gains nothing from it and opened none: each read then stands
    // alone, as it would outside any transaction.
    virtual Result<bool> beginRead() { return false; }
    virtual Result<void> commit() = 0;
    virtual Result<void> rollback() = 0;
    virtual Result<void> ping() = 0;
    // True once the connection can no longer be used (lost server, closed file);
    // the pool then drops it instead of handing it out again.
    virtual bool broken() const = 0;
};

}  // namespace quillmar::sql
