// Mailbox exports as the administration console runs them: a background job
// per export that writes the export file into the exports folder, records
// its progress in the export's record and, once the file is complete, mails
// the user a seven-day download link; and the look-ups behind the two
// download routes.
#pragma once

#include "config/config.h"
#include "models/backup.h"
#include "platform/result.h"
#include "platform/sql/pool.h"
#include "platform/task_group.h"
#include "services/context.h"
#include "smtp/sender.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillmar::services {

inline constexpr std::chrono::hours kDownloadLifetime{168};
// How long an export's claim holds without renewal; the running job renews it
// four times as often, so another node takes over only a job that is gone.
inline constexpr std::chrono::seconds kExportLease{120};

struct ExportJobSettings {
    std::filesystem::path exportsDir;
    smtp::SenderOptions sender;
    Clock now = systemClock();
    // The node that claims the exports it starts; empty: this process's.
    std::string node = {};
    std::chrono::seconds lease = kExportLease;
};

// "host:port" of the configured mail server, as export files record it.
std::string imapServerName(const config::Config& cfg);

// The notice's size text: megabytes with one decimal ("5.1 MB").
std::string sizeText(int64_t bytes);
// The notice's expiry text in the server's zone ("Mar 8, 2025 4:07 PM").
std::string expiryText(std::chrono::sys_seconds at);

class MailboxExports {
public:
    MailboxExports(const config::Config& cfg, std::shared_ptr<TaskGroup> tasks, ExportJobSettings settings);

    // A new export of the user's mailbox, running on the task group: its
    // record's id. NotFound for an unknown user; DuplicateKey while one of
    // the user's exports is pending or running; Canceled when the group
    // refuses new work.
    Result<int64_t> start(sql::Pool& db, const std::string& email);

private:
    const config::Config& cfg_;
    std::shared_ptr<TaskGroup> tasks_;
    ExportJobSettings settings_;
};

// The export file's path of a job started at `at`: the record's id in the
// name keeps two exports started in one second apart.
std::filesystem::path exportFileFor(const std::filesystem::path& dir, const std::string& email, int64_t id,
                                    std::chrono::sys_seconds at);

// The job itself, on the caller's task; the configuration outlives it.
void runExport(TaskContext& ctx, const config::Config& cfg, const ExportJobSettings& settings, const std::string& email,
               int64_t id);

struct ExportRecovery {
    std::vector<int64_t> failed;                 // records marked interrupted
    std::vector<std::filesystem::path> removed;  // temporary files deleted
};

// At start, before any export of this process runs: the exports a stopped
// run of this node left (and any whose claim ran out) are failed as
// interrupted, and the exports folder loses the temporary files of every
// export that no longer runs, whoever failed it.
Result<ExportRecovery> recoverInterruptedExports(sql::Queryable& db, const std::filesystem::path& exportsDir,
                                                 const std::string& node, std::chrono::sys_seconds now);

}  // namespace quillmar::services
