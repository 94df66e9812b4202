// Bodies of 2,000 generated messages (10 KB to 2 MB, a third with
// attachments) parsed and stored into a new SQLite file, against GMime's bare
// parse and walk of the same messages, each part's content decoded, in the
// same run; the run stops unless both find the same parts and bytes. Then the
// peak memory a body fetch adds for a 25 MB message with a 24 MB attachment,
// from a private Dovecot, in a child process: it must stay under twice the
// message's size.
#include "config/config.h"
#include "db/connect.h"
#include "db/handle.h"
#include "db/sync_import.h"
#include "harness.h"
#include "sync/body_fetch.h"
#include "sync/body_store.h"
#include "sync/imap_connect.h"
#include "sync/mime_body.h"

#include <gmime/gmime.h>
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

constexpr int kMessages = 2000;
constexpr int kRounds = 3;
const std::string kOwner = "bench@example.test";

std::function<void()> cleanup;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_mime: %s\n", what.c_str());
    if (auto c = std::exchange(cleanup, nullptr)) c();
    std::exit(1);
}

template <class T>
void must(const quillmar::Result<T>& r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().message);
}

struct Rng {
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(s >> 33);
    }
    // Log-uniform between lo and hi.
    size_t size(size_t lo, size_t hi) {
        double f = double(next()) / double(UINT32_MAX);
        return size_t(double(lo) * std::pow(double(hi) / double(lo), f));
    }
};

std::string base64Lines(const std::string& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(bytes.size() * 4 / 3 + bytes.size() / 57 * 2 + 8);
    for (size_t i = 0; i < bytes.size(); i += 57) {
        size_t end = std::min(bytes.size(), i + 57);
        for (size_t j = i; j < end; j += 3) {
            uint32_t n = uint32_t(uint8_t(bytes[j])) << 16;
            if (j + 1 < end) n |= uint32_t(uint8_t(bytes[j + 1])) << 8;
            if (j + 2 < end) n |= uint32_t(uint8_t(bytes[j + 2]));
            out += a[n >> 18];
            out += a[(n >> 12) & 63];
            out += j + 1 < end ? a[(n >> 6) & 63] : '=';
            out += j + 2 < end ? a[n & 63] : '=';
        }
        out += "\r\n";
    }
    return out;
}

std::string randomBytes(Rng& rng, size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i += 4) {
        uint32_t v = rng.next();
        std::memcpy(out.data() + i, &v, std::min<size_t>(4, n - i));
    }
    return out;
}

std::string prose(Rng& rng, size_t n) {
    static const char* words[] = {"invoice", "meeting", "report", "lunch", "release", "budget", "review", "travel",
                                  "quarter", "numbers", "agenda", "draft"};
    std::string out;
    out.reserve(n + 80);
    size_t line = 0;
    while (out.size() < n) {
        const char* w = words[rng.next() % 12];
        out += w;
        line += std::strlen(w) + 1;
        if (line > 66) {
            out += "\r\n";
            line = 0;
        } else {
            out += ' ';
        }
    }
    out += "\r\n";
    return out;
}

// The corpus's shapes: alternative text and HTML; a third with attachments,
// some of them inline images of a related part; quoted-printable and base64.
std::string generate(Rng& rng, int i) {
    const bool attachments = i % 3 == 0;
    const size_t total = attachments ? rng.size(50 << 10, 2 << 20) : rng.size(10 << 10, 200 << 10);
    const size_t textSize = attachments ? std::min<size_t>(total / 8, 40 << 10) : total / 2;
    std::string m = "From: Sender " + std::to_string(i % 97) + " <s" + std::to_string(i % 97) + "@example.test>\r\n"
                    "To: " + kOwner + "\r\nSubject: Message " + std::to_string(i) +
                    "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <bench" + std::to_string(i) +
                    "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n";
    const std::string text = prose(rng, textSize);
    m += "--mix\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n";
    m += "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n";
    if (i % 2 == 0) {
        m += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
        std::string qp = text;
        for (size_t at = 0; (at = qp.find("report", at)) != std::string::npos; at += 12) qp.replace(at, 6, "r=C3=A9port");
        m += qp;
    } else {
        m += "\r\n" + text;
    }
    m += "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>" + text + "</p></body></html>\r\n--alt--\r\n";
    if (attachments) {
        size_t left = total > m.size() ? (total - m.size()) * 3 / 4 : 1024;
        const int parts = 1 + int(rng.next() % 3);
        for (int p = 0; p < parts; ++p) {
            const size_t n = std::max<size_t>(512, left / size_t(parts - p));
            const bool image = p == 0 && i % 2 == 0;
            m += "--mix\r\n";
            if (image)
                m += "Content-Type: image/png\r\nContent-ID: <img" + std::to_string(i) + "@example.test>\r\n";
            else
                m += "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"file" +
                     std::to_string(p) + ".bin\"\r\n";
            m += "Content-Transfer-Encoding: base64\r\n\r\n" + base64Lines(randomBytes(rng, n));
        }
    }
    m += "--mix--\r\n";
    return m;
}

// What both sides must agree on: the parts with content and their bytes.
struct Tally {
    size_t parts = 0, bytes = 0;
    bool operator==(const Tally&) const = default;
};

void reference(GMimeObject* obj, GMimeStream* sink, Tally& t) {
    if (GMIME_IS_MULTIPART(obj)) {
        auto* mp = GMIME_MULTIPART(obj);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) reference(g_mime_multipart_get_part(mp, i), sink, t);
        return;
    }
    if (!GMIME_IS_PART(obj)) return;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj));
    if (!content) return;
    g_mime_stream_reset(sink);
    g_byte_array_set_size(g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink)), 0);
    g_mime_data_wrapper_write_to_stream(content, sink);
    const size_t n = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink))->len;
    if (n > 0) t.parts++, t.bytes += n;
}

Tally gmimeParseAndWalk(const std::string& raw) {
    Tally t;
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    GMimeStream* sink = g_mime_stream_mem_new();
    if (message) reference(g_mime_message_get_mime_part(message), sink, t);
    g_object_unref(sink);
    if (message) g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
    return t;
}

Tally tally(const quillmar::sync::ParsedBody& b) {
    Tally t;
    auto add = [&](size_t n) {
        if (n > 0) t.parts++, t.bytes += n;
    };
    add(b.text.size());
    add(b.html.size());
    for (const auto& i : b.inlineImages) add(i.data.size());
    for (const auto& f : b.attachments) add(f.data.size());
    return t;
}

void freshStore(const fs::path& file) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    quillmar::config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = file.string();
    must(quillmar::db::connect(cfg), "connect");
    must(quillmar::db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {kOwner}), "add user");
}

long statusKB(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

double seconds(const std::function<void()>& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::map<std::string, std::string> readEnv(const fs::path& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

// The memory child: GMime and the store started, then the peak before and
// after one body fetch, and what was stored, on stdout.
int memoryChild(int port, const std::string& email, const std::string& password, const std::string& dbFile,
                const std::string& caFile, uint32_t uid) {
    quillmar::sync::setIMAPCAFile(caFile);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dbFile + suffix);
    quillmar::config::Config store;
    store.dbName = "sqlite";
    store.sqlitePath = dbFile;
    must(quillmar::db::connect(store), "connect");
    must(quillmar::db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {email}), "add user");
    auto id = quillmar::db::insertMessage(email, quillmar::db::NewMessage{});
    must(id, "insert message");
    must(quillmar::db::insertMessageMailbox(email, *id, "INBOX", uid), "insert mapping");
    (void)quillmar::sync::parseEmailBody("Subject: warm\r\n\r\nGMime started\r\n");
    quillmar::config::Config cfg;
    cfg.setMailServers({"127.0.0.1", port, false}, {"127.0.0.1", 25, false});

    const long before = statusKB("VmHWM:");
    auto body = quillmar::sync::fetchMessageBody(email, password, cfg, *id);
    const long after = statusKB("VmHWM:");
    must(body, "fetch body");
    auto stored = quillmar::db::poolIfConnected()->scalar<int64_t>("SELECT COALESCE(SUM(size), 0) FROM attachments");
    std::printf("%ld %ld %lld\n", before, after, stored && *stored ? static_cast<long long>(**stored) : -1LL);
    return 0;
}

void memoryPart(const fs::path& work) {
    const std::string script = std::string(QM_BENCH_DIR) + "/../scripts/services/dovecot.sh";
    const fs::path state = work / "state" / "dovecot";
    cleanup = [script, state, work] {
        (void)std::system(("'" + script + "' stop '" + state.string() + "' >/dev/null 2>&1").c_str());
        fs::remove_all(work);
    };
    if (std::system(("'" + script + "' start '" + state.string() + "' >/dev/null").c_str()) != 0)
        die("dovecot did not start");
    auto env = readEnv(work / "state" / "dovecot.env");
    const int port = std::atoi(env["DOVECOT_PORT"].c_str());
    const std::string email = "membench@" + env["DOVECOT_FRESH_DOMAIN"];

    // 18 MiB of random bytes: 24.6 MB in base64, in a message of 25 MB.
    Rng rng{99};
    const std::string attachment = randomBytes(rng, 18u << 20);
    std::string message = "From: a@example.test\r\nTo: " + email +
                          "\r\nSubject: large\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                          "--b\r\nContent-Type: text/plain\r\n\r\n" + prose(rng, 300 << 10) +
                          "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                          "filename=\"large.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                          base64Lines(attachment) + "--b--\r\n";
    const fs::path file = work / "large.eml";
    std::ofstream(file, std::ios::binary) << message;
    const std::string save = "doveadm -c '" + env["DOVECOT_CONF"] + "' save -u '" + email + "' -m INBOX < '" +
                             file.string() + "'";
    if (std::system(save.c_str()) != 0) die("doveadm save failed");
    const long long messageBytes = static_cast<long long>(message.size());
    message.clear();
    message.shrink_to_fit();

    int out[2];
    if (::pipe(out) != 0) die("pipe");
    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl("/proc/self/exe", "bench_mime", "--memory-child", std::to_string(port).c_str(), email.c_str(),
                env["DOVECOT_FRESH_PASSWORD"].c_str(), (work / "memory.db").c_str(), env["DOVECOT_CA_FILE"].c_str(),
                "1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(out[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("memory child failed");
    long before = 0, after = 0;
    long long stored = 0;
    if (std::sscanf(text.c_str(), "%ld %ld %lld", &before, &after, &stored) != 3) die("child: " + text);
    if (stored != static_cast<long long>(attachment.size())) die("the attachment was not stored whole");
    const long growth = after - before;
    std::printf("%-40s %8ld KB  (VmHWM %ld -> %ld KB; message %lld bytes, attachment %zu bytes stored)\n",
                "peak growth of one body fetch", growth, before, after, messageBytes, attachment.size());
    std::printf("%-40s %8s\n", "under twice the message size", growth * 1024 < 2 * messageBytes ? "yes" : "NO");
    std::exchange(cleanup, nullptr)();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::string(argv[1]) == "--memory-child")
        return memoryChild(std::atoi(argv[2]), argv[3], argv[4], argv[5], argv[6], uint32_t(std::atoi(argv[7])));

    const fs::path work = fs::temp_directory_path() / ("qm-bench-mime-" + std::to_string(getpid()));
    fs::create_directories(work);
    cleanup = [work] { fs::remove_all(work); };

    Rng rng{20240305};
    std::vector<std::string> messages;
    size_t bytes = 0;
    for (int i = 0; i < kMessages; ++i) {
        messages.push_back(generate(rng, i));
        bytes += messages.back().size();
    }
    std::printf("%-40s %12.1f MB\n", "generated 2000 messages", double(bytes) / 1e6);

    // GMime's own start is not part of either side.
    (void)quillmar::sync::parseEmailBody(messages[0]);
    std::vector<Tally> want(messages.size());
    const fs::path dbFile = work / "bodies.db";
    std::vector<double> ref, ours, parseOnly;
    for (int r = 0; r < kRounds; ++r) {
        ref.push_back(seconds([&] {
            for (size_t i = 0; i < messages.size(); ++i) want[i] = gmimeParseAndWalk(messages[i]);
        }));
        parseOnly.push_back(seconds([&] {
            for (const auto& m : messages) (void)quillmar::sync::parseEmailBody(m);
        }));
        freshStore(dbFile);
        std::vector<int64_t> ids;
        for (size_t i = 0; i < messages.size(); ++i) {
            auto id = quillmar::db::insertMessage(kOwner, quillmar::db::NewMessage{});
            must(id, "insert message");
            ids.push_back(*id);
        }
        ours.push_back(seconds([&] {
            for (size_t i = 0; i < messages.size(); ++i) {
                auto body = quillmar::sync::parseEmailBody(messages[i]);
                if (tally(body) != want[i]) die("message " + std::to_string(i) + ": the two sides found different parts");
                if (!quillmar::sync::storeFetchedBody(kOwner, ids[i], body, std::nullopt, "").stored)
                    die("message " + std::to_string(i) + " was not stored");
            }
        }));
        auto fetched = quillmar::db::poolIfConnected()->scalar<int64_t>("SELECT COUNT(*) FROM messages WHERE body_fetched = 1");
        if (!fetched || !*fetched || **fetched != kMessages) die("not every body was stored");
        quillmar::db::poolIfConnected()->close();
    }
    const double refS = median(ref), oursS = median(ours);
    std::printf("%-40s %12.2f ms\n", "GMime parse and walk, 2000", refS * 1e3);
    std::printf("%-40s %12.2f ms\n", "parseEmailBody alone, 2000", median(parseOnly) * 1e3);
    std::printf("%-40s %12.2f ms\n", "parseEmailBody + store, 2000", oursS * 1e3);
    messages.clear();
    messages.shrink_to_fit();

    memoryPart(work);
    bench::printRatio(oursS, refS);
    return 0;
}
