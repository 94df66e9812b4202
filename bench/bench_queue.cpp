// How soon a star or unstar made in the store shows on the server: 200
// changes, one after another as a user clicks, each through the message store
// and the change queue to the running queue worker, timed until a second IMAP
// connection idling on the folder all along sees the server's FETCH. The
// reference, in the same run after every fourth change of ours, is a bare
// client that connects (STARTTLS, as the worker does), logs in, selects and
// sends the same UID STORE for each change, timed the same way. Target: our
// median at most the reference's plus half a worker tick, the mean wait for
// the next tick of a change made at a random moment.
#include "config/config.h"
#include "db/connect.h"
#include "db/handle.h"
#include "db/message_record.h"
#include "db/outbox.h"
#include "harness.h"
#include "models/outbox.h"
#include "sync/imap_connect.h"
#include "sync/queue_worker.h"
#include "sync/strategies.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace qm = quillmar;

namespace {

constexpr int kChanges = 200;
constexpr auto kTick = 500ms;

template <class T>
T must(qm::Result<T> r, const char* what) {
    if (!r) bench::die(std::string(what) + ": " + r.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::string message(const std::string& subject, const std::string& email) {
    return "From: " + email + "\r\nTo: " + email + "\r\nSubject: " + subject +
           "\r\nDate: Tue, 05 Mar 2024 10:00:00 +0000\r\nMessage-ID: <" + subject +
           "@bench.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nBody.\r\n";
}

// The second connection, on its own thread: idles on INBOX the whole run,
// so that both sides meet the server's own delay in pushing changes, and
// reads back both messages' flags after each FETCH it is told of.
class Observer {
public:
    struct Seen {
        std::chrono::steady_clock::time_point at;
        bool ours = false, reference = false;  // \Flagged now
    };

    Observer(const std::string& email, const std::string& password, const qm::config::Config& cfg, uint32_t ourUID,
             uint32_t referenceUID)
        : c_(must(qm::sync::connectIMAP(email, password, cfg), "observer connect")), ourUID_(ourUID),
          referenceUID_(referenceUID) {
        must(c_.select("INBOX"), "observer select");
        thread_ = std::thread([this] { run(); });
    }
    ~Observer() {
        c_.stopIdle();
        thread_.join();
    }

    // The first flag change reported after `since`; a change that never
    // shows ends the run.
    Seen waitForChange(std::chrono::steady_clock::time_point since) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, 30s, [&] { return failed_ || (!seen_.empty() && seen_.back().at >= since); }))
            bench::die("the server reported no flag change within 30 s");
        if (failed_) bench::die("observer: " + error_);
        for (const auto& s : seen_)
            if (s.at >= since) return s;
        return seen_.back();
    }

private:
    void run() {
        for (;;) {
            auto u = c_.idle();
            if (!u) return fail(u.error().message);
            if (u->stopped) return;
            if (!u->flagsChanged) continue;
            Seen s{std::chrono::steady_clock::now()};
            auto fetched = c_.uidFetch(qm::imap::SequenceSet::of(std::vector<uint32_t>{ourUID_, referenceUID_}),
                                       qm::imap::FetchItems{.uid = true, .flags = true, .bodySlice = std::nullopt},
                                       [&](std::vector<qm::imap::FetchedMessage>& chunk) {
                                           for (const auto& m : chunk) {
                                               if (m.uid == ourUID_) s.ours = m.hasFlag("\\Flagged");
                                               if (m.uid == referenceUID_) s.reference = m.hasFlag("\\Flagged");
                                           }
                                           return true;
                                       });
            if (!fetched) return fail(fetched.error().message);
            std::lock_guard lock(mu_);
            seen_.push_back(s);
            cv_.notify_all();
        }
    }
    void fail(std::string why) {
        std::lock_guard lock(mu_);
        failed_ = true;
        error_ = std::move(why);
        cv_.notify_all();
    }

    qm::imap::Client c_;
    uint32_t ourUID_, referenceUID_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;  // guarded by mu_
    bool failed_ = false;     // guarded by mu_
    std::string error_;       // guarded by mu_
    std::thread thread_;
};

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main() {
    const std::string tag = "qm-bench-queue-" + std::to_string(::getpid());
    const fs::path work = fs::temp_directory_path() / tag;
    fs::create_directories(work);
    const std::string script = std::string(QM_BENCH_DIR) + "/../scripts/services/dovecot.sh";
    const fs::path state = work / "state" / "dovecot";
    bench::cleanup = [&] {
        (void)std::system(("'" + script + "' stop '" + state.string() + "' >/dev/null 2>&1").c_str());
        fs::remove_all(work);
    };
    if (std::system(("'" + script + "' start '" + state.string() + "' >/dev/null").c_str()) != 0)
        bench::die("dovecot did not start");
    auto env = bench::readEnvFile(work / "state" / "dovecot.env");
    const int port = std::atoi(env["DOVECOT_PORT"].c_str());
    const std::string email = "queue@" + env["DOVECOT_FRESH_DOMAIN"];
    const std::string password = env["DOVECOT_FRESH_PASSWORD"];
    for (const char* subject : {"ours", "reference"}) {
        const std::string save = "doveadm -c '" + env["DOVECOT_CONF"] + "' save -u '" + email + "' -m INBOX";
        std::FILE* p = ::popen(save.c_str(), "w");
        const std::string m = message(subject, email);
        if (!p || std::fwrite(m.data(), 1, m.size(), p) != m.size() || ::pclose(p) != 0) bench::die("doveadm save");
    }

    qm::config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = (work / "queue.db").string();
    cfg.setMailServers({"127.0.0.1", port, false}, {"127.0.0.1", 25, false});
    cfg.mailCAFile = env["DOVECOT_CA_FILE"];
    must(qm::db::connect(cfg), "connect");
    auto pool = qm::db::poolIfConnected();
    auto stored = must(cfg.encryptPassword(password), "encrypt password");
    must(pool->exec("INSERT INTO users (email, encrypted_password) VALUES (?, ?)", {email, stored}), "add user");
    {
        auto c = must(qm::sync::connectIMAP(email, password, cfg), "sync connect");
        must(qm::sync::syncMailbox({}, c, email, "INBOX"), "sync INBOX");
        (void)c.logout();
    }
    auto id = pool->scalar<int64_t>("SELECT id FROM messages WHERE email = ? AND subject = 'ours'", {email});
    if (!id || !*id) bench::die("the synchronised message is missing");
    const int64_t ourID = **id;
    const uint32_t ourUID = 1, referenceUID = 2;

    qm::sync::QueueWorkerOptions options;
    options.nodeID = "bench:1";
    options.tick = kTick;
    qm::sync::QueueWorker worker(cfg, std::move(options));
    worker.start();
    Observer observer(email, password, cfg, ourUID, referenceUID);

    // Time between clicks, which the timings leave out: changes fall at every
    // phase of the worker's tick, as a user's do.
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> think(0, 500);

    std::vector<double> ours, reference;
    for (int i = 0; i < kChanges; ++i) {
        const bool star = i % 2 == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(think(rng)));

        auto start = std::chrono::steady_clock::now();
        must(qm::db::setMessageStarred(*pool, email, ourID, star), "star in the store");
        must(qm::db::enqueueOutbox(*pool, email, qm::models::kOpSetFlagged, std::vector<int64_t>{ourID}, star),
             "queue the change");
        auto seen = observer.waitForChange(start);
        ours.push_back(ms(seen.at - start));
        if (seen.ours != star) bench::die("our change did not reach the server");

        // Every fourth change: the reference's time does not depend on a
        // phase, and the run must stay well within five minutes.
        if (i % 4 != 0) continue;
        const bool referenceStar = (i / 4) % 2 == 0;
        start = std::chrono::steady_clock::now();
        {
            auto c = must(qm::sync::connectIMAP(email, password, cfg), "reference connect");
            must(c.select("INBOX"), "reference select");
            must(
                c.uidStore(qm::imap::SequenceSet::single(referenceUID),
                           referenceStar ? qm::imap::StoreMode::Add : qm::imap::StoreMode::Remove, {"\\Flagged"}, true),
                "reference store");
            (void)c.logout();
        }
        seen = observer.waitForChange(start);
        reference.push_back(ms(seen.at - start));
        if (seen.reference != referenceStar) bench::die("the reference change did not reach the server");
    }
    worker.stop();

    auto done = pool->scalar<int64_t>("SELECT COUNT(*) FROM imap_outbox WHERE status = 'done'");
    if (!done || !*done || **done != kChanges) bench::die("not every queued change was done");

    const double oursMedian = percentile(ours, 0.5), referenceMedian = percentile(reference, 0.5);
    std::printf("%-44s %10.1f ms median %10.1f ms p99\n", "store change to server FETCH, queue worker", oursMedian,
                percentile(ours, 0.99));
    std::printf("%-44s %10.1f ms median %10.1f ms p99\n", "bare client: connect, login, select, store", referenceMedian,
                percentile(reference, 0.99));
    std::printf("%-44s %10.1f ms (mean wait for it %.1f ms)\n", "one worker tick", ms(kTick), ms(kTick) / 2);
    pool->close();
    if (auto c = std::exchange(bench::cleanup, nullptr)) c();
    bench::printRatio(oursMedian, referenceMedian + ms(kTick) / 2);
    return 0;
}
