/*
 * Repairs one user's inbox labels and archived flags through a fixed series of bulk statements.
 * Removals come first, then messages mapped to Archive are set archived, and missing inbox labels
 * are restored last. If the first removal fails, the run ends; a later step that fails is logged
 * and the next one still runs. The steps share one flag that decides whether the counters are
 * recounted on the way out.
 */
#include "sync/inbox_cleanup.h"

#include "db/inbox_labels.h"
#include "db/labels.h"
#include "db/mailbox_counters.h"
#include "platform/log.h"

namespace quillmar::sync {

namespace {

// A failed look-up and a missing label both give -1, so callers cannot tell them apart.
int64_t labelIDOrNone(sql::Queryable& q, const std::string& email, const std::string& slug) {
    auto l = db::getLabelBySlug(q, email, slug);
    if (!l || !*l) return -1;
    return (*l)->id;
}

}  // namespace

std::string likeEscape(std::string_view text) { return db::likeEscape(text); }

int64_t spamLabelIDForHeal(sql::Queryable& q, const std::string& email) { return labelIDOrNone(q, email, "spam"); }
int64_t trashLabelIDForHeal(sql::Queryable& q, const std::string& email) { return labelIDOrNone(q, email, "trash"); }

void cleanupInboxLabels(sql::Queryable& db, const std::string& email) {
    auto inbox = db::getLabelBySlug(db, email, "inbox");
    if (!inbox || !*inbox) return;
    const int64_t inboxID = (*inbox)->id;
    // The statements below change labels and flags of any number of messages
    // at once; the counters follow by a recount when any of them changed rows.
    bool changed = false;
    // The destructor covers every exit below, including the early return after a failed first
    // removal. It holds `changed` by reference and so reads its final value; `changed` must stay
    // declared before the guard to outlive it.
    struct Recount {
        sql::Queryable& db;
        const std::string& email;
        bool& changed;
        ~Recount() {
            if (!changed) return;
            if (auto r = db::recountMailboxCounters(db, email); !r)
                log::line("[sync] {}: cleanupInboxLabels recount error: {}", email, r.error().message);
        }
    } recount{db, email, changed};
    // Only ever sets the flag: row counts of 3, 0 and 0 leave it true and lead to one recount.
    auto changedRows = [&](int64_t n) {
        if (n > 0) changed = true;
        return n > 0;
    };

    auto r1 = db::removeStaleInboxLabels(db, email, inboxID);
    if (!r1) {
        log::line("[sync] {}: cleanupInboxLabels error: {}", email, r1.error().message);
        return;
    }
    if (changedRows(*r1))
        log::line("[sync] {}: cleanupInboxLabels removed {} inbox labels (messages no longer in INBOX)", email, *r1);

    if (auto r = db::removeUnmappedInboxLabels(db, email, inboxID); !r)
        log::line("[sync] {}: cleanupInboxLabels (no-mapping) error: {}", email, r.error().message);
    else if (changedRows(*r))
        log::line("[sync] {}: cleanupInboxLabels removed {} stale inbox labels (no mapping)", email, *r);

    // Skipped when the user has no spam label or its look-up fails.
    if (auto spam = db::getLabelBySlug(db, email, "spam"); spam && *spam) {
        if (auto r = db::removeSpamInboxLabels(db, email, (*spam)->id, inboxID); !r)
            log::line("[sync] {}: cleanupInboxLabels (spam) error: {}", email, r.error().message);
        else if (changedRows(*r))
            log::line("[sync] {}: cleanupInboxLabels removed {} inbox labels from spam-labeled messages", email, *r);
    }

    if (auto r = db::archiveArchiveFolderMessages(db, email); !r)
        log::line("[sync] {}: cleanupInboxLabels (set-archived) error: {}", email, r.error().message);
    else if (changedRows(*r))
        log::line("[sync] {}: cleanupInboxLabels set {} messages as archived (Archive mapping)", email, *r);

    // Either id may be -1 here; the restore runs all the same.
    const int64_t spamID = spamLabelIDForHeal(db, email), trashID = trashLabelIDForHeal(db, email);
    if (auto r = db::restoreInboxLabels(db, email, inboxID, spamID, trashID); !r)
        log::line("[sync] {}: cleanupInboxLabels (self-heal) error: {}", email, r.error().message);
    else if (changedRows(*r)) log::line("[sync] {}: cleanupInboxLabels self-healed {} missing inbox labels", email, *r);
}

}  // namespace quillmar::sync
