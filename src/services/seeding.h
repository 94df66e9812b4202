// Seeding an existing account from a mailbox export file: a completed export
// of this installation or a file an administrator uploaded. Uploads are
// named by the server and referred to by the id it issued, never by a path
// the client sends. One job per target account at a time, on the task group,
// its state kept in memory until the account's next seed.
#pragma once

#include "config/config.h"
#include "mailexport/import.h"
#include "platform/result.h"
#include "platform/sql/pool.h"
#include "platform/task_group.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillmar::services {

struct SeedJob {
    std::string targetEmail;
    std::string source;  // "backup #<id>" or "uploaded file"
    std::string state;   // running, done or error
    int64_t done = 0;
    int64_t total = 0;
    std::string error;
    std::optional<mailexport::ImportStats> stats;
    std::chrono::system_clock::time_point startedAt;
};

void to_json(nlohmann::json& j, const SeedJob& job);

// Where an upload is kept: a 0700 folder of the exports folder.
std::filesystem::path uploadsDir(const std::filesystem::path& exportsDir);

struct StoredUpload {
    std::string uploadId;       // 32 hexadecimal characters
    std::string schemaVersion;  // the file's schema_version
};

// Moves or copies an uploaded file (already on disk: `spilled`, or in
// memory: `bytes`) into a new file of the uploads folder, created
// exclusively with mode 0600, and checks it as an export file. Invalid with
// the reason when it is none (the stored file is gone then); Other for a
// storage failure.
Result<StoredUpload> storeUpload(const std::filesystem::path& exportsDir, const std::filesystem::path& spilled,
                                 std::string_view bytes);

// The stored file of an upload id; NotFound for an id that is malformed or
// names no file.
Result<std::filesystem::path> uploadPath(const std::filesystem::path& exportsDir, std::string_view uploadId);

struct SeedSource {
    std::filesystem::path file;
    std::string text;  // "backup #<id>" or "uploaded file"
};

class Seeding {
public:
    Seeding(const config::Config& cfg, std::shared_ptr<TaskGroup> tasks);

    // Starts the job; DuplicateKey while one runs for the account, Canceled
    // when the group refuses new work.
    Result<void> start(const std::string& target, SeedSource source);

    std::optional<SeedJob> status(const std::string& target) const;

private:
    struct Jobs {
        mutable std::mutex mu;
        std::map<std::string, SeedJob> byTarget;  // guarded by mu
    };

    const config::Config& cfg_;
    std::shared_ptr<TaskGroup> tasks_;
    std::shared_ptr<Jobs> jobs_ = std::make_shared<Jobs>();
};

}  // namespace quillmar::services
