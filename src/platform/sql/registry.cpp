/*
 * Keeps one process-wide table from driver name to dialect and opener, which openPool reads to
 * build a pool whose connector calls the opener with the data source text, so a driver must be
 * registered before its name is used.
 */
#include "platform/sql/registry.h"

#include <map>
#include <mutex>

namespace quillmar::sql {
namespace {

std::mutex mu;
struct Driver {
    Dialect dialect;
    DriverOpen open;
};

// Built on first call, so a registration made during static initialisation finds it ready.
std::map<std::string, Driver>& drivers() {
    static std::map<std::string, Driver> all;
    return all;
}

}  // namespace

void registerDriver(const std::string& name, Dialect dialect, DriverOpen open) {
    std::lock_guard lock(mu);
    // A repeated name replaces the entry; earlier pools keep their copied opener.
    drivers()[name] = Driver{dialect, std::move(open)};
}

Result<std::shared_ptr<Pool>> openPool(const std::string& driver, std::string dsn, PoolSettings settings) {
    Driver found;
    {
        std::lock_guard lock(mu);
        auto it = drivers().find(driver);
        if (it == drivers().end()) return fail("sql: unknown driver \"" + driver + "\" (forgotten import?)");
        found = it->second;
    }
    return Pool::create([open = std::move(found.open), dsn = std::move(dsn)] { return open(dsn); }, settings,
                        found.dialect);
}

}  // namespace quillmar::sql
