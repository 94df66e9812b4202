#include "sync/user_lock.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace quillmar::sync {

std::mutex& userMutex(std::string_view email) {
    static std::mutex mapMutex;
    static std::unordered_map<std::string, std::unique_ptr<std::mutex>> byUser;
    std::string key;
    key.reserve(email.size());
    for (char c : email) key += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    std::lock_guard guard(mapMutex);
    auto& slot = byUser[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace quillmar::sync
