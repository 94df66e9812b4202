#!/usr/bin/python3
"""Adds one read HTML newsletter, newer than every generated message, to the
inbox of a mailbox made by gen_mailbox.py: its body stored as if fetched,
the HTML file repeated to the size asked for. Prints the new message's id.

    add_newsletter.py --db PATH --email ADDR --html FILE [--size BYTES]
"""
import argparse
import json
import sqlite3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db", required=True)
    ap.add_argument("--email", required=True)
    ap.add_argument("--html", required=True)
    ap.add_argument("--size", type=int, default=200 * 1024)
    a = ap.parse_args()
    with open(a.html, encoding="utf-8") as f:
        unit = f.read()
    html = ""
    while len(html.encode("utf-8")) < a.size:
        html += unit
    db = sqlite3.connect(a.db)
    db.execute("PRAGMA foreign_keys = ON")
    cur = db.cursor()
    date = "2024-01-15T09:00:00Z"
    to = json.dumps([{"name": "Bench User", "address": a.email}])
    cur.execute(
        "INSERT INTO messages (email, message_id, thread_id, subject, from_address, from_name, to_address, cc_address, "
        "date, size, has_attachments, body_text, body_html, body_fetched, internal_date) "
        "VALUES (?, '<weekly@news.test>', '<weekly@news.test>', 'The Weekly: everything new this week', "
        "'weekly@news.test', 'The Weekly', ?, '[]', ?, ?, 0, 'Everything new this week.', ?, 1, ?)",
        (a.email, to, date, len(html.encode("utf-8")), html, date))
    mid = cur.lastrowid
    cur.execute("INSERT INTO message_flags (email, message_id, is_read, is_starred, is_archived) VALUES (?, ?, 1, 0, 0)",
                (a.email, mid))
    inbox = cur.execute("SELECT id FROM labels WHERE email = ? AND slug = 'inbox'", (a.email,)).fetchone()[0]
    cur.execute("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", (a.email, mid, inbox))
    uid = cur.execute("SELECT highest_uid FROM sync_state WHERE email = ? AND mailbox = 'INBOX'", (a.email,)).fetchone()[0] + 1
    cur.execute("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, 'INBOX', ?, 1)",
                (a.email, mid, uid))
    cur.execute("UPDATE sync_state SET highest_uid = ? WHERE email = ? AND mailbox = 'INBOX'", (uid, a.email))
    db.commit()
    db.close()
    print(mid)


if __name__ == "__main__":
    main()
