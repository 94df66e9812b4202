// The delegations store: one row per (delegator, delegate) pair, keyed by that
// pair in every change. Permission lists go in and come out as raw JSON text.
#pragma once

#include "models/delegation.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::db {

// Every grant in which the address is the delegator or the delegate, in the
// database's order.
Result<std::vector<models::Delegation>> getDelegations(sql::Queryable& q, const std::string& email);

// Every grant to the delegate, with the delegator's display name (empty when
// the delegator has none or no user row), in the database's order.
Result<std::vector<models::DelegatedAccount>> getDelegatedAccounts(sql::Queryable& q, const std::string& delegate);

// Inserts the grant, or replaces the permissions of the pair's existing row
// (which keeps its id). Answers the id of the pair's row in both cases. An
// address without a user row fails with the database's foreign-key error.
Result<int64_t> createDelegation(sql::Queryable& q, const std::string& delegator, const std::string& delegate,
                                 const std::string& permissions);

// Replaces the pair's permissions; no row: nothing changes, no error.
Result<void> updateDelegation(sql::Queryable& q, const std::string& delegator, const std::string& delegate,
                              const std::string& permissions);

// No row: no error.
Result<void> deleteDelegation(sql::Queryable& q, const std::string& delegator, const std::string& delegate);

// The stored permissions of the grant from delegator to delegate; none and no
// error when there is no such grant.
Result<std::optional<std::string>> hasDelegation(sql::Queryable& q, const std::string& delegator,
                                                 const std::string& delegate);

// The delegator of every grant to the delegate, in the database's order. An
// empty list and no error while no database is open: the event hub may ask
// before the database is connected.
Result<std::vector<std::string>> getDelegators(sql::Queryable& q, const std::string& delegate);

}  // namespace quillmar::db
