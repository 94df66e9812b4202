// The process-wide database handle: the pool, which knows the engine it speaks
// and what its schema offers. Callers take it once at the top of a request or
// a task and hand the pool down; the stores never read it.
#pragma once

#include "platform/sql/pool.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quillmar::db {

struct Handle {
    std::shared_ptr<sql::Pool> pool;
    bool isSQLite() const { return pool && pool->isSQLite(); }
};

// The current handle (one atomic load, never waits for a switch); null before connect.
std::shared_ptr<const Handle> current();

// The current pool; null before connect. Every data operation takes it when it starts.
std::shared_ptr<sql::Pool> poolIfConnected();

// The current pool, or the error "database is not connected" before connect:
// the one way a request or a task takes the database it hands to the stores.
Result<std::shared_ptr<sql::Pool>> currentPool();

// Runs one store call on the current database: `call(pool)`, or the error of
// having none. For the callers that need the database for that call alone.
template <class Call>
auto onCurrentDb(Call&& call) -> decltype(call(std::declval<sql::Pool&>())) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    return call(**pool);
}

// Replaces the handle with one atomic store. A switch calls it while holding poolMu().
void publish(std::shared_ptr<sql::Pool> pool);

// A database target without its password.
struct PoolInfo {
    std::string host;
    int64_t port = 0;
    std::string name;
    std::string user;
};

PoolInfo currentTarget();              // a copy taken under poolMu()
void setCurrentTarget(PoolInfo info);  // the caller holds poolMu()

// Serialises replacements of the handle and guards the current target.
std::mutex& poolMu();

// Pauses the queue workers while a database switch runs.
void setMaintenance(bool on);
bool inMaintenance();

}  // namespace quillmar::db
