// Generated mailbox files for bench_store and bench_search: made by the
// program's own connect (schema), filled by gen_mailbox.py, then the one-time
// migrations of the program's start (the counters' recount among them), so
// that the program takes the file as one it has run on before. The million-message runs keep them between runs,
// since a million messages take minutes to write.
#pragma once

#include "config/config.h"
#include "db/connect.h"
#include "db/handle.h"
#include "db/mailbox_counters.h"
#include "db/migrations.h"
#include "db/schema_text.h"
#include "harness.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

// Fills a new file at `path` with a mailbox of `messages` for `owner`; the
// pool stays published (db::current()) for the caller's checks.
inline void generateMailbox(const std::string& path, int messages, const std::string& owner) {
    quillmar::config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = path;
    must(quillmar::db::connect(cfg), "connect");
    const std::string gen = std::string("/usr/bin/python3 ") + QM_BENCH_DIR + "/gen_mailbox.py --db '" + path +
                            "' --messages " + std::to_string(messages) + " --email " + owner;
    if (std::system(gen.c_str()) != 0) die("generator failed");
    // The generator writes the rows only; their counters come from the recount
    // among the start's migrations. The connect recorded them as run on the
    // empty file, so they run here once more over the rows.
    auto& pool = *quillmar::db::poolIfConnected();
    for (const auto& m : quillmar::db::startMigrations()) must(m.run(pool), m.name);
    auto stored = quillmar::db::readMailboxCounters(pool, owner);
    auto counted = quillmar::db::countMailboxCounters(pool, owner);
    must(stored, "counters");
    must(counted, "count");
    if (*stored != *counted) die("the stored counters differ from the rows");
}

// Where kept files live: $QM_BENCH_DATA, or bench-data in the build folder.
inline std::filesystem::path mailboxCacheDir() {
    const char* dir = std::getenv("QM_BENCH_DATA");
    return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path(QM_BENCH_BUILD_DIR) / "bench-data";
}

// A kept file's name says what made it: the size and a hash of the generator
// and the schema text, so that a changed generator or schema makes a new one.
inline std::filesystem::path keptMailboxPath(int messages) {
    std::ifstream in(std::string(QM_BENCH_DIR) + "/gen_mailbox.py", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The last part names how the file is finished (see generateMailbox).
    const std::string made = text.str() + std::string(quillmar::db::schemaSQLiteSQL) + "start migrations";
    uint64_t h = 1469598103934665603ull;  // FNV-1a: stable from build to build
    for (unsigned char c : made) h = (h ^ c) * 1099511628211ull;
    char name[64];
    std::snprintf(name, sizeof name, "mail-%d-%016llx.db", messages, static_cast<unsigned long long>(h));
    return mailboxCacheDir() / name;
}

// The kept file of `messages`, generated first when there is none. A file is
// written under a temporary name and renamed once whole, so that a stopped
// run leaves no half-filled file behind that a later run would take.
inline std::string keptMailbox(int messages, const std::string& owner) {
    const auto path = keptMailboxPath(messages);
    if (std::filesystem::exists(path)) return path.string();
    std::filesystem::create_directories(path.parent_path());
    const std::string partial = path.string() + ".partial";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(partial + suffix);
    std::fprintf(stderr, "generating %d messages into %s\n", messages, path.c_str());
    generateMailbox(partial, messages, owner);
    // Closing the last connection checkpoints the WAL into the file.
    quillmar::db::poolIfConnected()->close();
    for (const char* suffix : {"-wal", "-shm"})
        if (std::filesystem::exists(partial + suffix)) die("the generated file's WAL outlived its connections");
    std::filesystem::rename(partial, path);
    return path.string();
}

}  // namespace bench
