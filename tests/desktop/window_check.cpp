// The native window under Xvfb: the desktop program itself painting its
// sign-in page while it builds its application, and ending with 1 when that
// build fails; then, through the host in this process, the sign-in page
// painted in the main window (a screenshot is written), a page's service
// calls through the host's runtime reusing one compose window, and
// CloseCurrent keeping the main window. Exit codes: 0 passed, 1 failed, 77
// skipped (no display or no native host).
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" desktop_window_check <screenshot.png>
#include "app/app.h"
#include "config/config.h"
#include "desktop/services.h"
#include "desktopproxy/proxy.h"
#include "platform/http/server.h"
#include "platform/log.h"
#include "platform/webview/host.h"
#include "support/support.h"
#include "support/wait.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

using namespace quillmar;

namespace {

int failures = 0;
void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

// The test's own page: it loads the host's runtime and calls the services
// the way the shell and the compose page do.
constexpr const char* kBridgePage = R"(<!DOCTYPE html><html><head><meta charset="utf-8">
<script src="/qm-host/runtime.js"></script></head><body>bridge
<script>
(async function () {
  try {
    await window.qmHost.call('WindowService', 'OpenCompose', '/login?compose=1');
    await window.qmHost.call('WindowService', 'OpenCompose', '/login?compose=2');
    var refused = 'no';
    try { await window.qmHost.call('WindowService', 'OpenCompose', '//evil.example/'); } catch (e) { refused = 'yes'; }
    // A JSON body reaches the server through the scheme handler.
    var saved = await fetch('/api/desktop/mail-config', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ imapHost: 'imap.example.test', imapPort: 993, smtpHost: 'smtp.example.test', smtpPort: 587 }) });
    fetch('/__test/done?refused=' + refused + '&saved=' + saved.status + '&marked=' + (window.__qmDesktopHost === true));
  } catch (e) {
    fetch('/__test/fail?' + encodeURIComponent(String(e)));
  }
})();
</script></body></html>)";

struct Seen {
    std::mutex mu;
    std::set<std::string> targets;
    void add(const std::string& t) {
        std::lock_guard lock(mu);
        targets.insert(t);
    }
    bool has(const std::string& t) {
        std::lock_guard lock(mu);
        return targets.count(t) > 0;
    }
    bool hasPrefix(const std::string& p) {
        std::lock_guard lock(mu);
        for (auto& t : targets)
            if (t.rfind(p, 0) == 0) return true;
        return false;
    }
};

int composeToplevels() {
    int n = 0;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
        if (title && std::string(title) == "Compose — Quillmar" && gtk_widget_get_visible(GTK_WIDGET(l->data))) ++n;
    }
    g_list_free(all);
    return n;
}

// The main window's middle is the sign-in page's dark background once painted.
bool darkAt(int x, int y) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (!shot) return false;
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    bool dark = p[0] < 70 && p[1] < 70 && p[2] < 90;
    g_object_unref(shot);
    return dark;
}

bool sameColour(int x1, int y1, int x2, int y2) {
    GdkPixbuf* a = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x1, y1, 1, 1);
    GdkPixbuf* b = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x2, y2, 1, 1);
    bool same = a && b && std::equal(gdk_pixbuf_get_pixels(a), gdk_pixbuf_get_pixels(a) + 3, gdk_pixbuf_get_pixels(b));
    if (a) g_object_unref(a);
    if (b) g_object_unref(b);
    return same;
}

// Polls cond on the main loop every 50 ms, up to the limit; then runs next.
void waitThen(std::function<bool()> cond, std::chrono::seconds limit, std::string what,
              std::function<void(bool)> next) {
    struct State {
        std::function<bool()> cond;
        std::chrono::steady_clock::time_point until;
        std::string what;
        std::function<void(bool)> next;
    };
    auto* s = new State{std::move(cond), std::chrono::steady_clock::now() + limit, std::move(what), std::move(next)};
    g_timeout_add(
        50,
        [](gpointer p) -> gboolean {
            auto* s = static_cast<State*>(p);
            bool ok = s->cond();
            if (!ok && std::chrono::steady_clock::now() < s->until) return G_SOURCE_CONTINUE;
            check(ok, s->what);
            auto next = std::move(s->next);
            delete s;
            next(ok);
            return G_SOURCE_REMOVE;
        },
        s);
}

// The sign-in page's own background (#111827) at the window's corner; the
// empty screen is black, which darkAt takes as well.
bool signInBackgroundAt(int x, int y) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (!shot) return false;
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    bool painted = p[0] == 0x11 && p[1] == 0x18 && p[2] == 0x27;
    g_object_unref(shot);
    return painted;
}

// The desktop program with its data folder under home, on this display.
pid_t startProgram(const test::TempDir& home) {
    std::fflush(nullptr);  // else the child writes this process's buffered lines too
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
        ::unsetenv("QUILLMAR_HEADLESS");
        if (::chdir(home.path().c_str()) != 0) ::_exit(126);
        std::freopen(home.file("out.txt").c_str(), "w", stdout);
        std::freopen(home.file("out.txt").c_str(), "a", stderr);
        ::execl(QM_DESKTOP_BIN, QM_DESKTOP_BIN, nullptr);
        ::_exit(127);
    }
    return pid;
}

// The exit code once the program ends within the limit, else -1 (and it is killed).
int exitWithin(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    if (!test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void checkProgram() {
    {
        test::TempDir home;
        pid_t pid = startProgram(home);
        check(test::eventually([] { return signInBackgroundAt(20, 20); }, std::chrono::seconds(60)),
              "the program paints its sign-in page while building its application");
        ::kill(pid, SIGTERM);
        check(exitWithin(pid, std::chrono::seconds(30)) == 0, "the program stops cleanly on SIGTERM");
    }
    {
        // A database that cannot be opened: the build fails after the window
        // is up, and the program must end rather than keep a blank window.
        test::TempDir home;
        std::filesystem::create_directories(home.file("Quillmar/quillmar.db"));
        ::chmod(home.file("Quillmar").c_str(), 0700);
        pid_t pid = startProgram(home);
        check(exitWithin(pid, std::chrono::seconds(60)) == 1, "a failed build ends the program with 1");
    }
    // The next checks start from an empty screen.
    check(test::eventually([] { return !signInBackgroundAt(20, 20); }, std::chrono::seconds(30)),
          "the program's window is gone");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: desktop_window_check <screenshot.png>\n");
        return 1;
    }
    const std::string shotPath = argv[1];
    if (!webview::nativeBuilt() || !webview::displayAvailable()) {
        std::printf("skipped: no native web view or no display\n");
        return 77;
    }
    // A container without user namespaces cannot run the web process sandbox.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    if (auto started = webview::startNative(); !started) {
        std::printf("skipped: %s\n", started.error().message.c_str());
        return 77;
    }
    checkProgram();

    test::TempDir dir;
    config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = dir.file("quillmar.db");
    cfg.jwtSecret = std::string(64, 'w');

    auto handler = std::make_shared<http::Handler>();
    auto server = http::Server::listen({}, [handler](http::Request& q, http::Response& r) { (*handler)(q, r); });
    if (!server) return 1;
    const auto port = (*server)->port();
    handlers::DesktopGate gate{"window-check-key", "127.0.0.1:" + std::to_string(port)};
    auto app = app::App::start(cfg, dir.path(), gate);
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().message.c_str());
        return 1;
    }
    *handler = (*app)->handler;
    (*server)->start();

    desktopproxy::ProxyOptions popts;
    popts.port = port;
    popts.headers = {{std::string(handlers::kDesktopGateHeader), gate.key}};
    auto proxy = desktopproxy::newProxy(popts, std::make_shared<desktopproxy::Session>(dir.path()));
    Seen seen;
    http::Handler assets = [&](http::Request& req, http::Response& res) {
        seen.add(req.target);
        if (req.path == "/__test/bridge") return res.send(200, "text/html; charset=utf-8", kBridgePage);
        if (req.path.rfind("/__test/", 0) == 0) return res.send(204, "text/plain", "");
        proxy(req, res);
    };

    desktop::WindowService windows;
    webview::AppOptions wopts;
    wopts.name = "Quillmar — Solo Edition";
    wopts.services = {windows.service()};
    wopts.assets = assets;
    wopts.kind = webview::Kind::Native;
    auto host = webview::Application::create(wopts);
    if (!host) {
        std::printf("skipped: %s\n", host.error().message.c_str());
        return 77;
    }
    windows.attach(host->get());
    desktop::NotifyService notify(**host);
    (*host)->registerService(notify.service());
    auto main = (*host)->newWindow(desktop::mainWindowOptions());
    main->show();

    webview::Application* h = host->get();
    // On a first run the page asks for the mail servers: its server card is
    // taller than the sign-in card and reaches above it.
    waitThen([&] { return seen.has("/api/desktop/mail-config") && darkAt(20, 20) && !sameColour(20, 20, 640, 210); },
             std::chrono::seconds(60), "sign-in page painted in the main window, asking for the mail servers",
             [&](bool painted) {
                 GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, 1280, 800);
                 GError* err = nullptr;
                 check(shot && gdk_pixbuf_save(shot, shotPath.c_str(), "png", &err, nullptr), "screenshot " + shotPath);
                 if (shot) g_object_unref(shot);
                 if (err) g_error_free(err);
                 if (!painted) return h->quit();
                 main->setURL("/__test/bridge");
                 waitThen([&] { return seen.hasPrefix("/__test/done") || seen.hasPrefix("/__test/fail"); },
                          std::chrono::seconds(30), "page called OpenCompose through the runtime",
                          [&](bool) {
                              check(seen.hasPrefix("/__test/done?refused=yes"),
                                    "OpenCompose refused a path of another host");
                              check(seen.hasPrefix("/__test/done?refused=yes&saved=200&marked=true"),
                                    "a page's JSON POST arrives whole; the page is marked as inside the host");
                              check(composeToplevels() == 1, "one compose window for two OpenCompose calls");
                              waitThen([&] { return seen.has("/login?compose=2"); }, std::chrono::seconds(30),
                                       "second compose request replaced the page",
                                       [&](bool) {
                                           auto compose = h->window("compose");
                                           check(compose && compose->visible(), "compose window visible");
                                           windows.closeCurrent();  // the compose window has the focus
                                           check(composeToplevels() == 0, "CloseCurrent closed the compose window");
                                           windows.closeCurrent();  // now from the main window
                                           check(main->visible(), "CloseCurrent keeps the main window");
                                           h->quit();
                                       });
                          });
             });

    auto ran = (*host)->run();
    check(bool(ran), "host loop ended cleanly");
    (*server)->stop(std::chrono::milliseconds(0));
    (*app)->stop();
    std::printf("%s\n", failures ? "FAILED" : "passed");
    std::fflush(nullptr);
    // GTK and WebKit keep process-wide state that is not torn down.
    std::_Exit(failures ? 1 : 0);
}
