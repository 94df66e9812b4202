#include "db/handle.h"

#include <atomic>

namespace quillmar::db {
namespace {

std::atomic<std::shared_ptr<const Handle>> handle;
std::atomic<bool> maintenance{false};
std::mutex mu;
PoolInfo target;

}  // namespace

std::shared_ptr<const Handle> current() { return handle.load(); }

std::shared_ptr<sql::Pool> poolIfConnected() {
    auto h = handle.load();
    return h ? h->pool : nullptr;
}

Result<std::shared_ptr<sql::Pool>> currentPool() {
    auto h = handle.load();
    if (!h || !h->pool) return fail("database is not connected");
    return h->pool;
}

void publish(std::shared_ptr<sql::Pool> pool, std::string backend, bool labelStates) {
    handle.store(std::make_shared<const Handle>(Handle{std::move(pool), std::move(backend), labelStates}));
}

bool backendIsSQLite() {
    auto h = handle.load();
    return h && h->isSQLite();
}

PoolInfo currentTarget() {
    std::lock_guard lock(mu);
    return target;
}

void setCurrentTarget(PoolInfo info) { target = std::move(info); }

std::mutex& poolMu() { return mu; }

void setMaintenance(bool on) { maintenance.store(on); }
bool inMaintenance() { return maintenance.load(); }

}  // namespace quillmar::db
