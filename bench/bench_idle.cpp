// A thousand users' real-time loops idling against a private Dovecot: the
// process's threads and resident memory with every loop in IDLE, then the
// delivery latency (LMTP accepted to new_message published) over 200
// deliveries spread over the users, against a bare IDLE client on one
// connection measuring LMTP accepted to its "* n EXISTS" in the same rounds.
#include "config/config.h"
#include "db/connect.h"
#include "db/handle.h"
#include "db/labels.h"
#include "harness.h"
#include "sync/events.h"
#include "sync/imap_connect.h"
#include "sync/realtime.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Drives one IdleRegistry with a loop for each user and measures it from outside. The loops'
// events come back through a sink into Arrivals, whose locked map from subject to publishing time
// is the state the event side shares with the delivering threads. The order in main matters:
// thread and memory figures are read once before the loops start and once after a warm-up message
// to each user has been announced, and only then are the reference connection and the per-round
// threads created. Each latency round runs one delivery to a loop and one to the reference side by
// side and joins both before the next.
constexpr int kUsers = 1000;
constexpr int kDeliveries = 200;
constexpr int kMaxThreads = 32;
// In kB, the unit /proc/self/status uses: 200 * 1024 = 204800.
constexpr long kMaxRssKB = 200 * 1024;

// The field name must include its colon. atol skips the blanks after it and stops at the unit, so
// "VmRSS:   51200 kB" gives 51200. Without a matching line the result is -1.
long statusValue(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// One LMTP connection; deliver() returns once the server has accepted the
// message (its 250 after the data).
class Lmtp {
public:
    explicit Lmtp(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The copy takes the terminating zero along when it fits, and stops one byte short of the
        // array, whose last byte is still zero from the initialiser.
        std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            bench::die("lmtp connect " + path + ": " + std::strerror(errno));
        // The server speaks first, so its greeting has to be consumed before LHLO; otherwise the
        // 220 would be taken for the answer to LHLO.
        expect("220");
        send("LHLO bench.test\r\n");
        expect("250");
    }
    ~Lmtp() {
        send("QUIT\r\n");
        ::close(fd_);
    }
    // Each command waits for its reply before the next goes out, and the connection is ready for
    // another message afterwards; the warm-up sends all of its messages over one. The subject also
    // forms the Message-ID and is the key in Arrivals, so callers keep it unique.
    void deliver(const std::string& to, const std::string& subject) {
        send("MAIL FROM:<sender@example.test>\r\n");
        expect("250");
        send("RCPT TO:<" + to + ">\r\n");
        expect("250");
        send("DATA\r\n");
        expect("354");
        // The line with a lone dot ends the data. No other line of this text starts with a dot, so
        // none needs doubling.
        send("From: Sender <sender@example.test>\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <" +
             subject + "@bench.test>\r\nDate: Tue, 05 Mar 2024 10:00:00 +0000\r\n\r\nHello.\r\n.\r\n");
        // LMTP answers once per recipient after the data; with one recipient there is one reply to
        // read.
        expect("250");
    }

private:
    void send(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
            // closed peer into an error return instead of a SIGPIPE that would end the process.
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) bench::die("lmtp send failed");
            done += static_cast<size_t>(n);
        }
    }
    // Reads one whole reply, which may span several lines, and dies if a line of it carries
    // another code.
    void expect(const std::string& code) {
        for (;;) {
            size_t eol;
            while ((eol = buf_.find("\r\n")) == std::string::npos) {
                char tmp[1024];
                ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
                if (n <= 0) bench::die("lmtp connection closed");
                buf_.append(tmp, static_cast<size_t>(n));
            }
            std::string line = buf_.substr(0, eol);
            buf_.erase(0, eol + 2);
            if (line.compare(0, 3, code) != 0) bench::die("lmtp: expected " + code + ", got " + line);
            // "250-SIZE" has a dash in fourth place and announces more lines; "250 OK" has a space
            // and is the last. A bare "250" also counts as the last.
            if (line.size() < 4 || line[3] == ' ') return;
        }
    }
    int fd_ = -1;
    // Bytes received beyond the line last consumed; they stay here for the next expect().
    std::string buf_;
};

// When each subject's new_message was published.
class Arrivals {
public:
    void add(const std::string& subject) {
        {
            std::lock_guard lock(mu_);
            // emplace leaves an existing entry alone, so a subject published twice keeps its first
            // time.
            at_.emplace(subject, Clock::now());
        }
        // Waiters look for different subjects or counts, so waking just one could wake the wrong
        // one.
        cv_.notify_all();
    }
    bool waitFor(const std::string& subject, Clock::time_point& when, std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        // The predicate is tested before sleeping, so an arrival that came before the call is
        // found at once. On a timeout the caller's time point is left untouched.
        if (!cv_.wait_for(lock, limit, [&] { return at_.contains(subject); })) return false;
        when = at_[subject];
        return true;
    }
    size_t count() const {
        std::lock_guard lock(mu_);
        return at_.size();
    }
    // Counts distinct subjects since the start, not events: a repeated subject does not bring the
    // count nearer to n.
    bool waitCount(size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return at_.size() >= n; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<std::string, Clock::time_point> at_;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The same address names the database row, the IMAP login and the LMTP recipient, so all three
// must go through here.
std::string userName(int i) { return "idle" + std::to_string(i) + "@fresh.example.test"; }

}  // namespace

int main() {
    // Two descriptors per connection (the socket and its wake-up): more than
    // the usual soft limit of 1024.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const std::string tag = "qm-bench-idle-" + std::to_string(getpid());
    const fs::path work = fs::temp_directory_path() / tag;
    fs::create_directories(work);
    const std::string script = std::string(QM_BENCH_DIR) + "/../scripts/services/dovecot.sh";
    const fs::path state = work / "state" / "dovecot";
    std::unique_ptr<quillmar::sync::IdleRegistry> registry;
    // Captures main's locals by reference, so it has to run before main returns. The loops are
    // stopped ahead of the server they are connected to and of the directory that holds their
    // database.
    bench::cleanup = [&] {
        if (registry) registry->stop();
        (void)std::system(("'" + script + "' stop '" + state.string() + "' >/dev/null 2>&1").c_str());
        fs::remove_all(work);
    };
    if (std::system(("'" + script + "' start '" + state.string() + "' >/dev/null").c_str()) != 0)
        bench::die("dovecot did not start");
    auto env = bench::readEnvFile(work / "state" / "dovecot.env");
    const int port = std::atoi(env["DOVECOT_PORT"].c_str());
    const std::string password = env["DOVECOT_FRESH_PASSWORD"];
    const std::string lmtpSocket = env["DOVECOT_LMTP_SOCKET"];

    quillmar::config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = (work / "idle.db").string();
    cfg.setMailServers({"127.0.0.1", port, false}, {"127.0.0.1", 25, false});
    cfg.mailCAFile = env["DOVECOT_CA_FILE"];
    bench::must(quillmar::db::connect(cfg), "connect");
    for (int i = 0; i < kUsers; ++i) {
        bench::must(quillmar::db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {userName(i)}),
                    "add user");
        bench::must(quillmar::db::ensureSystemLabels(*quillmar::db::poolIfConnected(), userName(i)), "system labels");
    }

    // Read after the database is open and filled, so that the setup's memory is in the base figure
    // and not charged to the loops.
    const long threadsBefore = statusValue("Threads:");
    const long rssBefore = statusValue("VmRSS:");
    Arrivals arrivals;
    std::atomic<int> connects{0}, failures{0};
    quillmar::sync::RealtimeDeps deps;
    deps.connect = [&](const std::string& email, const std::string& pw) {
        auto c = quillmar::sync::connectIMAP(email, pw, cfg);
        // The conditional yields the counter itself, so the single increment lands on whichever
        // one was chosen.
        ++(c ? connects : failures);
        if (!c) std::fprintf(stderr, "connect %s: %s\n", email.c_str(), c.error().message.c_str());
        return c;
    };
    deps.events = quillmar::sync::sinkOf([&](const std::string&, const std::string& type, const nlohmann::json& data) {
        if (type == "new_message") arrivals.add(data.value("subject", ""));
    });
    registry = std::make_unique<quillmar::sync::IdleRegistry>(deps);

    auto started = Clock::now();
    for (int i = 0; i < kUsers; ++i) registry->startIdleLoop(userName(i), password);
    // One message for every user: once each is announced, every loop is past
    // its first check and in IDLE.
    {
        Lmtp lmtp(lmtpSocket);
        // Each subject is unique and goes to one user, so kUsers distinct arrivals mean that every
        // user's loop has announced its message.
        for (int i = 0; i < kUsers; ++i) lmtp.deliver(userName(i), "warm-" + std::to_string(i));
    }
    if (!arrivals.waitCount(kUsers, 120s))
        bench::die("only " + std::to_string(arrivals.count()) + " loops announced their first message (" +
                   std::to_string(failures.load()) + " failed connections)");
    std::printf("%-44s %10.2f s\n", "1000 loops connected and idling",
                std::chrono::duration<double>(Clock::now() - started).count());
    // Reaching the count does not rule out failed attempts along the way; a single one ends the
    // run.
    if (failures.load() != 0) bench::die(std::to_string(failures.load()) + " connections failed");

    // Taken before the reference connection and the round threads exist, so neither is counted.
    const long threads = statusValue("Threads:");
    const long rss = statusValue("VmRSS:");
    std::printf("%-44s %10ld (before the loops %ld)\n", "threads with 1000 loops idling", threads, threadsBefore);
    std::printf("%-44s %10ld KB (before the loops %ld KB)\n", "resident memory with 1000 loops idling", rss, rssBefore);

    // The reference: one bare IDLE connection, woken by its socket.
    const std::string refUser = "idle-reference@fresh.example.test";
    auto ref = quillmar::sync::connectIMAP(refUser, password, cfg);
    bench::must(ref, "reference connect");
    auto refSel = ref->select("INBOX");
    bench::must(refSel, "reference select");
    // The mailbox size so far; each round expects exactly one message more.
    uint32_t refCount = refSel->exists;
    bench::must(ref->beginIdle(), "reference idle");

    std::vector<double> ours, reference;
    for (int i = 0; i < kDeliveries; ++i) {
        // Steps of 7 share no factor with 1000, so the 200 deliveries reach 200 different users:
        // 0, 7, ... 994 for i = 142, then 1 for i = 143.
        const std::string to = userName((i * 7) % kUsers);
        const std::string subject = "latency-" + std::to_string(i);
        double ourMs = 0, refMs = 0;
        std::thread mine([&] {
            Lmtp lmtp(lmtpSocket);
            lmtp.deliver(to, subject);
            // The clock starts after the server's 250, so connecting and sending are not counted.
            // A loop that publishes before this thread reads the clock gives a slightly negative
            // figure.
            auto accepted = Clock::now();
            Clock::time_point published;
            if (!arrivals.waitFor(subject, published, 60s)) bench::die("no new_message for " + subject);
            ourMs = std::chrono::duration<double, std::milli>(published - accepted).count();
        });
        std::thread bare([&] {
            Lmtp lmtp(lmtpSocket);
            lmtp.deliver(refUser, subject);
            auto accepted = Clock::now();
            for (;;) {
                // Asked before polling, so news that is already there ends the loop without a
                // wait.
                auto news = ref->idleNews();
                bench::must(news, "reference idle");
                if (*news) break;
                pollfd p{ref->socket(), POLLIN, 0};
                if (::poll(&p, 1, 60000) <= 0) bench::die("the reference saw no EXISTS");
            }
            // Read before endIdle(), which keeps the DONE exchange out of the figure.
            refMs = std::chrono::duration<double, std::milli>(Clock::now() - accepted).count();
            auto upd = ref->endIdle();
            bench::must(upd, "reference DONE");
            // Exactly one more message proves that this round's delivery caused the wake-up. The
            // connection then re-enters IDLE, ready before the next round delivers.
            if (!upd->exists || *upd->exists != refCount + 1)
                bench::die("the reference saw EXISTS " + std::to_string(upd->exists.value_or(0)) + ", not " +
                           std::to_string(refCount + 1));
            refCount = *upd->exists;
            bench::must(ref->beginIdle(), "reference idle");
        });
        mine.join();
        bare.join();
        // Both threads have been joined, so their results can be read without a lock.
        ours.push_back(ourMs);
        reference.push_back(refMs);
    }
    (void)ref->endIdle();
    (void)ref->logout();

    std::printf("%-44s %10.2f ms (p99 %.2f ms)\n", "loop: LMTP accepted -> new_message, median", percentile(ours, 0.5),
                percentile(ours, 0.99));
    std::printf("%-44s %10.2f ms (p99 %.2f ms)\n", "bare IDLE: LMTP accepted -> EXISTS, median",
                percentile(reference, 0.5), percentile(reference, 0.99));
    // The thread limit is inclusive and the memory limit is not. The outcome is only printed; it
    // does not change the exit status.
    const bool threadsOK = threads <= kMaxThreads, rssOK = rss < kMaxRssKB;
    std::printf("%-44s %10s\n", "threads <= 32, resident < 200 MB", threadsOK && rssOK ? "met" : "NOT MET");

    // The exchange empties the global before the call, so the cleanup cannot run a second time.
    std::exchange(bench::cleanup, nullptr)();
    bench::printRatio(percentile(ours, 0.5), percentile(reference, 0.5));
    return 0;
}
