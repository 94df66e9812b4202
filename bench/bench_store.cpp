// The mail stores on a 100,000-message mailbox against the same operations on
// a 1,000-message one: list pages and counts must be carried by the indexes,
// so their cost may grow only a little with the mailbox.
//
// Each round measures each mailbox in a process of its own, the two taking
// turns in which goes first: in one process the file opened second ran
// slower, whichever it was. Every operation's answer is checked: the same in
// every round, list pages full, and the inbox page equal to the plain
// statement of the query language (no index, no counters).
//
//   bench_store [MESSAGES]   (the large mailbox's size, 100,000 by default)
#include "config/config.h"
#include "db/connect.h"
#include "db/counts.h"
#include "db/handle.h"
#include "db/mailbox_counters.h"
#include "db/message_list.h"
#include "db/search_store.h"
#include "harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string kOwner = "alice@example.test";
constexpr int kRounds = 7;

// What an operation answered, reduced to text that two rounds can compare.
using Digest = std::string;

std::string pageDigest(const quillmar::db::MessagePage& p) {
    std::string out = std::to_string(p.total) + ":";
    for (const auto& r : p.rows) out += std::to_string(r.id) + ",";
    return out;
}

struct Op {
    std::string name;
    bool counted;  // part of the ratio the target applies to
    std::function<Digest(quillmar::sql::Queryable&)> body;
};

Digest listed(quillmar::Result<quillmar::db::MessagePage> r) {
    bench::must(r, "list");
    if (r->rows.size() != 50) bench::die("a list page holds " + std::to_string(r->rows.size()) + " rows, not 50");
    return pageDigest(*r);
}

std::vector<Op> operations() {
    using namespace quillmar::db;
    using quillmar::sql::Queryable;
    return {
        {"inbox page 1, newest first", true,
         [](Queryable& q) { return listed(getMessageListSorted(q, kOwner, "inbox", 1, 50, "desc")); }},
        {"inbox page 1, oldest first", true,
         [](Queryable& q) { return listed(getMessageListSorted(q, kOwner, "inbox", 1, 50, "asc")); }},
        {"all mail page 20", true,
         [](Queryable& q) { return listed(getMessageListSorted(q, kOwner, "all-mail", 20, 50, "desc")); }},
        {"unread counts of all labels", true,
         [](Queryable& q) {
             auto r = getUnreadCounts(q, kOwner);
             bench::must(r, "counts");
             std::map<int64_t, int64_t> sorted(r->begin(), r->end());
             std::string out;
             for (const auto& [label, n] : sorted) out += std::to_string(label) + "=" + std::to_string(n) + ",";
             return out;
         }},
        {"search: a word in subjects", false,
         [](Queryable& q) {
             auto r = searchMessagesSorted(q, kOwner, "invoice", 1, 50, "desc");
             bench::must(r, "search");
             return pageDigest(*r);
         }},
        {"search: from an address", false,
         [](Queryable& q) {
             auto r = searchMessagesSorted(q, kOwner, "from:sender7@example7.test", 1, 50, "desc");
             bench::must(r, "search");
             return pageDigest(*r);
         }},
        {"search: label and unread", false,
         [](Queryable& q) {
             auto r = searchMessagesSorted(q, kOwner, "label:project-3 is:unread", 1, 50, "desc");
             bench::must(r, "search");
             return pageDigest(*r);
         }},
    };
}

std::string fileOf(const std::string& dir, int messages) { return dir + "/mail-" + std::to_string(messages) + ".db"; }

void generate(const std::string& path, int messages) {
    quillmar::config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = path;
    bench::must(quillmar::db::connect(cfg), "connect");
    std::string gen = std::string("/usr/bin/python3 ") + QM_BENCH_DIR + "/gen_mailbox.py --db '" + path +
                      "' --messages " + std::to_string(messages) + " --email " + kOwner;
    if (std::system(gen.c_str()) != 0) bench::die("generator failed");
    // The generator writes the rows only; their counters come from the recount
    // that fills them for any database written without them.
    auto& pool = *quillmar::db::poolIfConnected();
    bench::must(quillmar::db::backfillMailboxCounters(pool), "counters");
    // The inbox's first page as the plain statement of the query language lists it.
    auto plain = quillmar::db::searchMessagesSortedWith(pool, quillmar::db::SearchIndexes::None, kOwner, "label:inbox",
                                                        1, 50, "desc");
    bench::must(plain, "scan");
    auto stored = quillmar::db::getMessageListSorted(pool, kOwner, "inbox", 1, 50, "desc");
    bench::must(stored, "list");
    if (pageDigest(*plain) != pageDigest(*stored)) bench::die("the inbox page differs from the plain statement's");
    pool.close();
}

// In the child: one mailbox, every operation once untimed (the schema and the
// caches), then timed; one line per operation: micros, then its digest.
int measureChild(const std::string& path, int iterations, int out) {
    auto pool = quillmar::db::openSQLite(path);
    bench::must(pool, "open");
    std::string text;
    for (const auto& op : operations()) {
        Digest first = op.body(**pool);
        Digest last;
        auto m = bench::measure(op.name, 1, iterations, [&] { last = op.body(**pool); });
        if (last != first) bench::die(op.name + ": two calls answered differently");
        text += std::to_string(m.medianMicros) + " " + first + "\n";
    }
    (*pool)->close();
    if (::write(out, text.data(), text.size()) != ssize_t(text.size())) return 1;
    return 0;
}

struct Side {
    int messages = 0;
    int iterations = 0;
    std::map<std::string, std::vector<double>> micros;
    std::map<std::string, Digest> digests;
};

void runRound(const std::string& dir, Side& side) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) bench::die("pipe");
    pid_t pid = ::fork();
    if (pid < 0) bench::die("fork");
    if (pid == 0) {
        ::close(pipefd[0]);
        ::_exit(measureChild(fileOf(dir, side.messages), side.iterations, pipefd[1]));
    }
    ::close(pipefd[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die("the measuring process failed");
    size_t at = 0;
    for (const auto& op : operations()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) bench::die("the measuring process answered too little");
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t space = line.find(' ');
        side.micros[op.name].push_back(std::stod(line.substr(0, space)));
        const Digest d = line.substr(space + 1);
        auto [it, fresh] = side.digests.emplace(op.name, d);
        if (!fresh && it->second != d) bench::die(op.name + ": rounds answered differently");
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int largeSize = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (largeSize < 1000) bench::die("the large mailbox needs at least 1,000 messages");
    std::string dir = std::filesystem::temp_directory_path() / ("qm-bench-store-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    bench::cleanup = [dir] { std::filesystem::remove_all(dir); };
    Side small{1000, 100, {}, {}};
    Side large{largeSize, largeSize > 10000 ? 20 : 100, {}, {}};
    for (Side* side : {&small, &large}) generate(fileOf(dir, side->messages), side->messages);
    for (int round = 0; round < kRounds; ++round) {
        Side* order[2] = {&small, &large};
        if (round % 2) std::swap(order[0], order[1]);
        for (Side* side : order) runRound(dir, *side);
    }
    for (Side* side : {&small, &large})
        for (const auto& op : operations())
            std::printf("%-48s %10.2f us\n", (op.name + " (" + std::to_string(side->messages) + ")").c_str(),
                        median(side->micros[op.name]));
    double worst = 0;
    std::printf("\n%-40s %10s\n", (std::to_string(largeSize) + " over 1,000").c_str(), "ratio");
    for (const auto& op : operations()) {
        double ratio = median(large.micros[op.name]) / median(small.micros[op.name]);
        std::printf("%-40s %10.2f%s\n", op.name.c_str(), ratio, op.counted ? "" : "  (search, not in the target)");
        if (op.counted) worst = std::max(worst, ratio);
    }
    std::printf("large file: %.0f bytes per message\n",
                double(std::filesystem::file_size(fileOf(dir, largeSize))) / largeSize);
    std::exchange(bench::cleanup, nullptr)();
    std::printf("ratio: %.2f\n", worst);
}
