// SQL functions SQLite lacks but the program's MySQL-dialect SQL calls:
// least, power and timestampdiff (seconds only), plus the time-text parser
// shared with the dialect driver.
#pragma once

#include "platform/result.h"

#include <chrono>
#include <optional>
#include <string_view>

struct sqlite3;

namespace quillmar::sqlitedb {

// A time text in one of the accepted forms, each covering the whole text:
// RFC 3339 ("2024-01-02T03:04:05.25+01:00", fraction optional, Z or ±hh:mm),
// "2024-01-02T03:04:05Z", "2024-01-02 03:04:05" and "2024-01-02T03:04:05",
// the last two read as UTC. A fraction of a second is dropped.
std::optional<std::chrono::sys_seconds> parseTimeArg(std::string_view text);

// Registers least, power and timestampdiff on one engine connection, in that
// order; stops at the first failure ("register power: " + engine text).
Result<void> registerCompatFunctions(sqlite3* db);

}  // namespace quillmar::sqlitedb
