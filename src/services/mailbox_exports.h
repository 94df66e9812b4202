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

namespace quillmar::services {

inline constexpr std::chrono::hours kDownloadLifetime{168};

struct ExportJobSettings {
    std::filesystem::path exportsDir;
    smtp::SenderOptions sender;
    Clock now = systemClock();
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

}  // namespace quillmar::services
