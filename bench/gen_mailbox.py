#!/usr/bin/python3
"""Fills a Quillmar SQLite database (schema already applied) with one user's
mailbox: messages with flags, system and user labels, folder mappings and
spam scores. Fixed seed, so every run builds the same mailbox.

    gen_mailbox.py --db PATH --messages N [--email ADDR] [--seed S]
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


def utc(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db", required=True)
    ap.add_argument("--messages", type=int, required=True)
    ap.add_argument("--email", default="alice@example.test")
    ap.add_argument("--seed", type=int, default=42)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    db = sqlite3.connect(a.db)
    db.execute("PRAGMA foreign_keys = ON")
    cur = db.cursor()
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

    senders = [("sender%d@example%d.test" % (i, i % 40), "Sender %d" % i) for i in range(500)]
    start = 1_600_000_000
    uid = {"INBOX": 0, "Archive": 0, "Sent": 0, "Junk": 0}
    for i in range(a.messages):
        addr, name = rng.choice(senders)
        subject = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 6)))
        date = start + rng.randint(0, 100_000_000)
        kind = rng.random()
        folder = "INBOX" if kind < 0.6 else "Archive" if kind < 0.9 else "Sent" if kind < 0.97 else "Junk"
        to = json.dumps([{"name": "Bench User", "address": a.email}])
        cur.execute(
            "INSERT INTO messages (email, message_id, thread_id, subject, from_address, from_name, to_address, "
            "cc_address, date, size, has_attachments, internal_date, body_fetched) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, ?, ?, 0)",
            (a.email, "<%d.%d@bench.test>" % (a.seed, i), "<t%d@bench.test>" % (i // 3), subject, addr, name, to,
             utc(date), rng.randint(1_000, 200_000), 1 if rng.random() < 0.1 else 0, utc(date + 5)))
        mid = cur.lastrowid
        archived = folder != "INBOX"
        cur.execute("INSERT INTO message_flags (email, message_id, is_read, is_starred, is_archived) "
                    "VALUES (?, ?, ?, ?, ?)",
                    (a.email, mid, 1 if rng.random() < 0.7 else 0, 1 if rng.random() < 0.05 else 0,
                     1 if archived else 0))
        slugs = {"INBOX": "inbox", "Sent": "sent", "Junk": "spam", "Archive": None}
        own = [labels[slugs[folder]]] if slugs[folder] else []
        if rng.random() < 0.3:
            own += rng.sample(user_labels, rng.randint(1, 2))
        for lid in own:
            cur.execute("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                        (a.email, mid, lid))
        uid[folder] += 1
        cur.execute("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, ?, 1)",
                    (a.email, mid, folder, uid[folder]))
        if rng.random() < 0.1:
            score = rng.randint(0, 15)
            cur.execute("INSERT INTO spam_scores (email, message_id, score, is_spam, reasons) VALUES (?, ?, ?, ?, '[]')",
                        (a.email, mid, score, 1 if score >= 8 else 0))
    for folder, highest in uid.items():
        cur.execute("INSERT OR REPLACE INTO sync_state (email, mailbox, highest_uid, uid_validity) VALUES (?, ?, ?, 1)",
                    (a.email, folder, highest))
    db.commit()
    db.close()


if __name__ == "__main__":
    main()
