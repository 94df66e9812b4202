// A first synchronisation of a 10,000-message inbox from a private Dovecot
// into a new SQLite file, against the wire's own limit: the same UID FETCH read
// and thrown away by a bare socket client, in the same run. Then the peak
// memory the synchronisation adds, at 10,000 and at 50,000 messages: it must
// not grow with the folder, as the FETCH is cut into bounded chunks.
#include "config/config.h"
#include "db/connect.h"
#include "db/handle.h"
#include "harness.h"
#include "sync/full_sync.h"
#include "sync/imap_connect.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 5;
constexpr int kSmall = 10000;
constexpr int kLarge = 50000;
const std::string kPassword = "bench-pass-1";

// Stops the server and removes the folders; set once the server is started.
std::function<void()> cleanup;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_sync: %s\n", what.c_str());
    if (auto c = std::exchange(cleanup, nullptr)) c();
    std::exit(1);
}

template <class T>
void must(const quillmar::Result<T>& r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().message);
}

std::string user(int messages) { return "sync" + std::to_string(messages) + "@example.test"; }

// KEY=VALUE lines of the env file the service script writes.
std::map<std::string, std::string> readEnv(const fs::path& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

// A Maildir written straight to disk, the source of one import into the
// server's store: far faster than any delivery path. Senders, subjects and threads vary the
// way a real inbox does, so ingest meets both new and known correspondents.
void writeMaildir(const fs::path& home, int messages) {
    const fs::path cur = home / "Maildir" / "cur";
    fs::create_directories(cur);
    fs::create_directories(home / "Maildir" / "new");
    fs::create_directories(home / "Maildir" / "tmp");
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffffff; };
    const char* words[] = {"invoice", "meeting", "report", "lunch", "release", "budget", "review", "travel"};
    std::string text;
    for (int i = 1; i <= messages; ++i) {
        const unsigned sender = next() % 500, word = next() % 8, day = 1 + next() % 28;
        text.clear();
        text += "From: Sender " + std::to_string(sender) + " <sender" + std::to_string(sender) + "@example" +
                std::to_string(sender % 17) + ".test>\r\n";
        text += "To: Bench User <" + user(messages) + ">, other@example.test\r\n";
        if (i % 5 == 0) text += "Cc: cc" + std::to_string(sender % 9) + "@example.test\r\n";
        text += i % 7 == 0 ? "Subject: =?UTF-8?Q?Caf=C3=A9_" + std::string(words[word]) + "?= " + std::to_string(i) + "\r\n"
                           : "Subject: Re: " + std::string(words[word]) + " number " + std::to_string(i) + "\r\n";
        text += "Date: Mon, " + std::to_string(day) + " Jan 2024 10:" + std::to_string(10 + i % 50) + ":00 +0000\r\n";
        text += "Message-ID: <m" + std::to_string(i) + "." + std::to_string(next()) + "@example.test>\r\n";
        if (i % 3 == 0) text += "In-Reply-To: <m" + std::to_string(i - 1) + "@example.test>\r\n";
        text += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
        for (int l = 0; l < 8; ++l) text += "Line " + std::to_string(l) + " of a message body about a " + words[word] + ".\r\n";
        // Every third message read: the flags pass through ingest as well.
        const std::string name = std::to_string(1700000000 + i) + ".M" + std::to_string(i) + "P1.bench:2," +
                                 (i % 3 == 0 ? "S" : "");
        std::FILE* f = std::fopen((cur / name).c_str(), "wb");
        if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
            die("cannot write " + (cur / name).string());
    }
}

void chownTree(const fs::path& root) {
    const passwd* pw = getpwnam("nobody");
    const group* gr = getgrnam("nogroup");
    if (!pw || !gr) die("no user nobody / group nogroup");
    auto own = [&](const fs::path& p) {
        if (::chown(p.c_str(), pw->pw_uid, gr->gr_gid) != 0) die("chown " + p.string());
    };
    own(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) own(e.path());
}

// The wire's limit: log in, EXAMINE, the one UID FETCH, everything read and
// dropped until the tagged answer. Returns the bytes received.
size_t bareFetch(int port, const std::string& email) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bare connect");
    std::vector<char> buf(1 << 16);
    std::string tail;
    size_t total = 0;
    // Reads until a line begins with the tag; keeps only the last bytes.
    auto until = [&](const std::string& tag) {
        const std::string mark = "\n" + tag + " ";
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) die("bare read");
            total += size_t(n);
            tail.append(buf.data(), size_t(n));
            if (auto at = tail.find(mark); at != std::string::npos) {
                if (tail.compare(at + mark.size(), 2, "OK") != 0) die("bare " + tag + ": " + tail.substr(at));
                tail.clear();
                return;
            }
            if (tail.size() > 64) tail.erase(0, tail.size() - 64);
        }
    };
    auto send = [&](const std::string& line) {
        if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) die("bare write");
    };
    tail = "\n";  // the greeting is the first line
    send("a1 LOGIN " + email + " " + kPassword + "\r\n");
    until("a1");
    send("a2 EXAMINE INBOX\r\n");
    until("a2");
    send("a3 UID FETCH 1:* (UID FLAGS ENVELOPE RFC822.SIZE INTERNALDATE)\r\n");
    until("a3");
    send("a4 LOGOUT\r\n");
    ::close(fd);
    return total;
}

// A new SQLite file with the user in it, as the process-wide handle.
void freshStore(const fs::path& file, const std::string& email) {
    fs::remove(file);
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
    quillmar::config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = file.string();
    must(quillmar::db::connect(cfg), "connect");
    must(quillmar::db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {email}), "add user");
}

void pointAtServer(quillmar::config::Config& cfg, int port) {
    cfg.setMailServers({"127.0.0.1", port, false}, {"127.0.0.1", 25, false});
}

long statusKB(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// The child of the memory part: the store opened, then the peak before and
// after one full synchronisation on stdout.
int syncChild(int port, const std::string& email, const std::string& dbFile, const std::string& caFile) {
    quillmar::sync::setIMAPCAFile(caFile);
    freshStore(dbFile, email);
    quillmar::config::Config cfg;
    pointAtServer(cfg, port);
    const long before = statusKB("VmHWM:");
    must(quillmar::sync::fullSync(email, kPassword, cfg), "full sync");
    const long after = statusKB("VmHWM:");
    auto n = quillmar::db::poolIfConnected()->scalar<int64_t>("SELECT COUNT(*) FROM messages WHERE email = ?", {email});
    std::printf("%ld %ld %lld\n", before, after, n && *n ? static_cast<long long>(**n) : -1LL);
    return 0;
}

struct Peak {
    long beforeKB = 0, afterKB = 0, maxrssKB = 0;
    long long stored = 0;
};

Peak measurePeak(int port, int messages, const fs::path& dbFile, const std::string& caFile) {
    int out[2];
    if (::pipe(out) != 0) die("pipe");
    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl("/proc/self/exe", "bench_sync", "--sync-child", std::to_string(port).c_str(), user(messages).c_str(),
                dbFile.c_str(), caFile.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("sync child failed");
    Peak p;
    if (std::sscanf(text.c_str(), "%ld %ld %lld", &p.beforeKB, &p.afterKB, &p.stored) != 3) die("child: " + text);
    p.maxrssKB = usage.ru_maxrss;
    return p;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double secondsOf(const std::function<void()>& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--sync-child")
        return syncChild(std::atoi(argv[2]), argv[3], argv[4], argv[5]);

    const std::string tag = "qm-bench-sync-" + std::to_string(getpid());
    const fs::path work = fs::temp_directory_path() / tag;
    // The mail itself on a memory file system when there is one: the disk
    // would time its own small-file writes, not the IMAP server.
    const fs::path homes = fs::exists("/dev/shm") ? fs::path("/dev/shm") / tag : work / "homes";
    fs::create_directories(work);
    fs::create_directories(homes);
    fs::permissions(homes, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    const std::string script = std::string(QM_BENCH_DIR) + "/../scripts/services/dovecot.sh";
    const fs::path state = work / "state" / "dovecot";
    auto stop = [&] {
        (void)std::system(("'" + script + "' stop '" + state.string() + "' >/dev/null 2>&1").c_str());
        fs::remove_all(work);
        fs::remove_all(homes);
    };
    cleanup = stop;
    if (std::system(("'" + script + "' start '" + state.string() + "' >/dev/null").c_str()) != 0)
        die("dovecot did not start");
    auto env = readEnv(work / "state" / "dovecot.env");
    const int port = std::atoi(env["DOVECOT_PORT"].c_str());
    // The server offers STARTTLS and the client takes it, with the private CA.
    const std::string caFile = env["DOVECOT_CA_FILE"];
    quillmar::sync::setIMAPCAFile(caFile);

    // Users first, so that the import below finds them: each home holds the
    // server's own store (the format every test uses); the generated Maildir
    // is only its source and is removed once imported.
    {
        std::ofstream users(env["DOVECOT_USERS_FILE"], std::ios::app);
        for (int n : {kSmall, kLarge}) {
            const fs::path home = homes / user(n);
            fs::create_directories(home);
            chownTree(home);
            users << user(n) << ":{PLAIN}" << kPassword << "::::" << home.string() << "::\n";
        }
    }
    ::sleep(2);  // the servers read the passwd-file at most once a second
    for (int n : {kSmall, kLarge}) {
        auto start = std::chrono::steady_clock::now();
        const fs::path source = homes / ("source-" + std::to_string(n));
        writeMaildir(source, n);
        chownTree(source);
        const std::string import = "doveadm -c '" + env["DOVECOT_CONF"] + "' import -u '" + user(n) + "' maildir:'" +
                                   (source / "Maildir").string() + "' '' all";
        if (std::system(import.c_str()) != 0) die("doveadm import failed for " + user(n));
        fs::remove_all(source);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%-40s %12.2f s\n", ("generated " + std::to_string(n) + " messages").c_str(), took.count());
    }

    // The first reading of each folder builds the server's index and cache;
    // every measured round after it meets the same warm server.
    for (int n : {kSmall, kLarge}) {
        double s = secondsOf([&] { bareFetch(port, user(n)); });
        std::printf("%-40s %12.2f s\n", ("server warm-up " + std::to_string(n)).c_str(), s);
    }

    quillmar::config::Config cfg;
    pointAtServer(cfg, port);
    const fs::path dbFile = work / "sync.db";
    std::vector<double> bare, full;
    size_t bytes = 0;
    for (int r = 0; r < kRounds; ++r) {
        bare.push_back(secondsOf([&] { bytes = bareFetch(port, user(kSmall)); }));
        freshStore(dbFile, user(kSmall));
        full.push_back(secondsOf([&] { must(quillmar::sync::fullSync(user(kSmall), kPassword, cfg), "full sync"); }));
        auto n = quillmar::db::poolIfConnected()->scalar<int64_t>("SELECT COUNT(*) FROM messages WHERE email = ?", {user(kSmall)});
        if (!n || !*n || **n != kSmall) die("full sync stored " + std::to_string(n && *n ? **n : -1) + " messages");
        quillmar::db::poolIfConnected()->close();
    }
    const double bareS = median(bare), fullS = median(full);
    std::printf("%-40s %12.2f ms  (%zu bytes)\n", "bare UID FETCH 1:*, 10000", bareS * 1e3, bytes);
    std::printf("%-40s %12.2f ms\n", "full sync into new SQLite, 10000", fullS * 1e3);

    const Peak small = measurePeak(port, kSmall, work / "peak-small.db", caFile);
    const Peak large = measurePeak(port, kLarge, work / "peak-large.db", caFile);
    for (const auto& [n, p] : {std::pair{kSmall, small}, std::pair{kLarge, large}})
        std::printf("%-40s %8ld KB  (VmHWM %ld -> %ld KB, maxrss %ld KB, %lld stored)\n",
                    ("peak growth of the sync, " + std::to_string(n)).c_str(), p.afterKB - p.beforeKB, p.beforeKB,
                    p.afterKB, p.maxrssKB, p.stored);
    if (small.stored != kSmall || large.stored != kLarge) die("the memory runs did not store every message");

    std::exchange(cleanup, nullptr)();
    bench::printRatio(fullS, bareS);
    return 0;
}
