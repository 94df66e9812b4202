// The browser program's entry: configuration from the environment and the
// working directory, the web application, and its HTTP server on the
// loopback address until a stop signal. The desktop program, with its data
// folder, proxy and window, is main_desktop.cpp.
#include "app/app.h"
#include "config/config.h"
#include "platform/http/server.h"
#include "platform/log.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    using namespace quillmar;
    // The environment's secret is also the key of stored mail passwords: an
    // empty one would make that key the same on every installation.
    const char* envSecret = std::getenv("JWT_SECRET");
    if (!envSecret || !*envSecret) {
        log::line("[desktop] JWT_SECRET is not set: it signs sessions and keys the stored mail passwords");
        return 1;
    }
    auto loaded = config::Load();
    if (!loaded) {
        log::line("{}", loaded.error().message);
        return 1;
    }
    auto cfg = std::move(*loaded);
    if (auto r = config::requireSessionSecret(*cfg); !r) {
        log::line("[desktop] {}", r.error().message);
        return 1;
    }

    // Signals are taken by sigwait below, not by every thread started from here on.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto app = app::App::newDesktop(*cfg, "");
    if (!app) {
        log::line("[desktop] {}", app.error().message);
        return 1;
    }
    // Every connection takes a descriptor: the soft limit would run out first.
    if (auto limit = http::raiseDescriptorLimit(); !limit)
        log::line("[desktop] descriptor limit: {}", limit.error().message);
    http::ServerOptions opts;
    opts.address = "127.0.0.1";
    opts.bodyLimit = (*app)->bodyLimit;
    opts.admitBody = (*app)->admitBody;
    unsigned port = 0;
    const std::string& portText = cfg->port;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
        log::line("[desktop] invalid port {:?}", portText);
        return 1;
    }
    opts.port = static_cast<std::uint16_t>(port);
    auto server = http::Server::listen(opts, (*app)->handler);
    if (!server) {
        log::line("[desktop] listen: {}", server.error().message);
        return 1;
    }
    (*server)->start();
    log::line("[desktop] serving on http://127.0.0.1:{}/", (*server)->port());

    int sig = 0;
    sigwait(&stop, &sig);
    log::line("[desktop] stopping on signal {}", sig);
    (*server)->stop(std::chrono::seconds(5));
    (*app)->stop();
    return 0;
}
