// The mail stores on a 100,000-message mailbox against the same operations on
// a 1,000-message one: list pages and counts must be carried by the indexes,
// so their cost may grow only a little with the mailbox.
#include "config/config.h"
#include "db/connect.h"
#include "db/counts.h"
#include "db/handle.h"
#include "db/mailbox_counters.h"
#include "db/message_list.h"
#include "db/search_store.h"
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string kOwner = "alice@example.test";

struct Op {
    std::string name;
    bool counted;  // part of the ratio the target applies to
    std::function<void()> body;
};

std::vector<Op> operations() {
    using namespace quillmar::db;
    return {
        {"inbox page 1, newest first", true,
         [] { bench::must(getMessageListSorted(kOwner, "inbox", 1, 50, "desc"), "list"); }},
        {"inbox page 1, oldest first", true,
         [] { bench::must(getMessageListSorted(kOwner, "inbox", 1, 50, "asc"), "list"); }},
        {"all mail page 20", true,
         [] { bench::must(getMessageListSorted(kOwner, "all-mail", 20, 50, "desc"), "list"); }},
        {"unread counts of all labels", true, [] { bench::must(getUnreadCounts(kOwner), "counts"); }},
        {"search: a word in subjects", false,
         [] { bench::must(searchMessagesSorted(kOwner, "invoice", 1, 50, "desc"), "search"); }},
        {"search: from an address", false,
         [] { bench::must(searchMessagesSorted(kOwner, "from:sender7@example7.test", 1, 50, "desc"), "search"); }},
        {"search: label and unread", false,
         [] { bench::must(searchMessagesSorted(kOwner, "label:project-3 is:unread", 1, 50, "desc"), "search"); }},
    };
}

std::map<std::string, double> run(const std::string& dir, int messages) {
    std::string path = dir + "/mail-" + std::to_string(messages) + ".db";
    quillmar::config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = path;
    bench::must(quillmar::db::connect(cfg), "connect");
    std::string gen = std::string("/usr/bin/python3 ") + QM_BENCH_DIR + "/gen_mailbox.py --db '" + path +
                      "' --messages " + std::to_string(messages) + " --email " + kOwner;
    if (std::system(gen.c_str()) != 0) {
        std::fprintf(stderr, "generator failed\n");
        std::exit(1);
    }
    // The generator writes the rows only; their counters come from the recount
    // that fills them for any database written without them.
    bench::must(quillmar::db::backfillMailboxCounters(*quillmar::db::poolIfConnected()), "counters");
    std::map<std::string, double> out;
    int iterations = messages > 10000 ? 20 : 100;
    for (const auto& op : operations()) {
        op.body();  // untimed: the first call after the generator loads the schema and fills the caches
        auto m = bench::measure(op.name + " (" + std::to_string(messages) + ")", 7, iterations, op.body);
        bench::print(m);
        out[op.name] = m.medianMicros;
    }
    return out;
}

}  // namespace

int main() {
    std::string dir = std::filesystem::temp_directory_path() / ("qm-bench-store-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto small = run(dir, 1000);
    auto large = run(dir, 100000);
    double worst = 0;
    std::printf("\n%-40s %10s\n", "100,000 over 1,000", "ratio");
    for (const auto& op : operations()) {
        double ratio = large[op.name] / small[op.name];
        std::printf("%-40s %10.2f%s\n", op.name.c_str(), ratio, op.counted ? "" : "  (search, not in the target)");
        if (op.counted) worst = std::max(worst, ratio);
    }
    std::filesystem::remove_all(dir);
    std::printf("ratio: %.2f\n", worst);
}
