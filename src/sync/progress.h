// In-memory progress of each user's latest full synchronisation, for the
// administration console. Nothing is stored: a restart forgets it. The
// application owns the one tracker of the process (see EngineContext).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quillmar::sync {

using Clock = std::chrono::system_clock;

struct MailboxSnapshot {
    std::string mailbox;
    int64_t total = 0;
    int64_t synced = 0;
    std::string phase;
    std::string lastError;
};

struct UserProgressSnapshot {
    std::string email;
    bool active = false;
    std::string phase;
    Clock::time_point startedAt;
    std::optional<Clock::time_point> finishedAt;
    double durationSec = 0;
    std::string lastError;
    std::vector<MailboxSnapshot> mailboxes;  // written as null when empty
    int64_t totalMessages = 0;
    int64_t syncedMessages = 0;
    double pct = 0;
};

void to_json(nlohmann::json& j, const UserProgressSnapshot& s);

class ProgressTracker {
public:
    void start(const std::string& user);
    void finish(const std::string& user, const std::optional<std::string>& error);
    // True when the user has an entry (the folder record was made).
    bool addMailbox(const std::string& user, const std::string& mailbox, int64_t total);
    void setSyncedToTotal(const std::string& user, const std::string& mailbox);
    void increment(const std::string& user, const std::string& mailbox);
    void setPhase(const std::string& user, const std::string& mailbox, const std::string& phase);
    void setUserPhase(const std::string& user, const std::string& phase);
    void mailboxError(const std::string& user, const std::string& mailbox, const std::string& error);
    std::optional<UserProgressSnapshot> snapshot(const std::string& user) const;
    // True while a full sync of the user runs, or while one is held.
    bool isActive(const std::string& user) const;
    // A first sync that goes on by itself runs as several attempts with
    // pauses between them; held, the user counts as syncing through the
    // pauses too, and until the connection of an attempt is made.
    void hold(const std::string& user);
    void release(const std::string& user);

private:
    struct MailboxProgress {
        std::string mailbox;
        int64_t total = 0;
        int64_t synced = 0;
        std::string phase;
        std::string lastError;
        Clock::time_point startedAt;
        std::optional<Clock::time_point> finishedAt;
    };
    struct UserProgress {
        bool active = false;
        std::string phase;
        Clock::time_point startedAt;
        std::optional<Clock::time_point> finishedAt;
        std::string lastError;
        std::map<std::string, MailboxProgress> mailboxes;
        std::vector<std::string> order;
    };
    MailboxProgress* folder(const std::string& user, const std::string& mailbox);

    mutable std::shared_mutex mu_;
    std::map<std::string, UserProgress> users_;
    std::map<std::string, int> holds_;  // users held and by how many
};

}  // namespace quillmar::sync
