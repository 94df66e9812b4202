#include "app/app.h"

#include "app/periodic.h"
#include "app/routes.h"
#include "cluster/heartbeat.h"
#include "cluster/settings.h"
#include "db/calendar_migrations.h"
#include "db/connect.h"
#include "db/mailbox_counters.h"
#include "db/migrations.h"
#include "db/search_store.h"
#include "platform/http/request.h"
#include "scheduler/worker.h"
#include "server/handlers/app_shell.h"
#include "sse/hub.h"
#include "sse/relay.h"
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

std::unique_ptr<Worker> heartbeat(const config::Config& cfg, std::stop_token ctx) {
    return owned(std::make_unique<cluster::Heartbeat>(cluster::Heartbeat::start(cfg, ctx)));
}

// The Sent-folder copy belongs to the server-side IMAP operations; until
// they are wired in, a sent scheduled message is logged as not copied.
Result<void> sentCopyUnavailable(const std::string&, const std::string&, const config::Config&, std::string_view) {
    return fail("the Sent-folder copy is not available in this build");
}

// The scheduled-send worker and its daily clean-up, started and stopped together.
class ScheduledSend : public Worker {
public:
    ScheduledSend(const config::Config& cfg, std::stop_token ctx) : worker_(cfg, sentCopyUnavailable) {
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

Result<std::unique_ptr<App>> App::newDesktop(config::Config& cfg, const std::string& dataDir) {
    cluster::setCluster(cluster::loadCluster());
    if (auto r = db::connect(cfg); !r) return failWith("database: ", r.error());
    db::runOneTimeMigration(db::kBackfillIsCurrent, db::backfillIsCurrent);
    db::runOneTimeMigration(db::kBackfillMailboxCounters, db::backfillMailboxCounters);
    db::runOneTimeMigration(db::kCalendarTimesAndInviteMarkers, db::migrateCalendarTimesAndInviteMarkers);
    db::runOneTimeMigration(db::kBuildMessageTextIndex, db::rebuildMessageTextIndex);

    // The page templates are part of the build: one that fails to parse ends the start.
    if (auto t = handlers::shellTemplates(); !t) return std::unexpected(t.error());
    sse::installBroadcaster();  // the mail engine's events reach the streams from here on
    std::unique_ptr<App> app(new App(cfg));
    app->handler = noCacheHTML(buildRouter(cfg, dataDir).asHandler());
    app->startWorkers();
    return app;
}

App::~App() { stop(); }

void App::startWorkers() {
    const auto role = cluster::current();
    const auto ctx = ctx_.get_token();
    if (!role.runsWorkers()) {
        // A web node only serves: it takes relayed events and announces itself.
        workers_.push_back(owned(sse::startRelayDrain(ctx)));
        workers_.push_back(heartbeat(cfg_, ctx));
        return;
    }
    workers_.push_back(heartbeat(cfg_, ctx));
    // The registry's own stop ends the loops; it is the first worker stopped
    // after the reconciler that starts loops in it.
    // Until the eager body fetch is set in these dependencies, a new
    // message's body is fetched when it is first opened.
    idle_ = std::make_shared<sync::IdleRegistry>(sync::defaultRealtimeDeps(cfg_));
    sync::installIdleRegistry(idle_.get());
    workers_.push_back(owned(sync::startOwnershipReconciler(*idle_, cfg_, ctx)));
    sync::startIdleLoopsForAllUsers(*idle_, cfg_);
    // The ownership reconciler, the change-queue worker with its clean-up,
    // the real-time tasks and the scheduled-send worker with its clean-up
    // start here, in this order, as the mail engine provides them.
    auto tick = std::make_unique<PeriodicTask>(kMaintenanceInterval, maintenanceTick);
    tick->start();
    workers_.push_back(std::move(tick));
    workers_.push_back(std::make_unique<ScheduledSend>(cfg_, ctx));
    workers_.push_back(owned(sse::startRelayDrain(ctx)));
}

void App::stop() {
    if (stopped_) return;
    stopped_ = true;
    ctx_.request_stop();
    for (auto it = workers_.rbegin(); it != workers_.rend(); ++it)
        if (*it) (*it)->stop();
    workers_.clear();
    if (idle_) {
        sync::installIdleRegistry(nullptr);
        idle_->stop();
        idle_.reset();
    }
}

}  // namespace quillmar::app
