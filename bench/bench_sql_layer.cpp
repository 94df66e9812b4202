// The access layer's cost over raw sqlite3 calls, on one message-list-shaped
// query (join, ORDER BY date, LIMIT 50) over 100,000 rows.
#include "db/connect.h"
#include "harness.h"
#include "platform/sql/pool.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace {

constexpr int kRows = 100000;
constexpr const char* kListQuery =
    "SELECT m.id, m.subject, m.from_address, m.date, f.is_read FROM messages m "
    "JOIN message_flags f ON f.message_id = m.id "
    "WHERE m.email = ? AND f.is_archived = 0 ORDER BY m.date DESC, m.id DESC LIMIT 50 OFFSET ?";

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// A fixed-seed data set: 100,000 messages of one user and 10,000 of another.
void generate(const std::string& path) {
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    const char* ddl =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL, subject TEXT,"
        " from_address TEXT, date DATETIME);"
        "CREATE INDEX idx_msg_email_date_id ON messages (email, date, id);"
        "CREATE TABLE message_flags (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL,"
        " message_id INTEGER NOT NULL, is_read INTEGER DEFAULT 0, is_archived INTEGER DEFAULT 0,"
        " UNIQUE (email, message_id));"
        "BEGIN;";
    check(sqlite3_exec(db, ddl, nullptr, nullptr, nullptr), db, "schema");
    sqlite3_stmt* m = nullptr;
    sqlite3_stmt* f = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO messages (email, subject, from_address, date) VALUES (?, ?, ?, ?)", -1, &m,
                       nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO message_flags (email, message_id, is_read, is_archived) VALUES (?, ?, ?, ?)",
                       -1, &f, nullptr);
    std::mt19937 rng(42);
    for (int i = 0; i < kRows + kRows / 10; ++i) {
        const char* email = i < kRows ? "alice@example.test" : "bob@example.test";
        std::string subject = "Subject " + std::to_string(rng() % 100000);
        std::string from = "sender" + std::to_string(rng() % 500) + "@example.test";
        long secs = 1600000000L + long(rng() % 100000000);
        char date[32];
        std::time_t tt = secs;
        std::tm tm{};
        gmtime_r(&tt, &tm);
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &tm);
        sqlite3_bind_text(m, 1, email, -1, SQLITE_STATIC);
        sqlite3_bind_text(m, 2, subject.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(m, 3, from.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(m, 4, date, -1, SQLITE_TRANSIENT);
        check(sqlite3_step(m), db, "insert message");
        sqlite3_reset(m);
        sqlite3_bind_text(f, 1, email, -1, SQLITE_STATIC);
        sqlite3_bind_int64(f, 2, sqlite3_last_insert_rowid(db));
        sqlite3_bind_int(f, 3, int(rng() % 2));
        sqlite3_bind_int(f, 4, rng() % 10 == 0 ? 1 : 0);
        check(sqlite3_step(f), db, "insert flags");
        sqlite3_reset(f);
    }
    sqlite3_finalize(m);
    sqlite3_finalize(f);
    check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
}

struct ListRow {
    int64_t id;
    std::string subject, from, date;
    bool read;
};

}  // namespace

int main() {
    std::string dir = std::filesystem::temp_directory_path() / ("qm-bench-sql-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string path = dir + "/bench.db";
    generate(path);

    // Reference: prepare once, bind, step, copy the cells out.
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(raw, kListQuery, -1, &stmt, nullptr), raw, "prepare");
    int page = 0;
    std::vector<ListRow> rows;
    auto rawBody = [&] {
        rows.clear();
        sqlite3_bind_text(stmt, 1, "alice@example.test", -1, SQLITE_STATIC);
        sqlite3_bind_int(stmt, 2, (page++ % 20) * 50);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ListRow r;
            r.id = sqlite3_column_int64(stmt, 0);
            r.subject = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
            r.from = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
            r.date = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
            r.read = sqlite3_column_int(stmt, 4) != 0;
            rows.push_back(std::move(r));
        }
        sqlite3_reset(stmt);
    };

    auto pool = quillmar::db::openSQLite(path);
    if (!pool) {
        std::fprintf(stderr, "open: %s\n", pool.error().message.c_str());
        return 1;
    }
    std::vector<std::tuple<int64_t, std::string, std::string, quillmar::sql::Time, bool>> layerRows;
    auto layerBody = [&] {
        auto r = (*pool)->select<int64_t, std::string, std::string, quillmar::sql::Time, bool>(
            kListQuery, {"alice@example.test", (page++ % 20) * 50});
        if (!r) {
            std::fprintf(stderr, "query: %s\n", r.error().message.c_str());
            std::exit(1);
        }
        layerRows = std::move(*r);
    };

    std::printf("message list page (join, ORDER BY date, LIMIT 50) over %d rows\n", kRows);
    // Alternate the two so that neither gets a warmer machine.
    std::vector<double> ours, reference;
    for (int round = 0; round < 5; ++round) {
        reference.push_back(bench::measure("raw sqlite3", 5, 200, rawBody).medianMicros);
        ours.push_back(bench::measure("access layer (sqlite-qm)", 5, 200, layerBody).medianMicros);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(reference.begin(), reference.end());
    bench::print({"raw sqlite3", reference[2]});
    bench::print({"access layer (sqlite-qm)", ours[2]});
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    (*pool)->close();
    std::filesystem::remove_all(dir);
    bench::printRatio(ours[2], reference[2]);
}
