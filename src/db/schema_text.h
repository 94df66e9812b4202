// The two built-in schema texts, cut into statements and applied by schema.cpp.
#pragma once

#include <string_view>

namespace quillmar::db {

// MySQL/MariaDB: the tables with their keys, then the upgrades for older databases.
extern const std::string_view schemaSQL;
// SQLite: the same tables with every later column folded in, one statement per index.
extern const std::string_view schemaSQLiteSQL;

}  // namespace quillmar::db
