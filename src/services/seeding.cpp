/*
 * Keeps uploaded mailbox files in a private folder and imports them into a target account in the
 * background. An upload gets a random id and is accepted only once its schema version can be read;
 * the id is later turned back into a path. Starting a seed records a job for the target and hands
 * the import to the task group. That record, shared with the task under one mutex, carries
 * progress and outcome to the status query.
 */
#include "services/seeding.h"

#include "db/handle.h"
#include "mailexport/checks.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "services/mailbox_exports.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>

namespace quillmar::services {

// nlohmann::json finds this through argument-dependent lookup, so the name and namespace must
// stay. The start time is not written, and "error" and "stats" appear only when set.
void to_json(nlohmann::json& j, const SeedJob& job) {
    j = {{"targetEmail", job.targetEmail},
         {"source", job.source},
         {"state", job.state},
         {"done", job.done},
         {"total", job.total}};
    if (!job.error.empty()) j["error"] = job.error;
    if (job.stats)
        j["stats"] = {{"labels", job.stats->labels},
                      {"messages", job.stats->messages},
                      {"labelMap", job.stats->labelMap},
                      {"mappings", job.stats->mappings},
                      {"skipped", job.stats->skipped}};
}

std::filesystem::path uploadsDir(const std::filesystem::path& exportsDir) { return exportsDir / "uploads"; }

namespace {

// The id becomes part of a file name, so only lower-case hex passes, which leaves no room for a
// slash or dot. The length has to match what crypto::randomHex(16) yields in storeUpload.
bool isUploadID(std::string_view id) {
    if (id.size() != 32) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::filesystem::path fileOf(const std::filesystem::path& exportsDir, std::string_view id) {
    return uploadsDir(exportsDir) / fmt::format("upload-{}.sqlite", id);
}

Result<void> makePrivateFolder(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Set on each call, so a folder that already existed with wider permissions is narrowed to its
    // owner too.
    if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (ec) return fail(ec.message());
    return {};
}

// Streams `from` (or `bytes`) into the open descriptor.
Result<void> copyInto(int fd, const std::filesystem::path& from, std::string_view bytes) {
    auto writeAll = [fd](const char* p, size_t n) -> Result<void> {
        // write may take fewer bytes than asked: if it accepts 40000 of 65536, the loop goes on
        // with the remaining 25536. An interrupted call wrote nothing and is repeated.
        while (n > 0) {
            const ssize_t w = ::write(fd, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(std::strerror(errno));
            }
            p += w;
            n -= size_t(w);
        }
        return {};
    };
    // A non-empty path wins and `bytes` is then ignored.
    if (from.empty()) return writeAll(bytes.data(), bytes.size());
    std::ifstream in(from, std::ios::binary);
    if (!in) return fail("cannot read the uploaded part");
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        // The last read usually comes up short and puts the stream in a failed state, yet its
        // bytes count: a 100000-byte file arrives as 65536 and then 34464. The same short read
        // sets failbit, so only bad() below signals a real read error.
        if (in.gcount() > 0) QM_TRY(writeAll(buf.data(), size_t(in.gcount())));
    }
    if (in.bad()) return fail("cannot read the uploaded part");
    return {};
}

}  // namespace

Result<StoredUpload> storeUpload(const std::filesystem::path& exportsDir, const std::filesystem::path& spilled,
                                 std::string_view bytes) {
    const auto dir = uploadsDir(exportsDir);
    if (auto r = makePrivateFolder(dir); !r) return failWith("server storage error: ", r.error());
    QM_TRY_ASSIGN(auto id, crypto::randomHex(16));
    const auto path = fileOf(exportsDir, id);
    // O_EXCL makes an id already in use an error instead of overwriting the earlier upload, and
    // mode 0600 limits the file to its owner from the moment it exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(fmt::format("server storage error: {}", std::strerror(errno)));
    auto copied = copyInto(fd, spilled, bytes);
    // A delayed write error can surface only at close, so its result counts as part of the copy.
    // Closing also comes before readMeta opens the file by path.
    const bool closed = ::close(fd) == 0;
    std::error_code ec;
    if (!copied || !closed) {
        std::filesystem::remove(path, ec);
        return fail("failed to store upload: " + (copied ? std::string("close failed") : copied.error().message));
    }
    // A file whose schema version cannot be read is deleted and reported as Invalid, which
    // separates bad input from the storage errors above.
    auto version = mailexport::readMeta(path.string(), "schema_version");
    if (!version) {
        std::filesystem::remove(path, ec);
        return fail(version.error().message, ErrorKind::Invalid);
    }
    return StoredUpload{id, *version};
}

Result<std::filesystem::path> uploadPath(const std::filesystem::path& exportsDir, std::string_view uploadId) {
    if (!isUploadID(uploadId)) return fail("upload not found", ErrorKind::NotFound);
    auto path = fileOf(exportsDir, uploadId);
    std::error_code ec;
    // symlink_status does not follow links, so a link under this name is refused, and with the
    // error code a missing file is simply not regular instead of throwing.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)))
        return fail("upload not found", ErrorKind::NotFound);
    return path;
}

Seeding::Seeding(const config::Config& cfg, std::shared_ptr<TaskGroup> tasks) : cfg_(cfg), tasks_(std::move(tasks)) {}

Result<void> Seeding::start(const std::string& target, SeedSource source) {
    {
        // The check and the new record share one lock, so two simultaneous starts for a target
        // cannot both pass. The block ends before spawn because finish takes the same mutex. A
        // finished job's record is replaced, its old error and stats included.
        std::lock_guard lock(jobs_->mu);
        auto it = jobs_->byTarget.find(target);
        if (it != jobs_->byTarget.end() && it->second.state == "running")
            return fail("a seed is already running for this account", ErrorKind::DuplicateKey);
        SeedJob job;
        job.targetEmail = target;
        job.source = source.text;
        job.state = "running";
        job.startedAt = std::chrono::system_clock::now();
        jobs_->byTarget[target] = std::move(job);
    }
    // Holds copies of the job table's handle and the target instead of `this`, as it also runs
    // inside the task.
    auto finish = [jobs = jobs_, target](const Result<mailexport::ImportStats>& r) {
        std::lock_guard lock(jobs->mu);
        auto& job = jobs->byTarget[target];
        if (r) {
            job.state = "done";
            job.stats = *r;
        } else {
            job.state = "error";
            job.error = r.error().message;
        }
    };
    auto spawned = tasks_->spawn(
        "seed " + target, [jobs = jobs_, finish, target, source, server = imapServerName(cfg_)](TaskContext& ctx) {
            mailexport::ImportOptions options;
            options.imapServer = server;
            options.stopRequested = [&ctx] { return ctx.stopRequested(); };
            options.progress = [&ctx, jobs, target](int64_t done, int64_t total) {
                ctx.setStatus(fmt::format("{} / {} messages", done, total));
                std::lock_guard lock(jobs->mu);
                auto& job = jobs->byTarget[target];
                job.done = done;
                job.total = total;
            };
            // The pool is fetched when the task runs; if there is none, its error takes the
            // import's place and reaches the record through finish.
            auto pool = db::currentPool();
            Result<mailexport::ImportStats> r =
                pool ? mailexport::importMailbox(**pool, source.file.string(), target, options)
                     : Result<mailexport::ImportStats>(std::unexpected(pool.error()));
            finish(r);
            if (!r) {
                log::line("[admin] seed {} from {} failed: {}", target, source.file.string(), r.error().message);
            } else {
                const auto& s = *r;
                log::line(
                    "[admin] seed {} from {} complete: {{Labels:{} Messages:{} LabelMap:{} Mappings:{} "
                    "Skipped:{}}}",
                    target, source.text, s.labels, s.messages, s.labelMap, s.mappings, s.skipped);
            }
            // A failed import also ends the task with success, since the failure is already in the
            // job's record and the log.
            return Result<void>{};
        });
    if (!spawned) {
        // The record already says "running"; without this a refused spawn would leave it so and
        // block later seeds for the target.
        finish(std::unexpected(spawned.error()));
        return std::unexpected(spawned.error());
    }
    return {};
}

std::optional<SeedJob> Seeding::status(const std::string& target) const {
    std::lock_guard lock(jobs_->mu);
    auto it = jobs_->byTarget.find(target);
    if (it == jobs_->byTarget.end()) return std::nullopt;
    // Returns a copy, so the caller can read it without the lock while the task goes on updating
    // the record.
    return it->second;
}

}  // namespace quillmar::services
