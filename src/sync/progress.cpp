/*
 * Keeps a progress record per user and turns it into a copy that can be written as JSON. A sync
 * calls start, then addMailbox for each folder, then the counting and phase calls, and at last
 * finish; updates for an unknown user or folder are ignored. Writers take mu_ exclusively, while
 * snapshot and isActive share it. Holds are counted apart from the records, so they outlast start
 * and finish.
 */
#include "sync/progress.h"

#include "models/json_forms.h"
#include "platform/timeutil.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace quillmar::sync {

// The JSON library finds this overload by argument type when a snapshot is converted. The
// lastError keys appear only when there is an error, so readers must not expect them.
void to_json(nlohmann::json& j, const UserProgressSnapshot& s) {
    j = nlohmann::json{
        {"email", s.email},
        {"active", s.active},
        {"phase", s.phase},
        {"startedAt", timeutil::formatLocalRfc3339Nano(s.startedAt)},
        {"finishedAt", s.finishedAt ? timeutil::formatLocalRfc3339Nano(*s.finishedAt) : models::kZeroTime},
        {"durationSec", s.durationSec},
        {"totalMessages", s.totalMessages},
        {"syncedMessages", s.syncedMessages},
        {"pct", s.pct},
    };
    if (!s.lastError.empty()) j["lastError"] = s.lastError;
    if (s.mailboxes.empty()) {
        j["mailboxes"] = nullptr;
        return;
    }
    auto& list = j["mailboxes"] = nlohmann::json::array();
    for (const auto& m : s.mailboxes) {
        nlohmann::json e{{"mailbox", m.mailbox}, {"total", m.total}, {"synced", m.synced}, {"phase", m.phase}};
        if (!m.lastError.empty()) e["lastError"] = m.lastError;
        list.push_back(std::move(e));
    }
}

// The caller must hold mu_ exclusively for as long as it uses the pointer, since start can replace
// the record behind it.
ProgressTracker::MailboxProgress* ProgressTracker::folder(const std::string& user, const std::string& mailbox) {
    auto u = users_.find(user);
    if (u == users_.end()) return nullptr;
    auto m = u->second.mailboxes.find(mailbox);
    return m == u->second.mailboxes.end() ? nullptr : &m->second;
}

// Replaces the whole previous record, so old folders, counts and errors disappear at once.
void ProgressTracker::start(const std::string& user) {
    std::unique_lock lock(mu_);
    UserProgress fresh;
    fresh.active = true;
    fresh.phase = "discovery";
    fresh.startedAt = Clock::now();
    users_[user] = std::move(fresh);
}

// Folder records keep their last phases and counts, so a snapshot still shows how far each one
// came.
void ProgressTracker::finish(const std::string& user, const std::optional<std::string>& error) {
    std::unique_lock lock(mu_);
    auto u = users_.find(user);
    if (u == users_.end()) return;
    u->second.active = false;
    u->second.finishedAt = Clock::now();
    if (error) {
        u->second.phase = "error";
        u->second.lastError = *error;
    } else {
        u->second.phase = "done";
    }
}

bool ProgressTracker::addMailbox(const std::string& user, const std::string& mailbox, int64_t total) {
    std::unique_lock lock(mu_);
    auto u = users_.find(user);
    if (u == users_.end()) return false;
    auto& entry = u->second;
    // Adding a folder again resets its counts below but keeps its place; a second entry in order
    // would make snapshot count it twice.
    if (!entry.mailboxes.count(mailbox)) entry.order.push_back(mailbox);
    entry.mailboxes[mailbox] = MailboxProgress{mailbox, total, 0, "pending", "", Clock::now(), std::nullopt};
    return true;
}

void ProgressTracker::setSyncedToTotal(const std::string& user, const std::string& mailbox) {
    std::unique_lock lock(mu_);
    if (auto* m = folder(user, mailbox)) m->synced = m->total;
}

// Not limited to the total, so synced can pass it when more messages arrive than were announced.
void ProgressTracker::increment(const std::string& user, const std::string& mailbox) {
    std::unique_lock lock(mu_);
    if (auto* m = folder(user, mailbox)) ++m->synced;
}

void ProgressTracker::setPhase(const std::string& user, const std::string& mailbox, const std::string& phase) {
    std::unique_lock lock(mu_);
    auto* m = folder(user, mailbox);
    if (!m) return;
    m->phase = phase;
    // Only these two phases stamp the end time; other phases leave it as it was.
    if (phase == "done" || phase == "error") m->finishedAt = Clock::now();
}

void ProgressTracker::setUserPhase(const std::string& user, const std::string& phase) {
    std::unique_lock lock(mu_);
    if (auto u = users_.find(user); u != users_.end()) u->second.phase = phase;
}

// Touches only the folder: the user's own phase and error stay as they are.
void ProgressTracker::mailboxError(const std::string& user, const std::string& mailbox, const std::string& error) {
    std::unique_lock lock(mu_);
    auto* m = folder(user, mailbox);
    if (!m) return;
    m->phase = "error";
    m->lastError = error;
}

// Copies everything under the lock, so the caller can use the result while the sync goes on.
std::optional<UserProgressSnapshot> ProgressTracker::snapshot(const std::string& user) const {
    std::shared_lock lock(mu_);
    auto u = users_.find(user);
    if (u == users_.end()) return std::nullopt;
    const UserProgress& e = u->second;
    UserProgressSnapshot s;
    s.email = user;
    s.active = e.active;
    s.phase = e.phase;
    s.startedAt = e.startedAt;
    s.finishedAt = e.finishedAt;
    s.lastError = e.lastError;
    // A running sync is measured up to now, a finished one up to its end, so its duration stops
    // growing.
    std::chrono::duration<double> took = e.finishedAt.value_or(Clock::now()) - e.startedAt;
    s.durationSec = took.count();
    // Lists folders in the order they were added, not in the map's sorted order.
    for (const auto& path : e.order) {
        auto m = e.mailboxes.find(path);
        if (m == e.mailboxes.end()) continue;
        s.mailboxes.push_back(
            {m->second.mailbox, m->second.total, m->second.synced, m->second.phase, m->second.lastError});
        s.totalMessages += m->second.total;
        s.syncedMessages += m->second.synced;
    }
    // 30 of 120 messages give 25. With no messages known, pct stays 0 and the division is avoided.
    if (s.totalMessages > 0) s.pct = double(s.syncedMessages) / double(s.totalMessages) * 100;
    // While the sync runs, 105 of 100 is reported as 105; once it has ended, as 100.
    if (!s.active && s.pct > 100) s.pct = 100;
    return s;
}

bool ProgressTracker::isActive(const std::string& user) const {
    std::shared_lock lock(mu_);
    auto u = users_.find(user);
    return (u != users_.end() && u->second.active) || holds_.contains(user);
}

// Needs no record, so a user can be held before start is called.
void ProgressTracker::hold(const std::string& user) {
    std::unique_lock lock(mu_);
    ++holds_[user];
}

void ProgressTracker::release(const std::string& user) {
    std::unique_lock lock(mu_);
    auto h = holds_.find(user);
    // Two holds need two releases. The entry is erased at zero because isActive looks only at
    // whether it exists; a release without a hold does nothing.
    if (h != holds_.end() && --h->second <= 0) holds_.erase(h);
}

}  // namespace quillmar::sync
