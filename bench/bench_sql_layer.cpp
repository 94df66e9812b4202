// The access layer's cost over raw sqlite3 calls, on one message-list page
// (join, the date index walked newest first, LIMIT 50, pages 1 to 20) over
// 100,000 messages in the program's own SQLite schema, filled by the mailbox
// generator. Both sides run the same statement; the run stops unless they
// return the same rows.
#include "config/config.h"
#include "db/connect.h"
#include "db/handle.h"
#include "harness.h"
#include "platform/sql/pool.h"
#include "platform/timeutil.h"
#include "raw_sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRows = 100000;
constexpr int kPages = 20;
constexpr const char* kOwner = "alice@example.test";
// The page walks the owner's (email, date, id) index newest first and stops
// after its rows, each joined to its flags row by the (email, message_id)
// key, as the stores' list walks its views: no sort, so that what each row
// costs the layer is not lost beside SQLite sorting the whole mailbox. The
// "+" keeps the flags' (email, is_read, is_archived, message_id) index, which
// covers the columns but can only be searched by owner, from the look-up.
constexpr const char* kListQuery =
    "SELECT m.id, m.subject, m.from_address, m.date, f.is_read FROM messages m "
    "CROSS JOIN message_flags f ON f.email = m.email AND f.message_id = m.id "
    "WHERE m.email = ? AND +f.is_archived = 0 ORDER BY m.date DESC, m.id DESC LIMIT 50 OFFSET ?";

using Row = std::tuple<int64_t, std::string, std::string, std::string, bool>;

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

std::string text(sqlite3_stmt* stmt, int column) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return p ? p : "";
}

}  // namespace

int main() {
    std::string dir = std::filesystem::temp_directory_path() / ("qm-bench-sql-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string path = dir + "/bench.db";

    quillmar::config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = path;
    if (auto r = quillmar::db::connect(cfg); !r) {
        std::fprintf(stderr, "connect: %s\n", r.error().message.c_str());
        return 1;
    }
    std::string gen = std::string("/usr/bin/python3 ") + QM_BENCH_DIR + "/gen_mailbox.py --db '" + path +
                      "' --messages " + std::to_string(kRows) + " --email " + kOwner;
    if (std::system(gen.c_str()) != 0) {
        std::fprintf(stderr, "generator failed\n");
        return 1;
    }
    auto pool = quillmar::db::poolIfConnected();

    // Reference: prepare once, bind, step, copy the cells out.
    sqlite3* raw = nullptr;
    raw = bench::openLikeTheStore(path);
    // The statement must be one an index drives: no sorter, the messages read
    // through the owner's date index, each flags row found by its key.
    {
        sqlite3_stmt* plan = nullptr;
        check(sqlite3_prepare_v2(raw, (std::string("EXPLAIN QUERY PLAN ") + kListQuery).c_str(), -1, &plan, nullptr),
              raw, "plan");
        std::string steps;
        while (sqlite3_step(plan) == SQLITE_ROW) steps += text(plan, 3) + "\n";
        sqlite3_finalize(plan);
        std::printf("plan:\n%s", steps.c_str());
        if (steps.find("TEMP B-TREE") != std::string::npos ||
            steps.find("idx_msg_email_date_id") == std::string::npos ||
            steps.find("message_id=?") == std::string::npos) {
            std::fprintf(stderr, "the list statement is not walked by the date index\n");
            return 1;
        }
    }
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(raw, kListQuery, -1, &stmt, nullptr), raw, "prepare");
    auto rawPage = [&](int page, std::vector<Row>& out) {
        out.clear();
        sqlite3_bind_text(stmt, 1, kOwner, -1, SQLITE_STATIC);
        sqlite3_bind_int(stmt, 2, page * 50);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            out.emplace_back(sqlite3_column_int64(stmt, 0), text(stmt, 1), text(stmt, 2), text(stmt, 3),
                             sqlite3_column_int(stmt, 4) != 0);
        check(rc, raw, "step");
        sqlite3_reset(stmt);
    };
    auto layerPage = [&](int page, std::vector<Row>& out) {
        auto r =
            pool->select<int64_t, std::string, std::string, quillmar::sql::Time, bool>(kListQuery, {kOwner, page * 50});
        if (!r) {
            std::fprintf(stderr, "query: %s\n", r.error().message.c_str());
            std::exit(1);
        }
        out.clear();
        for (auto& [id, subject, from, date, read] : *r)
            out.emplace_back(id, std::move(subject), std::move(from), quillmar::timeutil::formatUtc(date), read);
    };

    // The two sides must agree on every page before either is timed.
    std::vector<Row> a, b;
    for (int page = 0; page < kPages; ++page) {
        rawPage(page, a);
        layerPage(page, b);
        if (a != b || a.size() != 50) {
            std::fprintf(stderr, "page %d: the two sides differ (%zu and %zu rows)\n", page + 1, a.size(), b.size());
            return 1;
        }
    }

    int rawAt = 0, layerAt = 0;
    std::vector<Row> rawRows, layerRows;
    auto rawBody = [&] { rawPage(rawAt++ % kPages, rawRows); };
    auto layerBody = [&] { layerPage(layerAt++ % kPages, layerRows); };

    std::printf("message list page (join, date index walked, LIMIT 50) over %d messages, real schema\n", kRows);
    // Alternate the two, and which goes first, so that neither gets a warmer
    // machine. A page takes about a millisecond: 200 of them a measurement.
    std::vector<double> ours, reference;
    for (int round = 0; round < 5; ++round) {
        auto timeRaw = [&] { reference.push_back(bench::measure("raw sqlite3", 3, 200, rawBody).medianMicros); };
        auto timeLayer = [&] {
            ours.push_back(bench::measure("access layer (sqlite-qm)", 3, 200, layerBody).medianMicros);
        };
        if (round % 2) timeLayer(), timeRaw();
        else timeRaw(), timeLayer();
        if (rawAt % kPages == layerAt % kPages) {
            rawPage(rawAt % kPages, a);
            layerPage(layerAt % kPages, b);
            if (a != b) {
                std::fprintf(stderr, "round %d: the two sides differ\n", round + 1);
                return 1;
            }
        }
    }
    std::sort(ours.begin(), ours.end());
    std::sort(reference.begin(), reference.end());
    bench::print({"raw sqlite3", reference[2]});
    bench::print({"access layer (sqlite-qm)", ours[2]});
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    pool->close();
    std::filesystem::remove_all(dir);
    bench::printRatio(ours[2], reference[2]);
}
