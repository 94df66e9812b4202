#include "platform/sql/registry.h"

#include <map>
#include <mutex>

namespace quillmar::sql {
namespace {

std::mutex mu;
std::map<std::string, DriverOpen>& drivers() {
    static std::map<std::string, DriverOpen> all;
    return all;
}

}  // namespace

void registerDriver(const std::string& name, DriverOpen open) {
    std::lock_guard lock(mu);
    drivers()[name] = std::move(open);
}

Result<std::shared_ptr<Pool>> openPool(const std::string& driver, std::string dsn, PoolSettings settings) {
    DriverOpen open;
    {
        std::lock_guard lock(mu);
        auto it = drivers().find(driver);
        if (it == drivers().end()) return fail("sql: unknown driver \"" + driver + "\" (forgotten import?)");
        open = it->second;
    }
    return Pool::create([open, dsn = std::move(dsn)] { return open(dsn); }, settings);
}

}  // namespace quillmar::sql
