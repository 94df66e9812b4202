// The web application of one process: database, route table, background work
// by cluster role. The desktop shell serves `handler` and calls stop() after
// the HTTP server has closed.
#pragma once

#include "config/config.h"
#include "platform/http/response.h"
#include "platform/result.h"
#include "server/handlers/desktop_config.h"

#include <memory>
#include <stop_token>
#include <string>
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

}  // namespace quillmar::app
