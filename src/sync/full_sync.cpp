#include "sync/full_sync.h"

#include "db/handle.h"
#include "db/labels.h"
#include "platform/log.h"
#include "sync/folder_names.h"
#include "sync/imap_connect.h"
#include "sync/inbox_cleanup.h"
#include "sync/new_mail.h"
#include "sync/progress.h"
#include "sync/strategies.h"

#include <vector>

namespace quillmar::sync {

bool skipMailbox(std::string_view path) {
    for (auto prefix : skipMailboxPrefixes)
        if (path.starts_with(prefix)) return true;
    return false;
}

namespace {

bool toSync(const imap::MailboxInfo& m) { return !m.hasAttribute("\\Noselect") && !skipMailbox(m.name); }

Result<void> runFolders(const EngineContext& engine, imap::Client& c, const std::string& email) {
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

    for (const auto& m : folders) {
        if (m.hasAttribute("\\Noselect")) continue;
        if (skipMailbox(m.name)) {
            log::line("[sync] {}: skipping shared mailbox {}", email, m.name);
            continue;
        }
        if (auto r = db::ensureMailboxLabel(*pool, email, m.name, mailboxSlug(m.name), parentMailboxSlug(m.name)); !r)
            log::line("[sync] {}: WARN ensureMailboxLabel({}): {}", email, m.name, r.error().message);
        if (auto r = syncMailbox(engine, c, email, m.name); !r) {
            log::line("[sync] {}: ERROR syncing mailbox {}: {}", email, m.name, r.error().message);
            tracker.mailboxError(email, m.name, r.error().message);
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
    log::line("[sync] {}: full sync complete", email);
    return {};
}

}  // namespace

Result<void> fullSync(const EngineContext& engine, const std::string& email, const std::string& password,
                      const config::Config& cfg) {
    auto c = connectIMAP(email, password, cfg);
    if (!c) return failWith("imap connect: ", c.error());
    auto& tracker = *engine.progress;
    tracker.start(email);
    auto r = runFolders(engine, *c, email);
    tracker.finish(email, r ? std::nullopt : std::optional<std::string>(r.error().message));
    if (c->connected()) (void)c->logout();
    return r;
}

}  // namespace quillmar::sync
