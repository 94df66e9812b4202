#include "db/schema_text.h"

namespace quillmar::db {

// Every statement creates only what is missing, so the text runs on every start.
// Tables come before the tables whose foreign keys name them.
const std::string_view schemaSQL = R"sql(
-- Quillmar schema for MySQL/MariaDB.
-- Applied statement by statement on every start; each statement is a no-op
-- when its table, column or index already exists.

-- Accounts

CREATE TABLE IF NOT EXISTS users (
    email VARCHAR(255) PRIMARY KEY,
    display_name VARCHAR(255) NULL,
    encrypted_password TEXT NULL,
    is_admin BOOLEAN DEFAULT FALSE,
    last_sync_uid BIGINT DEFAULT 0,
    backfill_complete BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    session_epoch BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Sign-out raises the epoch: tokens issued in an earlier one are refused

ALTER TABLE users ADD COLUMN IF NOT EXISTS session_epoch BIGINT NOT NULL DEFAULT 0 AFTER updated_at;

-- Messages and what hangs on them

CREATE TABLE IF NOT EXISTS messages (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    message_id VARCHAR(512) NULL,
    thread_id VARCHAR(512) NULL,
    in_reply_to VARCHAR(512) NULL,
    subject TEXT NULL,
    from_address VARCHAR(512) NULL,
    from_name VARCHAR(255) NULL,
    to_address JSON NULL,
    cc_address JSON NULL,
    bcc_address JSON NULL,
    reply_to VARCHAR(512) NULL,
    date TIMESTAMP NULL,
    size BIGINT DEFAULT 0,
    has_attachments BOOLEAN DEFAULT FALSE,
    body_text LONGTEXT NULL,
    body_html LONGTEXT NULL,
    raw_headers LONGTEXT NULL,
    internal_date TIMESTAMP NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    INDEX idx_msg_email_date (email, date),
    INDEX idx_msg_email_thread (email, thread_id),
    INDEX idx_msg_email_from (email, from_address(191)),
    INDEX idx_msg_message_id (message_id(191)),
    INDEX idx_msg_email_internal_date (email, internal_date),
    INDEX idx_msg_email_date_id (email, date, id),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Full-text indexes of messages (search itself matches with LIKE)
CREATE FULLTEXT INDEX IF NOT EXISTS idx_msg_ft_subject ON messages (subject);
CREATE FULLTEXT INDEX IF NOT EXISTS idx_msg_ft_from ON messages (from_address, from_name);
CREATE FULLTEXT INDEX IF NOT EXISTS idx_msg_ft_body ON messages (body_text);

CREATE TABLE IF NOT EXISTS labels (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(255) NOT NULL,
    slug VARCHAR(255) NOT NULL,
    color VARCHAR(7) DEFAULT '#03a9f4',
    is_system BOOLEAN DEFAULT FALSE,
    is_hidden BOOLEAN DEFAULT FALSE,
    sort_order INT DEFAULT 0,
    parent_id BIGINT NULL,
    UNIQUE KEY idx_label_email_slug (email, slug),
    INDEX idx_label_email (email),
    INDEX idx_label_parent (parent_id),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE,
    FOREIGN KEY (parent_id) REFERENCES labels(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS message_labels (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    message_id BIGINT NOT NULL,
    label_id BIGINT NOT NULL,
    UNIQUE KEY idx_ml_email_msg_label (email, message_id, label_id),
    INDEX idx_ml_email_label (email, label_id),
    INDEX idx_ml_email_message (email, message_id),
    INDEX idx_ml_email_label_msg (email, label_id, message_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES labels(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- is_current and its index come from the upgrade block below.
CREATE TABLE IF NOT EXISTS message_mailboxes (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    message_id BIGINT NOT NULL,
    mailbox VARCHAR(255) NOT NULL,
    uid BIGINT NULL,
    UNIQUE KEY idx_mm_email_msg_mailbox (email, message_id, mailbox),
    INDEX idx_mm_email_mailbox (email, mailbox),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS message_flags (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    message_id BIGINT NOT NULL,
    is_read BOOLEAN DEFAULT FALSE,
    is_starred BOOLEAN DEFAULT FALSE,
    is_answered BOOLEAN DEFAULT FALSE,
    is_forwarded BOOLEAN DEFAULT FALSE,
    is_draft BOOLEAN DEFAULT FALSE,
    is_archived BOOLEAN DEFAULT FALSE,
    UNIQUE KEY idx_mf_email_msg (email, message_id),
    INDEX idx_mf_is_archived (email, is_archived),
    INDEX idx_mf_email_archived_msg (email, is_archived, message_id),
    INDEX idx_mf_email_read_archived_msg (email, is_read, is_archived, message_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Every label link with its owner's read state and the list's sort key, so
-- that a label in one state (the search "label:x is:unread") is one range of
-- an index in list order: its page reads a page of entries and its total
-- counts its own entries, not the owner's flags. read_state is 1 for unread
-- and not archived, 2 for read and not archived (the search's is:unread and
-- is:read), 0 otherwise or without a flags row; starred is is_starred =
-- TRUE; sort_key is COALESCE(internal_date, date). A link has a row while its
-- message belongs to the link's owner. The triggers at the end keep it in
-- the statement that changes links, flags or a message's owner and dates;
-- foreign key actions fire no trigger here, so the rows follow a deleted
-- message, label or user by their own foreign keys. The primary key leads
-- with the owner: a message's rows are one range of it, and the gap locks
-- of one owner's changes stay off the rows another owner inserts.
CREATE TABLE IF NOT EXISTS label_state_keys (
    message_id BIGINT NOT NULL,
    label_id BIGINT NOT NULL,
    email VARCHAR(255) NOT NULL,
    read_state TINYINT NOT NULL DEFAULT 0,
    starred TINYINT NOT NULL DEFAULT 0,
    sort_key TIMESTAMP NULL DEFAULT NULL,
    PRIMARY KEY (email, message_id, label_id),
    INDEX idx_lsk_label_state (email, label_id, read_state, sort_key, message_id, starred),
    INDEX idx_lsk_message (message_id),
    INDEX idx_lsk_label (label_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES labels(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Message counts kept by the stores beside the rows they count: per owner
-- and label (by the links' owner), and per owner over the flags rows.
CREATE TABLE IF NOT EXISTS label_counts (
    email VARCHAR(255) NOT NULL,
    label_id BIGINT NOT NULL,
    links BIGINT NOT NULL DEFAULT 0,
    flagged BIGINT NOT NULL DEFAULT 0,
    unarchived BIGINT NOT NULL DEFAULT 0,
    unread_unarchived BIGINT NOT NULL DEFAULT 0,
    read_unarchived BIGINT NOT NULL DEFAULT 0,
    unread_archived BIGINT NOT NULL DEFAULT 0,
    PRIMARY KEY (email, label_id),
    INDEX idx_lc_label (label_id),
    FOREIGN KEY (label_id) REFERENCES labels(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS mailbox_counts (
    email VARCHAR(255) PRIMARY KEY,
    flagged BIGINT NOT NULL DEFAULT 0,
    starred_unarchived BIGINT NOT NULL DEFAULT 0,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Spam verdicts, classifications and the DNS check cache

CREATE TABLE IF NOT EXISTS spam_scores (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    message_id BIGINT NOT NULL,
    score INT NOT NULL DEFAULT 0,
    is_spam BOOLEAN DEFAULT FALSE,
    reasons JSON NULL,
    in_junk_folder BOOLEAN DEFAULT FALSE,
    computed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_ss_email_msg (email, message_id),
    INDEX idx_ss_email_spam (email, is_spam),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS spam_learning (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    message_id BIGINT NOT NULL,
    classification ENUM('spam', 'ham') NOT NULL,
    source ENUM('user', 'filter', 'heuristic') NOT NULL DEFAULT 'user',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_sl_email_msg (email, message_id),
    INDEX idx_sl_email (email),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS spam_dns_cache (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    cache_key VARCHAR(255) NOT NULL,
    result_json JSON NOT NULL,
    checked_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_cache_key (cache_key),
    INDEX idx_checked_at (checked_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Attachments and inline images

CREATE TABLE IF NOT EXISTS attachments (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    message_id BIGINT NOT NULL,
    filename VARCHAR(512) NULL,
    content_type VARCHAR(255) NULL,
    content_id VARCHAR(255) NULL,
    size BIGINT DEFAULT 0,
    storage_path VARCHAR(1024) NULL,
    content LONGBLOB NULL,
    content_hash CHAR(64) NULL,
    email VARCHAR(255) NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    -- The unique key on message, file name and content id, through a hash of
    -- the two texts: in utf8mb4 the columns themselves exceed InnoDB's
    -- 3072-byte key limit. NULL (no constraint) when either text is NULL, as
    -- in a key on the columns.
    name_key CHAR(64) GENERATED ALWAYS AS (IF(filename IS NULL OR content_id IS NULL, NULL,
        SHA2(CONCAT(CHAR_LENGTH(filename), ':', filename, content_id), 256))) STORED,
    UNIQUE KEY idx_message_attachment_key (message_id, name_key),
    INDEX idx_attachments_dedup (email, content_hash),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS message_inline_images (
    message_id BIGINT NOT NULL,
    attachment_id BIGINT NOT NULL,
    content_id VARCHAR(255) NOT NULL,
    filename VARCHAR(512) NULL,
    content_type VARCHAR(255) NULL,
    PRIMARY KEY (message_id, attachment_id, content_id),
    INDEX idx_mii_attachment (attachment_id)
) DEFAULT CHARSET=utf8mb4;

-- Filters and delegations

CREATE TABLE IF NOT EXISTS filters (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(255) NOT NULL,
    is_active BOOLEAN DEFAULT TRUE,
    conditions JSON NOT NULL,
    actions JSON NOT NULL,
    sort_order INT DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    INDEX idx_filter_email (email),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS delegations (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    delegator_email VARCHAR(255) NOT NULL,
    delegate_email VARCHAR(255) NOT NULL,
    permissions JSON NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_delegation (delegator_email, delegate_email),
    FOREIGN KEY (delegator_email) REFERENCES users(email) ON DELETE CASCADE,
    FOREIGN KEY (delegate_email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Synchronisation state and log

CREATE TABLE IF NOT EXISTS sync_state (
    email VARCHAR(255) NOT NULL,
    mailbox VARCHAR(255) NOT NULL,
    highest_uid BIGINT DEFAULT 0,
    lowest_unsynced_uid BIGINT NULL,
    uid_validity BIGINT NULL,
    highest_modseq BIGINT DEFAULT 0,
    last_synced_at TIMESTAMP NULL,
    is_idling BOOLEAN DEFAULT FALSE,
    PRIMARY KEY (email, mailbox),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS sync_logs (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    level VARCHAR(20) NOT NULL,
    email VARCHAR(255) NULL,
    source VARCHAR(100) NULL,
    mailbox VARCHAR(255) NULL,
    message TEXT NOT NULL,
    details LONGTEXT NULL,
    INDEX idx_sync_logs_email_created (email, created_at),
    INDEX idx_sync_logs_level_created (level, created_at),
    INDEX idx_sync_logs_source_created (source, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Per-user settings and sign-in sessions

CREATE TABLE IF NOT EXISTS user_settings (
    email VARCHAR(255) PRIMARY KEY,
    dark_mode BOOLEAN DEFAULT FALSE,
    signature LONGTEXT NULL,
    calendar_new_tab BOOLEAN DEFAULT FALSE,
    contacts_new_tab BOOLEAN DEFAULT FALSE,
    notifications_enabled BOOLEAN DEFAULT NULL,
    sort_order VARCHAR(8) NOT NULL DEFAULT 'desc',
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Columns that older user_settings tables lack
ALTER TABLE user_settings ADD COLUMN IF NOT EXISTS sort_order VARCHAR(8) NOT NULL DEFAULT 'desc' AFTER contacts_new_tab;
ALTER TABLE user_settings ADD COLUMN IF NOT EXISTS notifications_enabled BOOLEAN DEFAULT NULL AFTER contacts_new_tab;

CREATE TABLE IF NOT EXISTS sessions (
    id VARCHAR(255) PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    token_hash VARCHAR(255) NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    expires_at TIMESTAMP NOT NULL,
    INDEX idx_session_email (email),
    INDEX idx_session_expires (expires_at),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Contacts and their labels

CREATE TABLE IF NOT EXISTS contacts (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    contact_email VARCHAR(255) NOT NULL,
    contact_name VARCHAR(255) NULL,
    company VARCHAR(255) NULL,
    phone VARCHAR(50) NULL,
    notes TEXT NULL,
    is_user BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    UNIQUE KEY idx_contact_owner_email (email, contact_email),
    INDEX idx_contact_email (email),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS contact_labels (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(255) NOT NULL,
    slug VARCHAR(255) NOT NULL,
    color VARCHAR(7) DEFAULT '#6366f1',
    UNIQUE KEY idx_cl_email_slug (email, slug),
    INDEX idx_cl_email (email),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS contact_label_map (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    contact_id BIGINT NOT NULL,
    label_id BIGINT NOT NULL,
    UNIQUE KEY idx_clm_contact_label (contact_id, label_id),
    INDEX idx_clm_label (label_id),
    FOREIGN KEY (contact_id) REFERENCES contacts(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES contact_labels(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- IMAP change queue

CREATE TABLE IF NOT EXISTS imap_outbox (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    op VARCHAR(32) NOT NULL,
    message_ids JSON NOT NULL,
    bool_val BOOLEAN NOT NULL DEFAULT FALSE,
    status VARCHAR(16) NOT NULL DEFAULT 'pending',
    retries INT NOT NULL DEFAULT 0,
    error TEXT NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    started_at TIMESTAMP NULL,
    done_at TIMESTAMP NULL,
    INDEX idx_status (status),
    INDEX idx_email_status (email, status),
    INDEX idx_done_at (done_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
-- Claims name their node and end with a lease; an emptied trash carries the
-- server places of what it removed.
ALTER TABLE imap_outbox ADD COLUMN IF NOT EXISTS claimed_by VARCHAR(255) NULL DEFAULT NULL AFTER done_at;
ALTER TABLE imap_outbox ADD COLUMN IF NOT EXISTS lease_until TIMESTAMP NULL DEFAULT NULL AFTER claimed_by;
ALTER TABLE imap_outbox ADD COLUMN IF NOT EXISTS mailbox_uids JSON NULL DEFAULT NULL AFTER lease_until;

-- API keys and passkeys

CREATE TABLE IF NOT EXISTS api_keys (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(255) NOT NULL DEFAULT 'Default',
    key_hash CHAR(64) NOT NULL,
    key_prefix VARCHAR(12) NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_used_at DATETIME NULL,
    is_revoked TINYINT(1) NOT NULL DEFAULT 0,
    INDEX idx_api_keys_hash (key_hash),
    INDEX idx_api_keys_email (email)
) DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS passkeys (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    credential_id VARCHAR(255) NOT NULL,
    credential_public_key TEXT NOT NULL,
    credential_counter INT NOT NULL DEFAULT 0,
    credential_device_type VARCHAR(64) NOT NULL DEFAULT 'singleDevice',
    credential_backed_up BOOLEAN NOT NULL DEFAULT FALSE,
    credential_transport VARCHAR(255) NULL,
    name VARCHAR(255) NULL,
    aaguid VARCHAR(255) DEFAULT '',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_passkey_cred_id (credential_id),
    INDEX idx_passkey_email (email),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS passkey_challenges (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    challenge VARCHAR(255) NOT NULL,
    challenge_type ENUM('registration', 'authentication') NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    INDEX idx_challenge_email (email),
    INDEX idx_challenge_created (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Calendars

CREATE TABLE IF NOT EXISTS calendars (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(255) NOT NULL,
    color VARCHAR(7) NOT NULL DEFAULT '#03a9f4',
    is_default BOOLEAN DEFAULT FALSE,
    timezone VARCHAR(64) DEFAULT 'UTC',
    sort_order INT DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    UNIQUE KEY idx_cal_email_name (email, name),
    INDEX idx_cal_email (email),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS calendar_events (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    calendar_id BIGINT NOT NULL,
    title VARCHAR(512) NOT NULL,
    description LONGTEXT NULL,
    location VARCHAR(512) NULL,
    start_at DATETIME NOT NULL,
    end_at DATETIME NOT NULL,
    is_all_day BOOLEAN DEFAULT FALSE,
    recurrence_rule VARCHAR(512) NULL,
    invite_marker VARCHAR(512) NULL,
    created_by VARCHAR(255) NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    INDEX idx_ce_calendar_span (calendar_id, start_at, end_at),
    INDEX idx_ce_calendar_end (calendar_id, end_at),
    INDEX idx_ce_created_by (created_by),
    FOREIGN KEY (calendar_id) REFERENCES calendars(id) ON DELETE CASCADE,
    FOREIGN KEY (created_by) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS calendar_event_attendees (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    event_id BIGINT NOT NULL,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(255) NULL,
    status ENUM('pending', 'accepted', 'declined', 'tentative') DEFAULT 'pending',
    UNIQUE KEY idx_cea_event_email (event_id, email),
    INDEX idx_cea_email (email),
    FOREIGN KEY (event_id) REFERENCES calendar_events(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS calendar_shares (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    calendar_id BIGINT NOT NULL,
    shared_with_email VARCHAR(255) NOT NULL,
    can_create BOOLEAN DEFAULT FALSE,
    can_read BOOLEAN DEFAULT TRUE,
    can_update BOOLEAN DEFAULT FALSE,
    can_delete BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_cs_calendar_user (calendar_id, shared_with_email),
    INDEX idx_cs_shared_with (shared_with_email),
    FOREIGN KEY (calendar_id) REFERENCES calendars(id) ON DELETE CASCADE,
    FOREIGN KEY (shared_with_email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS calendar_reminders (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    event_id BIGINT NOT NULL,
    email VARCHAR(255) NOT NULL,
    minutes_before INT NOT NULL DEFAULT 15,
    triggered BOOLEAN DEFAULT FALSE,
    INDEX idx_cr_event (event_id),
    INDEX idx_cr_email_triggered (email, triggered),
    FOREIGN KEY (event_id) REFERENCES calendar_events(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS calendar_display_settings (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    calendar_id BIGINT NOT NULL,
    user_email VARCHAR(255) NOT NULL,
    color_override VARCHAR(7) NULL,
    is_enabled BOOLEAN DEFAULT TRUE,
    sort_order INT DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    UNIQUE KEY idx_cds_calendar_user (calendar_id, user_email),
    INDEX idx_cds_calendar (calendar_id),
    INDEX idx_cds_user (user_email),
    FOREIGN KEY (calendar_id) REFERENCES calendars(id) ON DELETE CASCADE,
    FOREIGN KEY (user_email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Notes, their labels, versions, shares and images

CREATE TABLE IF NOT EXISTS notes (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    title VARCHAR(512) NOT NULL DEFAULT '',
    body LONGTEXT NULL,
    pinned BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    INDEX idx_notes_email_updated (email, updated_at),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS note_labels (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(128) NOT NULL,
    slug VARCHAR(128) NOT NULL,
    color VARCHAR(16) DEFAULT '#6366f1',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_nlabel_email_slug (email, slug),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS note_label_map (
    note_id BIGINT NOT NULL,
    label_id BIGINT NOT NULL,
    PRIMARY KEY (note_id, label_id),
    INDEX idx_nlm_label (label_id),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES note_labels(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS note_versions (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    note_id BIGINT NOT NULL,
    title VARCHAR(512) NOT NULL DEFAULT '',
    body LONGTEXT NULL,
    session VARCHAR(64) NOT NULL DEFAULT '',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    INDEX idx_nversion_note (note_id, id),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS note_shares (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    note_id BIGINT NOT NULL,
    shared_with VARCHAR(255) NOT NULL,
    can_edit BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_nshare_note_target (note_id, shared_with),
    INDEX idx_nshare_target (shared_with),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Application-wide markers

CREATE TABLE IF NOT EXISTS app_meta (
    k VARCHAR(128) PRIMARY KEY,
    v TEXT NULL,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS note_images (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    filename VARCHAR(512) NULL,
    content_type VARCHAR(255) NULL,
    size BIGINT DEFAULT 0,
    content LONGBLOB NOT NULL,
    content_hash CHAR(64) NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    INDEX idx_note_img_dedup (email, content_hash),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Which note each pasted image went into: its readers may see it
CREATE TABLE IF NOT EXISTS note_image_links (
    note_id BIGINT NOT NULL,
    image_id BIGINT NOT NULL,
    PRIMARY KEY (note_id, image_id),
    INDEX idx_nil_image (image_id),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE,
    FOREIGN KEY (image_id) REFERENCES note_images(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Mailbox exports and their download tokens

CREATE TABLE IF NOT EXISTS backups (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    type ENUM('full', 'incremental', 'archive') NOT NULL DEFAULT 'full',
    status ENUM('pending', 'running', 'completed', 'failed') NOT NULL DEFAULT 'pending',
    parent_backup_id BIGINT NULL,
    message_count INT DEFAULT 0,
    file_path VARCHAR(1024) NULL,
    file_size BIGINT DEFAULT 0,
    sha256 VARCHAR(64) NULL,
    from_date TIMESTAMP NULL,
    to_date TIMESTAMP NULL,
    error TEXT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    completed_at TIMESTAMP NULL,
    INDEX idx_backup_email (email),
    INDEX idx_backup_status (status),
    INDEX idx_backup_parent (parent_backup_id),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
-- An export names the node that runs it and holds it by a renewed lease.
ALTER TABLE backups ADD COLUMN IF NOT EXISTS claimed_by VARCHAR(255) NULL DEFAULT NULL AFTER completed_at;
ALTER TABLE backups ADD COLUMN IF NOT EXISTS lease_until TIMESTAMP NULL DEFAULT NULL AFTER claimed_by;

CREATE TABLE IF NOT EXISTS downloads (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    token VARCHAR(64) NOT NULL,
    backup_id BIGINT NOT NULL,
    email VARCHAR(255) NOT NULL,
    expires_at TIMESTAMP NOT NULL,
    downloaded BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_download_token (token),
    INDEX idx_download_email (email),
    FOREIGN KEY (backup_id) REFERENCES backups(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Upgrades for databases created by earlier versions. body_fetched and
-- is_current are missing from the CREATE statements above, so those two
-- columns (and the index on is_current) come from here on new databases too.
ALTER TABLE calendar_events ADD COLUMN IF NOT EXISTS invite_marker VARCHAR(512) NULL DEFAULT NULL AFTER recurrence_rule;
ALTER TABLE messages ADD COLUMN IF NOT EXISTS raw_headers LONGTEXT NULL DEFAULT NULL AFTER body_html;
ALTER TABLE attachments ADD COLUMN IF NOT EXISTS content LONGBLOB NULL DEFAULT NULL AFTER storage_path;
ALTER TABLE attachments ADD COLUMN IF NOT EXISTS content_hash CHAR(64) NULL DEFAULT NULL AFTER content;
ALTER TABLE attachments ADD COLUMN IF NOT EXISTS email VARCHAR(255) NULL DEFAULT NULL AFTER content_hash;
CREATE INDEX IF NOT EXISTS idx_attachments_dedup ON attachments (email, content_hash);
ALTER TABLE message_flags ADD COLUMN IF NOT EXISTS is_archived BOOLEAN DEFAULT FALSE AFTER is_draft;
CREATE INDEX IF NOT EXISTS idx_mf_is_archived ON message_flags (email, is_archived);
ALTER TABLE users ADD COLUMN IF NOT EXISTS is_admin BOOLEAN DEFAULT FALSE AFTER encrypted_password;
CREATE INDEX IF NOT EXISTS idx_ml_email_label_msg ON message_labels (email, label_id, message_id);
ALTER TABLE messages ADD COLUMN IF NOT EXISTS body_fetched BOOLEAN DEFAULT FALSE AFTER body_html;
CREATE INDEX IF NOT EXISTS idx_mf_email_archived_msg ON message_flags (email, is_archived, message_id);
CREATE INDEX IF NOT EXISTS idx_mf_email_read_archived_msg ON message_flags (email, is_read, is_archived, message_id);
CREATE INDEX IF NOT EXISTS idx_msg_email_date_id ON messages (email, date, id);
-- The sync's look-up by owner and Message-ID, and the locking read that keeps
-- one Message-ID to one row per folder: without it that read would lock the
-- rows of every owner of the Message-ID.
CREATE INDEX IF NOT EXISTS idx_msg_email_message_id ON messages (email, message_id(191));
ALTER TABLE message_mailboxes ADD COLUMN IF NOT EXISTS is_current BOOLEAN DEFAULT TRUE AFTER uid;
CREATE INDEX IF NOT EXISTS idx_mm_current ON message_mailboxes (email, is_current);
-- A window's events are chosen by both ends from the index alone: with only the
-- start in it, every event that began before the window was read from its row.
CREATE INDEX IF NOT EXISTS idx_ce_calendar_span ON calendar_events (calendar_id, start_at, end_at);
DROP INDEX IF EXISTS idx_ce_calendar_start ON calendar_events;
ALTER TABLE attachments ADD COLUMN IF NOT EXISTS name_key CHAR(64) GENERATED ALWAYS AS (IF(filename IS NULL OR
    content_id IS NULL, NULL, SHA2(CONCAT(CHAR_LENGTH(filename), ':', filename, content_id), 256))) STORED;
CREATE UNIQUE INDEX IF NOT EXISTS idx_message_attachment_key ON attachments (message_id, name_key);
DROP INDEX IF EXISTS idx_message_attachment ON attachments;
ALTER TABLE message_inline_images ADD COLUMN IF NOT EXISTS filename VARCHAR(512) NULL DEFAULT NULL AFTER content_id;
ALTER TABLE message_inline_images ADD COLUMN IF NOT EXISTS content_type VARCHAR(255) NULL DEFAULT NULL AFTER filename;

-- Scheduled mail and saved searches

CREATE TABLE IF NOT EXISTS scheduled_emails (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    to_recipients JSON NOT NULL,
    cc_recipients JSON NOT NULL DEFAULT ('[]'),
    bcc_recipients JSON NOT NULL DEFAULT ('[]'),
    subject TEXT NOT NULL,
    body_text LONGTEXT NULL,
    body_html LONGTEXT NULL,
    scheduled_at TIMESTAMP NOT NULL,
    status ENUM('pending','sending','sent','failed','cancelled') NOT NULL DEFAULT 'pending',
    error TEXT NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    sent_at TIMESTAMP NULL,
    claimed_by VARCHAR(255) NULL DEFAULT NULL,
    claim_until TIMESTAMP NULL DEFAULT NULL,
    message LONGTEXT NULL,
    sent_copy VARCHAR(16) NULL DEFAULT NULL,
    copy_attempts INT NOT NULL DEFAULT 0,
    INDEX idx_sched_email_status (email, status),
    INDEX idx_sched_status_at (status, scheduled_at),
    INDEX idx_sched_sent_at (sent_at),
    INDEX idx_sched_sent_copy (sent_copy),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS saved_searches (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(255) NOT NULL,
    query VARCHAR(1024) NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    INDEX idx_saved_searches_email (email),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Cluster: the live event relay and the node heartbeats

CREATE TABLE IF NOT EXISTS sse_relay (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    event_type VARCHAR(64) NOT NULL,
    payload TEXT NOT NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    INDEX idx_sse_relay_created (created_at),
    INDEX idx_sse_relay_email (email)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS cluster_nodes (
    node_id VARCHAR(64) PRIMARY KEY,
    role VARCHAR(16) NOT NULL,
    shard_index INT NOT NULL DEFAULT 0,
    shard_count INT NOT NULL DEFAULT 1,
    hostname VARCHAR(255) NOT NULL DEFAULT '',
    version VARCHAR(32) NOT NULL DEFAULT '',
    started_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_seen TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    INDEX idx_cluster_nodes_last_seen (last_seen)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Which node runs a user's real-time work, until when (Unix seconds)
CREATE TABLE IF NOT EXISTS user_leases (
    email VARCHAR(255) PRIMARY KEY,
    node_id VARCHAR(64) NOT NULL,
    expires_at BIGINT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Meeting invitations found in messages

CREATE TABLE IF NOT EXISTS message_invites (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    message_id BIGINT NOT NULL,
    method VARCHAR(16) NOT NULL DEFAULT '',
    uid VARCHAR(512) NOT NULL DEFAULT '',
    sequence INT NOT NULL DEFAULT 0,
    recurrence_id VARCHAR(64) NOT NULL DEFAULT '',
    summary VARCHAR(512) NOT NULL DEFAULT '',
    location VARCHAR(512) NOT NULL DEFAULT '',
    description LONGTEXT NULL,
    organizer_email VARCHAR(255) NOT NULL DEFAULT '',
    organizer_name VARCHAR(255) NOT NULL DEFAULT '',
    attendees LONGTEXT NULL,
    start_at DATETIME NULL,
    end_at DATETIME NULL,
    is_all_day BOOLEAN NOT NULL DEFAULT FALSE,
    rrule VARCHAR(512) NOT NULL DEFAULT '',
    status VARCHAR(32) NOT NULL DEFAULT '',
    rsvp_status VARCHAR(16) NOT NULL DEFAULT '',
    replied_at TIMESTAMP NULL,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_minv_email_msg (email, message_id),
    INDEX idx_minv_uid (uid(191)),
    INDEX idx_minv_message (message_id),
    INDEX idx_minv_email_rsvp (email, rsvp_status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The claim of a scheduled message: the node sending it and the end of its lease

ALTER TABLE scheduled_emails ADD COLUMN IF NOT EXISTS claimed_by VARCHAR(255) NULL DEFAULT NULL AFTER sent_at;
ALTER TABLE scheduled_emails ADD COLUMN IF NOT EXISTS claim_until TIMESTAMP NULL DEFAULT NULL AFTER claimed_by;

-- The triggers of label_state_keys, after the upgrades above so that every
-- column they name exists.
CREATE TRIGGER IF NOT EXISTS label_state_keys_link_insert AFTER INSERT ON message_labels FOR EACH ROW INSERT INTO label_state_keys (message_id, label_id, email, read_state, starred, sort_key) SELECT NEW.message_id, NEW.label_id, NEW.email, CASE WHEN mf.is_archived = FALSE OR mf.is_archived IS NULL THEN CASE WHEN mf.is_read = FALSE THEN 1 WHEN mf.is_read = TRUE THEN 2 ELSE 0 END ELSE 0 END, CASE WHEN mf.is_starred = TRUE THEN 1 ELSE 0 END, COALESCE(m.internal_date, m.date) FROM messages m LEFT JOIN message_flags mf ON mf.message_id = m.id AND mf.email = NEW.email WHERE m.id = NEW.message_id AND m.email = NEW.email ON DUPLICATE KEY UPDATE read_state = VALUES(read_state), starred = VALUES(starred), sort_key = VALUES(sort_key);
CREATE TRIGGER IF NOT EXISTS label_state_keys_link_delete AFTER DELETE ON message_labels FOR EACH ROW DELETE FROM label_state_keys WHERE message_id = OLD.message_id AND label_id = OLD.label_id AND email = OLD.email;
CREATE TRIGGER IF NOT EXISTS label_state_keys_link_update AFTER UPDATE ON message_labels FOR EACH ROW BEGIN DELETE FROM label_state_keys WHERE message_id = OLD.message_id AND label_id = OLD.label_id AND email = OLD.email; INSERT INTO label_state_keys (message_id, label_id, email, read_state, starred, sort_key) SELECT NEW.message_id, NEW.label_id, NEW.email, CASE WHEN mf.is_archived = FALSE OR mf.is_archived IS NULL THEN CASE WHEN mf.is_read = FALSE THEN 1 WHEN mf.is_read = TRUE THEN 2 ELSE 0 END ELSE 0 END, CASE WHEN mf.is_starred = TRUE THEN 1 ELSE 0 END, COALESCE(m.internal_date, m.date) FROM messages m LEFT JOIN message_flags mf ON mf.message_id = m.id AND mf.email = NEW.email WHERE m.id = NEW.message_id AND m.email = NEW.email ON DUPLICATE KEY UPDATE read_state = VALUES(read_state), starred = VALUES(starred), sort_key = VALUES(sort_key); END;
CREATE TRIGGER IF NOT EXISTS label_state_keys_flags_insert AFTER INSERT ON message_flags FOR EACH ROW UPDATE label_state_keys SET read_state = CASE WHEN NEW.is_archived = FALSE OR NEW.is_archived IS NULL THEN CASE WHEN NEW.is_read = FALSE THEN 1 WHEN NEW.is_read = TRUE THEN 2 ELSE 0 END ELSE 0 END, starred = CASE WHEN NEW.is_starred = TRUE THEN 1 ELSE 0 END WHERE message_id = NEW.message_id AND email = NEW.email AND (read_state <> CASE WHEN NEW.is_archived = FALSE OR NEW.is_archived IS NULL THEN CASE WHEN NEW.is_read = FALSE THEN 1 WHEN NEW.is_read = TRUE THEN 2 ELSE 0 END ELSE 0 END OR starred <> CASE WHEN NEW.is_starred = TRUE THEN 1 ELSE 0 END);
CREATE TRIGGER IF NOT EXISTS label_state_keys_flags_update AFTER UPDATE ON message_flags FOR EACH ROW BEGIN UPDATE label_state_keys SET read_state = 0, starred = 0 WHERE message_id = OLD.message_id AND email = OLD.email AND NOT (OLD.message_id = NEW.message_id AND OLD.email = NEW.email); UPDATE label_state_keys SET read_state = CASE WHEN NEW.is_archived = FALSE OR NEW.is_archived IS NULL THEN CASE WHEN NEW.is_read = FALSE THEN 1 WHEN NEW.is_read = TRUE THEN 2 ELSE 0 END ELSE 0 END, starred = CASE WHEN NEW.is_starred = TRUE THEN 1 ELSE 0 END WHERE message_id = NEW.message_id AND email = NEW.email AND (read_state <> CASE WHEN NEW.is_archived = FALSE OR NEW.is_archived IS NULL THEN CASE WHEN NEW.is_read = FALSE THEN 1 WHEN NEW.is_read = TRUE THEN 2 ELSE 0 END ELSE 0 END OR starred <> CASE WHEN NEW.is_starred = TRUE THEN 1 ELSE 0 END); END;
CREATE TRIGGER IF NOT EXISTS label_state_keys_flags_delete AFTER DELETE ON message_flags FOR EACH ROW UPDATE label_state_keys SET read_state = 0, starred = 0 WHERE message_id = OLD.message_id AND email = OLD.email;
CREATE TRIGGER IF NOT EXISTS label_state_keys_message_update AFTER UPDATE ON messages FOR EACH ROW IF NOT (OLD.id <=> NEW.id AND OLD.email <=> NEW.email AND OLD.date <=> NEW.date AND OLD.internal_date <=> NEW.internal_date) THEN DELETE FROM label_state_keys WHERE email = OLD.email AND message_id = OLD.id; INSERT INTO label_state_keys (message_id, label_id, email, read_state, starred, sort_key) SELECT ml.message_id, ml.label_id, ml.email, CASE WHEN mf.is_archived = FALSE OR mf.is_archived IS NULL THEN CASE WHEN mf.is_read = FALSE THEN 1 WHEN mf.is_read = TRUE THEN 2 ELSE 0 END ELSE 0 END, CASE WHEN mf.is_starred = TRUE THEN 1 ELSE 0 END, COALESCE(NEW.internal_date, NEW.date) FROM message_labels ml LEFT JOIN message_flags mf ON mf.message_id = ml.message_id AND mf.email = ml.email WHERE ml.message_id = NEW.id AND ml.email = NEW.email ON DUPLICATE KEY UPDATE read_state = VALUES(read_state), starred = VALUES(starred), sort_key = VALUES(sort_key); END IF;
)sql";

}  // namespace quillmar::db
