// The program's private memory after a load has ended: many users sign in and
// page through real list pages of a generated SQLite mailbox for a while, then
// the clients go away. Private memory (Private_Clean + Private_Dirty of
// /proc/PID/smaps_rollup) is sampled before the load, through it (its peak)
// and for 30 s after it; the run stops unless it is back within 64 MiB of its
// figure before the load by then.
//
// Every page the load asks must answer 200; any other answer stops the run.
// The ratio is private memory 30 s after the load over the figure before it
// plus 64 MiB: 1.0 or less is back within the bound.
//
//   bench_memory [MESSAGES] [USERS]   (50,000 messages and 50 users by default)
#include "harness.h"
#include "mailbox_cache.h"
#include "program_child.h"

#include "platform/http/client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kOwner = "alice@example.test";
const std::string kPassword = "alice-pass-1";  // a fixed user of the test Dovecot
constexpr auto kLoad = std::chrono::seconds(20);
constexpr auto kSettle = std::chrono::seconds(30);
constexpr long kBoundKiB = 64 * 1024;
// The list pages the users walk, each a page of 50 rows of the inbox.
constexpr int kPages = 40;

// Private_Clean + Private_Dirty of the process, in kB; -1 when gone.
long privateKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long total = 0;
    bool any = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
            total += std::atol(line.c_str() + line.find(':') + 1);
            any = true;
        }
    }
    return any ? total : -1;
}

double mib(long kib) { return double(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 50000;
    const int users = argc > 2 ? std::atoi(argv[2]) : 50;
    if (messages < 1000 || users < 1) bench::die("usage: bench_memory [MESSAGES >= 1000] [USERS >= 1]");
    ::signal(SIGPIPE, SIG_IGN);

    bench::Workspace ws;
    bench::openWorkspace(ws, "qm-bench-memory", QM_BENCH_DIR);
    const fs::path& work = ws.work;
    pid_t& program = ws.program;
    const auto& dv = ws.dovecot;
    const fs::path db = work / "quillmar.db";
    bench::generateMailbox(db.string(), messages, kOwner);
    quillmar::db::poolIfConnected()->close();
    bench::matchGeneratedFolders(dv, kOwner);

    const fs::path log = work / "program.log";
    const uint16_t port = 20000 + uint16_t(getpid() % 20000);
    program = bench::startProgram(QM_SERVER_BIN, work, db, dv, port, log);

    quillmar::http::ClientOptions o;
    o.port = port;
    auto signIn = [&]() -> std::string {
        quillmar::http::ClientRequest req{"POST", "/api/auth/login", {}, ""};
        req.headers.set("Content-Type", "application/json");
        req.headers.set("Origin", "http://127.0.0.1:" + std::to_string(port));
        req.body = R"({"email":")" + kOwner + R"(","password":")" + kPassword + R"("})";
        auto answer = quillmar::http::fetch(o, req);
        if (!answer || answer->status != 200) return {};
        std::string cookie;
        for (auto set : answer->headers.all("Set-Cookie")) {
            if (!cookie.empty()) cookie += "; ";
            cookie += std::string(set.substr(0, set.find(';')));
        }
        return cookie;
    };
    // A list page as the browser asks it: the whole page for the first, the
    // list fragment for the pages after it.
    auto page = [&](const std::string& cookie, int n) -> int {
        quillmar::http::ClientRequest req{"GET", "/mailbox/" + kOwner + "/inbox", {}, ""};
        if (n > 1) {
            req.target += "?page=" + std::to_string(n);
            req.headers.set("HX-Request", "true");
        }
        req.headers.set("Cookie", cookie);
        auto answer = quillmar::http::fetch(o, req);
        return answer ? answer->status : 0;
    };

    // The owner signed in once and synchronised, the inbox asked once: the
    // server as it is when someone has opened their mail.
    const std::string first = signIn();
    if (first.empty()) bench::die("the first sign-in failed");
    bench::waitFor([&] { return bench::logHas(log, "[sync] " + kOwner + ": full sync complete"); }, program,
                   std::chrono::seconds(600), "the sign-in's synchronisation");
    if (int s = page(first, 1); s != 200) bench::die("the inbox answered " + std::to_string(s));
    // Settled before the load: the figure stops moving for a second.
    long before = privateKiB(program);
    for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long now = privateKiB(program);
        if (std::abs(now - before) < 512) break;
        before = now;
    }
    const long beforeAnon = bench::statusKiB(program, "RssAnon");
    std::printf("%d messages, %d users, load %ds; load average %s\n", messages, users, int(kLoad.count()),
                bench::loadAverage().c_str());
    std::printf("before the load:   private %8.1f MiB (RssAnon %.1f MiB)\n", mib(before), mib(beforeAnon));

    // The load: every user signs in (a session of their own) and pages
    // through the inbox until the time is up.
    std::atomic<bool> failed{false};
    std::atomic<long> requests{0};
    std::atomic<long> peak{before};
    const auto loadEnd = Clock::now() + kLoad;
    std::vector<std::thread> clients;
    for (int u = 0; u < users; ++u) {
        clients.emplace_back([&, u] {
            const std::string cookie = signIn();
            if (cookie.empty()) {
                failed = true;
                return;
            }
            for (int n = 1 + u % kPages; Clock::now() < loadEnd && !failed; n = n % kPages + 1) {
                if (int s = page(cookie, n); s != 200) {
                    std::fprintf(stderr, "page %d answered %d\n", n, s);
                    failed = true;
                    return;
                }
                ++requests;
            }
        });
    }
    while (Clock::now() < loadEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peak = std::max(peak.load(), privateKiB(program));
    }
    for (auto& t : clients) t.join();
    if (failed) bench::die("the load failed (a sign-in or a page did not answer 200)");
    peak = std::max(peak.load(), privateKiB(program));
    const long peakAnon = bench::statusKiB(program, "RssAnon");
    std::printf("peak of the load:  private %8.1f MiB (%ld pages, %.0f a second)\n", mib(peak), requests.load(),
                double(requests.load()) / double(kLoad.count()));
    std::printf("end of the load:   private %8.1f MiB (RssAnon %.1f MiB)\n", mib(privateKiB(program)), mib(peakAnon));

    // After it: when the figure is back within the bound, and where it is at
    // the end of the settling time.
    const auto settleStart = Clock::now();
    double backAfter = -1;
    long after = privateKiB(program);
    while (Clock::now() - settleStart < kSettle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        after = privateKiB(program);
        if (backAfter < 0 && after <= before + kBoundKiB)
            backAfter = std::chrono::duration<double>(Clock::now() - settleStart).count();
    }
    const long afterAnon = bench::statusKiB(program, "RssAnon");
    std::printf("30 s after it:     private %8.1f MiB (RssAnon %.1f MiB)\n", mib(after), mib(afterAnon));
    if (backAfter >= 0) std::printf("back within 64 MiB of the figure before after %.2f s\n", backAfter);
    const double ratio = double(after) / double(before + kBoundKiB);
    if (after > before + kBoundKiB) {
        std::printf("not back within 64 MiB: %.1f MiB over the figure before (ratio %.2f)\n", mib(after - before),
                    ratio);
        std::fflush(stdout);
        bench::die("private memory stayed after the load");
    }
    std::exchange(bench::cleanup, nullptr)();
    // Memory 30 s after the load over the figure before it plus 64 MiB.
    bench::printRatio(double(after), double(before + kBoundKiB));
}
