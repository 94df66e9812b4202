#include "db/handle.h"

#include <atomic>
#include <cstdint>

namespace quillmar::db {
namespace {

std::atomic<std::shared_ptr<const Handle>> handle;
// Bumped after every publish. Each thread keeps the handle it last read and
// reads the shared one again only when this moved: the shared one's load
// takes a lock that every request of every thread would otherwise contend for.
std::atomic<std::uint64_t> generation{1};
std::atomic<bool> maintenance{false};
std::mutex mu;
PoolInfo target;

struct SeenHandle {
    std::uint64_t generation = 0;
    std::shared_ptr<const Handle> handle;
};

const std::shared_ptr<const Handle>& latest() {
    thread_local SeenHandle seen;
    std::uint64_t now = generation.load();
    if (seen.generation != now) {
        seen.handle = handle.load();
        seen.generation = now;
    }
    return seen.handle;
}

}  // namespace

std::shared_ptr<const Handle> current() { return latest(); }

std::shared_ptr<sql::Pool> poolIfConnected() {
    // The pool is taken again when a switch published another meanwhile: a
    // retired pool is closed once only its handle holds it, so a reader must
    // never take it after that was seen.
    for (;;) {
        const std::uint64_t before = generation.load();
        const auto& h = latest();
        auto pool = h ? h->pool : nullptr;
        if (generation.load() == before) return pool;
    }
}

Result<std::shared_ptr<sql::Pool>> currentPool() {
    auto pool = poolIfConnected();
    if (!pool) return fail("database is not connected");
    return pool;
}

void publish(std::shared_ptr<sql::Pool> pool) {
    handle.store(std::make_shared<const Handle>(Handle{std::move(pool)}));
    generation.fetch_add(1);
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
