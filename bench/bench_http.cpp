// Requests per second of our HTTP server on /api/settings through the
// program's own router and its wrappers (session check, user and settings
// read per request)
// against nginx serving the same answer as a static file, both driven by wrk
// with 64 keep-alive connections; any non-2xx answer stops the run. Then the
// cost of 2,000 open event streams.
#include "harness.h"

#include "app/app.h"
#include "app/memory_release.h"
#include "app/routes.h"
#include "auth/token.h"
#include "config/config.h"
#include "db/connect.h"
#include "db/handle.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "server/middleware/auth.h"
#include "server/middleware/context.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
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
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http = quillmar::http;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 3;
constexpr int kConnections = 64;
constexpr int kStreams = 2000;
constexpr const char* kDuration = "4s";

constexpr const char* kUser = "bench.user@example.org";
// A JSON route of the program's own route table, behind the session check:
// the token is verified and the user and their settings are read per request.
constexpr const char* kRoute = "/api/settings";
// What the route answers the benchmark's user; nginx serves the same bytes.
std::string gAnswer;

std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool waitForPort(std::uint16_t port) {
    for (int i = 0; i < 100; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Requests per second as wrk reports them; 0 when wrk fails.
double runWrk(const std::string& url, const std::string& token) {
    std::string cmd = "wrk -t4 -c" + std::to_string(kConnections) + " -d" + kDuration +
                      " -H 'Cookie: theme=dark; authToken=" + token + "' " + url + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[512];
    double rate = 0;
    while (std::fgets(line, sizeof line, p)) {
        if (std::sscanf(line, "Requests/sec: %lf", &rate) == 1) continue;
        if (std::string_view(line).find("Non-2xx") != std::string_view::npos) {
            // A rate of refusals or errors measures nothing: the run stops.
            std::fprintf(stderr, "wrk against %s: %s", url.c_str(), line);
            std::exit(1);
        }
    }
    ::pclose(p);
    return rate;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Nginx {
    pid_t pid = -1;
    std::filesystem::path dir;
    ~Nginx() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// nginx in the foreground with a throw-away prefix, as many workers as our
// server has network threads.
bool startNginx(Nginx& n, std::uint16_t port, unsigned workers) {
    char tmpl[] = "/tmp/qm-bench-nginx-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    n.dir = tmpl;
    std::filesystem::permissions(n.dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec);
    std::filesystem::create_directories(n.dir / "www/api");
    std::filesystem::create_directories(n.dir / "www/upload");
    std::filesystem::create_directories(n.dir / "logs");
    std::ofstream(n.dir / ("www" + std::string(kRoute))) << gAnswer;
    std::ofstream conf(n.dir / "nginx.conf");
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "daemon off;\nworker_processes " << workers << ";\n"
         << "pid " << (n.dir / "nginx.pid").string() << ";\n"
         << "error_log " << (n.dir / "logs/error.log").string() << " warn;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
         << "  client_body_temp_path " << (n.dir / "tmp").string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    root " << (n.dir / "www").string() << ";\n"
         << "    default_type application/json;\n"
         << "    add_header Cache-Control \"no-cache, no-store, must-revalidate\";\n"
         // The upload is read whole into memory, then stored as a file.
         << "    location /upload/ {\n      dav_methods PUT;\n      client_max_body_size 64m;\n"
         << "      client_body_buffer_size 64m;\n    }\n"
         << "  }\n}\n";
    conf.close();
    n.pid = ::fork();
    if (n.pid == 0) {
        ::execlp("nginx", "nginx", "-p", n.dir.c_str(), "-c", (n.dir / "nginx.conf").c_str(), nullptr);
        std::_Exit(127);
    }
    return n.pid > 0 && waitForPort(port);
}

long statusField(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

long threadCount() {
    long n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

void openStreams(unsigned serverThreads) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 3 * kStreams + 256);
    ::setrlimit(RLIMIT_NOFILE, &rl);

    std::mutex mu;
    std::vector<std::shared_ptr<http::Stream>> streams;
    http::ServerOptions opts;
    opts.workerThreads = serverThreads;
    auto server = http::Server::listen(opts, [&](http::Request&, http::Response& res) {
        res.setHeader("Content-Type", "text/event-stream");
        auto s = res.openStream();
        s->write("retry: 3000\nevent: connected\ndata: {\"type\":\"connected\"}\n\n");
        std::lock_guard lock(mu);
        streams.push_back(std::move(s));
    });
    if (!server) {
        std::printf("streams: server failed: %s\n", server.error().message.c_str());
        return;
    }
    (*server)->start();
    long rssBefore = statusField("VmRSS:");
    long threadsBefore = threadCount();

    std::vector<int> fds;
    std::string req = "GET /api/events HTTP/1.1\r\nHost: bench\r\nCookie: authToken=bench-token\r\n\r\n";
    for (int i = 0; i < kStreams; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((*server)->port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::printf("streams: connect %d failed\n", i);
            if (fd >= 0) ::close(fd);
            break;
        }
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // Every client reads its head and first frame, so all streams are open.
    int ready = 0;
    for (int fd : fds) {
        std::string got;
        char buf[2048];
        while (got.find("connected\"}") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        if (got.find("connected\"}") != std::string::npos) ++ready;
    }
    long rss = statusField("VmRSS:");
    long threads = threadCount();
    std::printf("open event streams                       %12d\n", ready);
    std::printf("process threads (before -> with streams) %6ld -> %ld\n", threadsBefore, threads);
    std::printf("resident memory (before -> with streams) %6ld -> %ld kB (%.1f kB per stream)\n", rssBefore, rss,
                ready ? double(rss - rssBefore) / ready : 0.0);
    for (int fd : fds) ::close(fd);
    (*server)->stop(2s);
}

// CPU seconds (user and system) of a process from /proc.
double processCpu(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (char c : text.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    // utime and stime are fields 14 and 15; fields[0] is field 3.
    if (fields.size() < 13) return 0;
    return double(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) / double(::sysconf(_SC_CLK_TCK));
}

// nginx's master and its workers together.
double nginxCpu(pid_t master) {
    double total = processCpu(master);
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0 || pid == master) continue;
        std::ifstream f(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == master)
            total += processCpu(pid);
    }
    return total;
}

double selfCpu() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Sends the file with curl (its own process, so its CPU is not counted);
// the answer's body, empty on failure.
std::string putFile(const std::string& url, const std::filesystem::path& file) {
    std::string cmd = "curl -s -S --fail -T " + file.string() + " " + url + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    return ::pclose(p) == 0 ? out : std::string();
}

// The body a GET answers, with the session cookie; empty when it fails.
std::string getBody(const std::string& url, const std::string& token) {
    std::string cmd = "curl -s -S --fail -H 'Cookie: theme=dark; authToken=" + token + "' " + url + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    return ::pclose(p) == 0 ? out : std::string();
}

// A fresh SQLite database with the benchmark's user, removed at the end.
struct SessionDb {
    std::filesystem::path dir;
    ~SessionDb() {
        if (auto p = quillmar::db::poolIfConnected()) p->close();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace

int main() {
    // The server's threads are its handler pool; nginx gets as many workers.
    const unsigned threads = 8;
    ::signal(SIGPIPE, SIG_IGN);
    // The allocator as the program sets it.
    quillmar::app::boundAllocatorRetention();

    SessionDb sessionDb;
    char tmpl[] = "/tmp/qm-bench-db-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    sessionDb.dir = tmpl;
    quillmar::config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = (sessionDb.dir / "quillmar.db").string();
    cfg.jwtSecret = "bench-secret";
    if (auto r = quillmar::db::connect(cfg); !r) {
        std::fprintf(stderr, "database: %s\n", r.error().message.c_str());
        return 1;
    }
    if (auto r = quillmar::db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {kUser}); !r) {
        std::fprintf(stderr, "user: %s\n", r.error().message.c_str());
        return 1;
    }
    auto token = quillmar::auth::generateToken(kUser, cfg);
    if (!token) {
        std::fprintf(stderr, "token: %s\n", token.error().message.c_str());
        return 1;
    }

    const quillmar::app::Services noServices;
    http::Router router = quillmar::app::buildRouter(cfg, noServices, "");
    // The upload's server side: the body read to memory or a file, nothing else.
    router.handle(
        "/upload/",
        [](http::Request& req, http::Response& res) {
            res.send(200, "text/plain", std::to_string(req.bodySize) + (req.bodyFile.empty() ? " memory" : " file"));
        },
        http::RouteOptions{64ull << 20});
    // The program's own wrappers around the routes, as the application puts them.
    const http::Handler handler = quillmar::app::applicationHandler(router.asHandler());
    {
        // The route must answer the token, or the rates measure refusals.
        http::Request req;
        req.method = "GET";
        req.target = req.rawPath = req.path = kRoute;
        req.headers.set("Cookie", "authToken=" + *token);
        http::Response res;
        handler(req, res);
        if (res.status != 200) {
            std::fprintf(stderr, "route answers %d: %s\n", res.status, res.body().c_str());
            return 1;
        }
        gAnswer = res.body();
    }
    http::ServerOptions opts;
    opts.workerThreads = threads;
    opts.bodyLimit = [&router](std::string_view p) { return router.bodyLimit(p); };
    opts.admitBody = [&router](http::Request& req, http::Response& res) { return router.admitBody(req, res); };
    auto server = http::Server::listen(opts, handler);
    if (!server) {
        std::fprintf(stderr, "listen: %s\n", server.error().message.c_str());
        return 1;
    }
    (*server)->start();
    Nginx nginx;
    std::uint16_t nginxPort = freePort();
    if (!startNginx(nginx, nginxPort, threads)) {
        std::fprintf(stderr, "nginx did not start (see %s)\n", (nginx.dir / "logs/error.log").c_str());
        return 1;
    }
    std::string ourUrl = "http://127.0.0.1:" + std::to_string((*server)->port()) + kRoute;
    std::string nginxUrl = "http://127.0.0.1:" + std::to_string(nginxPort) + kRoute;
    std::printf("JSON route (%zu bytes), %d keep-alive connections, %s per round, median of %d, load %s\n",
                gAnswer.size(), kConnections, kDuration, kRounds, bench::loadAverage().c_str());
    // Both sides must keep answering the same bytes, before and after the rounds.
    auto sameAnswers = [&](const char* when) {
        for (const auto& url : {ourUrl, nginxUrl})
            if (getBody(url, *token) != gAnswer) {
                std::fprintf(stderr, "%s answers other bytes than the route's %s\n", url.c_str(), when);
                std::exit(1);
            }
    };
    sameAnswers("before the rounds");
    runWrk(ourUrl, *token);  // warm up both
    runWrk(nginxUrl, *token);
    // Rounds alternate which side goes first, so that a change in the
    // machine's load hits both alike; the ratio is taken within each round
    // and the median of those ratios reported. Each side's CPU time per
    // request is printed beside its rate: on a machine shared with other work
    // it varies less than the rate does.
    std::vector<double> ourRates, nginxRates, roundRatios, cpuRatios;
    const double seconds = std::atof(kDuration);
    for (int i = 0; i < kRounds; ++i) {
        double ourRate = 0, nginxRate = 0, ourCpuPerRequest = 0, nginxCpuPerRequest = 0;
        auto runOurs = [&] {
            double cpu = selfCpu();
            ourRate = runWrk(ourUrl, *token);
            ourCpuPerRequest = (selfCpu() - cpu) / (ourRate * seconds);
        };
        auto runNginx = [&] {
            double cpu = nginxCpu(nginx.pid);
            nginxRate = runWrk(nginxUrl, *token);
            nginxCpuPerRequest = (nginxCpu(nginx.pid) - cpu) / (nginxRate * seconds);
        };
        if (i % 2) {
            runNginx();
            runOurs();
        } else {
            runOurs();
            runNginx();
        }
        ourRates.push_back(ourRate);
        nginxRates.push_back(nginxRate);
        if (ourRate > 0) roundRatios.push_back(nginxRate / ourRate);
        if (ourRate > 0 && nginxRate > 0 && nginxCpuPerRequest > 0)
            cpuRatios.push_back(ourCpuPerRequest / nginxCpuPerRequest);
        std::printf(
            "round %d: ours %.0f, nginx %.0f req/s (ratio %.2f); CPU per request %.1f us against %.1f us "
            "(load %s)\n",
            i + 1, ourRate, nginxRate, ourRate > 0 ? nginxRate / ourRate : 0.0, ourCpuPerRequest * 1e6,
            nginxCpuPerRequest * 1e6, bench::loadAverage().c_str());
    }
    sameAnswers("after the rounds");
    double ours = median(ourRates), reference = median(nginxRates);
    std::printf("%-40s %12.0f req/s\n", "ours: /api/settings through buildRouter", ours);
    std::printf("%-40s %12.0f req/s\n", "nginx: static file of the same size", reference);

    // A 30 MB upload: the server's CPU time to take it in and store it.
    const std::filesystem::path upload = sessionDb.dir / "upload.bin";
    {
        std::ofstream out(upload, std::ios::binary);
        std::string block(1 << 20, '\0');
        std::uint32_t x = 12345;
        for (int mb = 0; mb < 30; ++mb) {
            for (auto& c : block) {
                x = x * 1103515245u + 12345u;
                c = char(x >> 24);
            }
            out.write(block.data(), std::streamsize(block.size()));
        }
    }
    const auto uploadSize = std::filesystem::file_size(upload);
    std::vector<double> ourCpu, nginxCpuTimes;
    for (int i = 0; i < 5; ++i) {
        double before = selfCpu();
        std::string answer = putFile(ourUrl.substr(0, ourUrl.rfind("/api/")) + "/upload/x", upload);
        ourCpu.push_back(selfCpu() - before);
        if (answer != std::to_string(uploadSize) + " file") {
            std::fprintf(stderr, "our upload answered %s\n", answer.c_str());
            return 1;
        }
        before = nginxCpu(nginx.pid);
        putFile(nginxUrl.substr(0, nginxUrl.rfind("/api/")) + "/upload/x", upload);
        nginxCpuTimes.push_back(nginxCpu(nginx.pid) - before);
        std::error_code ec;
        if (std::filesystem::file_size(nginx.dir / "www/upload/x", ec) != uploadSize) {
            std::fprintf(stderr, "nginx stored %ju bytes\n",
                         std::uintmax_t(std::filesystem::file_size(nginx.dir / "www/upload/x", ec)));
            return 1;
        }
        std::filesystem::remove(nginx.dir / "www/upload/x", ec);
        std::printf("upload round %d: ours %.3f s, nginx %.3f s of CPU\n", i + 1, ourCpu.back(), nginxCpuTimes.back());
    }
    double uploadOurs = median(ourCpu), uploadReference = median(nginxCpuTimes);
    std::printf("%-40s %12.3f s CPU\n", "ours: 30 MB upload to a file", uploadOurs);
    std::printf("%-40s %12.3f s CPU\n", "nginx: the same upload (PUT, in memory)", uploadReference);
    std::printf("upload ratio: %.2f\n", uploadReference > 0 ? uploadOurs / uploadReference : 0.0);

    (*server)->stop(2s);
    server->reset();

    openStreams(threads);

    if (ours <= 0 || reference <= 0 || roundRatios.size() != size_t(kRounds) || cpuRatios.size() != size_t(kRounds)) {
        std::fprintf(stderr, "wrk gave no rate\n");
        return 1;
    }
    std::printf("%-40s %12.2f (rounds %.2f .. %.2f)\n", "rate ratio, nginx's over ours", median(roundRatios),
                *std::min_element(roundRatios.begin(), roundRatios.end()),
                *std::max_element(roundRatios.begin(), roundRatios.end()));
    std::printf("%-40s %12.2f .. %.2f\n", "CPU per request, rounds' ratios",
                *std::min_element(cpuRatios.begin(), cpuRatios.end()),
                *std::max_element(cpuRatios.begin(), cpuRatios.end()));
    // Cost is CPU time per request, ours over nginx's: the median of the
    // rounds' ratios. It moves less with the machine's load than the rates.
    bench::printRatio(median(cpuRatios), 1.0);
    return 0;
}
