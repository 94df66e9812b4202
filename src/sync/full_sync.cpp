#include "sync/full_sync.h"

#include "db/handle.h"
#include "db/labels.h"
#include "db/users.h"
#include "platform/log.h"
#include "sync/folder_names.h"
#include "sync/imap_connect.h"
#include "sync/inbox_cleanup.h"
#include "sync/new_mail.h"
#include "sync/progress.h"
#include "sync/realtime.h"
#include "sync/strategies.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace quillmar::sync {

bool skipMailbox(std::string_view path) {
    for (auto prefix : skipMailboxPrefixes)
        if (path.starts_with(prefix)) return true;
    return false;
}

namespace {

bool toSync(const imap::MailboxInfo& m) { return !m.hasAttribute("\\Noselect") && !skipMailbox(m.name); }

bool databaseReachable() {
    auto pool = db::currentPool();
    return pool && (*pool)->ping();
}

// False when the run is to stop instead.
bool waitOut(const std::stop_token& stop, std::chrono::milliseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

// One folder, again and again while the database is away: a sync cut off
// from its database would otherwise fail through every folder left at once.
Result<void> syncFolder(const EngineContext& engine, imap::Client& c, const std::string& email,
                        const std::string& folder, const FullSyncOptions& options) {
    Backoff backoff(options.firstRetryDelay, options.maxRetryDelay);
    for (;;) {
        auto r = syncMailbox(engine, c, email, folder);
        if (r || databaseReachable()) return r;
        const auto delay = backoff.take();
        log::line("[sync] {}: database unreachable while syncing {} ({}), again in {}", email, folder,
                  r.error().message, formatDelay(delay));
        if (!waitOut(options.stop, delay))
            return fail("sync stopped while waiting for the database", ErrorKind::Canceled);
    }
}

Result<void> runFolders(const EngineContext& engine, imap::Client& c, const std::string& email,
                        const FullSyncOptions& options) {
    QM_TRY_ASSIGN(auto pool, db::currentPool());
    auto& tracker = *engine.progress;
    log::line("[sync] {}: connected to IMAP", email);
    if (auto r = db::ensureSystemLabels(*pool, email); !r) return failWith("ensure system labels: ", r.error());

    auto listed = c.list("", "*");
    if (!listed) return failWith("list mailboxes: ", listed.error());
    const std::vector<imap::MailboxInfo>& folders = *listed;
    log::line("[sync] {}: found {} mailboxes", email, folders.size());

    for (const auto& m : folders)
        if (toSync(m)) tracker.addMailbox(email, m.name, 0);
    tracker.setUserPhase(email, "syncing");

    // The inbox's newest page comes before every folder: the first screen
    // after a sign-in is the top of the inbox, not what waits behind the
    // other folders. The inbox's own turn below stores the rest.
    for (const auto& m : folders) {
        if (m.name != kInbox || !toSync(m)) continue;
        if (auto r = storeNewestPage(engine, c, email, m.name); !r)
            log::line("[sync] {}: {} newest page not stored first: {}", email, m.name, r.error().message);
    }

    bool folderFailed = false;
    for (const auto& m : folders) {
        if (m.hasAttribute("\\Noselect")) continue;
        if (skipMailbox(m.name)) {
            log::line("[sync] {}: skipping shared mailbox {}", email, m.name);
            continue;
        }
        if (auto r = db::ensureMailboxLabel(*pool, email, m.name, mailboxSlug(m.name), parentMailboxSlug(m.name)); !r)
            log::line("[sync] {}: WARN ensureMailboxLabel({}): {}", email, m.name, r.error().message);
        if (auto r = syncFolder(engine, c, email, m.name, options); !r) {
            if (r.error().is(ErrorKind::Canceled)) return r;
            log::line("[sync] {}: ERROR syncing mailbox {}: {}", email, m.name, r.error().message);
            tracker.mailboxError(email, m.name, r.error().message);
            folderFailed = true;
            // A broken connection fails every later folder at once; they are recorded the same way.
        }
    }

    // A folder listed before its parent gets the parent's label now.
    for (const auto& m : folders) {
        if (!toSync(m)) continue;
        const std::string parent = parentMailboxSlug(m.name);
        if (parent.empty()) continue;
        if (auto r = db::ensureMailboxLabel(*pool, email, m.name, mailboxSlug(m.name), parent); !r)
            log::line("[sync] {}: WARN ensureMailboxLabel parent-pass({}): {}", email, m.name, r.error().message);
    }

    tracker.setUserPhase(email, "cleanup");
    cleanupInboxLabels(*pool, email);
    // The clean-up may move counts: the open pages read them once more.
    if (engine.events) engine.events->publish(email, "labels_changed", labelsChangedPayload(email));
    // Only a run through every folder ends the first sync; otherwise the next
    // start resumes it.
    if (!folderFailed)
        if (auto r = db::setBackfillComplete(*pool, email); !r)
            log::line("[sync] {}: record the first sync as done: {}", email, r.error().message);
    log::line("[sync] {}: full sync complete", email);
    return {};
}

}  // namespace

Result<void> fullSync(const EngineContext& engine, const std::string& email, const std::string& password,
                      const config::Config& cfg, const FullSyncOptions& options) {
    auto c = connectIMAP(email, password, cfg);
    if (!c) return failWith("imap connect: ", c.error());
    auto& tracker = *engine.progress;
    tracker.start(email);
    auto r = runFolders(engine, *c, email, options);
    tracker.finish(email, r ? std::nullopt : std::optional<std::string>(r.error().message));
    if (c->connected()) (void)c->logout();
    return r;
}

}  // namespace quillmar::sync
