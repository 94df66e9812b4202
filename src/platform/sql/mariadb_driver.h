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
    // TLS with the server's certificate checked against the system's
    // authorities and the host name; a connection without it is refused.
    bool requireTLS = false;
    // The session in time zone +00:00 with times read and written as UTC, so
    // values move between servers of different zones unchanged (the copy).
    bool utcSession = false;
    // Off for a session that fills tables in an order their references do
    // not follow (the copy); it holds for that session only.
    bool foreignKeyChecks = true;
};

// Opens one connection; LOAD DATA LOCAL is always off. The session runs with the character set and collation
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
