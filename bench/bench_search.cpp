// The searches a user types, first page and its total, on a generated
// 100,000-message SQLite mailbox against the same searches on a 1,000-message
// one: a search may cost only a few times more on the large mailbox. Before
// timing, every search's page and total on both mailboxes are compared with
// the plain statement of the query language (no text index, no
// label_state_keys); the run stops when they differ.
#include "config/config.h"
#include "db/connect.h"
#include "db/handle.h"
#include "db/mailbox_counters.h"
#include "db/search_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string kOwner = "alice@example.test";

const std::vector<std::pair<std::string, std::string>> kSearches = {
    {"a word in subjects", "invoice"},
    {"from: an address", "from:sender7@example7.test"},
    {"a label, unread", "label:project-3 is:unread"},
    {"a two-word subject phrase", "subject:\"quarterly budget\""},
    {"no hit", "zebracorn"},
};

template <class T>
T must(quillmar::Result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
        std::exit(1);
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::vector<int64_t> ids(const quillmar::db::MessagePage& p) {
    std::vector<int64_t> out;
    for (const auto& r : p.rows) out.push_back(r.id);
    return out;
}

// The indexed search must list exactly what the plain statement lists.
void checkSameAsScan(const std::string& text) {
    using namespace quillmar::db;
    auto& db = *poolIfConnected();
    auto indexed = must(searchMessagesSortedWith(db, SearchIndexes::Auto, kOwner, text, 1, 50, "desc"), "search");
    auto scanned = must(searchMessagesSortedWith(db, SearchIndexes::None, kOwner, text, 1, 50, "desc"), "scan");
    if (indexed.total != scanned.total || ids(indexed) != ids(scanned)) {
        std::fprintf(stderr, "%s: indexed %lld rows of %lld, scan %lld rows of %lld\n", text.c_str(),
                     (long long)indexed.rows.size(), (long long)indexed.total, (long long)scanned.rows.size(),
                     (long long)scanned.total);
        std::exit(1);
    }
}

// A generated mailbox of `messages` in its own SQLite file, its searches
// checked against the plain statement; the handle it was opened with.
std::shared_ptr<const quillmar::db::Handle> prepare(const std::string& dir, int messages) {
    std::string path = dir + "/mail-" + std::to_string(messages) + ".db";
    quillmar::config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = path;
    must(quillmar::db::connect(cfg), "connect");
    std::string gen = std::string("/usr/bin/python3 ") + QM_BENCH_DIR + "/gen_mailbox.py --db '" + path +
                      "' --messages " + std::to_string(messages) + " --email " + kOwner;
    if (std::system(gen.c_str()) != 0) {
        std::fprintf(stderr, "generator failed\n");
        std::exit(1);
    }
    must(quillmar::db::backfillMailboxCounters(*quillmar::db::poolIfConnected()), "counters");
    for (const auto& [name, text] : kSearches) checkSameAsScan(text);
    return quillmar::db::current();
}

void use(const std::shared_ptr<const quillmar::db::Handle>& h) { quillmar::db::publish(h->pool); }

struct Side {
    std::shared_ptr<const quillmar::db::Handle> handle;
    int messages = 0;
    int iterations = 0;
    std::map<std::string, std::vector<double>> rounds;  // micros per search, one per round
    std::map<std::string, int64_t> totals;
};

// One round of one search on one mailbox: the mean of its iterations after
// one untimed call, which brings back what the other mailbox's round moved
// out of the processor's caches.
double timeRound(Side& side, const std::string& text) {
    use(side.handle);
    auto& db = *side.handle->pool;
    must(quillmar::db::searchMessagesSorted(db, kOwner, text, 1, 50, "desc"), "search");
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < side.iterations; ++i)
        must(quillmar::db::searchMessagesSorted(db, kOwner, text, 1, 50, "desc"), "search");
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - begin;
    return took.count() / side.iterations;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // The large mailbox's size: 100,000 by default.
    const int largeSize = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (largeSize < 1000) {
        std::fprintf(stderr, "the large mailbox needs at least 1,000 messages\n");
        return 1;
    }
    std::string dir = std::filesystem::temp_directory_path() / ("qm-bench-search-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    Side small{prepare(dir, 1000), 1000, 100, {}, {}};
    Side large{prepare(dir, largeSize), largeSize, largeSize > 100000 ? 3 : 10, {}, {}};
    // The two mailboxes take turns in every round, so that a slower moment
    // of the machine falls on both.
    constexpr int kRounds = 7;
    for (Side* side : {&small, &large}) {
        use(side->handle);
        for (const auto& [name, text] : kSearches) {
            side->totals[name] =
                must(quillmar::db::searchMessagesSorted(*side->handle->pool, kOwner, text, 1, 50, "desc"), "search")
                    .total;
        }
    }
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& [name, text] : kSearches) {
            Side* order[2] = {&small, &large};
            if (round % 2) std::swap(order[0], order[1]);
            for (Side* side : order) side->rounds[name].push_back(timeRound(*side, text));
        }
    }
    for (Side* side : {&small, &large})
        for (const auto& [name, text] : kSearches)
            std::printf(
                "%-48s %10.2f us\n",
                (name + " (" + std::to_string(side->messages) + ", " + std::to_string(side->totals[name]) + " hits)")
                    .c_str(),
                median(side->rounds[name]));
    double worst = 0;
    std::printf("\n%-40s %10s\n", (std::to_string(largeSize) + " over 1,000").c_str(), "ratio");
    for (const auto& [name, text] : kSearches) {
        double ratio = median(large.rounds[name]) / median(small.rounds[name]);
        std::printf("%-40s %10.2f\n", name.c_str(), ratio);
        worst = std::max(worst, ratio);
    }
    std::filesystem::remove_all(dir);
    std::printf("ratio: %.2f\n", worst);
}
