// Moving the running process to another MySQL/MariaDB database: the test of
// a target (creating its database when asked), and the switch of the shared
// handle with the retirement of the old pool.
#pragma once

#include "config/db_override.h"
#include "db/handle.h"
#include "platform/result.h"
#include "platform/sql/mariadb_driver.h"
#include "platform/sql/pool.h"

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace quillmar::db {

// A database name that may be opened and created as it is: letters, digits,
// "_" and "$", 1 to 64 of them.
bool validDatabaseName(std::string_view name);

// 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(std::string_view host);

// The client's view of a target: each part its own argument, port 0 as 3306,
// "localhost" as 127.0.0.1, and TLS with a checked certificate for any host
// that is not on this machine.
sql::mariadb::Target targetOf(const config::DBConfig& c);

// How long a connection test waits for the server before it gives up.
inline constexpr std::chrono::seconds kTestTimeout{15};
void setTestTimeoutForTesting(std::chrono::seconds timeout);

// Checks that the target answers, creating its database first when it is
// missing and `createIfMissing` is set. Leaves nothing open.
Result<void> testConnection(const config::DBConfig& c, bool createIfMissing);

// A pool on the target for the switch job's own work (schema, copy).
std::shared_ptr<sql::Pool> openTargetPool(const sql::mariadb::Target& target, sql::PoolSettings settings);

struct Switched {
    PoolInfo target;
    std::shared_ptr<const Handle> old;  // the handle that was replaced, for retireWhenUnused
};

// Opens the new pool, applies the schema, publishes it as the shared handle
// and records the new target, all under poolMu(). On error nothing changed.
Result<Switched> switchDatabase(const config::DBConfig& c);

// Closes the old handle's pool once no task holds it any more (the handle
// itself, kept by threads that have not read the database since, does not
// count), or at once when `stop` is requested.
void retireWhenUnused(std::shared_ptr<const Handle> old, std::stop_token stop);

}  // namespace quillmar::db
