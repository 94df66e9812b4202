#include "app/app.h"

#include "app/memory_release.h"
#include "app/periodic.h"
#include "app/routes.h"
#include "cluster/heartbeat.h"
#include "cluster/node.h"
#include "cluster/settings.h"
#include "db/connect.h"
#include "db/handle.h"
#include "platform/http/compress.h"
#include "platform/http/request.h"
#include "platform/log.h"
#include "scheduler/worker.h"
#include "server/handlers/admin.h"
#include "server/handlers/app_shell.h"
#include "server/handlers/events.h"
#include "services/mailbox_exports.h"
#include "sse/hub.h"
#include "sse/node_role.h"
#include "sse/relay.h"
#include "sync/first_sync_resume.h"
#include "sync/imap_ops.h"
#include "sync/queue_worker.h"
#include "sync/realtime.h"
#include "sync/reconciler.h"

namespace quillmar::app {
namespace {

// Adapts a worker type with its own stop() to the list the App stops.
template <class W>
class Owned : public Worker {
public:
    explicit Owned(std::unique_ptr<W> w) : w_(std::move(w)) {}
    void stop() override { w_->stop(); }

private:
    std::unique_ptr<W> w_;
};

template <class W>
std::unique_ptr<Worker> owned(std::unique_ptr<W> w) {
    if (!w) return nullptr;
    return std::make_unique<Owned<W>>(std::move(w));
}

// Done change-queue jobs are kept this long.
constexpr int kQueueCleanupDays = 30;

std::unique_ptr<Worker> heartbeat(const cluster::ClusterConfig& node, const config::Config& cfg, std::stop_token ctx) {
    return owned(std::make_unique<cluster::Heartbeat>(cluster::Heartbeat::start(node, cfg, ctx)));
}

// The scheduled-send worker and its daily clean-up, started and stopped together.
class ScheduledSend : public Worker {
public:
    ScheduledSend(const config::Config& cfg, const sync::EngineContext& engine, std::stop_token ctx)
        : worker_(cfg, [engine](const std::string& email, const std::string& password, const config::Config& c,
                                std::string_view raw) { return sync::appendToSent(engine, email, password, c, raw); }) {
        worker_.start(ctx);
        cleanup_.start(ctx, 30);
    }
    void stop() override {
        cleanup_.stop();
        worker_.stop(std::chrono::seconds(30));
    }

private:
    scheduler::Worker worker_;
    scheduler::CleanupLoop cleanup_;
};

}  // namespace

http::Handler noCacheHTML(http::Handler next) {
    return [next = std::move(next)](http::Request& req, http::Response& res) {
        if (!res.headers.has("Cache-Control")) res.setHeader("Cache-Control", "no-cache, no-store, must-revalidate");
        next(req, res);
    };
}

http::Handler securePages(http::Handler next) {
    return [next = std::move(next)](http::Request& req, http::Response& res) {
        next(req, res);
        if (!res.headers.get("Content-Type").starts_with("text/html")) return;
        res.setHeader("Content-Security-Policy", kPagePolicy);
        res.setHeader("X-Frame-Options", "DENY");
        res.setHeader("Referrer-Policy", "no-referrer");
    };
}

http::Handler applicationHandler(http::Handler routes) {
    // Outermost, so that the coding sees the answer with every header in place.
    return http::compressAnswers(securePages(noCacheHTML(std::move(routes))));
}

Result<std::unique_ptr<App>> App::start(config::Config& cfg, const std::string& dataDir,
                                        const handlers::DesktopGate& gate, std::shared_ptr<sse::Tap> tap) {
    boundAllocatorRetention();
    const auto node = cluster::loadCluster();
    // The connect brings the schema up to date and runs the one-time migrations.
    if (auto r = db::connect(cfg); !r) return failWith("database: ", r.error());
    QM_TRY_ASSIGN(auto pool, db::currentPool());
    // No export of this process runs yet: what this node's records say runs was cut short.
    if (auto r = services::recoverInterruptedExports(
            *pool, handlers::exportsDirFromEnv(), cluster::nodeID(cfg),
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        !r)
        log::line("[admin] recover interrupted exports: {}", r.error().message);

    // The page templates are part of the build: one that fails to parse ends the start.
    QM_TRY(handlers::shellTemplates(cfg.origin));
    std::unique_ptr<App> app(new App(cfg));
    app->services_.cluster = node;
    app->relay_ = std::make_shared<sse::RelayWriter>();
    app->services_.hub = sse::nodeHub(sse::nodeRole(node), app->relay_);
    if (tap) app->services_.hub->setTap(std::move(tap));
    // The mail engine's events reach the streams from here on; a task that
    // outlives the hub publishes into nothing.
    app->services_.engineEvents = std::make_shared<handlers::RowMarkupSink>(app->services_.hub);
    app->services_.engine.events = sync::weakSink(app->services_.engineEvents);
    // Until the eager body fetch is set in these dependencies, a new
    // message's body is fetched when it is first opened.
    if (node.runsWorkers()) {
        auto deps = sync::defaultRealtimeDeps(cfg, app->services_.engine);
        // Users move between the nodes of a sharded cluster: a lease keeps each on one at a time.
        if (node.shardCount > 1) sync::useUserLeases(deps, cluster::nodeID(cfg));
        app->services_.idle = std::make_shared<sync::IdleRegistry>(std::move(deps));
    }
    auto router = std::make_shared<const http::Router>(buildRouter(cfg, app->services_, dataDir, gate));
    app->handler = applicationHandler(router->asHandler());
    app->bodyLimit = [router](std::string_view path) { return router->bodyLimit(path); };
    app->admitBody = [router](http::Request& req, http::Response& res) { return router->admitBody(req, res); };
    app->startWorkers();
    return app;
}

App::~App() { stop(); }

void App::startWorkers() {
    const auto& node = services_.cluster;
    auto& hub = *services_.hub;
    const auto ctx = ctx_.get_token();
    {
        auto release = std::make_shared<MemoryRelease>();
        auto look = std::make_unique<PeriodicTask>(kMemoryReleaseInterval, [release] {
            if (auto pool = db::poolIfConnected()) release->look(*pool, std::chrono::steady_clock::now());
        });
        look->start();
        workers_.push_back(std::move(look));
    }
    if (!node.runsWorkers()) {
        // A web node only serves: it takes relayed events and announces itself.
        workers_.push_back(owned(sse::startRelayDrain(hub, sse::nodeRole(node), ctx)));
        workers_.push_back(heartbeat(node, cfg_, ctx));
        return;
    }
    workers_.push_back(heartbeat(node, cfg_, ctx));
    // The registry's own stop ends the loops; it is stopped after every
    // worker, the reconciler that starts loops in it included.
    auto& idle = *services_.idle;
    workers_.push_back(owned(sync::startOwnershipReconciler(idle, node, cfg_, ctx)));
    sync::startIdleLoopsForAllUsers(idle, node, cfg_);
    // First syncs that a restart cut short go on now, not at the next sign-in.
    sync::resumeFirstSyncs(services_.engine, node, cfg_);
    // The ownership reconciler, the change-queue worker with its clean-up,
    // the real-time tasks and the scheduled-send worker with its clean-up
    // start here, in this order, as the mail engine provides them.
    {
        sync::QueueWorkerOptions options;
        options.nodeID = cluster::nodeID(cfg_);
        options.tasks = services_.engine.tasks;
        auto queue = std::make_unique<sync::QueueWorker>(cfg_, std::move(options));
        queue->start(ctx);
        workers_.push_back(owned(std::move(queue)));
        auto cleanup = std::make_unique<sync::QueueCleanup>(kQueueCleanupDays);
        cleanup->start(ctx);
        workers_.push_back(owned(std::move(cleanup)));
    }
    auto tick = std::make_unique<PeriodicTask>(kMaintenanceInterval, maintenanceTick);
    tick->start();
    workers_.push_back(std::move(tick));
    workers_.push_back(std::make_unique<ScheduledSend>(cfg_, services_.engine, ctx));
    workers_.push_back(owned(sse::startRelayDrain(hub, sse::nodeRole(node), ctx)));
}

void App::stop() {
    if (stopped_) return;
    stopped_ = true;
    ctx_.request_stop();
    for (auto it = workers_.rbegin(); it != workers_.rend(); ++it)
        if (*it) (*it)->stop();
    workers_.clear();
    // The routes keep the registry, stopped: it starts no loop any more.
    if (services_.idle) services_.idle->stop();
    // Tasks still running past the bound are waited for when the group goes.
    if (auto laggards = services_.engine.tasks->close(kTaskStopBound); !laggards.empty()) {
        std::string names;
        for (const auto& n : laggards) names += (names.empty() ? "" : ", ") + n;
        log::line("[app] tasks still running at stop: {}", names);
    }
    // Nothing of the application posts any more: what is queued goes out now.
    if (relay_) relay_->stop();
}

}  // namespace quillmar::app
