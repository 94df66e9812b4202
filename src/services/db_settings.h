// The administration console's database settings: which database the system
// runs on, the connection test, and the one switch job that moves the running
// system to another MySQL/MariaDB database, optionally copying the data first.
#pragma once

#include "config/config.h"
#include "dbmigrate/copy.h"
#include "platform/result.h"
#include "platform/task_group.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quillmar::services {

struct SwitchRequest {
    config::DBConfig target;
    bool transfer = false;         // copy all data before the cutover
    bool replaceExisting = false;  // the copy may replace rows the target already holds
};

struct DBSettingsDeps {
    const config::Config* cfg = nullptr;  // the stored-password key; the start-up target's password
    std::shared_ptr<TaskGroup> tasks;     // the switch runs here and closes it around the copy and cutover
    // Stops this node's real-time loops within the bound (the number there
    // were), and starts them again.
    std::function<std::size_t(std::chrono::milliseconds)> stopRealtime;
    std::function<void()> startRealtime;
    std::chrono::milliseconds stopBound{std::chrono::seconds(30)};
};

// Names of the long tasks during which no switch starts.
bool blocksSwitch(const std::string& taskName);

class DBSettings : public std::enable_shared_from_this<DBSettings> {
public:
    explicit DBSettings(DBSettingsDeps deps);

    // host, port, name, user of the current target, "override" (the override
    // file exists) and "passSet" (the target has a password); never the password.
    nlohmann::json info() const;

    Result<void> test(const config::DBConfig& target, bool createIfMissing) const;

    // Starts the switch job. DuplicateKey when a job is active or a long task
    // runs; Invalid for a database name that may not be used.
    Result<void> start(SwitchRequest request);

    // {"state":"none"} before the first job; else the job's state, whether
    // it is still active, its target and progress.
    nlohmann::json status() const;

    // Whether a job's task is still running.
    bool active() const;

private:
    struct Job {
        dbmigrate::Tracker prog;
        std::string targetName, targetHost;
        bool running = true;  // guarded by DBSettings::mu_
    };
    Result<void> run(const SwitchRequest& request, const std::shared_ptr<Job>& job);

    DBSettingsDeps deps_;
    mutable std::mutex mu_;  // dbJobMu: guards job_ and its running flag, and current_
    std::shared_ptr<Job> job_;
    // The target the system runs on, with its password: the copy's source.
    config::DBConfig current_;
    bool currentIsSQLite_ = false;
};

}  // namespace quillmar::services
