// The "sqlite-qm" driver: SQLite with the program's MySQL-dialect SQL
// rewritten at prepare, time arguments bound as UTC text, time-shaped text
// cells read back as times, and the compatibility functions on every connection.
#pragma once

#include "platform/sql/driver.h"

#include <string_view>

namespace quillmar::sqlitedb {

inline constexpr std::string_view kDriverName = "sqlite-qm";

// Registers the driver with the access layer; safe to call more than once.
void registerDriver();

// Opens one connection through the driver (what the registered driver does).
Result<std::unique_ptr<sql::Connection>> openConnection(std::string_view dsn);

}  // namespace quillmar::sqlitedb
