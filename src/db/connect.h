// Opening the database at start-up: SQLite through the rewriting driver, or a
// MySQL/MariaDB server, then the schema and the start-up passes.
#pragma once

#include "config/config.h"
#include "platform/result.h"
#include "platform/sql/mariadb_driver.h"
#include "platform/sql/pool.h"

#include <chrono>

namespace quillmar::db {

Result<void> connect(const config::Config& cfg);

// Once the schema is applied: label_state_keys may be read where its
// triggers are known to exist.
void learnLabelStates(sql::Pool& pool);

// The SQLite opener: an open, pinged pool on the file.
Result<std::shared_ptr<sql::Pool>> openSQLite(const std::string& path);

// The settings every connection to a SQLite file is opened with, in order
// (name, value); the benchmarks' raw references open their files the same way.
struct SQLitePragma {
    const char* name;
    const char* value;
};
inline constexpr SQLitePragma kSQLitePragmas[] = {
    // The busy wait first: switching to WAL takes a lock too, and a file left
    // by a killed process is recovered under one. A checkpoint every 10,000
    // pages (40 MB) instead of 1,000: each one syncs the file, and a first
    // synchronisation would otherwise checkpoint every few chunks.
    //
    // The file is read, not mapped, into 8 MiB of page cache per connection.
    // A connection drops its mapping whenever another one has written since
    // its last read, and the server writes all the time (flags, sync, the
    // change queue): a search after a star faulted 400 to 700 pages back in,
    // several milliseconds of a 2 ms search. After a write the page cache is
    // dropped too, but reading the pages again costs a copy each.
    {"busy_timeout", "10000"},       {"journal_mode", "WAL"}, {"foreign_keys", "1"},   {"synchronous", "NORMAL"},
    {"wal_autocheckpoint", "10000"}, {"mmap_size", "0"},      {"cache_size", "-8192"},
};

// Connections of a SQLite file: the HTTP server's 16 handler threads and the
// background workers each hold at most one at a time.
inline constexpr int kSQLiteConnections = 20;

// The pool settings of each engine.
sql::PoolSettings sqlitePoolSettings(const std::string& path);
sql::PoolSettings mariadbPoolSettings();

// A pool on a MySQL/MariaDB target; connections are made on first use.
std::shared_ptr<sql::Pool> openMariaDB(const sql::mariadb::Target& target);

// The connection text of a MySQL/MariaDB target in the form the system has
// always shown (user:pass@tcp(host:port)/name?...). It is never used to
// connect and must never be logged: it holds the password.
std::string buildDSN(const std::string& user, const std::string& pass, const std::string& host, int64_t port,
                     const std::string& name);

// How often and how far apart the start-up connect pings a MySQL/MariaDB server.
struct PingPolicy {
    int attempts = 15;
    std::chrono::milliseconds wait{2000};
};
void setPingPolicyForTesting(PingPolicy policy);

}  // namespace quillmar::db
