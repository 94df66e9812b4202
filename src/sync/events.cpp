#include "sync/events.h"

#include <memory>
#include <mutex>

namespace quillmar::sync {
namespace {

std::mutex mu;
std::shared_ptr<const Broadcaster> current;

}  // namespace

void setBroadcaster(Broadcaster b) {
    auto next = b ? std::make_shared<const Broadcaster>(std::move(b)) : nullptr;
    std::lock_guard lock(mu);
    current = std::move(next);
}

void broadcast(const std::string& email, const std::string& type, const nlohmann::json& data) {
    std::shared_ptr<const Broadcaster> b;
    {
        std::lock_guard lock(mu);
        b = current;
    }
    if (b) (*b)(email, type, data);
}

}  // namespace quillmar::sync
