// The mailbox export file: a standalone SQLite database holding one account's
// labels, messages with bodies and flags, label links by slug, folder
// mappings, and the UIDVALIDITY of each folder on the server it came from.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::mailexport {

inline constexpr int kSchemaVersion = 1;
inline constexpr std::string_view kAppID = "quillmar-mailbox-export";

// Every table and index of the file, each made only when missing.
inline constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS labels (
    id INTEGER PRIMARY KEY, name TEXT NOT NULL, slug TEXT NOT NULL, color TEXT,
    is_system INTEGER NOT NULL DEFAULT 0, is_hidden INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0, UNIQUE(slug));
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY, message_id TEXT, thread_id TEXT, in_reply_to TEXT, subject TEXT,
    from_address TEXT, from_name TEXT, to_address TEXT, cc_address TEXT, reply_to TEXT, date TEXT,
    size INTEGER NOT NULL DEFAULT 0, has_attachments INTEGER NOT NULL DEFAULT 0, body_text TEXT, body_html TEXT,
    internal_date TEXT, is_read INTEGER NOT NULL DEFAULT 0, is_starred INTEGER NOT NULL DEFAULT 0,
    is_answered INTEGER NOT NULL DEFAULT 0, is_forwarded INTEGER NOT NULL DEFAULT 0,
    is_draft INTEGER NOT NULL DEFAULT 0, is_archived INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS message_labels (
    message_id INTEGER NOT NULL, label_slug TEXT NOT NULL, UNIQUE(message_id, label_slug));
CREATE TABLE IF NOT EXISTS message_mailboxes (
    message_id INTEGER NOT NULL, mailbox TEXT NOT NULL, uid INTEGER, is_current INTEGER NOT NULL DEFAULT 1,
    UNIQUE(message_id, mailbox));
CREATE TABLE IF NOT EXISTS mailbox_state (mailbox TEXT PRIMARY KEY, uid_validity INTEGER);
CREATE INDEX IF NOT EXISTS idx_msg_date ON messages(internal_date);
CREATE INDEX IF NOT EXISTS idx_ml_label ON message_labels(label_slug);
CREATE INDEX IF NOT EXISTS idx_mm_mailbox ON message_mailboxes(mailbox);
)";

// The part of an address usable in a file name: "@" as "-at-", ".", "/"
// and ":" as "-", everything else kept.
std::string sanitizeFilename(std::string_view address);

}  // namespace quillmar::mailexport
