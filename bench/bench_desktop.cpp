// Cold start of the desktop program (headless host): process start to the
// sign-in page answered through its proxy, with a fresh data folder each
// round; against the browser program's start to the same page, answered by
// its own server, in the same rounds, the two taking turns in which goes
// first. Both pages must be the
// same bytes. Also prints the resident memory of each after start, and, when
// run under a display (xvfb-run), the cold start to the sign-in page painted
// in the native window.
#include "harness.h"
#include "platform/http/client.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef QM_BENCH_NATIVE
#include <gtk/gtk.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Run in the child right after fork: the program gets a session of its
// own, as one a desktop starts. The kernel's autogroup scheduling gives all
// processes of a session one share of the machine, so in the benchmark's
// session the program shared it with whatever else that session ran (two
// busy loops started from the same shell doubled the native window's
// figure). It still ends with the benchmark.
void ownSession(pid_t benchmark) {
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != benchmark) ::_exit(125);
}

// A started program, stopped when the round ends or the run stops early:
// its whole session (it leads its process group), so that the engine's web
// and network processes, which may still be writing into the round's
// folder, are gone too before the folder is removed. They become this
// process's children once the program has ended (see main).
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (::kill(-pid_, SIGTERM) != 0 && !reaped_) ::kill(pid_, SIGTERM);
        if (!reaped_) ::waitpid(pid_, nullptr, 0);
        while (::waitpid(-pid_, nullptr, 0) > 0 || errno == EINTR) {}
    }
    bool exited() {
        if (reaped_ || ::waitpid(pid_, nullptr, WNOHANG) != pid_) return reaped_;
        reaped_ = true;
        return true;
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

// A round's folder, removed when the round ends, also when it stops the run.
class RoundFolder {
public:
    explicit RoundFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
    }
    RoundFolder(const RoundFolder&) = delete;
    RoundFolder& operator=(const RoundFolder&) = delete;
    ~RoundFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
};

struct Run {
    double millis = 0;
    long rss = 0;
    std::string page;
};

// Starts the binary with the environment, waits until GET target answers
// 200, and stops it.
quillmar::Result<Run> startAndAnswer(const char* binary, const std::vector<std::pair<std::string, std::string>>& env,
                                     const std::string& cwd, std::uint16_t port, const std::string& target) {
    // Unflushed output would be written again by the child's freopen.
    std::fflush(nullptr);
    const pid_t self = ::getpid();
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ownSession(self);
        for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        ::unsetenv("DISPLAY");
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::freopen("/dev/null", "w", stdout);
        std::freopen((cwd + "/stderr.txt").c_str(), "w", stderr);
        ::execl(binary, binary, nullptr);
        ::_exit(127);
    }
    if (pid < 0) return quillmar::fail(std::string("fork: ") + std::strerror(errno));
    Child child(pid);
    Run r;
    quillmar::http::ClientOptions o;
    o.port = port;
    o.connectTimeout = std::chrono::milliseconds(200);
    for (;;) {
        auto res = quillmar::http::fetch(o, {"GET", target, {}, ""});
        if (res && res->status == 200) {
            r.millis = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            r.page = res->body;
            break;
        }
        if (child.exited()) return quillmar::fail(std::string(binary) + " exited before answering");
        if (Clock::now() - t0 > std::chrono::seconds(60))
            return quillmar::fail(std::string(binary) + " did not answer within 60 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.rss = rssKiB(pid);
    return r;
}

#ifdef QM_BENCH_NATIVE
// The window sits at the screen's origin without a window manager; the
// sign-in page's background is #111827.
bool signInPainted() {
    GdkPixbuf* px = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 20, 20, 1, 1);
    if (!px) return false;
    const guchar* p = gdk_pixbuf_get_pixels(px);
    bool painted = p[0] == 0x11 && p[1] == 0x18 && p[2] == 0x27;
    g_object_unref(px);
    return painted;
}

double nativeFirstPaint(const std::string& home) {
    std::fflush(nullptr);
    const pid_t self = ::getpid();
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ownSession(self);
        // The engine's cache and data folders too: each round starts as cold
        // as a first start, and nothing is left in the user's home.
        ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        ::unsetenv("QUILLMAR_HEADLESS");
        ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
        if (::chdir(home.c_str()) != 0) ::_exit(126);
        std::freopen("/dev/null", "w", stdout);
        std::freopen((home + "/stderr.txt").c_str(), "w", stderr);
        ::execl(QM_DESKTOP_BIN, QM_DESKTOP_BIN, nullptr);
        ::_exit(127);
    }
    double ms = -1;
    if (pid < 0) return ms;
    {
        Child child(pid);
        while (Clock::now() - t0 < std::chrono::seconds(60) && !child.exited()) {
            if (signInPainted()) {
                ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The next round starts from an empty screen.
    while (signInPainted()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ms;
}
#endif

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    // Processes a started program leaves behind become ours, for Child to
    // wait for.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const int rounds = 7;
    std::vector<double> desk, browser;
    std::vector<double> deskRss, browserRss;
    for (int i = 0; i < rounds; ++i) {
        RoundFolder round(fs::temp_directory_path() /
                          ("qm-bench-desktop-" + std::to_string(::getpid()) + "-" + std::to_string(i)));
        const fs::path& dir = round.path();
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "server");

        // The two take turns in which starts first, so that neither always
        // meets the machine as the other left it.
        auto startDesktop = [&] {
            std::uint16_t port = freePort();
            return startAndAnswer(QM_DESKTOP_BIN,
                                  {{"XDG_CONFIG_HOME", (dir / "home").string()},
                                   {"QUILLMAR_HEADLESS", "1"},
                                   {"QUILLMAR_HEADLESS_PORT", std::to_string(port)}},
                                  (dir / "home").string(), port, "/");
        };
        auto startBrowserProgram = [&] {
            std::uint16_t port = freePort();
            return startAndAnswer(QM_SERVER_BIN,
                                  {{"JWT_SECRET", std::string(64, 'b')},
                                   {"DB_NAME", "sqlite"},
                                   {"SQLITE_PATH", (dir / "server" / "quillmar.db").string()},
                                   {"PORT", std::to_string(port)}},
                                  (dir / "server").string(), port, "/login");
        };
        quillmar::Result<Run> d = quillmar::fail("not started"), b = quillmar::fail("not started");
        if (i % 2 == 0) {
            d = startDesktop();
            if (d) b = startBrowserProgram();
        } else {
            b = startBrowserProgram();
            if (b) d = startDesktop();
        }
        if (!d) {
            std::fprintf(stderr, "%s\n", d.error().message.c_str());
            return 1;
        }
        if (!b) {
            std::fprintf(stderr, "%s\n", b.error().message.c_str());
            return 1;
        }
        // Through its proxy the desktop's page carries the window's marker
        // (its script then asks about the mail servers); nothing else differs.
        constexpr std::string_view kMarker = "\n<meta name=\"qm-desktop-window\" content=\"1\">";
        if (auto at = d->page.find(kMarker); at != std::string::npos) d->page.erase(at, kMarker.size());
        if (d->page != b->page) {
            std::fprintf(stderr, "the two sign-in pages differ (%zu and %zu bytes)\n", d->page.size(), b->page.size());
            return 1;
        }
        desk.push_back(d->millis);
        browser.push_back(b->millis);
        deskRss.push_back(double(d->rss));
        browserRss.push_back(double(b->rss));
    }
    double dm = median(desk), bm = median(browser);
    std::printf("desktop program, headless host: cold start to the sign-in page %.1f ms (median of %d)\n", dm, rounds);
    std::printf("browser program: start to its first answer %.1f ms (median of %d)\n", bm, rounds);
    std::printf("resident memory after start: desktop %.1f MiB, browser %.1f MiB\n", median(deskRss) / 1024,
                median(browserRss) / 1024);
#ifdef QM_BENCH_NATIVE
    if (std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr)) {
        std::vector<double> native;
        for (int i = 0; i < 5; ++i) {
            RoundFolder home(fs::temp_directory_path() /
                             ("qm-bench-desktop-native-" + std::to_string(::getpid()) + "-" + std::to_string(i)));
            double ms = nativeFirstPaint(home.path().string());
            if (ms < 0) {
                std::fprintf(stderr, "the native window never showed the sign-in page\n");
                return 1;
            }
            native.push_back(ms);
        }
        std::printf("desktop program, WebKitGTK window: cold start to the sign-in page painted %.1f ms (median of 5)\n",
                    median(native));
    } else {
        std::printf("no display: the native window's first paint is not measured (run under xvfb-run)\n");
    }
#endif
    bench::printRatio(dm, bm);
    return 0;
}
