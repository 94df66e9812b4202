// The MySQL/MariaDB engine driver over Connector/C prepared statements.
#pragma once

#include "platform/sql/driver.h"

#include <chrono>
#include <string>

namespace quillmar::sql::mariadb {

// Every part of the target goes to the client library as its own value, so
// no text from a setting can add options to the connection.
struct Target {
    std::string host;
    int port = 3306;
    std::string user;
    std::string password;
    std::string database;
    std::chrono::seconds connectTimeout{30};
    std::chrono::seconds readTimeout{30};
    std::string charset = "utf8mb4";
    std::string collation = "utf8mb4_unicode_ci";
};

// Opens one connection. The session runs with the character set and collation
// of the target, explicit_defaults_for_timestamp on and time_zone set to the
// machine's zone (its name when the server knows it, else its current offset),
// so TIMESTAMP values read and written here are the machine's local time.
Result<std::unique_ptr<Connection>> open(const Target& target);

// Server error numbers that callers tell apart.
constexpr int kErrDupEntry = 1062;
constexpr int kErrBadDb = 1049;
constexpr int kErrLockWaitTimeout = 1205;
constexpr int kErrDeadlock = 1213;

}  // namespace quillmar::sql::mariadb
