// Named drivers that open a connection from a data source text, so that the
// opener of a database names its driver ("sqlite-qm") as configuration does.
#pragma once

#include "platform/sql/pool.h"

#include <functional>
#include <string>

namespace quillmar::sql {

using DriverOpen = std::function<Result<std::unique_ptr<Connection>>(const std::string& dsn)>;

// The dialect is the one its connections speak, and every pool it opens knows it.
void registerDriver(const std::string& name, Dialect dialect, DriverOpen open);

// A pool whose connections the named driver opens from `dsn`. No connection
// is made until first use; ping the pool to find out whether it works.
Result<std::shared_ptr<Pool>> openPool(const std::string& driver, std::string dsn, PoolSettings settings);

}  // namespace quillmar::sql
