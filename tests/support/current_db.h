// The database the process-wide handle holds, for tests that set it up with
// db::connect and hand it to the stores as a request would.
#pragma once

#include "db/handle.h"

#include <cstdio>
#include <cstdlib>

namespace quillmar::test {

inline sql::Pool& currentDb() {
    auto pool = db::poolIfConnected();
    if (!pool) {
        std::fprintf(stderr, "test: the database is not connected\n");
        std::abort();
    }
    return *pool;
}

}  // namespace quillmar::test
