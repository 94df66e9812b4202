#include "db/schema_text.h"

namespace quillmar::db {

// The same tables as the MySQL/MariaDB text, with the columns and indexes that
// text adds later folded in from the start. The dialect layer runs it as is, so
// it keeps to plain SQLite syntax.
const std::string_view schemaSQLiteSQL = R"sql(
-- Quillmar schema for SQLite.
-- Applied statement by statement on every start; each statement is a no-op
-- when its table or index already exists. Times are UTC text
-- (YYYY-MM-DDTHH:MM:SSZ); booleans are 0 and 1; updated_at columns keep
-- their value unless the updating statement sets them.

-- Accounts

CREATE TABLE IF NOT EXISTS users (
    email TEXT PRIMARY KEY,
    display_name TEXT NULL,
    encrypted_password TEXT NULL,
    is_admin INTEGER DEFAULT 0,
    last_sync_uid INTEGER DEFAULT 0,
    backfill_complete INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    session_epoch INTEGER NOT NULL DEFAULT 0
);

-- Messages and what hangs on them

CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id TEXT NULL,
    thread_id TEXT NULL,
    in_reply_to TEXT NULL,
    subject TEXT NULL,
    from_address TEXT NULL,
    from_name TEXT NULL,
    to_address TEXT NULL,
    cc_address TEXT NULL,
    bcc_address TEXT NULL,
    reply_to TEXT NULL,
    date DATETIME NULL,
    size INTEGER DEFAULT 0,
    has_attachments INTEGER DEFAULT 0,
    body_text TEXT NULL,
    body_html TEXT NULL,
    raw_headers TEXT NULL,
    body_fetched INTEGER DEFAULT 0,
    internal_date DATETIME NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_msg_email_date ON messages (email, date);
CREATE INDEX IF NOT EXISTS idx_msg_email_thread ON messages (email, thread_id);
CREATE INDEX IF NOT EXISTS idx_msg_email_from ON messages (email, from_address);
CREATE INDEX IF NOT EXISTS idx_msg_message_id ON messages (message_id);
-- The sync's look-up by owner and Message-ID: without it the planner walks the
-- owner's date index, once per incoming message.
CREATE INDEX IF NOT EXISTS idx_msg_email_message_id ON messages (email, message_id);
CREATE INDEX IF NOT EXISTS idx_msg_email_internal_date ON messages (email, internal_date);
CREATE INDEX IF NOT EXISTS idx_msg_email_date_id ON messages (email, date, id);
-- The look-up of a message without a Message-ID by sender, subject and date
-- (sync and import): without it the planner takes the owner's date index and
-- reads every message of that date per look-up, all of them when a mailbox's
-- messages share one date. Only the rows without a Message-ID are in it.
CREATE INDEX IF NOT EXISTS idx_msg_email_dedup ON messages (email, from_address, subject, date) WHERE message_id IS NULL;

-- Substring search: a trigram index of the searched texts, kept by triggers.
-- The texts are stored lower-cased by lower(), which folds ASCII letters only,
-- and matched case-sensitively: a phrase then finds exactly the rows that
-- LIKE finds. Each owner has a number that never changes; a row's id in the
-- index is that number times 2^40 plus the message id, so that an owner's
-- rows are one range of ids and a count needs no message row.
-- The first form of the index (its case folding wider than LIKE, every owner
-- mixed) goes.
DROP TRIGGER IF EXISTS messages_fts_insert;
DROP TRIGGER IF EXISTS messages_fts_delete;
DROP TRIGGER IF EXISTS messages_fts_update;
DROP TABLE IF EXISTS messages_fts;
CREATE TABLE IF NOT EXISTS message_text_owners (
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL UNIQUE
);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_text USING fts5(subject, from_address, from_name, body_text, content='', tokenize='trigram case_sensitive 1');
CREATE TRIGGER IF NOT EXISTS messages_text_insert AFTER INSERT ON messages BEGIN INSERT INTO message_text_owners (email) SELECT new.email WHERE NOT EXISTS (SELECT 1 FROM message_text_owners WHERE email = new.email); INSERT INTO messages_text (rowid, subject, from_address, from_name, body_text) VALUES ((SELECT id FROM message_text_owners WHERE email = new.email) * 1099511627776 + new.id, lower(new.subject), lower(new.from_address), lower(new.from_name), lower(new.body_text)); END;
CREATE TRIGGER IF NOT EXISTS messages_text_delete AFTER DELETE ON messages BEGIN INSERT INTO messages_text (messages_text, rowid, subject, from_address, from_name, body_text) VALUES ('delete', (SELECT id FROM message_text_owners WHERE email = old.email) * 1099511627776 + old.id, lower(old.subject), lower(old.from_address), lower(old.from_name), lower(old.body_text)); END;
CREATE TRIGGER IF NOT EXISTS messages_text_update AFTER UPDATE OF email, subject, from_address, from_name, body_text ON messages BEGIN INSERT INTO messages_text (messages_text, rowid, subject, from_address, from_name, body_text) VALUES ('delete', (SELECT id FROM message_text_owners WHERE email = old.email) * 1099511627776 + old.id, lower(old.subject), lower(old.from_address), lower(old.from_name), lower(old.body_text)); INSERT INTO message_text_owners (email) SELECT new.email WHERE NOT EXISTS (SELECT 1 FROM message_text_owners WHERE email = new.email); INSERT INTO messages_text (rowid, subject, from_address, from_name, body_text) VALUES ((SELECT id FROM message_text_owners WHERE email = new.email) * 1099511627776 + new.id, lower(new.subject), lower(new.from_address), lower(new.from_name), lower(new.body_text)); END;

CREATE TABLE IF NOT EXISTS labels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    color TEXT DEFAULT '#03a9f4',
    is_system INTEGER DEFAULT 0,
    is_hidden INTEGER DEFAULT 0,
    sort_order INTEGER DEFAULT 0,
    parent_id INTEGER NULL,
    UNIQUE (email, slug),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE,
    FOREIGN KEY (parent_id) REFERENCES labels(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_label_email ON labels (email);
CREATE INDEX IF NOT EXISTS idx_label_parent ON labels (parent_id);

CREATE TABLE IF NOT EXISTS message_labels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    label_id INTEGER NOT NULL,
    UNIQUE (email, message_id, label_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES labels(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ml_email_label ON message_labels (email, label_id);
CREATE INDEX IF NOT EXISTS idx_ml_email_message ON message_labels (email, message_id);
CREATE INDEX IF NOT EXISTS idx_ml_email_label_msg ON message_labels (email, label_id, message_id);

CREATE TABLE IF NOT EXISTS message_mailboxes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    mailbox TEXT NOT NULL,
    uid INTEGER NULL,
    is_current INTEGER DEFAULT 1,
    UNIQUE (email, message_id, mailbox),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_mm_email_mailbox ON message_mailboxes (email, mailbox);
CREATE INDEX IF NOT EXISTS idx_mm_current ON message_mailboxes (email, is_current);

CREATE TABLE IF NOT EXISTS message_flags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    is_read INTEGER DEFAULT 0,
    is_starred INTEGER DEFAULT 0,
    is_answered INTEGER DEFAULT 0,
    is_forwarded INTEGER DEFAULT 0,
    is_draft INTEGER DEFAULT 0,
    is_archived INTEGER DEFAULT 0,
    UNIQUE (email, message_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_mf_is_archived ON message_flags (email, is_archived);
CREATE INDEX IF NOT EXISTS idx_mf_email_archived_msg ON message_flags (email, is_archived, message_id);
CREATE INDEX IF NOT EXISTS idx_mf_email_read_archived_msg ON message_flags (email, is_read, is_archived, message_id);

-- Every label link with its owner's read state and the list's sort key, so
-- that a label in one state (the search "label:x is:unread") is one range of
-- an index in list order: its page reads a page of entries and its total
-- counts its own entries, not the owner's flags. read_state is 1 for unread
-- and not archived, 2 for read and not archived (the search's is:unread and
-- is:read), 0 otherwise or without a flags row; starred is is_starred =
-- TRUE; sort_key is COALESCE(internal_date, date). A link has a row while its
-- message belongs to the link's owner (a link always follows its message).
-- The triggers keep it in the statement that changes links, flags or a
-- message's owner and dates; foreign key actions fire them too. The
-- primary key leads with the owner, as the searched index does, so that a
-- message's rows are found by it and the owners' rows lie apart.
CREATE TABLE IF NOT EXISTS label_state_keys (
    message_id INTEGER NOT NULL,
    label_id INTEGER NOT NULL,
    email TEXT NOT NULL,
    read_state INTEGER NOT NULL DEFAULT 0,
    starred INTEGER NOT NULL DEFAULT 0,
    sort_key DATETIME NULL,
    PRIMARY KEY (email, message_id, label_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_lsk_label_state ON label_state_keys (email, label_id, read_state, sort_key, message_id, starred);
CREATE TRIGGER IF NOT EXISTS label_state_keys_link_insert AFTER INSERT ON message_labels BEGIN INSERT OR REPLACE INTO label_state_keys (message_id, label_id, email, read_state, starred, sort_key) SELECT new.message_id, new.label_id, new.email, CASE WHEN mf.is_archived = FALSE OR mf.is_archived IS NULL THEN CASE WHEN mf.is_read = FALSE THEN 1 WHEN mf.is_read = TRUE THEN 2 ELSE 0 END ELSE 0 END, CASE WHEN mf.is_starred = TRUE THEN 1 ELSE 0 END, COALESCE(m.internal_date, m.date) FROM messages m LEFT JOIN message_flags mf ON mf.message_id = m.id AND mf.email = new.email WHERE m.id = new.message_id AND m.email = new.email; END;
CREATE TRIGGER IF NOT EXISTS label_state_keys_link_delete AFTER DELETE ON message_labels BEGIN DELETE FROM label_state_keys WHERE message_id = old.message_id AND label_id = old.label_id AND email = old.email; END;
CREATE TRIGGER IF NOT EXISTS label_state_keys_link_update AFTER UPDATE ON message_labels BEGIN DELETE FROM label_state_keys WHERE message_id = old.message_id AND label_id = old.label_id AND email = old.email; INSERT OR REPLACE INTO label_state_keys (message_id, label_id, email, read_state, starred, sort_key) SELECT new.message_id, new.label_id, new.email, CASE WHEN mf.is_archived = FALSE OR mf.is_archived IS NULL THEN CASE WHEN mf.is_read = FALSE THEN 1 WHEN mf.is_read = TRUE THEN 2 ELSE 0 END ELSE 0 END, CASE WHEN mf.is_starred = TRUE THEN 1 ELSE 0 END, COALESCE(m.internal_date, m.date) FROM messages m LEFT JOIN message_flags mf ON mf.message_id = m.id AND mf.email = new.email WHERE m.id = new.message_id AND m.email = new.email; END;
CREATE TRIGGER IF NOT EXISTS label_state_keys_flags_insert AFTER INSERT ON message_flags BEGIN UPDATE label_state_keys SET read_state = CASE WHEN new.is_archived = FALSE OR new.is_archived IS NULL THEN CASE WHEN new.is_read = FALSE THEN 1 WHEN new.is_read = TRUE THEN 2 ELSE 0 END ELSE 0 END, starred = CASE WHEN new.is_starred = TRUE THEN 1 ELSE 0 END WHERE message_id = new.message_id AND email = new.email AND (read_state <> CASE WHEN new.is_archived = FALSE OR new.is_archived IS NULL THEN CASE WHEN new.is_read = FALSE THEN 1 WHEN new.is_read = TRUE THEN 2 ELSE 0 END ELSE 0 END OR starred <> CASE WHEN new.is_starred = TRUE THEN 1 ELSE 0 END); END;
CREATE TRIGGER IF NOT EXISTS label_state_keys_flags_update AFTER UPDATE OF email, message_id, is_read, is_starred, is_archived ON message_flags BEGIN UPDATE label_state_keys SET read_state = 0, starred = 0 WHERE message_id = old.message_id AND email = old.email AND (old.message_id <> new.message_id OR old.email <> new.email); UPDATE label_state_keys SET read_state = CASE WHEN new.is_archived = FALSE OR new.is_archived IS NULL THEN CASE WHEN new.is_read = FALSE THEN 1 WHEN new.is_read = TRUE THEN 2 ELSE 0 END ELSE 0 END, starred = CASE WHEN new.is_starred = TRUE THEN 1 ELSE 0 END WHERE message_id = new.message_id AND email = new.email AND (read_state <> CASE WHEN new.is_archived = FALSE OR new.is_archived IS NULL THEN CASE WHEN new.is_read = FALSE THEN 1 WHEN new.is_read = TRUE THEN 2 ELSE 0 END ELSE 0 END OR starred <> CASE WHEN new.is_starred = TRUE THEN 1 ELSE 0 END); END;
CREATE TRIGGER IF NOT EXISTS label_state_keys_flags_delete AFTER DELETE ON message_flags BEGIN UPDATE label_state_keys SET read_state = 0, starred = 0 WHERE message_id = old.message_id AND email = old.email; END;
CREATE TRIGGER IF NOT EXISTS label_state_keys_message_update AFTER UPDATE OF id, email, date, internal_date ON messages BEGIN DELETE FROM label_state_keys WHERE email = old.email AND message_id = old.id; INSERT OR REPLACE INTO label_state_keys (message_id, label_id, email, read_state, starred, sort_key) SELECT ml.message_id, ml.label_id, ml.email, CASE WHEN mf.is_archived = FALSE OR mf.is_archived IS NULL THEN CASE WHEN mf.is_read = FALSE THEN 1 WHEN mf.is_read = TRUE THEN 2 ELSE 0 END ELSE 0 END, CASE WHEN mf.is_starred = TRUE THEN 1 ELSE 0 END, COALESCE(new.internal_date, new.date) FROM message_labels ml LEFT JOIN message_flags mf ON mf.message_id = ml.message_id AND mf.email = ml.email WHERE ml.message_id = new.id AND ml.email = new.email; END;
CREATE TRIGGER IF NOT EXISTS label_state_keys_message_delete AFTER DELETE ON messages BEGIN DELETE FROM label_state_keys WHERE email = old.email AND message_id = old.id; END;

-- Message counts kept by the stores beside the rows they count: per owner
-- and label (by the links' owner), and per owner over the flags rows.
CREATE TABLE IF NOT EXISTS label_counts (
    email TEXT NOT NULL,
    label_id INTEGER NOT NULL,
    links INTEGER NOT NULL DEFAULT 0,
    flagged INTEGER NOT NULL DEFAULT 0,
    unarchived INTEGER NOT NULL DEFAULT 0,
    unread_unarchived INTEGER NOT NULL DEFAULT 0,
    read_unarchived INTEGER NOT NULL DEFAULT 0,
    unread_archived INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (email, label_id),
    FOREIGN KEY (label_id) REFERENCES labels(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_lc_label ON label_counts (label_id);

CREATE TABLE IF NOT EXISTS mailbox_counts (
    email TEXT PRIMARY KEY,
    flagged INTEGER NOT NULL DEFAULT 0,
    starred_unarchived INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);

-- Spam verdicts, classifications and the DNS check cache

CREATE TABLE IF NOT EXISTS spam_scores (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    score INTEGER NOT NULL DEFAULT 0,
    is_spam INTEGER DEFAULT 0,
    reasons TEXT NULL,
    in_junk_folder INTEGER DEFAULT 0,
    computed_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email, message_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ss_email_spam ON spam_scores (email, is_spam);

CREATE TABLE IF NOT EXISTS spam_learning (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    classification TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT 'user',
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email, message_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_sl_email ON spam_learning (email);

CREATE TABLE IF NOT EXISTS spam_dns_cache (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    cache_key TEXT NOT NULL,
    result_json TEXT NOT NULL,
    checked_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (cache_key)
);
CREATE INDEX IF NOT EXISTS idx_checked_at ON spam_dns_cache (checked_at);

-- Attachments and inline images

CREATE TABLE IF NOT EXISTS attachments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id INTEGER NOT NULL,
    filename TEXT NULL,
    content_type TEXT NULL,
    content_id TEXT NULL,
    size INTEGER DEFAULT 0,
    storage_path TEXT NULL,
    content BLOB NULL,
    content_hash TEXT NULL,
    email TEXT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (message_id, filename, content_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_attachments_dedup ON attachments (email, content_hash);

CREATE TABLE IF NOT EXISTS message_inline_images (
    message_id INTEGER NOT NULL,
    attachment_id INTEGER NOT NULL,
    content_id TEXT NOT NULL,
    filename TEXT NULL,
    content_type TEXT NULL,
    PRIMARY KEY (message_id, attachment_id, content_id)
);
CREATE INDEX IF NOT EXISTS idx_mii_attachment ON message_inline_images (attachment_id);

-- Filters and delegations

CREATE TABLE IF NOT EXISTS filters (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    is_active INTEGER DEFAULT 1,
    conditions TEXT NOT NULL,
    actions TEXT NOT NULL,
    sort_order INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_filter_email ON filters (email);

CREATE TABLE IF NOT EXISTS delegations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    delegator_email TEXT NOT NULL,
    delegate_email TEXT NOT NULL,
    permissions TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (delegator_email, delegate_email),
    FOREIGN KEY (delegator_email) REFERENCES users(email) ON DELETE CASCADE,
    FOREIGN KEY (delegate_email) REFERENCES users(email) ON DELETE CASCADE
);

-- Synchronisation state and log

CREATE TABLE IF NOT EXISTS sync_state (
    email TEXT NOT NULL,
    mailbox TEXT NOT NULL,
    highest_uid INTEGER DEFAULT 0,
    lowest_unsynced_uid INTEGER NULL,
    uid_validity INTEGER NULL,
    highest_modseq INTEGER DEFAULT 0,
    last_synced_at DATETIME NULL,
    is_idling INTEGER DEFAULT 0,
    PRIMARY KEY (email, mailbox),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS sync_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    level TEXT NOT NULL,
    email TEXT NULL,
    source TEXT NULL,
    mailbox TEXT NULL,
    message TEXT NOT NULL,
    details TEXT NULL
);
CREATE INDEX IF NOT EXISTS idx_sync_logs_email_created ON sync_logs (email, created_at);
CREATE INDEX IF NOT EXISTS idx_sync_logs_level_created ON sync_logs (level, created_at);
CREATE INDEX IF NOT EXISTS idx_sync_logs_source_created ON sync_logs (source, created_at);

-- Per-user settings and sign-in sessions

CREATE TABLE IF NOT EXISTS user_settings (
    email TEXT PRIMARY KEY,
    dark_mode INTEGER DEFAULT 0,
    signature TEXT NULL,
    calendar_new_tab INTEGER DEFAULT 0,
    contacts_new_tab INTEGER DEFAULT 0,
    notifications_enabled INTEGER DEFAULT NULL,
    sort_order TEXT NOT NULL DEFAULT 'desc',
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    token_hash TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    expires_at DATETIME NOT NULL,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_session_email ON sessions (email);
CREATE INDEX IF NOT EXISTS idx_session_expires ON sessions (expires_at);

-- Contacts and their labels

CREATE TABLE IF NOT EXISTS contacts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    contact_email TEXT NOT NULL,
    contact_name TEXT NULL,
    company TEXT NULL,
    phone TEXT NULL,
    notes TEXT NULL,
    is_user INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email, contact_email),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_contact_email ON contacts (email);

CREATE TABLE IF NOT EXISTS contact_labels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    color TEXT DEFAULT '#6366f1',
    UNIQUE (email, slug),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cl_email ON contact_labels (email);

CREATE TABLE IF NOT EXISTS contact_label_map (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    contact_id INTEGER NOT NULL,
    label_id INTEGER NOT NULL,
    UNIQUE (contact_id, label_id),
    FOREIGN KEY (contact_id) REFERENCES contacts(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES contact_labels(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_clm_label ON contact_label_map (label_id);

-- IMAP change queue

CREATE TABLE IF NOT EXISTS imap_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    op TEXT NOT NULL,
    message_ids TEXT NOT NULL,
    bool_val INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'pending',
    retries INTEGER NOT NULL DEFAULT 0,
    error TEXT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    started_at DATETIME NULL,
    done_at DATETIME NULL
);
CREATE INDEX IF NOT EXISTS idx_status ON imap_outbox (status);
CREATE INDEX IF NOT EXISTS idx_email_status ON imap_outbox (email, status);
CREATE INDEX IF NOT EXISTS idx_done_at ON imap_outbox (done_at);

-- API keys and passkeys

CREATE TABLE IF NOT EXISTS api_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT 'Default',
    key_hash TEXT NOT NULL,
    key_prefix TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    last_used_at DATETIME NULL,
    is_revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_api_keys_hash ON api_keys (key_hash);
CREATE INDEX IF NOT EXISTS idx_api_keys_email ON api_keys (email);

CREATE TABLE IF NOT EXISTS passkeys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    credential_id TEXT NOT NULL,
    credential_public_key TEXT NOT NULL,
    credential_counter INTEGER NOT NULL DEFAULT 0,
    credential_device_type TEXT NOT NULL DEFAULT 'singleDevice',
    credential_backed_up INTEGER NOT NULL DEFAULT 0,
    credential_transport TEXT NULL,
    name TEXT NULL,
    aaguid TEXT DEFAULT '',
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (credential_id),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_passkey_email ON passkeys (email);

CREATE TABLE IF NOT EXISTS passkey_challenges (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    challenge TEXT NOT NULL,
    challenge_type TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_challenge_email ON passkey_challenges (email);
CREATE INDEX IF NOT EXISTS idx_challenge_created ON passkey_challenges (created_at);

-- Calendars

CREATE TABLE IF NOT EXISTS calendars (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    color TEXT NOT NULL DEFAULT '#03a9f4',
    is_default INTEGER DEFAULT 0,
    timezone TEXT DEFAULT 'UTC',
    sort_order INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email, name),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cal_email ON calendars (email);

CREATE TABLE IF NOT EXISTS calendar_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    calendar_id INTEGER NOT NULL,
    title TEXT NOT NULL,
    description TEXT NULL,
    location TEXT NULL,
    start_at TEXT NOT NULL,
    end_at TEXT NOT NULL,
    is_all_day INTEGER DEFAULT 0,
    recurrence_rule TEXT NULL,
    invite_marker TEXT NULL,
    created_by TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (calendar_id) REFERENCES calendars(id) ON DELETE CASCADE,
    FOREIGN KEY (created_by) REFERENCES users(email) ON DELETE CASCADE
);
-- A window's events are chosen by both ends from the index alone: with only the
-- start in it, every event that began before the window was read from its row.
CREATE INDEX IF NOT EXISTS idx_ce_calendar_span ON calendar_events (calendar_id, start_at, end_at);
DROP INDEX IF EXISTS idx_ce_calendar_start;
CREATE INDEX IF NOT EXISTS idx_ce_calendar_end ON calendar_events (calendar_id, end_at);
CREATE INDEX IF NOT EXISTS idx_ce_created_by ON calendar_events (created_by);

CREATE TABLE IF NOT EXISTS calendar_event_attendees (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id INTEGER NOT NULL,
    email TEXT NOT NULL,
    name TEXT NULL,
    status TEXT DEFAULT 'pending',
    UNIQUE (event_id, email),
    FOREIGN KEY (event_id) REFERENCES calendar_events(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cea_email ON calendar_event_attendees (email);

CREATE TABLE IF NOT EXISTS calendar_shares (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    calendar_id INTEGER NOT NULL,
    shared_with_email TEXT NOT NULL,
    can_create INTEGER DEFAULT 0,
    can_read INTEGER DEFAULT 1,
    can_update INTEGER DEFAULT 0,
    can_delete INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (calendar_id, shared_with_email),
    FOREIGN KEY (calendar_id) REFERENCES calendars(id) ON DELETE CASCADE,
    FOREIGN KEY (shared_with_email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cs_shared_with ON calendar_shares (shared_with_email);

CREATE TABLE IF NOT EXISTS calendar_reminders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id INTEGER NOT NULL,
    email TEXT NOT NULL,
    minutes_before INTEGER NOT NULL DEFAULT 15,
    triggered INTEGER DEFAULT 0,
    FOREIGN KEY (event_id) REFERENCES calendar_events(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cr_event ON calendar_reminders (event_id);
CREATE INDEX IF NOT EXISTS idx_cr_email_triggered ON calendar_reminders (email, triggered);

CREATE TABLE IF NOT EXISTS calendar_display_settings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    calendar_id INTEGER NOT NULL,
    user_email TEXT NOT NULL,
    color_override TEXT NULL,
    is_enabled INTEGER DEFAULT 1,
    sort_order INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (calendar_id, user_email),
    FOREIGN KEY (calendar_id) REFERENCES calendars(id) ON DELETE CASCADE,
    FOREIGN KEY (user_email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cds_calendar ON calendar_display_settings (calendar_id);
CREATE INDEX IF NOT EXISTS idx_cds_user ON calendar_display_settings (user_email);

-- Saved searches

CREATE TABLE IF NOT EXISTS saved_searches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    query TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_saved_searches_email ON saved_searches (email);

-- Notes, their labels, versions, shares and images; application-wide markers

CREATE TABLE IF NOT EXISTS notes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    body TEXT NULL,
    pinned INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_notes_email_updated ON notes (email, updated_at);

CREATE TABLE IF NOT EXISTS note_labels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    color TEXT DEFAULT '#6366f1',
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email, slug),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS note_label_map (
    note_id INTEGER NOT NULL,
    label_id INTEGER NOT NULL,
    PRIMARY KEY (note_id, label_id),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES note_labels(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_nlm_label ON note_label_map (label_id);

CREATE TABLE IF NOT EXISTS note_versions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    note_id INTEGER NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    body TEXT NULL,
    session TEXT NOT NULL DEFAULT '',
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_nversion_note ON note_versions (note_id, id);

CREATE TABLE IF NOT EXISTS note_shares (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    note_id INTEGER NOT NULL,
    shared_with TEXT NOT NULL,
    can_edit INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (note_id, shared_with),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_nshare_target ON note_shares (shared_with);

CREATE TABLE IF NOT EXISTS app_meta (
    k TEXT PRIMARY KEY,
    v TEXT NULL,
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

CREATE TABLE IF NOT EXISTS note_images (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    filename TEXT NULL,
    content_type TEXT NULL,
    size INTEGER DEFAULT 0,
    content BLOB NOT NULL,
    content_hash TEXT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_note_img_dedup ON note_images (email, content_hash);

-- Which note each pasted image went into: its readers may see it
CREATE TABLE IF NOT EXISTS note_image_links (
    note_id INTEGER NOT NULL,
    image_id INTEGER NOT NULL,
    PRIMARY KEY (note_id, image_id),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE,
    FOREIGN KEY (image_id) REFERENCES note_images(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_nil_image ON note_image_links (image_id);

-- Mailbox exports and their download tokens

CREATE TABLE IF NOT EXISTS backups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT 'full',
    status TEXT NOT NULL DEFAULT 'pending',
    parent_backup_id INTEGER NULL,
    message_count INTEGER DEFAULT 0,
    file_path TEXT NULL,
    file_size INTEGER DEFAULT 0,
    sha256 TEXT NULL,
    from_date DATETIME NULL,
    to_date DATETIME NULL,
    error TEXT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    completed_at DATETIME NULL,
    claimed_by TEXT NULL,
    lease_until DATETIME NULL,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_backup_email ON backups (email);
CREATE INDEX IF NOT EXISTS idx_backup_status ON backups (status);
CREATE INDEX IF NOT EXISTS idx_backup_parent ON backups (parent_backup_id);

CREATE TABLE IF NOT EXISTS downloads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    token TEXT NOT NULL,
    backup_id INTEGER NOT NULL,
    email TEXT NOT NULL,
    expires_at DATETIME NOT NULL,
    downloaded INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (token),
    FOREIGN KEY (backup_id) REFERENCES backups(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_download_email ON downloads (email);

-- Scheduled mail and the record of one-time migrations

CREATE TABLE IF NOT EXISTS scheduled_emails (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    to_recipients TEXT NOT NULL,
    cc_recipients TEXT NOT NULL DEFAULT '[]',
    bcc_recipients TEXT NOT NULL DEFAULT '[]',
    subject TEXT NOT NULL,
    body_text TEXT NULL,
    body_html TEXT NULL,
    scheduled_at DATETIME NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    error TEXT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    sent_at DATETIME NULL,
    claimed_by TEXT NULL,
    claim_until DATETIME NULL,
    message TEXT NULL,
    sent_copy TEXT NULL,
    copy_attempts INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_sched_email_status ON scheduled_emails (email, status);
CREATE INDEX IF NOT EXISTS idx_sched_status_at ON scheduled_emails (status, scheduled_at);
CREATE INDEX IF NOT EXISTS idx_sched_sent_at ON scheduled_emails (sent_at);
CREATE INDEX IF NOT EXISTS idx_sched_sent_copy ON scheduled_emails (sent_copy);

CREATE TABLE IF NOT EXISTS schema_migrations (
    name TEXT PRIMARY KEY,
    applied_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

-- Cluster: the live event relay and the node heartbeats

CREATE TABLE IF NOT EXISTS sse_relay (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    event_type TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_sse_relay_created ON sse_relay (created_at);
CREATE INDEX IF NOT EXISTS idx_sse_relay_email ON sse_relay (email);

CREATE TABLE IF NOT EXISTS cluster_nodes (
    node_id TEXT PRIMARY KEY,
    role TEXT NOT NULL,
    shard_index INTEGER NOT NULL DEFAULT 0,
    shard_count INTEGER NOT NULL DEFAULT 1,
    hostname TEXT NOT NULL DEFAULT '',
    version TEXT NOT NULL DEFAULT '',
    started_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    last_seen DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_cluster_nodes_last_seen ON cluster_nodes (last_seen);

-- Which node runs a user's real-time work, until when (Unix seconds)
CREATE TABLE IF NOT EXISTS user_leases (
    email TEXT PRIMARY KEY,
    node_id TEXT NOT NULL,
    expires_at INTEGER NOT NULL
);

-- Meeting invitations found in messages

CREATE TABLE IF NOT EXISTS message_invites (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    method TEXT NOT NULL DEFAULT '',
    uid TEXT NOT NULL DEFAULT '',
    sequence INTEGER NOT NULL DEFAULT 0,
    recurrence_id TEXT NOT NULL DEFAULT '',
    summary TEXT NOT NULL DEFAULT '',
    location TEXT NOT NULL DEFAULT '',
    description TEXT NULL,
    organizer_email TEXT NOT NULL DEFAULT '',
    organizer_name TEXT NOT NULL DEFAULT '',
    attendees TEXT NULL,
    start_at DATETIME NULL,
    end_at DATETIME NULL,
    is_all_day INTEGER NOT NULL DEFAULT 0,
    rrule TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT '',
    rsvp_status TEXT NOT NULL DEFAULT '',
    replied_at DATETIME NULL,
    updated_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email, message_id)
);
CREATE INDEX IF NOT EXISTS idx_minv_uid ON message_invites (uid);
CREATE INDEX IF NOT EXISTS idx_minv_message ON message_invites (message_id);
CREATE INDEX IF NOT EXISTS idx_minv_email_rsvp ON message_invites (email, rsvp_status);
)sql";

}  // namespace quillmar::db
