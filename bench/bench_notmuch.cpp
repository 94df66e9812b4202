// The searches a user types, against Debian's libnotmuch on the same mail: the
// generated SQLite mailbox (gen_mailbox.py) is also written as a Maildir
// (From, To, Subject, Date, Message-ID and the body, the fields our search
// reads; the labels and the unread state as tags) and indexed by libnotmuch,
// untimed. Each search runs as our store call (the first page of 50 and the
// total) against libnotmuch's query with the same meaning (its count and the
// first 50 message ids, newest first), then through our HTTP route
// (/api/search in process, the program's router and wrappers) against the
// same query with the 50 messages' headers and tags written as JSON. Before
// timing, the totals and the first 50 ids of both sides are compared, and the
// run stops when they differ. The sides take turns; the last line is the
// largest ratio.
//
//   bench_notmuch [MESSAGES]   (100,000 by default, in a temporary folder)
//   bench_notmuch --million    (1,000,000 in kept files, see bench/README.md)
#include "harness.h"
#include "mailbox_cache.h"

#include "app/app.h"
#include "app/routes.h"
#include "auth/token.h"
#include "config/config.h"
#include "db/connect.h"
#include "db/handle.h"
#include "db/search_store.h"
#include "platform/http/router.h"

#include <nlohmann/json.hpp>
#include <notmuch.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
namespace http = quillmar::http;

namespace {

const std::string kOwner = "alice@example.test";
constexpr int kPage = 50;

struct Search {
    std::string name;
    std::string ours;
    // The same meaning for libnotmuch: a free word is looked for in the
    // subject, the sender and the body, as ours looks for it.
    std::string theirs;
};

const std::vector<Search> kSearches = {
    {"a word in subjects", "invoice", "subject:invoice or from:invoice or body:invoice"},
    {"from: an address", "from:sender7@example7.test", "from:sender7@example7.test"},
    {"a label, unread", "label:project-3 is:unread", "tag:project-3 and tag:unread"},
    {"a two-word subject phrase", "subject:\"quarterly budget\"", "subject:\"quarterly budget\""},
    {"no hit", "zebracorn", "subject:zebracorn or from:zebracorn or body:zebracorn"},
};

// A Message-ID without its angle brackets, as libnotmuch gives it.
std::string bareId(std::string_view id) {
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    return std::string(id);
}

// ---- the mail as a Maildir, indexed by libnotmuch ----

std::string column(sqlite3_stmt* st, int i) {
    const auto* text = sqlite3_column_text(st, i);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// "Name <address>" for each entry of a stored address list.
std::string addressHeader(const std::string& json) {
    auto list = nlohmann::json::parse(json, nullptr, false);
    std::string out;
    if (!list.is_array()) return out;
    for (const auto& a : list) {
        if (!out.empty()) out += ", ";
        std::string name = a.value("name", ""), address = a.value("address", "");
        out += name.empty() ? address : "\"" + name + "\" <" + address + ">";
    }
    return out;
}

std::string rfc2822Date(int64_t seconds) {
    std::time_t t = seconds;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

void check(notmuch_status_t s, const std::string& what) {
    if (s != NOTMUCH_STATUS_SUCCESS) bench::die(what + ": " + notmuch_status_to_string(s));
}

// Writes the owner's messages of the SQLite file as a Maildir under `root`
// and indexes them into a new notmuch database there. The Date header is the
// list's sort key (arrival time, else the Date header), so both sides sort
// alike. The messages are indexed newest id first: libnotmuch breaks a tie of
// dates by its document number, ascending, where our list breaks it by id,
// descending.
void buildNotmuch(const std::string& sqlitePath, const fs::path& root) {
    const auto started = std::chrono::steady_clock::now();
    fs::create_directories(root / "mail" / "cur");
    fs::create_directories(root / "mail" / "new");
    fs::create_directories(root / "mail" / "tmp");
    sqlite3* src = nullptr;
    if (sqlite3_open_v2(sqlitePath.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        bench::die("open " + sqlitePath);
    auto prepare = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(src, sql, -1, &st, nullptr) != SQLITE_OK)
            bench::die(std::string("prepare: ") + sqlite3_errmsg(src));
        sqlite3_bind_text(st, 1, kOwner.c_str(), -1, SQLITE_TRANSIENT);
        return st;
    };
    // The tags: each label's slug, and "unread" as is:unread means it.
    std::map<int64_t, std::vector<std::string>> tags;
    {
        sqlite3_stmt* st = prepare(
            "SELECT ml.message_id, l.slug FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
            "WHERE ml.email = ?1 AND l.email = ?1");
        while (sqlite3_step(st) == SQLITE_ROW) tags[sqlite3_column_int64(st, 0)].push_back(column(st, 1));
        sqlite3_finalize(st);
        st = prepare(
            "SELECT message_id FROM message_flags WHERE email = ?1 AND is_read = 0 "
            "AND (is_archived = 0 OR is_archived IS NULL)");
        while (sqlite3_step(st) == SQLITE_ROW) tags[sqlite3_column_int64(st, 0)].push_back("unread");
        sqlite3_finalize(st);
    }

    notmuch_database_t* nm = nullptr;
    char* msg = nullptr;
    if (notmuch_database_create_with_config((root / "mail").c_str(), "", nullptr, &nm, &msg) != NOTMUCH_STATUS_SUCCESS)
        bench::die(std::string("notmuch create: ") + (msg ? msg : "?"));
    sqlite3_stmt* st = prepare(
        "SELECT id, message_id, subject, from_address, from_name, to_address, body_text, "
        "CAST(strftime('%s', COALESCE(internal_date, date)) AS INTEGER) FROM messages WHERE email = ?1 "
        "ORDER BY id DESC");
    int64_t n = 0;
    check(notmuch_database_begin_atomic(nm), "begin");
    while (sqlite3_step(st) == SQLITE_ROW) {
        const int64_t id = sqlite3_column_int64(st, 0);
        const fs::path file = root / "mail" / "cur" / (std::to_string(id) + ":2,");
        {
            std::ofstream out(file, std::ios::binary);
            const std::string name = column(st, 4), address = column(st, 3);
            out << "Message-ID: " << column(st, 1) << "\n"
                << "Date: " << rfc2822Date(sqlite3_column_int64(st, 7)) << "\n"
                << "From: " << (name.empty() ? address : "\"" + name + "\" <" + address + ">") << "\n"
                << "To: " << addressHeader(column(st, 5)) << "\n"
                << "Subject: " << column(st, 2) << "\n"
                << "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n"
                << column(st, 6) << "\n";
        }
        notmuch_message_t* m = nullptr;
        check(notmuch_database_index_file(nm, file.c_str(), nullptr, &m), "index " + file.string());
        for (const auto& t : tags[id]) check(notmuch_message_add_tag(m, t.c_str()), "tag");
        notmuch_message_destroy(m);
        if (++n % 5000 == 0) {
            check(notmuch_database_end_atomic(nm), "commit");
            check(notmuch_database_begin_atomic(nm), "begin");
        }
    }
    check(notmuch_database_end_atomic(nm), "commit");
    sqlite3_finalize(st);
    sqlite3_close(src);
    check(notmuch_database_destroy(nm), "close");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("libnotmuch indexed %lld messages in %.1f s (untimed)\n", static_cast<long long>(n), took.count());
}

// ---- the two sides ----

struct Answer {
    int64_t total = 0;
    std::vector<std::string> ids;  // the first page, bare Message-IDs
    bool operator==(const Answer&) const = default;
};

struct Notmuch {
    notmuch_database_t* db = nullptr;

    // The count and the first page of ids, newest first.
    Answer search(const std::string& text, const std::function<void(notmuch_message_t*)>& each = {}) {
        notmuch_query_t* q = nullptr;
        check(notmuch_query_create_with_syntax(db, text.c_str(), NOTMUCH_QUERY_SYNTAX_XAPIAN, &q), "query");
        notmuch_query_set_sort(q, NOTMUCH_SORT_NEWEST_FIRST);
        Answer a;
        unsigned count = 0;
        check(notmuch_query_count_messages(q, &count), "count");
        a.total = count;
        notmuch_messages_t* ms = nullptr;
        check(notmuch_query_search_messages(q, &ms), "search");
        for (int i = 0; i < kPage && notmuch_messages_valid(ms); ++i, notmuch_messages_move_to_next(ms)) {
            notmuch_message_t* m = notmuch_messages_get(ms);
            a.ids.emplace_back(notmuch_message_get_message_id(m));
            if (each) each(m);
            notmuch_message_destroy(m);
        }
        notmuch_query_destroy(q);
        return a;
    }

    // The same search as a JSON answer: the page's messages with the
    // headers and tags the index holds, the page and the total.
    std::string route(const std::string& text, Answer* answer = nullptr) {
        nlohmann::json messages = nlohmann::json::array();
        auto a = search(text, [&](notmuch_message_t* m) {
            nlohmann::json tags = nlohmann::json::array();
            notmuch_tags_t* ts = notmuch_message_get_tags(m);
            for (; notmuch_tags_valid(ts); notmuch_tags_move_to_next(ts)) tags.push_back(notmuch_tags_get(ts));
            notmuch_tags_destroy(ts);
            auto header = [&](const char* name) {
                const char* v = notmuch_message_get_header(m, name);
                return std::string(v ? v : "");
            };
            messages.push_back({{"message_id", notmuch_message_get_message_id(m)},
                                {"thread_id", notmuch_message_get_thread_id(m)},
                                {"subject", header("subject")},
                                {"from", header("from")},
                                {"date", static_cast<int64_t>(notmuch_message_get_date(m))},
                                {"tags", std::move(tags)}});
        });
        if (answer) *answer = a;
        return nlohmann::json{{"messages", std::move(messages)}, {"page", 1}, {"per_page", kPage}, {"total", a.total}}
            .dump();
    }
};

Answer ours(const std::string& text) {
    auto page = quillmar::db::searchMessagesSorted(*quillmar::db::poolIfConnected(), kOwner, text, 1, kPage, "desc");
    bench::must(page, "search " + text);
    Answer a;
    a.total = page->total;
    for (const auto& r : page->rows) a.ids.push_back(bareId(r.messageID));
    return a;
}

// Our route in process: the program's router and wrappers, a signed-in request.
struct Route {
    http::Handler handler;
    std::string cookie;

    std::string get(const std::string& text, Answer* answer = nullptr) {
        http::Request req;
        req.method = "GET";
        req.rawPath = req.path = "/api/search";
        req.rawQuery = "q=" + http::encodeQueryComponent(text) + "&page=1";
        req.target = req.rawPath + "?" + req.rawQuery;
        req.headers.set("Cookie", cookie);
        http::Response res;
        handler(req, res);
        if (res.status != 200) bench::die("/api/search answers " + std::to_string(res.status) + ": " + res.body());
        if (answer) {
            auto j = nlohmann::json::parse(res.body());
            answer->total = j.at("total").get<int64_t>();
            answer->ids.clear();
            if (j.at("messages").is_array())
                for (const auto& m : j.at("messages"))
                    answer->ids.push_back(bareId(m.at("message_id").get<std::string>()));
        }
        return res.body();
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The mean of `iterations` calls after one untimed call, in microseconds.
double timeTurn(int iterations, const std::function<void()>& call) {
    call();
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) call();
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - begin;
    return took.count() / iterations;
}

}  // namespace

int main(int argc, char** argv) {
    const bool million = argc > 1 && std::string_view(argv[1]) == "--million";
    const int size = million ? 1000000 : argc > 1 ? std::atoi(argv[1]) : 100000;
    if (size < 1000) {
        std::fprintf(stderr, "the mailbox needs at least 1,000 messages\n");
        return 1;
    }
    std::printf("load at start: %s\n", bench::loadAverage().c_str());
    const fs::path temp = fs::temp_directory_path() / ("qm-bench-notmuch-" + std::to_string(getpid()));
    bench::cleanup = [temp] {
        std::error_code ec;
        fs::remove_all(temp, ec);
    };
    std::string sqlitePath;
    fs::path notmuchRoot;
    if (million) {
        // The notmuch side is kept beside the SQLite file it was made from.
        sqlitePath = bench::keptMailbox(size, kOwner);
        notmuchRoot = sqlitePath + ".notmuch";
        if (!fs::exists(notmuchRoot)) {
            const fs::path partial = notmuchRoot.string() + ".partial";
            fs::remove_all(partial);
            buildNotmuch(sqlitePath, partial);
            fs::rename(partial, notmuchRoot);
        }
    } else {
        fs::create_directories(temp);
        sqlitePath = (temp / "mail.db").string();
        bench::generateMailbox(sqlitePath, size, kOwner);
        quillmar::db::poolIfConnected()->close();
        notmuchRoot = temp / "notmuch";
        buildNotmuch(sqlitePath, notmuchRoot);
    }

    quillmar::config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = sqlitePath;
    cfg.jwtSecret = "bench-secret";
    bench::must(quillmar::db::connect(cfg), "connect");
    Notmuch nm;
    char* msg = nullptr;
    if (notmuch_database_open_with_config((notmuchRoot / "mail").c_str(), NOTMUCH_DATABASE_MODE_READ_ONLY, "", nullptr,
                                          &nm.db, &msg) != NOTMUCH_STATUS_SUCCESS)
        bench::die(std::string("notmuch open: ") + (msg ? msg : "?"));

    auto token = quillmar::auth::generateToken(kOwner, cfg);
    bench::must(token, "token");
    const quillmar::app::Services noServices;
    http::Router router = quillmar::app::buildRouter(cfg, noServices, "");
    Route route{quillmar::app::applicationHandler(router.asHandler()), "authToken=" + *token};

    // Both sides must give the same answers, in the store and through the route.
    std::map<std::string, int64_t> totals;
    for (const auto& s : kSearches) {
        const Answer mine = ours(s.ours), theirs = nm.search(s.theirs);
        Answer viaRoute, viaJson;
        route.get(s.ours, &viaRoute);
        nm.route(s.theirs, &viaJson);
        if (!(mine == theirs) || !(viaRoute == mine) || !(viaJson == theirs)) {
            std::fprintf(stderr, "%s: ours %lld (%zu ids, route %lld), libnotmuch %lld (%zu ids) for %s\n",
                         s.ours.c_str(), (long long)mine.total, mine.ids.size(), (long long)viaRoute.total,
                         (long long)theirs.total, theirs.ids.size(), s.theirs.c_str());
            for (size_t i = 0; i < std::max(mine.ids.size(), theirs.ids.size()); ++i) {
                const std::string a = i < mine.ids.size() ? mine.ids[i] : "-";
                const std::string b = i < theirs.ids.size() ? theirs.ids[i] : "-";
                if (a != b) {
                    std::fprintf(stderr, "  first difference at %zu: %s against %s\n", i, a.c_str(), b.c_str());
                    break;
                }
            }
            bench::die("the answers differ");
        }
        totals[s.name] = mine.total;
    }

    const int iterations = million ? 3 : 10;
    constexpr int kRounds = 7;
    struct Times {
        std::vector<double> ours, theirs, ourRoute, theirRoute;
    };
    std::map<std::string, Times> times;
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& s : kSearches) {
            auto& t = times[s.name];
            auto mine = [&] {
                t.ours.push_back(timeTurn(iterations, [&] { ours(s.ours); }));
                t.ourRoute.push_back(timeTurn(iterations, [&] { route.get(s.ours); }));
            };
            auto theirs = [&] {
                t.theirs.push_back(timeTurn(iterations, [&] { nm.search(s.theirs); }));
                t.theirRoute.push_back(timeTurn(iterations, [&] { nm.route(s.theirs); }));
            };
            // The side that goes first alternates, so a slower moment of the
            // machine falls on both.
            if (round % 2) {
                theirs();
                mine();
            } else {
                mine();
                theirs();
            }
        }
    }

    std::printf("%d messages, %d rounds of %d calls, medians in us\n", size, kRounds, iterations);
    std::printf("%-28s %8s %10s %10s %7s %10s %10s %7s\n", "search", "hits", "store", "notmuch", "ratio", "route",
                "notmuch", "ratio");
    double worst = 0;
    for (const auto& s : kSearches) {
        const auto& t = times[s.name];
        const double a = median(t.ours), b = median(t.theirs), c = median(t.ourRoute), d = median(t.theirRoute);
        std::printf("%-28s %8lld %10.1f %10.1f %7.2f %10.1f %10.1f %7.2f\n", s.name.c_str(), (long long)totals[s.name],
                    a, b, a / b, c, d, c / d);
        worst = std::max({worst, a / b, c / d});
    }
    notmuch_database_destroy(nm.db);
    quillmar::db::poolIfConnected()->close();
    std::printf("load at end: %s\n", bench::loadAverage().c_str());
    if (auto c = std::exchange(bench::cleanup, nullptr)) c();
    std::printf("ratio: %.2f\n", worst);
}
