// The mail stores on a 100,000-message mailbox against the same operations on
// a 1,000-message one: list pages and counts must be carried by the indexes,
// so their cost may grow only a little with the mailbox. Both take the same
// path for each list: the small inbox walks the index as the large one does.
//
// Each round measures each mailbox in a process of its own, the two taking
// turns in which goes first: in one process the file opened second ran
// slower, whichever it was. Every operation's answer is checked: the same in
// every round, list pages full, and the inbox page equal to the plain
// statement of the query language (no index, no counters).
//
//   bench_store [MESSAGES]   (the large mailbox's size, 100,000 by default)
//   bench_store --million    (1,000,000 against 1,000 in kept files, and the
//                             memory of a server holding that user signed in)
#include "db/connect.h"
#include "db/counts.h"
#include "db/message_list.h"
#include "db/search_store.h"
#include "harness.h"
#include "mailbox_cache.h"
#include "program_child.h"

#include "platform/http/client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

const std::string kOwner = "alice@example.test";
constexpr int kRounds = 7;
// A sorted-view limit below every view: the list walks the index.
constexpr int64_t kWalkAlways = 0;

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
        // Both mailboxes walk the inbox's index, the path of the large one:
        // the small one's inbox would otherwise be sorted whole.
        {"inbox page 1, newest first", true,
         [](Queryable& q) { return listed(getMessageListSorted(q, kOwner, "inbox", 1, 50, "desc", kWalkAlways)); }},
        {"inbox page 1, oldest first", true,
         [](Queryable& q) { return listed(getMessageListSorted(q, kOwner, "inbox", 1, 50, "asc", kWalkAlways)); }},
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

// The inbox's first page and its unread count as the plain statement of the
// query language gives them (no index, no counters): the counters were filled
// by the recount and the list reads the indexes, so this checks both.
void checkAgainstPlain(const std::string& path) {
    auto pool = quillmar::db::openSQLite(path);
    bench::must(pool, "open");
    auto& db = **pool;
    using quillmar::db::SearchIndexes;
    auto plain = quillmar::db::searchMessagesSortedWith(db, SearchIndexes::None, kOwner, "label:inbox", 1, 50, "desc");
    bench::must(plain, "scan");
    auto stored = quillmar::db::getMessageListSorted(db, kOwner, "inbox", 1, 50, "desc");
    bench::must(stored, "list");
    if (pageDigest(*plain) != pageDigest(*stored))
        bench::die(path + ": the inbox page differs from the plain statement's");
    auto unread =
        quillmar::db::searchMessagesSortedWith(db, SearchIndexes::None, kOwner, "label:inbox is:unread", 1, 1, "desc");
    bench::must(unread, "scan");
    auto counts = quillmar::db::getUnreadCounts(db, kOwner);
    bench::must(counts, "counts");
    auto inbox =
        db.scalar<int64_t>("SELECT id FROM labels WHERE email = ? AND slug = 'inbox'", {quillmar::sql::Value(kOwner)});
    bench::must(inbox, "inbox label");
    const auto counted = counts->find(inbox->value_or(0));
    if (counted == counts->end() || counted->second != unread->total)
        bench::die(path + ": the inbox's unread count differs from the plain statement's " +
                   std::to_string(unread->total));
    db.close();
}

// In the child: one mailbox, every operation once untimed (the schema and the
// caches), then timed; one line per operation: micros, then its digest.
int measureChild(const std::string& path, int iterations, int out) {
    auto pool = quillmar::db::openSQLite(path);
    bench::must(pool, "open");
    // As the program's connect does: label searches read label_state_keys.
    quillmar::db::learnLabelStates(**pool);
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
    std::string path;
    int messages = 0;
    int iterations = 0;
    std::map<std::string, std::vector<double>> micros;
    std::map<std::string, Digest> digests;
};

void runRound(Side& side) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) bench::die("pipe");
    std::fflush(nullptr);  // or the child's stdio would write what is buffered again
    pid_t pid = ::fork();
    if (pid < 0) bench::die("fork");
    if (pid == 0) {
        ::close(pipefd[0]);
        ::_exit(measureChild(side.path, side.iterations, pipefd[1]));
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

// The resident memory of the program serving the mailbox in `path` (a copy,
// as its sign-in writes to it) with its owner signed in against a private
// Dovecot and the inbox asked for once, as a user opening the mail has it.
void serverMemory(const std::string& path, int messages) {
    namespace fs = std::filesystem;
    bench::Workspace ws;
    bench::openWorkspace(ws, "qm-bench-store-server", QM_BENCH_DIR);
    const fs::path& work = ws.work;
    pid_t& program = ws.program;
    const auto& dv = ws.dovecot;
    const std::string password = "alice-pass-1";  // a fixed user of the test Dovecot
    bench::matchGeneratedFolders(dv, kOwner);
    const fs::path db = work / "quillmar.db";
    fs::copy_file(path, db);
    const fs::path log = work / "program.log";
    const uint16_t port = 20000 + uint16_t(getpid() % 20000);
    program = bench::startProgram(QM_SERVER_BIN, work, db, dv, port, log);
    const long startedRss = bench::statusKiB(program, "VmRSS"), startedFile = bench::statusKiB(program, "RssFile");
    const auto signInStart = std::chrono::steady_clock::now();
    quillmar::http::ClientOptions o;
    o.port = port;
    quillmar::http::ClientRequest signIn{"POST", "/api/auth/login", {}, ""};
    signIn.headers.set("Content-Type", "application/json");
    signIn.headers.set("Origin", "http://127.0.0.1:" + std::to_string(port));
    signIn.body = R"({"email":")" + kOwner + R"(","password":")" + password + R"("})";
    auto answer = quillmar::http::fetch(o, signIn);
    bench::must(answer, "sign-in");
    if (answer->status != 200)
        bench::die("the sign-in answered " + std::to_string(answer->status) + ": " + answer->body);
    std::string cookie;
    for (auto set : answer->headers.all("Set-Cookie")) {
        if (!cookie.empty()) cookie += "; ";
        cookie += std::string(set.substr(0, set.find(';')));
    }
    bench::waitFor([&] { return bench::logHas(log, "[sync] " + kOwner + ": full sync complete"); }, program,
                   std::chrono::seconds(600), "the sign-in's synchronisation");
    const double syncSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signInStart).count();
    const long syncedRss = bench::statusKiB(program, "VmRSS"), syncedFile = bench::statusKiB(program, "RssFile");
    quillmar::http::ClientRequest inbox{"GET", "/mailbox/" + kOwner + "/inbox", {}, ""};
    inbox.headers.set("Cookie", cookie);
    auto page = quillmar::http::fetch(o, inbox);
    bench::must(page, "inbox");
    if (page->status != 200) bench::die("the inbox answered " + std::to_string(page->status));
    const long rss = bench::statusKiB(program, "VmRSS"), hwm = bench::statusKiB(program, "VmHWM"),
               anon = bench::statusKiB(program, "RssAnon"), file = bench::statusKiB(program, "RssFile");
    ::kill(program, SIGTERM);
    ::waitpid(program, nullptr, 0);
    program = -1;
    // The sign-in kept the mailbox: the inbox still lists what it listed.
    auto before = quillmar::db::openSQLite(path);
    auto after = quillmar::db::openSQLite(db.string());
    bench::must(before, "open");
    bench::must(after, "open");
    auto a = quillmar::db::getMessageListSorted(**before, kOwner, "inbox", 1, 50, "desc");
    auto b = quillmar::db::getMessageListSorted(**after, kOwner, "inbox", 1, 50, "desc");
    bench::must(a, "list");
    bench::must(b, "list");
    if (pageDigest(*a) != pageDigest(*b)) bench::die("the sign-in changed the inbox");
    (*before)->close();
    (*after)->close();
    std::printf("server on %d messages, started: VmRSS %.1f MiB (RssFile %.1f MiB)\n", messages, startedRss / 1024.0,
                startedFile / 1024.0);
    std::printf("signed in, its synchronisation ended after %.1f s: VmRSS %.1f MiB (RssFile %.1f MiB)\n", syncSeconds,
                syncedRss / 1024.0, syncedFile / 1024.0);
    std::printf(
        "then the inbox asked once: VmRSS %.1f MiB, VmHWM %.1f MiB (RssAnon %.1f MiB, RssFile %.1f MiB: "
        "mapped files, the program's own and its libraries)\n",
        rss / 1024.0, hwm / 1024.0, anon / 1024.0, file / 1024.0);
    std::exchange(bench::cleanup, nullptr)();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const bool million = argc > 1 && std::string_view(argv[1]) == "--million";
    const int largeSize = million ? 1000000 : argc > 1 ? std::atoi(argv[1]) : 100000;
    if (largeSize < 1000) bench::die("the large mailbox needs at least 1,000 messages");
    Side small{"", 1000, 100, {}, {}};
    Side large{"", largeSize, largeSize > 10000 ? 20 : 100, {}, {}};
    if (million) {
        for (Side* side : {&small, &large}) side->path = bench::keptMailbox(side->messages, kOwner);
    } else {
        std::string dir = std::filesystem::temp_directory_path() / ("qm-bench-store-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        bench::cleanup = [dir] { std::filesystem::remove_all(dir); };
        for (Side* side : {&small, &large}) {
            side->path = dir + "/mail-" + std::to_string(side->messages) + ".db";
            bench::generateMailbox(side->path, side->messages, kOwner);
            quillmar::db::poolIfConnected()->close();
        }
    }
    for (Side* side : {&small, &large}) checkAgainstPlain(side->path);
    for (int round = 0; round < kRounds; ++round) {
        Side* order[2] = {&small, &large};
        if (round % 2) std::swap(order[0], order[1]);
        for (Side* side : order) runRound(*side);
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
    std::printf("large file: %.0f bytes per message\n", double(std::filesystem::file_size(large.path)) / largeSize);
    if (auto c = std::exchange(bench::cleanup, nullptr)) c();
    if (million) serverMemory(large.path, large.messages);
    std::printf("ratio: %.2f\n", worst);
}
