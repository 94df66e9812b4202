/*
 * Finds an address's mutex under a short map lock, creating it on first request.
 */
#include "sync/user_lock.h"

namespace quillmar::sync {

// Folds only ASCII letters, so "Bob@X" and "bob@x" share one entry; the caller locks the returned
// mutex after mu_ is released.
std::mutex& UserLocks::of(std::string_view email) {
    std::string key;
    key.reserve(email.size());
    for (char c : email) key += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    std::lock_guard guard(mu_);
    auto& slot = byUser_[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace quillmar::sync
