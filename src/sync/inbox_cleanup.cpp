#include "sync/inbox_cleanup.h"

#include "db/handle.h"
#include "db/labels.h"
#include "db/mailbox_counters.h"
#include "platform/log.h"

namespace quillmar::sync {

namespace {

int64_t labelIDOrNone(const std::string& email, const std::string& slug) {
    auto l = db::getLabelBySlug(email, slug);
    if (!l || !*l) return -1;
    return (*l)->id;
}

// A message stays in the inbox while it is currently in INBOX, or currently in
// Sent with the user among its recipients (a message to oneself). The To
// column is binary-collated JSON on MariaDB, hence LOWER on both sides.
constexpr const char* kStaleInbox = R"(DELETE ml FROM message_labels ml
LEFT JOIN messages m ON m.id = ml.message_id AND m.email = ml.email
WHERE ml.email = ? AND ml.label_id = ? AND NOT EXISTS (
  SELECT 1 FROM message_mailboxes mm
  WHERE mm.email = ml.email AND mm.message_id = ml.message_id AND mm.is_current = 1
    AND (mm.mailbox = 'INBOX' OR (mm.mailbox = 'Sent' AND LOWER(m.to_address) LIKE LOWER(?) ESCAPE '!'))))";

constexpr const char* kNoMapping = R"(DELETE ml FROM message_labels ml
WHERE ml.email = ? AND ml.label_id = ? AND NOT EXISTS (
  SELECT 1 FROM message_mailboxes mm WHERE mm.email = ml.email AND mm.message_id = ml.message_id))";

constexpr const char* kSpam = R"(DELETE ml FROM message_labels ml
JOIN message_labels sp ON sp.email = ml.email AND sp.message_id = ml.message_id AND sp.label_id = ?
WHERE ml.email = ? AND ml.label_id = ?)";

constexpr const char* kArchivedMySQL = R"(UPDATE message_flags mf
JOIN (SELECT DISTINCT message_id, mailbox FROM message_mailboxes WHERE email = ? AND is_current = 1) cm
  ON cm.message_id = mf.message_id AND cm.mailbox = 'Archive'
SET mf.is_archived = 1
WHERE mf.email = ? AND mf.is_archived = 0 AND NOT EXISTS (
  SELECT 1 FROM message_mailboxes o
  WHERE o.email = ? AND o.message_id = mf.message_id AND o.is_current = 1 AND o.mailbox <> 'Archive'))";

constexpr const char* kArchivedSQLite = R"(UPDATE message_flags SET is_archived = 1
WHERE email = ? AND is_archived = 0 AND message_id IN (
  SELECT DISTINCT cm.message_id FROM message_mailboxes cm
  WHERE cm.email = ? AND cm.is_current = 1 AND cm.mailbox = 'Archive' AND NOT EXISTS (
    SELECT 1 FROM message_mailboxes o
    WHERE o.email = ? AND o.message_id = cm.message_id AND o.is_current = 1 AND o.mailbox <> 'Archive')))";

constexpr const char* kSelfHeal = R"(INSERT IGNORE INTO message_labels (email, message_id, label_id)
SELECT DISTINCT mm.email, mm.message_id, ? FROM message_mailboxes mm
JOIN message_flags mf ON mf.email = mm.email AND mf.message_id = mm.message_id AND mf.is_archived = 0
WHERE mm.email = ? AND mm.is_current = 1 AND mm.mailbox = 'INBOX'
  AND NOT EXISTS (SELECT 1 FROM message_labels x
                  WHERE x.email = mm.email AND x.message_id = mm.message_id AND x.label_id IN (?, ?, ?))
  AND NOT EXISTS (SELECT 1 FROM message_mailboxes o
                  WHERE o.email = mm.email AND o.message_id = mm.message_id AND o.is_current = 1
                    AND o.mailbox <> 'INBOX'))";

}  // namespace

std::string likeEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (ch == '!' || ch == '%' || ch == '_') out += '!';
        out += ch;
    }
    return out;
}

int64_t spamLabelIDForHeal(const std::string& email) { return labelIDOrNone(email, "spam"); }
int64_t trashLabelIDForHeal(const std::string& email) { return labelIDOrNone(email, "trash"); }

void cleanupInboxLabels(const std::string& email) {
    auto pool = db::currentPool();
    if (!pool) return;
    auto& db = **pool;
    auto inbox = db::getLabelBySlug(email, "inbox");
    if (!inbox || !*inbox) return;
    const int64_t inboxID = (*inbox)->id;
    // The statements below change labels and flags of any number of messages
    // at once; the counters follow by a recount when any of them changed rows.
    bool changed = false;
    struct Recount {
        const std::string& email;
        bool& changed;
        ~Recount() {
            if (!changed) return;
            if (auto r = db::recountMailboxCounters(email); !r)
                log::line("[sync] {}: cleanupInboxLabels recount error: {}", email, r.error().message);
        }
    } recount{email, changed};
    auto changedRows = [&](int64_t n) {
        if (n > 0) changed = true;
        return n > 0;
    };

    auto r1 = db.exec(kStaleInbox, {email, inboxID, "%" + likeEscape(email) + "%"});
    if (!r1) {
        log::line("[sync] {}: cleanupInboxLabels error: {}", email, r1.error().message);
        return;
    }
    if (changedRows(r1->rowsAffected))
        log::line("[sync] {}: cleanupInboxLabels removed {} inbox labels (messages no longer in INBOX)", email,
                  r1->rowsAffected);

    if (auto r = db.exec(kNoMapping, {email, inboxID}); !r)
        log::line("[sync] {}: cleanupInboxLabels (no-mapping) error: {}", email, r.error().message);
    else if (changedRows(r->rowsAffected))
        log::line("[sync] {}: cleanupInboxLabels removed {} stale inbox labels (no mapping)", email,
                  r->rowsAffected);

    if (auto spam = db::getLabelBySlug(email, "spam"); spam && *spam) {
        if (auto r = db.exec(kSpam, {(*spam)->id, email, inboxID}); !r)
            log::line("[sync] {}: cleanupInboxLabels (spam) error: {}", email, r.error().message);
        else if (changedRows(r->rowsAffected))
            log::line("[sync] {}: cleanupInboxLabels removed {} inbox labels from spam-labeled messages", email,
                      r->rowsAffected);
    }

    const char* archived = db::backendIsSQLite() ? kArchivedSQLite : kArchivedMySQL;
    if (auto r = db.exec(archived, {email, email, email}); !r)
        log::line("[sync] {}: cleanupInboxLabels (set-archived) error: {}", email, r.error().message);
    else if (changedRows(r->rowsAffected))
        log::line("[sync] {}: cleanupInboxLabels set {} messages as archived (Archive mapping)", email,
                  r->rowsAffected);

    const int64_t spamID = spamLabelIDForHeal(email), trashID = trashLabelIDForHeal(email);
    if (auto r = db.exec(kSelfHeal, {inboxID, email, spamID, trashID, inboxID}); !r)
        log::line("[sync] {}: cleanupInboxLabels (self-heal) error: {}", email, r.error().message);
    else if (changedRows(r->rowsAffected))
        log::line("[sync] {}: cleanupInboxLabels self-healed {} missing inbox labels", email, r->rowsAffected);
}

}  // namespace quillmar::sync
