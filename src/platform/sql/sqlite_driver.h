// The SQLite engine driver over the sqlite3 C API.
#pragma once

#include "platform/sql/driver.h"

#include <functional>
#include <string>
#include <vector>

struct sqlite3;

namespace quillmar::sql::sqlite {

// Runs on every new engine connection before it is used (SQL functions are
// registered here).
using ConnectionHook = std::function<Result<void>(sqlite3*)>;

// `dsn` is "file:PATH" optionally followed by "?" and "&"-separated options:
// `_pragma=NAME(VALUE)` runs "PRAGMA NAME = VALUE" on every new connection;
// any other option is passed to SQLite as a URI parameter (mode=memory, cache=shared).
// A plain path without "file:" is accepted as well.
Result<std::unique_ptr<Connection>> open(std::string_view dsn, const ConnectionHook& hook = {});

// The declared type of each result column of a statement of this driver, as
// the table says it ("DATETIME", "TEXT"; empty for an expression); empty for
// statements of other drivers.
std::vector<std::string> declaredColumnTypes(Statement& stmt);

// The engine handle behind a connection of this driver (nullptr for others);
// for tests and benchmarks that compare with raw calls.
sqlite3* engineHandle(Connection& conn);

}  // namespace quillmar::sql::sqlite
