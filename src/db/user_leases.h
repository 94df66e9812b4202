// Leases on users' real-time work in a cluster: a node runs a user's loop
// only while it holds the user's lease, so that a node that comes back, or
// takes a user over, never ingests beside another node still at work. A
// lease ends when its holder gives it up or stops renewing it.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <chrono>
#include <string>
#include <string_view>

namespace quillmar::db {

// Takes the user's lease for `node` until `ttl` from now, or renews it when
// `node` holds it already. False when another node holds a lease that has
// not ended. The clock is the database server's (the process's on SQLite).
Result<bool> acquireUserLease(sql::Queryable& q, std::string_view email, std::string_view node,
                              std::chrono::seconds ttl);

// Gives the user's lease up when `node` holds it; errors dropped after a log line.
void releaseUserLease(sql::Queryable& q, std::string_view email, std::string_view node);

// The node holding an unexpired lease on the user; empty when none does.
Result<std::string> userLeaseHolder(sql::Queryable& q, std::string_view email);

}  // namespace quillmar::db
