// The searches a user types, first page and its total, on a generated
// 100,000-message SQLite mailbox against the same searches on a 1,000-message
// one: a search may cost only a few times more on the large mailbox. Before
// timing, every search's page and total on both mailboxes are compared with
// the plain statement of the query language (no text index, no
// label_state_keys); the run stops when they differ.
//
//   bench_search [MESSAGES]   (the large mailbox's size, 100,000 by default)
//   bench_search --million    (1,000,000 against 100,000 in kept files; each
//                              search's ratio is weighed by the growth of its
//                              matches)
#include "config/config.h"
#include "db/connect.h"
#include "db/handle.h"
#include "db/search_store.h"
#include "mailbox_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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

// The mailbox file at `path`, opened as the program does, its searches
// checked against the plain statement; the handle it was opened with.
std::shared_ptr<const quillmar::db::Handle> prepare(const std::string& path) {
    quillmar::config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = path;
    must(quillmar::db::connect(cfg), "connect");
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
    const bool million = argc > 1 && std::string_view(argv[1]) == "--million";
    // The large mailbox's size: 100,000 by default.
    const int largeSize = million ? 1000000 : argc > 1 ? std::atoi(argv[1]) : 100000;
    const int smallSize = million ? 100000 : 1000;
    if (largeSize < 1000) {
        std::fprintf(stderr, "the large mailbox needs at least 1,000 messages\n");
        return 1;
    }
    std::string dir = std::filesystem::temp_directory_path() / ("qm-bench-search-" + std::to_string(getpid()));
    auto fileOf = [&](int messages) {
        if (million) return bench::keptMailbox(messages, kOwner);
        std::filesystem::create_directories(dir);
        std::string path = dir + "/mail-" + std::to_string(messages) + ".db";
        bench::generateMailbox(path, messages, kOwner);
        quillmar::db::poolIfConnected()->close();
        return path;
    };
    const std::string smallPath = fileOf(smallSize);
    const std::string largePath = fileOf(largeSize);
    Side small{prepare(smallPath), smallSize, smallSize > 100000 ? 3 : smallSize > 10000 ? 10 : 100, {}, {}};
    Side large{prepare(largePath), largeSize, largeSize > 100000 ? 3 : 10, {}, {}};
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
    const std::string over = std::to_string(largeSize) + " over " + std::to_string(smallSize);
    if (million) {
        // A search may grow with its matches: its ratio over their growth (a
        // search without matches on the smaller mailbox counts as growth 1).
        std::printf("\n%-40s %10s %10s %10s\n", over.c_str(), "ratio", "matches", "weighed");
        for (const auto& [name, text] : kSearches) {
            const double ratio = median(large.rounds[name]) / median(small.rounds[name]);
            const double growth = small.totals[name] > 0 && large.totals[name] > 0
                                      ? double(large.totals[name]) / double(small.totals[name])
                                      : 1.0;
            std::printf("%-40s %10.2f %9.2fx %10.2f\n", name.c_str(), ratio, growth, ratio / growth);
            worst = std::max(worst, ratio / growth);
        }
    } else {
        std::printf("\n%-40s %10s\n", over.c_str(), "ratio");
        for (const auto& [name, text] : kSearches) {
            double ratio = median(large.rounds[name]) / median(small.rounds[name]);
            std::printf("%-40s %10.2f\n", name.c_str(), ratio);
            worst = std::max(worst, ratio);
        }
    }
    std::filesystem::remove_all(dir);
    std::printf("ratio: %.2f\n", worst);
}
