/*
 * Runs a mailbox export in the background, from a claimed database record to a mail with a
 * download link. start creates the record with a lease and spawns runExport, which writes the file
 * while ClaimKeeper renews the lease, then closes the record and calls notify.
 * recoverInterruptedExports deals with exports that never got that far: it fails their records
 * first and then removes leftover temporary files. The record's id ties the parts together, as it
 * stands in the file name, the claim and the download token.
 */
#include "services/mailbox_exports.h"

#include "cluster/node.h"
#include "db/backups.h"
#include "db/handle.h"
#include "db/users.h"
#include "mailexport/export.h"
#include "mailexport/format.h"
#include "platform/log.h"
#include "platform/timeutil.h"
#include "platform/worker_thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>

namespace quillmar::services {

std::string imapServerName(const config::Config& cfg) {
    const auto s = cfg.imapServer();
    return fmt::format("{}:{}", s.host, s.port);
}

// The divisor is 1024 * 1024, so 1572864 bytes read "1.5 MB" and 10000 bytes read "0.0 MB".
std::string sizeText(int64_t bytes) { return fmt::format("{:.1f} MB", double(bytes) / 1048576.0); }

std::string expiryText(std::chrono::sys_seconds at) {
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto c = timeutil::toLocalCivil(at);
    // Hours 0 and 12 both show as 12: 0:05 becomes "12:05 AM" and 13:05 becomes "1:05 PM".
    const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    return fmt::format("{} {}, {} {}:{:02d} {}", kMonths[size_t(c.month - 1)], c.day, c.year, hour12, c.minute,
                       c.hour < 12 ? "AM" : "PM");
}

MailboxExports::MailboxExports(const config::Config& cfg, std::shared_ptr<TaskGroup> tasks, ExportJobSettings settings)
    : cfg_(cfg), tasks_(std::move(tasks)), settings_(std::move(settings)) {
    // Claims are written and renewed under this name, so it is settled before an export can start.
    if (settings_.node.empty()) settings_.node = cluster::nodeID(cfg_);
}

std::filesystem::path exportFileFor(const std::filesystem::path& dir, const std::string& email, int64_t id,
                                    std::chrono::sys_seconds at) {
    // The id comes last so that exportIDOf can read it back, even when the address has dashes of
    // its own. It also keeps apart two exports of one mailbox within the same second.
    return dir / fmt::format("{}-{}-{}.sqlite", mailexport::sanitizeFilename(email), at.time_since_epoch().count(), id);
}

Result<int64_t> MailboxExports::start(sql::Pool& db, const std::string& email) {
    QM_TRY_ASSIGN(auto user, db::getUser(db, email));
    if (!user) return fail("user not found", ErrorKind::NotFound);
    const auto now = std::chrono::floor<std::chrono::seconds>(settings_.now());
    // The claim is written along with the record, so the record doesn't wait for its task to get
    // an owner and a lease.
    QM_TRY_ASSIGN(int64_t id,
                  db::createBackup(db, email, "archive", db::BackupClaim{settings_.node, now + settings_.lease}, now));
    // The task keeps what it needs of its own: it may end after the handler.
    auto spawned = tasks_->spawn(fmt::format("export #{} {}", id, email),
                                 [&cfg = cfg_, settings = settings_, email, id](TaskContext& ctx) {
                                     // Settings, address and id are the task's copies, but the
                                     // configuration is a reference and must live as long as the
                                     // task. runExport returns nothing and logs its own failures,
                                     // so the task counts as successful even when the export
                                     // failed.
                                     runExport(ctx, cfg, settings, email, id);
                                     return Result<void>{};
                                 });
    // Without a task nobody would finish the record, so it is failed at once. An error in doing so
    // is dropped, and the caller gets the spawn error.
    if (!spawned) {
        (void)db::failBackup(db, id, spawned.error().message);
        return std::unexpected(spawned.error());
    }
    // The caller has the id while the export may still be running; how it ends is written to the
    // record.
    return id;
}

namespace {

// Declared ahead because runExport calls it before its body appears.
void notify(const config::Config& cfg, const ExportJobSettings& settings, sql::Pool& db, const std::string& email,
            int64_t id, int64_t messages, int64_t size);

// Renews the export's claim while the file is written. A claim that another
// node has failed meanwhile is lost: the export stops rather than finish a
// record that says it was interrupted.
class ClaimKeeper {
public:
    ClaimKeeper(sql::Pool& db, const ExportJobSettings& settings, int64_t id) {
        // A quarter of the lease leaves room for a failed renewal before it runs out: a lease of
        // 120 seconds is renewed every 30. The lower bound of one second keeps a very short lease
        // from making the loop spin.
        const auto every = std::max<std::chrono::seconds>(settings.lease / 4, std::chrono::seconds(1));
        // The pool and the settings are captured by reference, so both must outlive this object.
        thread_.start([this, &db, &settings, id, every](std::stop_token st) {
            // The wait comes first, as the lease is still fresh when the export starts.
            while (thread_.waitFor(st, every)) {
                const auto now = std::chrono::floor<std::chrono::seconds>(settings.now());
                auto held = db::renewBackupClaim(db, id, db::BackupClaim{settings.node, now + settings.lease});
                if (!held) {
                    log::line("[admin] export #{}: renew claim: {}", id, held.error().message);
                    // A failed renewal doesn't tell who holds the claim, so the export goes on and
                    // the next round tries again.
                    continue;
                }
                if (!*held) {
                    // Set once and never taken back; there is nothing left to renew, so the thread
                    // ends too.
                    lost_ = true;
                    return;
                }
            }
        });
    }
    // The thread's function uses this object, so it is stopped before the members go.
    ~ClaimKeeper() { thread_.stop(); }
    // A copy is ruled out because the running thread holds this object's address.
    ClaimKeeper(const ClaimKeeper&) = delete;
    ClaimKeeper& operator=(const ClaimKeeper&) = delete;

    bool lost() const { return lost_; }

private:
    // Written by the renewing thread and read by the one that exports, hence atomic.
    std::atomic<bool> lost_{false};
    // Declared after the flag, so it is destroyed first and the flag outlives the thread that sets
    // it.
    WorkerThread thread_;
};

// The record id an export's file name ends with ("...-<id>.sqlite.tmp").
std::optional<int64_t> exportIDOf(std::string_view name, std::string_view suffix) {
    if (!name.ends_with(suffix)) return std::nullopt;
    name.remove_suffix(suffix.size());
    const auto dash = name.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto digits = name.substr(dash + 1);
    int64_t id = 0;
    // from_chars stops at the first character that is no digit, so the end is compared too.
    // "x-1700-42.sqlite.tmp" gives 42, while a last part of "42b", "0" or nothing gives no id.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size() || id <= 0) return std::nullopt;
    return id;
}

}  // namespace

Result<ExportRecovery> recoverInterruptedExports(sql::Queryable& db, const std::filesystem::path& exportsDir,
                                                 const std::string& node, std::chrono::sys_seconds now) {
    ExportRecovery out;
    // Records come before files: one failed here no longer counts as pending or running, so its
    // temporary file can go in the same pass.
    QM_TRY_ASSIGN(out.failed, db::failInterruptedBackups(db, node, now));
    for (int64_t id : out.failed) log::line("[admin] export #{}: {}", id, db::kInterruptedExport);
    constexpr std::string_view kTempSuffix = ".sqlite.tmp";
    std::error_code ec;
    // With an error code the iterator doesn't throw: a missing folder, or a step that fails, just
    // ends the loop.
    for (std::filesystem::directory_iterator it(exportsDir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.ends_with(kTempSuffix)) continue;
        // Another node's export that still runs may write into a shared folder.
        if (auto id = exportIDOf(name, kTempSuffix)) {
            // If the record can't be read, the whole recovery fails rather than remove a file that
            // may still be in use.
            QM_TRY_ASSIGN(auto record, db::getBackupByID(db, *id));
            // A file without a readable id, or whose id has no record, is not spared and goes on
            // to removal.
            if (record && (record->status == "pending" || record->status == "running")) continue;
        }
        std::error_code removeError;
        // remove answers false for an error and also for a file that is already gone. Only the
        // error is logged, and neither case is listed as removed.
        if (!std::filesystem::remove(it->path(), removeError)) {
            if (removeError)
                log::line("[admin] remove interrupted export file {}: {}", it->path().string(), removeError.message());
            continue;
        }
        log::line("[admin] removed the file of an interrupted export: {}", it->path().string());
        out.removed.push_back(it->path());
    }
    return out;
}

void runExport(TaskContext& ctx, const config::Config& cfg, const ExportJobSettings& settings, const std::string& email,
               int64_t id) {
    // The task was not given the pool that start used, so it asks for the current one.
    auto pool = db::currentPool();
    if (!pool) return log::line("[admin] export #{}: {}", id, pool.error().message);
    auto& db = **pool;
    // Failing to set this status doesn't stop the export, since the record is written again at the
    // end.
    if (auto r = db::setBackupRunning(db, id); !r)
        log::line("[admin] export #{}: set running: {}", id, r.error().message);

    const auto at = std::chrono::floor<std::chrono::seconds>(settings.now());
    const auto path = exportFileFor(settings.exportsDir, email, id, at).string();
    mailexport::ExportOptions options;
    options.imapServer = imapServerName(cfg);
    options.progress = [&ctx](int64_t written) { ctx.setStatus(fmt::format("{} messages written", written)); };
    bool claimLost = false;
    // The lambda sets the lifetime of the claim keeper: renewal covers the writing of the file and
    // is told to stop before the record is closed below.
    auto done = [&] {
        ClaimKeeper claim(db, settings, id);
        // This callback refers to the keeper, which ends with the lambda, so `options` must not
        // serve another export afterwards.
        options.stopRequested = [&ctx, &claim] { return ctx.stopRequested() || claim.lost(); };
        auto r = mailexport::exportMailbox(db, email, path, options);
        // Read after the export has returned, because the claim can be lost after the exporter
        // last asked whether to stop. In that case there may be a finished file although the claim
        // is gone.
        claimLost = claim.lost();
        return r;
    }();
    // Tested before the result, so that this node writes neither success nor failure to a record
    // it no longer holds.
    if (claimLost) {
        // Its record says interrupted already, and no record names the file.
        log::line("[admin] export #{} ({}) stopped: another node took it for interrupted", id, email);
        std::error_code ec;
        if (done) std::filesystem::remove(path, ec);
        return;
    }
    if (!done) {
        log::line("[admin] export #{} ({}) failed: {}", id, email, done.error().message);
        if (auto r = db::failBackup(db, id, done.error().message); !r)
            log::line("[admin] export #{}: fail record: {}", id, r.error().message);
        return;
    }
    std::error_code ec;
    // On an error file_size returns the largest unsigned value, which turns into -1 here; the next
    // line replaces it with 0.
    const auto size = int64_t(std::filesystem::file_size(path, ec));
    const int64_t bytes = ec ? 0 : size;
    if (auto r = db::completeBackup(db, id, done->stats.messages, path, bytes, done->sha256); !r)
        log::line("[admin] export #{}: complete record: {}", id, r.error().message);
    log::line("[admin] export #{} ({}): {} messages, {} labels -> {} ({} bytes)", id, email, done->stats.messages,
              done->stats.labels, path, bytes);
    // The last step, after the record was written: a mail that can't be sent changes neither the
    // file nor the record.
    notify(cfg, settings, db, email, id, done->stats.messages, bytes);
}

namespace {

void notify(const config::Config& cfg, const ExportJobSettings& settings, sql::Pool& db, const std::string& email,
            int64_t id, int64_t messages, int64_t size) {
    // Comes first because the mail is of no use without the link; if it fails, no mail is written.
    auto token = db::createDownloadToken(db, id, email, kDownloadLifetime);
    if (!token) return log::line("[admin] export #{}: create download token: {}", id, token.error().message);
    // Trailing slashes are cut from a copy of the origin, so the link has exactly one before
    // "download".
    std::string origin = cfg.origin;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    const auto link = fmt::format("{}/download/{}", origin, token->token);
    const auto sizeLine = sizeText(size);
    const auto expiry = expiryText(token->expiresAt);
    constexpr const char* kClosing =
        "This file contains your messages, labels and folder structure. It can be used to seed a new Quillmar "
        "account.";

    smtp::SendRequest mail;
    // Sender and recipient are the same mailbox, so the mail goes out with the user's own
    // credentials, looked up below.
    mail.from = email;
    mail.to = {email};
    mail.subject = "Your mailbox download is ready";
    mail.textBody = fmt::format(
        "Your mailbox export is ready.\n\nMessages: {}\nSize: {}\n\nDownload (valid until {}):\n{}\n\n{}\n— Quillmar",
        messages, sizeLine, expiry, link, kClosing);
    // The link is 48 hexadecimal characters after the configured origin;
    // the other values are numbers and fixed words.
    mail.htmlBody = fmt::format(
        "<div style=\"font-family:system-ui,-apple-system,'Segoe UI',Roboto,Helvetica,Arial,sans-serif;"
        "max-width:520px;margin:0 auto;padding:24px;color:#1f2937\">"
        "<h2 style=\"margin:0 0 12px;font-size:18px\">Your mailbox download is ready</h2>"
        "<p style=\"margin:0 0 16px;color:#4b5563\">Messages: <b>{}</b> &middot; Size: <b>{}</b></p>"
        "<p style=\"margin:0 0 24px\"><a href=\"{}\" style=\"display:inline-block;background:#2563eb;color:#ffffff;"
        "text-decoration:none;padding:10px 20px;border-radius:8px;font-weight:600\">Download SQLite file</a></p>"
        "<p style=\"margin:0 0 8px;font-size:13px;color:#6b7280\">Link expires {}.</p>"
        "<p style=\"margin:0;font-size:13px;color:#6b7280\">{}</p></div>",
        messages, sizeLine, link, expiry, kClosing);

    auto user = db::getUser(db, email);
    // This failure stands unless a user row is found, so it covers a failed read as well as a
    // missing user.
    Result<std::string> password = fail("user not found: " + email);
    if (user && *user) {
        password = cfg.decryptPassword((*user)->encryptedPassword);
        if (!password) password = failWith("decrypt password: ", password.error());
    }
    if (!password)
        return log::line("[admin] export #{}: notify send (no credentials): {}", id, password.error().message);
    mail.username = email;
    mail.password = *password;
    // A failed delivery is only logged; the download token made above stays in place.
    if (auto sent = smtp::Sender(cfg, settings.sender).sendGetRaw(mail); !sent)
        return log::line("[admin] export #{}: notify email failed: {}", id, sent.error().message);
    log::line("[admin] export #{}: notification email sent to {}", id, email);
}

}  // namespace

}  // namespace quillmar::services
