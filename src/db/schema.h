// Applying the built-in schema texts: statement by statement, no transaction.
// A failing statement ends the start with its place in the text, unless
// its failure leaves the schema as the text wants it (benignSchemaFailure).
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::db {

std::vector<std::string> splitSQLStatements(std::string_view text);

// Why a schema statement's failure may be passed over, or none when it ends
// the start: an object that exists already, an index dropped before,
// and triggers the database user may not create.
std::optional<std::string_view> benignSchemaFailure(std::string_view statement, const Error& e);

// Runs every statement of `text`; `what` names the text in the error.
Result<void> applySchemaText(sql::Queryable& db, std::string_view text, std::string_view what);

// The SQLite text and its late columns, on the given database.
Result<void> ensureSQLiteSchema(sql::Queryable& db);
Result<void> ensureSQLiteColumns(sql::Queryable& db);

// The MySQL/MariaDB text on the given pool.
Result<void> ensureSchemaOn(sql::Queryable& db);

// ensureSchemaOn, then a probe of the users table.
Result<void> applySchema(sql::Queryable& db);

// A digest of everything the start applies to a database of the dialect
// besides the one-time migrations: the schema text and, on SQLite, its late
// columns. Any change to them gives another version.
std::string schemaVersion(sql::Dialect dialect);

}  // namespace quillmar::db
