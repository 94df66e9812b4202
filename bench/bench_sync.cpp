// A first synchronisation of a 10,000-message inbox from a private Dovecot
// into a new SQLite file, against the two limits of that job in the same run:
// the same UID FETCH read and thrown away by a bare socket client, and the
// same rows written into a new file of the same schema by the fastest writer
// on the raw sqlite3 API, the two run at once (the sync overlaps them too).
// Then the peak
// memory the synchronisation adds, at 10,000 and at 50,000 messages: it must
// not grow with the folder, as the FETCH is cut into bounded chunks.
#include "config/config.h"
#include "db/connect.h"
#include "db/handle.h"
#include "harness.h"
#include "raw_sqlite.h"
#include "sync/full_sync.h"
#include "sync/imap_connect.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include <utility>
#include <variant>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 5;
constexpr int kSmall = 10000;
constexpr int kLarge = 50000;
const std::string kPassword = "bench-pass-1";

std::string user(int messages) { return "sync" + std::to_string(messages) + "@example.test"; }

// KEY=VALUE lines of the env file the service script writes.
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
        text += i % 7 == 0
                    ? "Subject: =?UTF-8?Q?Caf=C3=A9_" + std::string(words[word]) + "?= " + std::to_string(i) + "\r\n"
                    : "Subject: Re: " + std::string(words[word]) + " number " + std::to_string(i) + "\r\n";
        text += "Date: Mon, " + std::to_string(day) + " Jan 2024 10:" + std::to_string(10 + i % 50) + ":00 +0000\r\n";
        text += "Message-ID: <m" + std::to_string(i) + "." + std::to_string(next()) + "@example.test>\r\n";
        if (i % 3 == 0) text += "In-Reply-To: <m" + std::to_string(i - 1) + "@example.test>\r\n";
        text += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
        for (int l = 0; l < 8; ++l)
            text += "Line " + std::to_string(l) + " of a message body about a " + words[word] + ".\r\n";
        // Every third message read: the flags pass through ingest as well.
        const std::string name =
            std::to_string(1700000000 + i) + ".M" + std::to_string(i) + "P1.bench:2," + (i % 3 == 0 ? "S" : "");
        std::FILE* f = std::fopen((cur / name).c_str(), "wb");
        if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
            bench::die("cannot write " + (cur / name).string());
    }
}

void chownTree(const fs::path& root) {
    const passwd* pw = getpwnam("nobody");
    const group* gr = getgrnam("nogroup");
    if (!pw || !gr) bench::die("no user nobody / group nogroup");
    auto own = [&](const fs::path& p) {
        if (::chown(p.c_str(), pw->pw_uid, gr->gr_gid) != 0) bench::die("chown " + p.string());
    };
    own(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) own(e.path());
}

// The wire's limit: STARTTLS (as the sync takes it, with the same CA),
// log in, EXAMINE, the one UID FETCH, everything read and dropped until the
// tagged answer. Returns the bytes received.
size_t bareFetch(int port, const std::string& email, const std::string& caFile) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) bench::die("bare connect");
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::vector<char> buf(1 << 16);
    std::string tail;
    size_t total = 0;
    auto readSome = [&]() -> ssize_t {
        if (!ssl) return ::read(fd, buf.data(), buf.size());
        int n = SSL_read(ssl, buf.data(), int(buf.size()));
        return n > 0 ? n : -1;
    };
    // Reads until a line begins with the tag; keeps only the last bytes.
    auto until = [&](const std::string& tag) {
        const std::string mark = "\n" + tag + " ";
        for (;;) {
            ssize_t n = readSome();
            if (n <= 0) bench::die("bare read");
            total += size_t(n);
            tail.append(buf.data(), size_t(n));
            if (auto at = tail.find(mark); at != std::string::npos) {
                if (tail.compare(at + mark.size(), 2, "OK") != 0) bench::die("bare " + tag + ": " + tail.substr(at));
                tail.clear();
                return;
            }
            if (tail.size() > 64) tail.erase(0, tail.size() - 64);
        }
    };
    auto send = [&](const std::string& line) {
        bool ok = ssl ? SSL_write(ssl, line.data(), int(line.size())) == int(line.size())
                      : ::write(fd, line.data(), line.size()) == ssize_t(line.size());
        if (!ok) bench::die("bare write");
    };
    // The greeting, then the upgrade; the greeting's line ends before STARTTLS's answer.
    for (;;) {
        ssize_t n = readSome();
        if (n <= 0) bench::die("bare greeting");
        tail.append(buf.data(), size_t(n));
        if (tail.find("\r\n") != std::string::npos) break;
    }
    tail = "\n";
    send("a0 STARTTLS\r\n");
    until("a0");
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) bench::die("bare TLS context");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "127.0.0.1");
    if (SSL_connect(ssl) != 1) bench::die("bare TLS handshake");
    tail = "\n";
    send("a1 LOGIN " + email + " " + kPassword + "\r\n");
    until("a1");
    send("a2 EXAMINE INBOX\r\n");
    until("a2");
    send("a3 UID FETCH 1:* (UID FLAGS ENVELOPE RFC822.SIZE INTERNALDATE)\r\n");
    until("a3");
    send("a4 LOGOUT\r\n");
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return total;
}

// One stored cell, copied out of a file and written again as it was.
using Cell = std::variant<std::monostate, int64_t, double, std::string, std::vector<unsigned char>>;
struct TableRows {
    std::string name;
    std::vector<std::string> columns;
    int messageColumn = -1;  // the column holding the message id, when there is one
    std::vector<std::vector<Cell>> rows;
};

sqlite3* openRaw(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) bench::die("open " + file.string());
    return db;
}

void execRaw(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string why = err ? err : "?";
        sqlite3_free(err);
        bench::die(sql + ": " + why);
    }
}

int64_t countRaw(sqlite3* db, const std::string& table) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM \"" + table + "\"").c_str(), -1, &st, nullptr) != SQLITE_OK)
        bench::die("count " + table);
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
}

// The tables rows are written to. A full-text table and its shadow tables
// are left out, and so is label_state_keys: the triggers of the tables
// written fill them on both sides.
std::vector<std::string> tablesOf(sqlite3* db) {
    std::vector<std::string> out, virtualTables;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT name, sql LIKE 'CREATE VIRTUAL TABLE%' FROM sqlite_master WHERE type = 'table' AND "
                       "name NOT LIKE 'sqlite_%' ORDER BY name",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        (sqlite3_column_int(st, 1) ? virtualTables : out).push_back(std::move(name));
    }
    sqlite3_finalize(st);
    std::erase_if(out, [&](const std::string& t) {
        return t == "label_state_keys" ||
               std::ranges::any_of(virtualTables, [&](const std::string& v) { return t.starts_with(v + "_"); });
    });
    return out;
}

// What the synchronisation added to a new store: every row of each table
// whose row count it changed. The messages table comes first, the labels
// right after, so that a writer in this order meets every foreign key.
std::vector<TableRows> rowsWrittenBySync(const fs::path& synced, const fs::path& fresh) {
    sqlite3* a = openRaw(synced);
    sqlite3* b = openRaw(fresh);
    std::vector<TableRows> out;
    for (const auto& t : tablesOf(a)) {
        if (countRaw(a, t) == countRaw(b, t)) continue;
        if (countRaw(b, t) != 0) bench::die("table " + t + " has rows before the sync and gets more");
        TableRows tr;
        tr.name = t;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(a, ("SELECT * FROM \"" + t + "\" ORDER BY rowid").c_str(), -1, &st, nullptr) !=
            SQLITE_OK)
            bench::die("read " + t);
        const int n = sqlite3_column_count(st);
        for (int i = 0; i < n; ++i) {
            tr.columns.emplace_back(sqlite3_column_name(st, i));
            // In messages itself, message_id is the Message-ID header.
            if (tr.columns.back() == (t == "messages" ? "id" : "message_id")) tr.messageColumn = i;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<Cell> row(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) {
                switch (sqlite3_column_type(st, i)) {
                    case SQLITE_INTEGER: row[size_t(i)] = int64_t(sqlite3_column_int64(st, i)); break;
                    case SQLITE_FLOAT: row[size_t(i)] = sqlite3_column_double(st, i); break;
                    case SQLITE_TEXT:
                        row[size_t(i)] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                                     size_t(sqlite3_column_bytes(st, i)));
                        break;
                    case SQLITE_BLOB: {
                        auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
                        row[size_t(i)] = std::vector<unsigned char>(p, p + sqlite3_column_bytes(st, i));
                        break;
                    }
                    default: break;
                }
            }
            tr.rows.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        out.push_back(std::move(tr));
    }
    sqlite3_close(a);
    sqlite3_close(b);
    auto rank = [](const TableRows& t) { return t.name == "labels" ? 0 : t.name == "messages" ? 1 : 2; };
    std::stable_sort(out.begin(), out.end(), [&](const auto& x, const auto& y) { return rank(x) < rank(y); });
    return out;
}

void bindCell(sqlite3_stmt* st, int i, const Cell& c) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) sqlite3_bind_null(st, i);
            else if constexpr (std::is_same_v<T, int64_t>) sqlite3_bind_int64(st, i, v);
            else if constexpr (std::is_same_v<T, double>) sqlite3_bind_double(st, i, v);
            else if constexpr (std::is_same_v<T, std::string>)
                sqlite3_bind_text(st, i, v.data(), int(v.size()), SQLITE_STATIC);
            else sqlite3_bind_blob(st, i, v.data(), int(v.size()), SQLITE_STATIC);
        },
        c);
}

// The fastest raw writer of the same rows: the store's own pragmas, one
// transaction per 500 messages holding those messages and their rows of
// every other table (rows that belong to no message go in the first one),
// each table's rows in multi-row INSERTs of up to 64 rows.
void rawWrite(const fs::path& file, const std::vector<TableRows>& tables) {
    sqlite3* db = bench::openLikeTheStore(file.string());
    constexpr size_t kRowsPerStatement = 64;
    // Statements by table and row count, prepared on first use.
    std::vector<std::map<size_t, sqlite3_stmt*>> prepared(tables.size());
    auto statement = [&](size_t table, size_t rows) {
        auto& slot = prepared[table][rows];
        if (slot) return slot;
        const auto& t = tables[table];
        std::string cols, tuple;
        for (const auto& c : t.columns) {
            cols += (cols.empty() ? "\"" : ", \"") + c + "\"";
            tuple += tuple.empty() ? "(?" : ", ?";
        }
        tuple += ")";
        std::string sql = "INSERT INTO \"" + t.name + "\" (" + cols + ") VALUES ";
        for (size_t i = 0; i < rows; ++i) sql += (i ? ", " : "") + tuple;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &slot, nullptr) != SQLITE_OK)
            bench::die("prepare insert into " + t.name + ": " + sqlite3_errmsg(db));
        return slot;
    };
    auto insert = [&](size_t table, const std::vector<const std::vector<Cell>*>& rows) {
        const size_t perStatement = std::max<size_t>(
            1, std::min(kRowsPerStatement, size_t(32766) / std::max<size_t>(1, tables[table].columns.size())));
        for (size_t at = 0; at < rows.size(); at += perStatement) {
            const size_t n = std::min(perStatement, rows.size() - at);
            sqlite3_stmt* st = statement(table, n);
            int param = 1;
            for (size_t r = at; r < at + n; ++r)
                for (const auto& cell : *rows[r]) bindCell(st, param++, cell);
            if (sqlite3_step(st) != SQLITE_DONE)
                bench::die("insert into " + tables[table].name + ": " + sqlite3_errmsg(db));
            sqlite3_reset(st);
        }
    };
    // Each table's rows by message id, in the order the sync wrote them.
    std::vector<std::map<int64_t, std::vector<const std::vector<Cell>*>>> byMessage(tables.size());
    size_t messagesTable = tables.size();
    for (size_t t = 0; t < tables.size(); ++t) {
        if (tables[t].name == "messages") messagesTable = t;
        if (tables[t].messageColumn < 0) continue;
        for (const auto& row : tables[t].rows)
            if (const auto* id = std::get_if<int64_t>(&row[size_t(tables[t].messageColumn)]))
                byMessage[t][*id].push_back(&row);
    }
    if (messagesTable == tables.size()) bench::die("the sync wrote no messages");
    const auto& messages = tables[messagesTable].rows;
    const auto idColumn = size_t(tables[messagesTable].messageColumn);
    std::vector<const std::vector<Cell>*> batch;
    for (size_t start = 0; start < messages.size(); start += 500) {
        execRaw(db, "BEGIN");
        if (start == 0)
            for (size_t t = 0; t < tables.size(); ++t)
                if (tables[t].messageColumn < 0) {
                    batch.clear();
                    for (const auto& row : tables[t].rows) batch.push_back(&row);
                    insert(t, batch);
                }
        const size_t end = std::min(messages.size(), start + 500);
        batch.clear();
        for (size_t m = start; m < end; ++m) batch.push_back(&messages[m]);
        insert(messagesTable, batch);
        for (size_t t = 0; t < tables.size(); ++t) {
            if (t == messagesTable || tables[t].messageColumn < 0) continue;
            batch.clear();
            for (size_t m = start; m < end; ++m) {
                auto found = byMessage[t].find(std::get<int64_t>(messages[m][idColumn]));
                if (found == byMessage[t].end()) continue;
                batch.insert(batch.end(), found->second.begin(), found->second.end());
            }
            insert(t, batch);
        }
        execRaw(db, "COMMIT");
    }
    for (auto& byCount : prepared)
        for (auto& [n, st] : byCount) sqlite3_finalize(st);
    if (sqlite3_close(db) != SQLITE_OK) bench::die("close " + file.string());
}

// The same rows in both files, table by table.
void expectSameRows(const fs::path& synced, const fs::path& written, const std::vector<TableRows>& tables) {
    sqlite3* a = openRaw(synced);
    sqlite3* b = openRaw(written);
    std::vector<std::string> names{"label_state_keys"};  // filled by triggers on both sides
    for (const auto& t : tables) names.push_back(t.name);
    for (const auto& name : names)
        if (countRaw(a, name) != countRaw(b, name))
            bench::die("table " + name + ": " + std::to_string(countRaw(a, name)) + " rows synced, " +
                       std::to_string(countRaw(b, name)) + " written by the reference");
    sqlite3_close(a);
    sqlite3_close(b);
}

// A new SQLite file with the user in it, as the process-wide handle.
void freshStore(const fs::path& file, const std::string& email) {
    fs::remove(file);
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
    quillmar::config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = file.string();
    bench::must(quillmar::db::connect(cfg), "connect");
    bench::must(quillmar::db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {email}), "add user");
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

// The highest anonymous memory of the process while it runs, sampled every
// two milliseconds. VmHWM also counts the pages of the database file that
// SQLite maps, which are the kernel's page cache and grow with the file.
class AnonPeak {
public:
    void start() {
        peakKB_ = statusKB("RssAnon:");
        sampler_ = std::thread([this] {
            std::unique_lock lock(mu_);
            while (!stop_) {
                peakKB_ = std::max(peakKB_, statusKB("RssAnon:"));
                wake_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stop_; });
            }
        });
    }
    long stop() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake_.notify_one();
        sampler_.join();
        return std::max(peakKB_, statusKB("RssAnon:"));
    }

private:
    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    long peakKB_ = 0;
    std::thread sampler_;
};

// The child of the memory part: the store opened, then the peaks before and
// after one full synchronisation on stdout.
int syncChild(int port, const std::string& email, const std::string& dbFile, const std::string& caFile) {
    freshStore(dbFile, email);
    quillmar::config::Config cfg;
    pointAtServer(cfg, port);
    cfg.mailCAFile = caFile;
    const long before = statusKB("VmHWM:");
    const long anonBefore = statusKB("RssAnon:");
    AnonPeak anon;
    anon.start();
    bench::must(quillmar::sync::fullSync({}, email, kPassword, cfg), "full sync");
    const long anonPeak = anon.stop();
    const long after = statusKB("VmHWM:");
    auto n = quillmar::db::poolIfConnected()->scalar<int64_t>("SELECT COUNT(*) FROM messages WHERE email = ?", {email});
    std::printf("%ld %ld %ld %ld %lld\n", before, after, anonBefore, anonPeak,
                n && *n ? static_cast<long long>(**n) : -1LL);
    return 0;
}

struct Peak {
    long beforeKB = 0, afterKB = 0, anonBeforeKB = 0, anonPeakKB = 0, maxrssKB = 0;
    long long stored = 0;
};

Peak measurePeak(int port, int messages, const fs::path& dbFile, const std::string& caFile) {
    int out[2];
    if (::pipe(out) != 0) bench::die("pipe");
    pid_t pid = ::fork();
    if (pid < 0) bench::die("fork");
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
        bench::die("sync child failed");
    Peak p;
    if (std::sscanf(text.c_str(), "%ld %ld %ld %ld %lld", &p.beforeKB, &p.afterKB, &p.anonBeforeKB, &p.anonPeakKB,
                    &p.stored) != 5)
        bench::die("child: " + text);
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
    bench::cleanup = stop;
    if (std::system(("'" + script + "' start '" + state.string() + "' >/dev/null").c_str()) != 0)
        bench::die("dovecot did not start");
    auto env = bench::readEnvFile(work / "state" / "dovecot.env");
    const int port = std::atoi(env["DOVECOT_PORT"].c_str());
    // The server offers STARTTLS and the client takes it, with the private CA.
    const std::string caFile = env["DOVECOT_CA_FILE"];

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
        if (std::system(import.c_str()) != 0) bench::die("doveadm import failed for " + user(n));
        fs::remove_all(source);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%-40s %12.2f s\n", ("generated " + std::to_string(n) + " messages").c_str(), took.count());
    }

    // The first reading of each folder builds the server's index and cache;
    // every measured round after it meets the same warm server.
    for (int n : {kSmall, kLarge}) {
        double s = secondsOf([&] { bareFetch(port, user(n), caFile); });
        std::printf("%-40s %12.2f s\n", ("server warm-up " + std::to_string(n)).c_str(), s);
    }

    quillmar::config::Config cfg;
    pointAtServer(cfg, port);
    cfg.mailCAFile = caFile;
    const quillmar::sync::EngineContext engine;
    const fs::path dbFile = work / "sync.db";
    const fs::path refFile = work / "reference.db";
    std::vector<TableRows> rows;  // what a sync writes, taken from the first round
    std::vector<double> bare, write, overlapped, full;
    size_t bytes = 0;
    for (int r = 0; r < kRounds; ++r) {
        freshStore(dbFile, user(kSmall));
        full.push_back(secondsOf(
            [&] { bench::must(quillmar::sync::fullSync(engine, user(kSmall), kPassword, cfg), "full sync"); }));
        auto n = quillmar::db::poolIfConnected()->scalar<int64_t>("SELECT COUNT(*) FROM messages WHERE email = ?",
                                                                  {user(kSmall)});
        if (!n || !*n || **n != kSmall)
            bench::die("full sync stored " + std::to_string(n && *n ? **n : -1) + " messages");
        quillmar::db::poolIfConnected()->close();

        // The reference's file: the same schema and users row, made the same way, untimed.
        auto freshReference = [&] {
            freshStore(refFile, user(kSmall));
            quillmar::db::poolIfConnected()->close();
        };
        freshReference();
        if (rows.empty()) rows = rowsWrittenBySync(dbFile, refFile);
        // Each limit alone, then the two overlapped as the sync overlaps them:
        // the reference is the overlapped pair.
        bare.push_back(secondsOf([&] { bytes = bareFetch(port, user(kSmall), caFile); }));
        write.push_back(secondsOf([&] { rawWrite(refFile, rows); }));
        expectSameRows(dbFile, refFile, rows);
        freshReference();
        overlapped.push_back(secondsOf([&] {
            std::thread reader([&] { bareFetch(port, user(kSmall), caFile); });
            rawWrite(refFile, rows);
            reader.join();
        }));
        expectSameRows(dbFile, refFile, rows);
    }
    const double bareS = median(bare), writeS = median(write), bothS = median(overlapped), fullS = median(full);
    std::printf("%-40s %12.2f ms  (%zu bytes)\n", "bare UID FETCH 1:* (STARTTLS), 10000", bareS * 1e3, bytes);
    size_t rowCount = 0;
    for (const auto& t : rows) rowCount += t.rows.size();
    std::string names;
    for (const auto& t : rows) names += (names.empty() ? "" : ", ") + t.name;
    std::printf("%-40s %12.2f ms  (%zu rows: %s)\n", "raw sqlite3 writer, same rows", writeS * 1e3, rowCount,
                names.c_str());
    std::printf("%-40s %12.2f ms\n", "reference: read and write overlapped", bothS * 1e3);
    std::printf("%-40s %12.2f ms\n", "full sync into new SQLite, 10000", fullS * 1e3);

    const Peak small = measurePeak(port, kSmall, work / "peak-small.db", caFile);
    const Peak large = measurePeak(port, kLarge, work / "peak-large.db", caFile);
    for (const auto& [n, p] : {std::pair{kSmall, small}, std::pair{kLarge, large}})
        std::printf(
            "%-40s %8ld KB  (own memory, RssAnon %ld -> %ld KB; with mapped files VmHWM %ld -> "
            "%ld KB, maxrss %ld KB; %lld stored)\n",
            ("peak growth of the sync, " + std::to_string(n)).c_str(), p.anonPeakKB - p.anonBeforeKB, p.anonBeforeKB,
            p.anonPeakKB, p.beforeKB, p.afterKB, p.maxrssKB, p.stored);
    if (small.stored != kSmall || large.stored != kLarge) bench::die("the memory runs did not store every message");

    std::exchange(bench::cleanup, nullptr)();
    bench::printRatio(fullS, bothS);
    return 0;
}
