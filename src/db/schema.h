// Applying the built-in schema texts: statement by statement, no transaction,
// a failing statement logged and skipped.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <string>
#include <string_view>
#include <vector>

namespace quillmar::db {

std::vector<std::string> splitSQLStatements(std::string_view text);

// The SQLite text and its late columns, on the given database.
void ensureSQLiteSchema(sql::Queryable& db);
void ensureSQLiteColumns(sql::Queryable& db);

// The MySQL/MariaDB text on the given pool.
void ensureSchemaOn(sql::Queryable& db);

// ensureSchemaOn, then a probe of the users table.
Result<void> applySchema(sql::Queryable& db);

}  // namespace quillmar::db
