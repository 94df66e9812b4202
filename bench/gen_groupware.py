#!/usr/bin/python3
"""Fills a Quillmar SQLite database (schema applied, user present) with one
user's groupware: two calendars holding events spread over five years around
a given day, Markdown notes with labels, and contacts with labels. Fixed
seed, so every run builds the same data.

    gen_groupware.py --db PATH --email ADDR [--events N] [--notes N]
                     [--contacts N] [--today YYYY-MM-DD] [--seed S]
"""
import argparse
import datetime
import random
import sqlite3

WORDS = ("planning review standup design budget lunch dentist travel launch sync retro "
         "interview workshop offsite dinner training demo onboarding report client").split()


def utc(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db", required=True)
    ap.add_argument("--email", required=True)
    ap.add_argument("--events", type=int, default=20000)
    ap.add_argument("--notes", type=int, default=5000)
    ap.add_argument("--contacts", type=int, default=10000)
    ap.add_argument("--today", default=datetime.date.today().isoformat())
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    today = datetime.datetime.fromisoformat(a.today).replace(tzinfo=datetime.timezone.utc)
    db = sqlite3.connect(a.db)
    db.execute("PRAGMA foreign_keys = ON")
    cur = db.cursor()

    # Calendars and events: five years centred on today, office hours mostly,
    # one event in twenty all-day.
    cals = []
    for name, color in (("Work", "#2563eb"), ("Home", "#16a34a")):
        cur.execute("INSERT OR IGNORE INTO calendars (email, name, color) VALUES (?, ?, ?)", (a.email, name, color))
        cals.append(cur.execute("SELECT id FROM calendars WHERE email = ? AND name = ?", (a.email, name)).fetchone()[0])
    begin = today - datetime.timedelta(days=913)
    rows = []
    for i in range(a.events):
        day = begin + datetime.timedelta(days=rng.randrange(5 * 365))
        title = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 3))).capitalize()
        if rng.random() < 0.05:
            start = day.replace(hour=0, minute=0, second=0, microsecond=0)
            end = start + datetime.timedelta(days=1)
            all_day = 1
        else:
            start = day.replace(hour=rng.randint(7, 18), minute=rng.choice((0, 15, 30, 45)), second=0, microsecond=0)
            end = start + datetime.timedelta(minutes=30 * rng.randint(1, 4))
            all_day = 0
        rows.append((cals[i % 2], "%s %d" % (title, i), "Room %d" % rng.randint(1, 40), utc(start), utc(end),
                     all_day, a.email))
    cur.executemany("INSERT INTO calendar_events (calendar_id, title, location, start_at, end_at, is_all_day, "
                    "created_by) VALUES (?, ?, ?, ?, ?, ?, ?)", rows)

    # Labels of a kind (note_labels, contact_labels): their ids, made if missing.
    def make_labels(table, name, count):
        ids = []
        for i in range(count):
            slug = "%s-%d" % (name.lower(), i)
            cur.execute("INSERT OR IGNORE INTO %s (email, name, slug) VALUES (?, ?, ?)" % table,
                        (a.email, "%s %d" % (name, i), slug))
            ids.append(cur.execute("SELECT id FROM %s WHERE email = ? AND slug = ?" % table,
                                   (a.email, slug)).fetchone()[0])
        return ids

    # Notes: a heading, a few paragraphs and a list; a fifth carry a label.
    labels = make_labels("note_labels", "Topic", 8)
    stamp = today - datetime.timedelta(days=400)
    for i in range(a.notes):
        words = lambda n: " ".join(rng.choice(WORDS) for _ in range(n))
        body = "# %s\n\n%s.\n\n- %s\n- %s\n\n%s." % (words(3), words(30), words(4), words(5), words(20))
        when = utc(stamp + datetime.timedelta(minutes=110 * i))
        cur.execute("INSERT INTO notes (email, title, body, pinned, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                    (a.email, "Note %d: %s" % (i, words(2)), body, 1 if i % 250 == 0 else 0, when, when))
        if i % 5 == 0:
            cur.execute("INSERT INTO note_label_map (note_id, label_id) VALUES (?, ?)", (cur.lastrowid, labels[i % 8]))

    # Contacts: names, companies and phones; a third carry a label.
    clabels = make_labels("contact_labels", "Group", 6)
    first = "Ada Ben Cleo Dan Eve Finn Gia Hal Ivy Jon Kai Lea Max Nia Oto Pia Quin Rae Sam Tia".split()
    last = "Archer Baker Cole Dunn Ellis Frost Gray Hart Irwin Jones Knox Lane Moss Nash Owen Park".split()
    for i in range(a.contacts):
        name = "%s %s" % (rng.choice(first), rng.choice(last))
        cur.execute("INSERT OR IGNORE INTO contacts (email, contact_email, contact_name, company, phone) "
                    "VALUES (?, ?, ?, ?, ?)",
                    (a.email, "contact%d@example%d.test" % (i, i % 50), name, "Company %d" % (i % 300),
                     "+1 555 %04d" % (i % 10000)))
        if i % 3 == 0 and cur.rowcount:
            cur.execute("INSERT INTO contact_label_map (contact_id, label_id) VALUES (?, ?)",
                        (cur.lastrowid, clabels[i % 6]))
    db.commit()
    db.execute("ANALYZE")
    db.close()


if __name__ == "__main__":
    main()
