// The web application of one process: database, route table, background work
// by cluster role, and the state they share (see Services), which it owns and
// hands down. The desktop shell serves `handler` and calls stop() after the
// HTTP server has closed.
//
// Start order: the cluster settings, the database, the relay writer and the
// hub, the mail engine's shared state and (on a node that runs them) the
// real-time registry, the routes, then the workers (see startWorkers). Stop
// order: every worker in reverse order of start, then the real-time loops,
// then the task group, closed and waited for within a bound, then the relay
// writer, which writes what is still queued. The hub goes
// last, once nothing holds it: the routes share it, and a task still ending
// holds it only weakly, publishing into nothing once it is gone.
#pragma once

#include "app/services.h"
#include "config/config.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"
#include "server/handlers/desktop_config.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::sse {
class RelayWriter;
class Tap;
}  // namespace quillmar::sse

namespace quillmar::app {

// A background task with start and stop; stop returns once it has ended.
class Worker {
public:
    virtual ~Worker() = default;
    virtual void stop() = 0;
};

class App {
public:
    // The application of either program, the server and the desktop shell:
    // the database connected, its routes built and its workers started.
    // `dataDir` is the desktop shell's per-user folder, or empty when there is none.
    // `gate` is what the desktop mail-server settings route asks of a request.
    // `tap`, when given, sees every event of the hub from before the first
    // worker starts.
    static Result<std::unique_ptr<App>> start(config::Config& cfg, const std::string& dataDir,
                                              const handlers::DesktopGate& gate = {},
                                              std::shared_ptr<sse::Tap> tap = nullptr);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    http::Handler handler;
    // For the HTTP server: the route's body limit, and its checks before a
    // body is read.
    std::function<std::uint64_t(std::string_view path)> bodyLimit;
    std::function<bool(http::Request& req, http::Response& res)> admitBody;

    // Ends the background work; called once.
    void stop();

    // How long stop() waits for the task group's running tasks.
    static constexpr std::chrono::seconds kTaskStopBound{30};

    const Services& services() const { return services_; }

private:
    explicit App(config::Config& cfg) : cfg_(cfg) {}
    void startWorkers();

    config::Config& cfg_;
    std::shared_ptr<sse::RelayWriter> relay_;  // also held by the hub, which posts to it
    Services services_;
    std::stop_source ctx_;                          // every periodic task of the application runs under it
    std::vector<std::unique_ptr<Worker>> workers_;  // stopped in reverse order of start
    bool stopped_ = false;
};

// Every answer carries "no-cache, no-store, must-revalidate" unless its
// handler sets its own Cache-Control.
http::Handler noCacheHTML(http::Handler next);

// The policy pages are served under: scripts and plugins from this origin
// only, no inline script but the body mirror every full page carries (by the
// hash of web::bodyMirrorScript's text), no framing either way, forms posting
// back here, and no <base> to redirect relative links. Requests scripts make
// go to this origin only, and nothing plays media or starts a worker: should
// anything in a mail body get past the sanitiser, it has nowhere to send.
inline constexpr const char* kPagePolicy =
    "script-src 'self' qm: 'sha256-RVeTMFNiOe0uRAonOKY9TOJ7+Dc9R91QkMpSDZ5tGKI='; object-src 'none'; "
    "base-uri 'none'; frame-ancestors 'none'; form-action 'self'; connect-src 'self'; frame-src 'none'; "
    "media-src 'none'; worker-src 'none'; manifest-src 'none'";

// HTML answers get the page policy, no framing and no Referer: a link in a
// mail must not hand the mailbox URL to its site.
http::Handler securePages(http::Handler next);

// The wrappers the application puts around its routes: the two above, and
// gzip for the clients that take it.
http::Handler applicationHandler(http::Handler routes);

}  // namespace quillmar::app
