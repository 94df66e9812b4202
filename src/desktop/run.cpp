#include "desktop/run.h"

#include "app/app.h"
#include "config/config.h"
#include "desktop/bridge.h"
#include "desktop/data_folder.h"
#include "desktop/services.h"
#include "desktop/start_gate.h"
#include "desktopproxy/proxy.h"
#include "platform/http/server.h"
#include "platform/log.h"
#include "platform/timeutil.h"
#include "platform/webview/host.h"
#include "sse/hub.h"
#include "version/version.h"

#include <pthread.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace quillmar::desktop {
namespace {

bool headlessAsked() {
    const char* v = std::getenv("QUILLMAR_HEADLESS");
    return v && std::string_view(v) == "1";
}

std::uint16_t headlessPort() {
    const char* v = std::getenv("QUILLMAR_HEADLESS_PORT");
    if (!v) return 0;
    unsigned p = 0;
    std::string_view s(v);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
    return ec == std::errc() && end == s.data() + s.size() && p <= 65535 ? std::uint16_t(p) : 0;
}

// Turns SIGINT and SIGTERM into a quit of the host loop; SIGUSR1 only ends
// the waiting thread.
class SignalQuit {
public:
    SignalQuit() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGUSR1);
        // Before any thread starts, so every thread inherits the mask.
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }
    void watch(webview::Application* app) {
        thread_ = std::thread([this, app] {
            int sig = 0;
            sigwait(&set_, &sig);
            if (sig != SIGUSR1) {
                log::line("[desktop] stopping on signal {}", sig);
                app->quit();
            }
        });
    }
    ~SignalQuit() {
        if (thread_.joinable()) {
            pthread_kill(thread_.native_handle(), SIGUSR1);
            thread_.join();
        }
    }

private:
    sigset_t set_;
    std::thread thread_;
};

}  // namespace

int run() {
    SignalQuit signals;

    std::string dir = std::filesystem::absolute(dataFolderPath()).lexically_normal().string();
    if (auto r = makeDataFolder(dir); !r) {
        log::line("[desktop] cannot create data dir {}: {}", dir, r.error().message);
        return 1;
    }
    rotateLog(dir);
    if (auto r = openLog(dir); !r)
        log::line("[desktop] warning: could not open log file {}: {}", dir + "/quillmar.log", r.error().message);
    else
        log::line(
            "[desktop] {} starting (version {})",
            timeutil::formatLocalRfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())),
            version::number());

    auto secret = loadOrCreateSecret(dir + "/secret.key");
    if (!secret) {
        log::line("[desktop] rand: {}", secret.error().message);
        return 1;
    }
    setDesktopEnvironment(dir, *secret);
    // Before the configuration is read, so dbconfig.json is read from where a
    // database switch writes it.
    fixWorkingDirectory();

    // The server's port is known before the application is built, so the
    // desktop-only route can check the Host it is asked under.
    auto handler = std::make_shared<http::Handler>();
    // The body rules come from the application's routes, built once the
    // server is listening: until then no request is admitted with a body.
    auto bodyLimit = std::make_shared<std::function<std::uint64_t(std::string_view)>>();
    auto admitBody = std::make_shared<std::function<bool(http::Request&, http::Response&)>>();
    if (auto limit = http::raiseDescriptorLimit(); !limit)
        log::line("[desktop] descriptor limit: {}", limit.error().message);
    http::ServerOptions sopts;
    sopts.address = "127.0.0.1";
    sopts.port = 0;
    sopts.bodyLimit = [bodyLimit](std::string_view path) -> std::uint64_t {
        return *bodyLimit ? (*bodyLimit)(path) : 0;
    };
    sopts.admitBody = [admitBody](http::Request& req, http::Response& res) {
        return *admitBody ? (*admitBody)(req, res) : true;
    };
    auto server =
        http::Server::listen(sopts, [handler](http::Request& req, http::Response& res) { (*handler)(req, res); });
    if (!server) {
        log::line("[desktop] listen: {}", server.error().message);
        return 1;
    }
    const std::uint16_t port = (*server)->port();
    auto gateKey = randomHex32();
    if (!gateKey) {
        log::line("[desktop] rand: {}", gateKey.error().message);
        return 1;
    }
    handlers::DesktopGate gate{*gateKey, "127.0.0.1:" + std::to_string(port)};

    auto session = std::make_shared<desktopproxy::Session>(dir);
    desktopproxy::ProxyOptions popts;
    popts.port = port;
    popts.headers = {{std::string(handlers::kDesktopGateHeader), *gateKey}};
    auto started = std::make_shared<StartGate>();
    http::Handler proxy = gatedHandler(started, desktopproxy::newProxy(popts, session));

    // The application's hub hands every event to the bridge from its start.
    auto bridge = std::make_shared<SseBridge>(storedNotificationsSetting());

    // The toolkit first: it changes the environment while it starts, and the
    // build below reads it from another thread.
    bool native = !headlessAsked() && webview::displayAvailable() && webview::nativeBuilt();
    if (native) {
        if (auto r = webview::startNative(); !r) {
            log::line("[desktop] native window unavailable ({}); running headless", r.error().message);
            native = false;
        }
    }

    // The configuration's key derivation, the database and its schema take
    // as long as the web view and its processes take to start: with a
    // native window both go at once, and the first page's request waits at
    // the gate for the application. The headless host has nothing to start
    // meanwhile. Made before the host, so they outlive the requests it still
    // serves.
    std::unique_ptr<config::Config> cfg;
    std::unique_ptr<app::App> app;
    auto build = [&] {
        auto loaded = config::Load();
        if (!loaded) {
            log::line("{}", loaded.error().message);
            started->open(false);
            return;
        }
        cfg = std::move(*loaded);
        auto made = app::App::start(*cfg, dir, gate, bridge);
        if (!made) {
            log::line("[desktop] {}", made.error().message);
            started->open(false);
            return;
        }
        app = std::move(*made);
        *bodyLimit = app->bodyLimit;
        *admitBody = app->admitBody;
        *handler = app->handler;
        (*server)->start();
        log::line("[desktop] web application on http://127.0.0.1:{}/", port);
        started->open(true);
    };
    std::thread building;
    if (native) {
        building = std::thread(build);
    } else {
        build();
        if (!app) return 1;
    }

    WindowService windows;
    webview::AppOptions wopts;
    wopts.name = "Quillmar — Solo Edition";
    wopts.services = {windows.service()};
    wopts.assets = proxy;
    wopts.headlessPort = headlessPort();
    wopts.kind = native ? webview::Kind::Native : webview::Kind::Headless;
    auto host = webview::Application::create(wopts);
    if (!host && native) {
        log::line("[desktop] native window unavailable ({}); running headless", host.error().message);
        wopts.kind = webview::Kind::Headless;
        host = webview::Application::create(wopts);
    }
    if (!host) {
        log::line("[desktop] {}", host.error().message);
        if (building.joinable()) building.join();
        return 1;
    }

    windows.attach(host->get());
    NotifyService notify(**host);
    (*host)->registerService(notify.service());
    bridge->attach(host->get(), &notify);
    signals.watch(host->get());
    started->onFailure([h = host->get()] { h->quit(); });

    auto main = (*host)->newWindow(mainWindowOptions());
    main->show();
    auto ran = (*host)->run();
    // The bridge must not reach the host once it is gone.
    bridge->attach(nullptr, nullptr);
    if (building.joinable()) building.join();
    if (!app) return 1;
    if (!ran) {
        log::line("[desktop] {}", ran.error().message);
        return 1;
    }
    (*server)->stop(std::chrono::milliseconds(0));
    app->stop();
    log::line("[desktop] stopped");
    return 0;
}

}  // namespace quillmar::desktop
