#!/usr/bin/python3
"""Fills a Quillmar SQLite database (schema already applied) with one user's
mailbox: messages with flags, system and user labels, folder mappings and
spam scores. Fixed seed, so every run builds the same mailbox.

    gen_mailbox.py --db PATH --messages N [--email ADDR] [--seed S]

The rows go in by many-row statements in one transaction, with the insert
triggers of the search index and of label_state_keys set aside meanwhile;
their rows are then written by one statement each, the same rows the
triggers would have written, and the triggers are put back as they were.
Row for row the file is the one a message-by-message insert makes (a
million messages in minutes instead of most of an hour).
"""
import argparse
import datetime
import json
import random
import sqlite3

SYSTEM_LABELS = [("Inbox", "inbox", "#03a9f4", 0), ("Starred", "starred", "#fbc02d", 1),
                 ("Sent", "sent", "#4caf50", 2), ("Drafts", "drafts", "#9e9e9e", 3),
                 ("All Mail", "all-mail", "#607d8b", 4), ("Spam", "spam", "#f44336", 5),
                 ("Trash", "trash", "#795548", 6)]
WORDS = ("invoice meeting report quarterly budget travel lunch release review draft contract "
         "update newsletter offer ticket account security password delivery order shipping "
         "holiday schedule project roadmap design feedback survey welcome reminder urgent").split()

# The insert triggers whose rows this script writes itself after the bulk
# insert. Any other insert trigger on the filled tables stops the run: its
# rows would be missing.
REPLAYED_TRIGGERS = {"messages_text_insert", "label_state_keys_link_insert", "label_state_keys_flags_insert"}
FILLED_TABLES = ("messages", "message_flags", "message_labels", "message_mailboxes", "spam_scores")
CHUNK = 20_000  # messages generated and written per batch

# As the triggers write them (schema_sqlite.cpp, label_states.cpp).
TEXT_ROWS = ("INSERT INTO messages_text (rowid, subject, from_address, from_name, body_text) "
             "SELECT (SELECT id FROM message_text_owners WHERE email = m.email) * 1099511627776 + m.id, "
             "lower(m.subject), lower(m.from_address), lower(m.from_name), lower(m.body_text) "
             "FROM messages m WHERE m.email = ? AND m.id > ? ORDER BY m.id")
LABEL_STATE_ROWS = (
    "INSERT OR REPLACE INTO label_state_keys (message_id, label_id, email, read_state, starred, sort_key) "
    "SELECT ml.message_id, ml.label_id, ml.email, "
    "CASE WHEN mf.is_archived = FALSE OR mf.is_archived IS NULL THEN CASE WHEN mf.is_read = FALSE THEN 1 "
    "WHEN mf.is_read = TRUE THEN 2 ELSE 0 END ELSE 0 END, "
    "CASE WHEN mf.is_starred = TRUE THEN 1 ELSE 0 END, COALESCE(m.internal_date, m.date) "
    "FROM message_labels ml JOIN messages m ON m.id = ml.message_id AND m.email = ml.email "
    "LEFT JOIN message_flags mf ON mf.message_id = ml.message_id AND mf.email = ml.email "
    "WHERE ml.email = ? AND ml.message_id > ? ORDER BY ml.id")


def utc(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def set_triggers_aside(cur):
    rows = cur.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name IN (%s)"
                       % ",".join("?" * len(FILLED_TABLES)), FILLED_TABLES).fetchall()
    aside = []
    for name, sql in rows:
        if " AFTER INSERT " not in sql.upper() and " BEFORE INSERT " not in sql.upper():
            continue
        if name not in REPLAYED_TRIGGERS:
            raise SystemExit("gen_mailbox.py: the insert trigger %s is not replayed here" % name)
        aside.append(sql)
        cur.execute("DROP TRIGGER %s" % name)
    return aside


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db", required=True)
    ap.add_argument("--messages", type=int, required=True)
    ap.add_argument("--email", default="alice@example.test")
    ap.add_argument("--seed", type=int, default=42)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    db = sqlite3.connect(a.db, isolation_level=None)
    db.execute("PRAGMA foreign_keys = ON")
    db.execute("PRAGMA synchronous = OFF")
    db.execute("PRAGMA cache_size = -1000000")  # 1 GB: the indexes of a million messages stay in memory
    cur = db.cursor()
    cur.execute("BEGIN IMMEDIATE")
    cur.execute("INSERT OR IGNORE INTO users (email, display_name, backfill_complete) VALUES (?, ?, 1)",
                (a.email, "Bench User"))
    # Labels the program already made for a signed-in user are kept.
    def label(name, slug, color, order, system):
        cur.execute("INSERT OR IGNORE INTO labels (email, name, slug, color, is_system, sort_order) "
                    "VALUES (?, ?, ?, ?, ?, ?)", (a.email, name, slug, color, system, order))
        return cur.execute("SELECT id FROM labels WHERE email = ? AND slug = ?", (a.email, slug)).fetchone()[0]

    labels = {}
    for name, slug, color, order in SYSTEM_LABELS:
        labels[slug] = label(name, slug, color, order, 1)
    user_labels = [label("Project %d" % i, "project-%d" % i, "#6b7280", 7 + i, 0) for i in range(20)]
    label("Archive", "archive", "#6366f1", 100, 0)

    # New ids continue from the highest one AUTOINCREMENT has handed out.
    base = max(cur.execute("SELECT COALESCE(MAX(id), 0) FROM messages").fetchone()[0],
               (cur.execute("SELECT seq FROM sqlite_sequence WHERE name = 'messages'").fetchone() or (0,))[0])
    aside = set_triggers_aside(cur)

    senders = [("sender%d@example%d.test" % (i, i % 40), "Sender %d" % i) for i in range(500)]
    start = 1_600_000_000
    uid = {"INBOX": 0, "Archive": 0, "Sent": 0, "Junk": 0}
    slugs = {"INBOX": "inbox", "Sent": "sent", "Junk": "spam", "Archive": None}
    to = json.dumps([{"name": "Bench User", "address": a.email}])
    for first in range(0, a.messages, CHUNK):
        messages, flags, links, mappings, scores = [], [], [], [], []
        for i in range(first, min(first + CHUNK, a.messages)):
            mid = base + i + 1
            addr, name = rng.choice(senders)
            subject = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 6)))
            date = start + rng.randint(0, 100_000_000)
            kind = rng.random()
            folder = "INBOX" if kind < 0.6 else "Archive" if kind < 0.9 else "Sent" if kind < 0.97 else "Junk"
            messages.append((mid, a.email, "<%d.%d@bench.test>" % (a.seed, i), "<t%d@bench.test>" % (i // 3), subject,
                             addr, name, to, utc(date), rng.randint(1_000, 200_000),
                             1 if rng.random() < 0.1 else 0, utc(date + 5)))
            archived = folder != "INBOX"
            flags.append((a.email, mid, 1 if rng.random() < 0.7 else 0, 1 if rng.random() < 0.05 else 0,
                          1 if archived else 0))
            own = [labels[slugs[folder]]] if slugs[folder] else []
            if rng.random() < 0.3:
                own += rng.sample(user_labels, rng.randint(1, 2))
            links.extend((a.email, mid, lid) for lid in own)
            uid[folder] += 1
            mappings.append((a.email, mid, folder, uid[folder]))
            if rng.random() < 0.1:
                score = rng.randint(0, 15)
                scores.append((a.email, mid, score, 1 if score >= 8 else 0))
        cur.executemany(
            "INSERT INTO messages (id, email, message_id, thread_id, subject, from_address, from_name, to_address, "
            "cc_address, date, size, has_attachments, internal_date, body_fetched) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, ?, ?, 0)", messages)
        cur.executemany("INSERT INTO message_flags (email, message_id, is_read, is_starred, is_archived) "
                        "VALUES (?, ?, ?, ?, ?)", flags)
        cur.executemany("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", links)
        cur.executemany("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) "
                        "VALUES (?, ?, ?, ?, 1)", mappings)
        cur.executemany("INSERT INTO spam_scores (email, message_id, score, is_spam, reasons) "
                        "VALUES (?, ?, ?, ?, '[]')", scores)

    # What the insert triggers would have written, then the triggers again.
    cur.execute("INSERT INTO message_text_owners (email) SELECT ? WHERE NOT EXISTS "
                "(SELECT 1 FROM message_text_owners WHERE email = ?)", (a.email, a.email))
    cur.execute(TEXT_ROWS, (a.email, base))
    cur.execute(LABEL_STATE_ROWS, (a.email, base))
    for sql in aside:
        cur.execute(sql)
    for folder, highest in uid.items():
        cur.execute("INSERT OR REPLACE INTO sync_state (email, mailbox, highest_uid, uid_validity) VALUES (?, ?, ?, 1)",
                    (a.email, folder, highest))
    cur.execute("COMMIT")
    db.close()


if __name__ == "__main__":
    main()
