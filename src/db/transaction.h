// Store operations that write several rows run them atomically: in a new
// transaction when handed the pool, inside the caller's when handed one.
#pragma once

#include "platform/sql/pool.h"

#include <functional>

namespace quillmar::db {

// A further write that a store change runs inside its own transaction, so that
// both land or neither does (an empty step runs nothing).
using TxStep = std::function<Result<void>(sql::Queryable&)>;

inline Result<void> runStep(const TxStep& step, sql::Queryable& q) { return step ? step(q) : Result<void>{}; }

// A transaction of its own is run again after a conflict with another
// (sql::withRetriedTx), so `fn` must leave nothing behind but its writes.
template <class F>
auto inTransaction(sql::Queryable& q, F&& fn) -> decltype(fn(q)) {
    if (dynamic_cast<sql::Tx*>(&q)) return fn(q);
    return sql::withRetriedTx(q, [&](sql::Tx& tx) { return fn(static_cast<sql::Queryable&>(tx)); });
}

}  // namespace quillmar::db
