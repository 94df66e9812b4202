// The process-wide database handle: the pool and the engine it speaks, published
// together so that every operation sees one consistent pair.
#pragma once

#include "platform/sql/pool.h"

#include <memory>
#include <mutex>
#include <string>

namespace quillmar::db {

struct Handle {
    std::shared_ptr<sql::Pool> pool;
    std::string backend;  // "sqlite", or empty for MySQL/MariaDB
    bool labelStates = false;  // label_state_keys is kept by its triggers and may be read
    bool isSQLite() const { return backend == "sqlite"; }
};

// The current handle (one atomic load, never waits for a switch); null before connect.
std::shared_ptr<const Handle> current();

// The current pool; null before connect. Every data operation takes it when it starts.
std::shared_ptr<sql::Pool> poolIfConnected();

// The current pool, or the error "database is not connected" before connect.
// Stores take it once at the start of each operation.
Result<std::shared_ptr<sql::Pool>> currentPool();

// Replaces the handle with one atomic store. A switch calls it while holding poolMu().
void publish(std::shared_ptr<sql::Pool> pool, std::string backend, bool labelStates = false);

bool backendIsSQLite();

// A database target without its password.
struct PoolInfo {
    std::string host;
    int64_t port = 0;
    std::string name;
    std::string user;
};

PoolInfo currentTarget();  // a copy taken under poolMu()
void setCurrentTarget(PoolInfo info);  // the caller holds poolMu()

// Serialises replacements of the handle and guards the current target.
std::mutex& poolMu();

// Pauses the queue workers while a database switch runs.
void setMaintenance(bool on);
bool inMaintenance();

}  // namespace quillmar::db
