// Store operations that write several rows run them atomically: in a new
// transaction when handed the pool, inside the caller's when handed one.
#pragma once

#include "platform/sql/pool.h"

namespace quillmar::db {

template <class F>
auto inTransaction(sql::Queryable& q, F&& fn) -> decltype(fn(q)) {
    if (auto* pool = dynamic_cast<sql::Pool*>(&q))
        return sql::withTx(*pool, [&](sql::Tx& tx) { return fn(static_cast<sql::Queryable&>(tx)); });
    return fn(q);
}

}  // namespace quillmar::db
