// The raw sqlite3 references open their files as the store's connections do:
// the same pragmas, so that neither side gains from how the file is mapped.
#pragma once

#include "db/connect.h"
#include "harness.h"

#include <sqlite3.h>

#include <string>

namespace bench {

// Sets the store's pragmas on a connection opened elsewhere.
inline void applyStorePragmas(sqlite3* db) {
    for (const auto& p : quillmar::db::kSQLitePragmas) {
        const std::string sql = std::string("PRAGMA ") + p.name + " = " + p.value;
        char* err = nullptr;
        // PRAGMA journal_mode and mmap_size answer a row: read past it.
        if (sqlite3_exec(
                db, sql.c_str(), [](void*, int, char**, char**) { return 0; }, nullptr, &err) != SQLITE_OK) {
            std::string what = err ? err : "?";
            sqlite3_free(err);
            die(sql + ": " + what);
        }
    }
}

inline sqlite3* openLikeTheStore(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open " + path + ": " + sqlite3_errmsg(db));
    applyStorePragmas(db);
    return db;
}

}  // namespace bench
