#include "db/inbox_labels.h"

namespace quillmar::db {
namespace {

// A message stays in the inbox while it is currently in INBOX, or currently in
// Sent with the user among its recipients (a message to oneself). The To
// column is binary-collated JSON on MariaDB, hence LOWER on both sides; the
// message row is read only for a mapping to Sent.
//
// A look-up of one message's mappings writes its is_current test as
// `+x.is_current`: without statistics SQLite otherwise walks the (email,
// is_current) index, every current mapping of the user, once per message,
// instead of the message's own rows (minutes on a 100,000-message mailbox).
// The folder or label tests of such a look-up are written `+x.mailbox` and
// `+x.label_id` for the same reason: one seek to the message's few rows,
// where SQLite would seek once per folder or label named.
constexpr const char* kStaleInbox = R"(DELETE ml FROM message_labels ml
WHERE ml.email = ? AND ml.label_id = ? AND NOT EXISTS (
  SELECT 1 FROM message_mailboxes mm
  WHERE mm.email = ml.email AND mm.message_id = ml.message_id AND +mm.is_current = 1
    AND (+mm.mailbox = 'INBOX' OR (+mm.mailbox = 'Sent' AND EXISTS (
      SELECT 1 FROM messages m WHERE m.id = ml.message_id AND m.email = ml.email
        AND LOWER(m.to_address) LIKE LOWER(?) ESCAPE '!')))))";

// After the stale pass this finds nothing on its own (a message without any
// mapping has no current one either); it stays a pass of its own so that its
// outcome is logged as such.
constexpr const char* kNoMapping = R"(DELETE ml FROM message_labels ml
WHERE ml.email = ? AND ml.label_id = ? AND NOT EXISTS (
  SELECT 1 FROM message_mailboxes mm WHERE mm.email = ml.email AND mm.message_id = ml.message_id))";

// Driven by the spam labels, which are few, instead of by every inbox label;
// MySQL/MariaDB refuse a subquery on the table a DELETE changes.
constexpr const char* kSpamSQLite = R"(DELETE FROM message_labels
WHERE email = ? AND label_id = ? AND message_id IN (
  SELECT message_id FROM message_labels WHERE email = ? AND label_id = ?))";

constexpr const char* kSpamMySQL = R"(DELETE ml FROM message_labels ml
JOIN message_labels sp ON sp.email = ml.email AND sp.message_id = ml.message_id AND sp.label_id = ?
WHERE ml.email = ? AND ml.label_id = ?)";

constexpr const char* kArchivedMySQL = R"(UPDATE message_flags mf
JOIN (SELECT DISTINCT message_id, mailbox FROM message_mailboxes WHERE email = ? AND is_current = 1) cm
  ON cm.message_id = mf.message_id AND cm.mailbox = 'Archive'
SET mf.is_archived = 1
WHERE mf.email = ? AND mf.is_archived = 0 AND NOT EXISTS (
  SELECT 1 FROM message_mailboxes o
  WHERE o.email = ? AND o.message_id = mf.message_id AND +o.is_current = 1 AND o.mailbox <> 'Archive'))";

constexpr const char* kArchivedSQLite = R"(UPDATE message_flags SET is_archived = 1
WHERE email = ? AND is_archived = 0 AND message_id IN (
  SELECT DISTINCT cm.message_id FROM message_mailboxes cm
  WHERE cm.email = ? AND cm.is_current = 1 AND cm.mailbox = 'Archive' AND NOT EXISTS (
    SELECT 1 FROM message_mailboxes o
    WHERE o.email = ? AND o.message_id = cm.message_id AND +o.is_current = 1 AND o.mailbox <> 'Archive')))";

// No DISTINCT: a message has one mapping per folder and one flags row, and a
// row chosen twice would be ignored like any existing one; the sort that
// DISTINCT needs cost a pass of its own over the inbox.
constexpr const char* kSelfHeal = R"(INSERT IGNORE INTO message_labels (email, message_id, label_id)
SELECT mm.email, mm.message_id, ? FROM message_mailboxes mm
JOIN message_flags mf ON mf.email = mm.email AND mf.message_id = mm.message_id AND mf.is_archived = 0
WHERE mm.email = ? AND mm.is_current = 1 AND mm.mailbox = 'INBOX'
  AND NOT EXISTS (SELECT 1 FROM message_labels x
                  WHERE x.email = mm.email AND x.message_id = mm.message_id AND +x.label_id IN (?, ?, ?))
  AND NOT EXISTS (SELECT 1 FROM message_mailboxes o
                  WHERE o.email = mm.email AND o.message_id = mm.message_id AND +o.is_current = 1
                    AND o.mailbox <> 'INBOX'))";

Result<int64_t> changed(Result<sql::ExecResult> r) {
    QM_TRY_ASSIGN(auto done, std::move(r));
    return done.rowsAffected;
}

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

Result<int64_t> removeStaleInboxLabels(sql::Queryable& q, std::string_view email, int64_t inboxID) {
    return changed(q.exec(kStaleInbox, {email, inboxID, "%" + likeEscape(email) + "%"}));
}

Result<int64_t> removeUnmappedInboxLabels(sql::Queryable& q, std::string_view email, int64_t inboxID) {
    return changed(q.exec(kNoMapping, {email, inboxID}));
}

Result<int64_t> removeSpamInboxLabels(sql::Queryable& q, std::string_view email, int64_t spamID, int64_t inboxID) {
    if (q.isSQLite()) return changed(q.exec(kSpamSQLite, {email, inboxID, email, spamID}));
    return changed(q.exec(kSpamMySQL, {spamID, email, inboxID}));
}

Result<int64_t> archiveArchiveFolderMessages(sql::Queryable& q, std::string_view email) {
    // SQLite has no UPDATE with a join.
    return changed(q.exec(q.isSQLite() ? kArchivedSQLite : kArchivedMySQL, {email, email, email}));
}

Result<int64_t> restoreInboxLabels(sql::Queryable& q, std::string_view email, int64_t inboxID, int64_t spamID,
                                   int64_t trashID) {
    return changed(q.exec(kSelfHeal, {inboxID, email, spamID, trashID, inboxID}));
}

}  // namespace quillmar::db
