// The web application of one process: database, route table, background work
// by cluster role. The desktop shell serves `handler` and calls stop() after
// the HTTP server has closed.
#pragma once

#include "config/config.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"
#include "server/handlers/desktop_config.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::sync {
class IdleRegistry;
}

namespace quillmar::app {

// A background task with start and stop; stop returns once it has ended.
class Worker {
public:
    virtual ~Worker() = default;
    virtual void stop() = 0;
};

class App {
public:
    // `dataDir` is the desktop shell's per-user folder, or empty when there is none.
    // `gate` is what the desktop mail-server settings route asks of a request.
    static Result<std::unique_ptr<App>> newDesktop(config::Config& cfg, const std::string& dataDir,
                                                   const handlers::DesktopGate& gate = {});
    ~App();

    http::Handler handler;
    // For the HTTP server: the route's body limit, and its checks before a
    // body is read.
    std::function<std::uint64_t(std::string_view path)> bodyLimit;
    std::function<bool(http::Request& req, http::Response& res)> admitBody;

    // Ends the background work; called once.
    void stop();

private:
    explicit App(config::Config& cfg) : cfg_(cfg) {}
    void startWorkers();

    config::Config& cfg_;
    std::stop_source ctx_;  // every periodic task of the application runs under it
    std::vector<std::unique_ptr<Worker>> workers_;  // stopped in reverse order of start
    std::shared_ptr<sync::IdleRegistry> idle_;       // the real-time loops; stopped with the workers
    bool stopped_ = false;
};

// Every answer carries "no-cache, no-store, must-revalidate" unless its
// handler sets its own Cache-Control.
http::Handler noCacheHTML(http::Handler next);

// The policy pages are served under: scripts and plugins from this origin
// only (inline handlers stay, the templates use them), no framing, forms
// posting back here, and no <base> to redirect relative links.
inline constexpr const char* kPagePolicy =
    "script-src 'self' qm: 'unsafe-inline'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

// HTML answers get the page policy, no framing and no Referer: a link in a
// mail must not hand the mailbox URL to its site.
http::Handler securePages(http::Handler next);

}  // namespace quillmar::app
