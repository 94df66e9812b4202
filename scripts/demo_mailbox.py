#!/usr/bin/python3
"""Fills the demo account of scripts/run.sh over IMAP: a few hundred messages
in a few folders, in the shapes of a real mailbox (newsletters with an HTML
part, reply threads, attachments, subjects in other scripts). Fixed seed, so
every run shows the same mailbox, dated relative to now.

    demo_mailbox.py --host H --port P --user U --password W [--messages N]
"""
import argparse
import email.utils
import imaplib
import os
import random
import sys
import time
from email.message import EmailMessage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from gen_mailbox import WORDS  # noqa: E402  (the benchmark mailbox's vocabulary)

PEOPLE = [("Nora Quist", "nora@quist.example"), ("Jonas Berg", "jonas@berg.example"),
          ("Amélie Durand", "amelie@durand.example"), ("Kenji Sato", "kenji@sato.example"),
          ("Olga Petrova", "olga@petrova.example"), ("Samir Haddad", "samir@haddad.example"),
          ("Lena Vogel", "lena@vogel.example"), ("Tomás Ruiz", "tomas@ruiz.example")]
LISTS = [("The Weekly Garden", "news@garden.example"), ("Rail Deals", "offers@rail.example"),
         ("Open Source Digest", "digest@oss.example")]
# Subjects in other scripts and with accents: they travel encoded (RFC 2047).
NON_ASCII = ["Réunion de l'équipe — ordre du jour", "Grüße aus München", "会议纪要：第三季度",
             "Встреча в пятницу", "¿Cenamos el sábado? 🍝", "Προσφορά για το ταξίδι"]
# The smallest valid PNG: one transparent pixel.
PIXEL = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                      "1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082")


def words(rng, lo, hi):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(lo, hi)))


def paragraph(rng):
    return " ".join(words(rng, 6, 14).capitalize() + "." for _ in range(rng.randint(2, 4)))


def base(rng, frm, to, subject, when, domain="demo.example"):
    m = EmailMessage()
    m["From"] = email.utils.formataddr(frm)
    m["To"] = email.utils.formataddr(to)
    m["Subject"] = subject
    m["Date"] = email.utils.formatdate(when, usegmt=True)
    m["Message-ID"] = email.utils.make_msgid(idstring=str(rng.randint(0, 10**9)), domain=domain)
    return m


def newsletter(rng, me, when):
    name, addr = rng.choice(LISTS)
    title = words(rng, 3, 6).capitalize()
    m = base(rng, (name, addr), me, f"{name}: {title}", when)
    m["List-Unsubscribe"] = f"<mailto:{addr}?subject=unsubscribe>"
    text = "\n\n".join(paragraph(rng) for _ in range(3))
    m.set_content(text)
    items = "".join(f"<li><a href=\"https://{addr.split('@')[1]}/{i}\">{words(rng, 3, 6)}</a></li>" for i in range(4))
    m.add_alternative(f"<html><body><h1>{title}</h1><p>{paragraph(rng)}</p><ul>{items}</ul></body></html>",
                      subtype="html")
    return m


def thread(rng, me, when, count):
    """A conversation: the first message and its replies, each referring to the ones before."""
    other = rng.choice(PEOPLE)
    subject = rng.choice(NON_ASCII) if rng.random() < 0.25 else words(rng, 2, 5).capitalize()
    out, refs = [], []
    for i in range(count):
        mine = i % 2 == 1
        frm, to = (me, other) if mine else (other, me)
        m = base(rng, frm, to, subject if i == 0 else "Re: " + subject, when + i * rng.randint(600, 20000))
        if refs:
            m["In-Reply-To"] = refs[-1]
            m["References"] = " ".join(refs)
        refs.append(m["Message-ID"])
        m.set_content(paragraph(rng) + "\n\n-- \n" + frm[0])
        out.append(("Sent" if mine else None, m))
    return out


def with_attachment(rng, me, when):
    frm = rng.choice(PEOPLE)
    m = base(rng, frm, me, words(rng, 2, 4).capitalize() + " (attached)", when)
    m.set_content(paragraph(rng) + "\n\nThe file is attached.")
    if rng.random() < 0.5:
        m.add_attachment(PIXEL, maintype="image", subtype="png", filename="photo.png")
    else:
        rows = "\n".join(f"{w},{rng.randint(1, 999)}" for w in rng.sample(WORDS, 8))
        m.add_attachment("item,amount\n" + rows + "\n", subtype="csv", filename=f"{rng.choice(WORDS)}-report.csv")
    return m


def build(rng, me, count, now):
    """(folder, seen, message) in delivery order, oldest first."""
    out = []
    # Two days of room at the end: replies of the last threads stay older
    # than the welcome message.
    when = now - 60 * 86400
    step = 58 * 86400 // max(count, 1)
    while len(out) < count:
        kind = rng.random()
        if kind < 0.3:
            out.append(("Newsletters", rng.random() < 0.6, newsletter(rng, me, when)))
        elif kind < 0.55:
            for folder, m in thread(rng, me, when, rng.randint(2, 5)):
                out.append((folder or "INBOX", True if folder else rng.random() < 0.6, m))
        elif kind < 0.7:
            out.append(("INBOX", rng.random() < 0.5, with_attachment(rng, me, when)))
        else:
            frm = rng.choice(PEOPLE)
            subject = rng.choice(NON_ASCII) if rng.random() < 0.1 else words(rng, 2, 6).capitalize()
            m = base(rng, frm, me, subject, when)
            m.set_content(paragraph(rng))
            folder = "Archive" if rng.random() < 0.35 else "Projects" if rng.random() < 0.3 else "INBOX"
            out.append((folder, rng.random() < 0.7, m))
        when += step
    out = out[:count]
    # The newest message a newcomer sees first: unread, at the top of the inbox.
    m = base(rng, ("Quillmar", "welcome@demo.example"), me, "Welcome to your demo mailbox", now - 60)
    m.set_content("This mailbox was generated for the demo. Everything in it is made up.")
    out.append(("INBOX", False, m))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--messages", type=int, default=300)
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    me = ("Demo User", a.user)
    messages = build(rng, me, a.messages, int(time.time()))
    imap = imaplib.IMAP4(a.host, a.port)
    imap.login(a.user, a.password)
    for folder in sorted({f for f, _, _ in messages} - {"INBOX"}):
        imap.create(folder)  # answers NO when it exists already (Sent, Archive)
        imap.subscribe(folder)
    for folder, seen, m in messages:
        when = email.utils.parsedate_to_datetime(m["Date"])
        typ, data = imap.append(folder, "(\\Seen)" if seen else "", imaplib.Time2Internaldate(when), m.as_bytes())
        if typ != "OK":
            raise SystemExit(f"APPEND to {folder} failed: {data}")
    imap.logout()
    folders = {}
    for folder, _, _ in messages:
        folders[folder] = folders.get(folder, 0) + 1
    print(" ".join(f"{f}={n}" for f, n in sorted(folders.items())))


if __name__ == "__main__":
    main()
