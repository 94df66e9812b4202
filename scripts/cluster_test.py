#!/usr/bin/python3
"""The cluster under faults, as an operator would run it: one web and two
worker nodes over a three-node Galera cluster behind haproxy, users on the
test Dovecot receiving mail through LMTP at a steady rate while they star and
archive; a worker is killed and started again, then the database node that
takes the writes. At the end every delivered message must be stored exactly
once with its mapping, every change must be on the IMAP server, and every
message delivered while the nodes ran must have been announced once on the
web node's event stream. Prints the takeover time and the time to move back.

Run by scripts/cluster-test.sh, which starts the servers and passes their
facts in the environment."""

import http.client
import json
import os
import random
import re
import signal
import smtplib
import subprocess
import sys
import threading
import time

from cluster_nodes import EventStream, Node, home_shard

rng = random.Random(35)
env = os.environ
program = env["QM_PROGRAM"]
work = env["QM_WORK"]
users_n = int(env.get("QM_USERS", "50"))
rate = float(env.get("QM_RATE", "10"))  # messages a second, over all users
phase = float(env.get("QM_PHASE", "45"))  # seconds between faults
lmtp_socket = env["DOVECOT_LMTP_SOCKET"]
dovecot_conf = env["DOVECOT_CONF"]
domain = env["DOVECOT_FRESH_DOMAIN"]
password = env["DOVECOT_FRESH_PASSWORD"]
galera = env["QM_GALERA_SCRIPT"]
galera_state = env["QM_GALERA_STATE"]
run_id = str(int(time.time()))
users = [f"cl{run_id}u{i:03d}@{domain}" for i in range(users_n)]


def log(msg):
    print(f"[cluster-test] {time.strftime('%H:%M:%S')} {msg}", flush=True)


def fail(msg):
    log("FAIL: " + msg)
    raise SystemExit(1)


def new_node(name, role, shard):
    db = {"host": env["GALERA_HOST"], "port": env["GALERA_PORT"], "name": env["GALERA_DB"],
          "user": env["GALERA_USER"], "pass": env["GALERA_PASS"]}
    return Node(work, name, role, shard, 2, db, env, "cluster-test-secret-0123456789abcdef", fail,
                {"ASAN_OPTIONS": "detect_leaks=0"})


def doveadm(*args, input=None):
    return subprocess.run(["doveadm", "-c", dovecot_conf, *args], input=input, capture_output=True, text=True,
                          check=True).stdout


def sign_in(node, email):
    c = http.client.HTTPConnection("127.0.0.1", node.port, timeout=30)
    body = json.dumps({"email": email, "password": password})
    c.request("POST", "/api/auth/login", body, {"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    if r.status != 200:
        fail(f"sign-in of {email}: {r.status}")
    cookie = r.getheader("Set-Cookie").split(";")[0]
    return cookie


def post(node, cookie, path):
    for attempt in range(20):
        try:
            c = http.client.HTTPConnection("127.0.0.1", node.port, timeout=30)
            # As the page's own request: a change that names no origin is refused.
            c.request("POST", path, "", {"Cookie": cookie, "Content-Type": "application/x-www-form-urlencoded",
                                         "Origin": f"http://127.0.0.1:{node.port}"})
            r = c.getresponse()
            r.read()
            if r.status == 200:
                return True
            log(f"{path}: {r.status}, again")
        except OSError as e:
            log(f"{path}: {e}, again")
        time.sleep(1)
    return False


class Stream(EventStream):
    """One user's event stream on the web node: the new_message ids seen."""

    def __init__(self, node, email, cookie):
        super().__init__(node, email, cookie)
        self.ids = []

    def on_new_message(self, data):
        self.ids.append(data["id"])


delivered = {u: [] for u in users}  # Message-IDs in delivery order
stop_delivery = threading.Event()


def deliver_loop():
    n = 0
    start = time.time()
    while not stop_delivery.is_set():
        u = rng.choice(users)
        n += 1
        mid = f"<cl{run_id}.{n}@cluster.test>"
        msg = (f"From: Sender {n} <sender{n % 17}@cluster.test>\r\nTo: {u}\r\nSubject: cluster {n}\r\n"
               f"Date: {time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime())}\r\nMessage-ID: {mid}\r\n"
               f"\r\nBody {n}.\r\n")
        with smtplib.LMTP(lmtp_socket) as lmtp:
            lmtp.sendmail(f"sender{n % 17}@cluster.test", [u], msg)
        delivered[u].append(mid)
        time.sleep(max(0.0, start + n / rate - time.time()))


def changes_loop(web, cookies, streams, changed):
    while not stop_delivery.is_set():
        time.sleep(1.0)
        u = rng.choice(users)
        ids = list(streams[u].ids)
        if not ids:
            continue
        mid = rng.choice(ids)
        if mid in changed[u]:
            continue
        what = rng.choice(["star", "archive"])
        if post(web, cookies[u], f"/api/messages/{what}?id={mid}"):
            changed[u][mid] = what


def mysql(sql):
    out = subprocess.run(["mariadb", "--no-defaults", "-N", "-B", f"-u{env['GALERA_USER']}", f"-p{env['GALERA_PASS']}",
                          "-h127.0.0.1", f"-P{env['GALERA_PORT']}", env["GALERA_DB"], "-e", sql],
                         capture_output=True, text=True, check=True).stdout
    return [line.split("\t") for line in out.splitlines() if line]


def first_line_after(node, pattern, since, users_of=None):
    """The time of the first log line matching `pattern` at or after `since`."""
    rx = re.compile(pattern)
    for line in node.log_lines():
        m = re.match(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (.*)", line)
        if not m or not rx.search(m.group(2)):
            continue
        stamp = m.group(1).replace("/", "-")
        t = time.mktime(time.strptime(stamp, "%Y-%m-%d %H:%M:%S"))
        if t + 1 >= since:
            return t
    return None


def main():
    web = new_node("web", "web", 0)
    w0 = new_node("worker0", "worker", 0)
    w1 = new_node("worker1", "worker", 1)
    nodes = [web, w0, w1]
    try:
        # Every user starts with one message, stored by the first sync.
        for u in users:
            doveadm("save", "-u", u, "-m", "INBOX",
                    input=f"From: seed@cluster.test\nTo: {u}\nSubject: seed\nMessage-ID: <seed.{u}>\n\nSeed.\n")
        for n in nodes:
            n.start(program)
        log("nodes up: web {} worker0 {} worker1 {}".format(web.port, w0.port, w1.port))
        cookies = {u: sign_in(web, u) for u in users}
        deadline = time.time() + 120
        while time.time() < deadline:
            synced = mysql("SELECT COUNT(*) FROM messages WHERE subject = 'seed'")[0][0]
            if int(synced) == len(users):
                break
            time.sleep(0.5)
        else:
            fail("the first syncs did not finish")
        streams = {u: Stream(web, u, cookies[u]) for u in users}
        for s in streams.values():
            s.start()
        for s in streams.values():
            s.connected.wait(30)
        # The loops start at the workers' next reconcile pass.
        deadline = time.time() + 60
        while time.time() < deadline:
            idling = int(mysql("SELECT COUNT(*) FROM sync_state WHERE mailbox = 'INBOX' AND is_idling = 1")[0][0])
            if idling == len(users):
                break
            time.sleep(0.5)
        log(f"{len(users)} users signed in, loops running; delivering {rate}/s")

        changed = {u: {} for u in users}
        deliverer = threading.Thread(target=deliver_loop, daemon=True)
        changer = threading.Thread(target=changes_loop, args=(web, cookies, streams, changed), daemon=True)
        deliverer.start()
        changer.start()

        time.sleep(phase / 3)
        killed_at = time.time()
        log("killing worker1")
        w1.kill()
        time.sleep(phase)
        log("starting worker1 again")
        back_at = time.time()
        w1.start(program)
        time.sleep(phase)
        log("killing database node 1 (the one taking the writes)")
        subprocess.run([galera, "kill-node", galera_state, "1"], check=True)
        time.sleep(phase / 2)
        log("starting database node 1 again")
        subprocess.run([galera, "start-node", galera_state, "1"], check=True, stdout=subprocess.DEVNULL)
        time.sleep(phase / 3)
        stop_delivery.set()
        deliverer.join()
        changer.join()
        total = sum(len(v) for v in delivered.values())
        log(f"{total} messages delivered; waiting for the store")

        # Quiet: every delivered message stored (the fallback poll finds any
        # a push missed within two minutes).
        deadline = time.time() + 240
        while time.time() < deadline:
            stored = int(mysql(f"SELECT COUNT(*) FROM messages WHERE message_id LIKE '<cl{run_id}.%'")[0][0])
            if stored >= total:
                break
            time.sleep(1)
        time.sleep(5)
        # Queued changes reach the server.
        deadline = time.time() + 120
        while time.time() < deadline:
            left = int(mysql("SELECT COUNT(*) FROM imap_outbox WHERE status <> 'done'")[0][0])
            if left == 0:
                break
            time.sleep(1)

        problems = check(users, changed, streams)
        # Takeover: the first loop that worker0 started for a user of shard 1
        # after the kill; moving back: the last of those that worker1 started
        # again after it came back.
        took = first_line_after(w0, r"reconciler: started IDLE for", killed_at)
        takeover = (took - killed_at) if took else None
        moved = [first_line_after(w1, re.escape(f"{u}: IDLE loop started"), back_at)
                 for u in users if home_shard(u) == 1]
        move_back = (max(moved) - back_at) if moved and all(moved) else None
        log(f"takeover time: {takeover:.0f} s" if takeover is not None else "takeover time: none seen")
        log(f"time to move back: {move_back:.0f} s" if move_back is not None else "time to move back: not complete")
        if takeover is None:
            problems.append("no takeover after the worker was killed")
        if move_back is None:
            problems.append("the users did not move back to their home worker")
        if problems:
            kinds = {}
            for p in problems:
                k = re.sub(r"<[^>]*>|\d+", "N", p.split(": ", 1)[1])
                kinds[k] = kinds.get(k, 0) + 1
            for k, n in sorted(kinds.items()):
                log(f"problem x{n}: {k}")
            for p in problems[:20]:
                log("problem: " + p)
            fail(f"{len(problems)} problems")
        log(f"PASS: {total} messages, each stored once with its mapping and announced once; "
            f"{sum(len(c) for c in changed.values())} changes on the server")
    finally:
        stop_delivery.set()
        for n in nodes:
            n.stop()


def check(users, changed, streams):
    problems = []
    for u in users:
        want = set(delivered[u])
        rows = mysql(f"SELECT m.id, m.message_id, (SELECT COUNT(*) FROM message_mailboxes mm WHERE mm.message_id = m.id "
                     f"AND mm.is_current = 1), (SELECT COUNT(*) FROM message_mailboxes mm WHERE mm.message_id = m.id) "
                     f"FROM messages m WHERE m.email = '{u}'")
        by_mid = {}
        for rid, mid, current, maps in rows:
            by_mid.setdefault(mid, []).append(int(rid))
            # A message moved to Archive keeps its INBOX mapping, no longer
            # current, until the Archive folder is synchronised.
            archived = changed[u].get(int(rid)) == "archive"
            if int(maps) < 1 or int(current) > 1 or (int(current) != 1 and not archived):
                problems.append(f"{u}: message {mid} has {current} current mappings of {maps}")
        for mid in want:
            n = len(by_mid.get(mid, []))
            if n != 1:
                problems.append(f"{u}: delivered {mid} stored {n} times")
        # The server holds each delivered message once, in INBOX or Archive.
        on_server = {}
        for box in ("INBOX", "Archive"):
            out = doveadm("fetch", "-u", u, "hdr.message-id flags", "mailbox", box)
            cur = None
            for line in out.splitlines():
                if line.lower().startswith("hdr.message-id:"):
                    cur = line.split(":", 1)[1].strip()
                elif line.startswith("flags:") and cur:
                    on_server.setdefault(cur, []).append((box, line[6:].strip()))
                    cur = None
        for mid in want:
            if len(on_server.get(mid, [])) != 1:
                problems.append(f"{u}: {mid} on the server {len(on_server.get(mid, []))} times")
        ids = streams[u].ids
        if len(ids) != len(set(ids)):
            problems.append(f"{u}: a message announced more than once")
        stored_ids = {by_mid[m][0] for m in want if len(by_mid.get(m, [])) == 1}
        missing = stored_ids - set(ids)
        if missing:
            problems.append(f"{u}: {len(missing)} stored messages never announced")
        rid_to_mid = {r[0]: m for m, rs in by_mid.items() for r in [rs]}
        for rid, what in changed[u].items():
            mid = rid_to_mid.get(rid)
            places = on_server.get(mid, [])
            if what == "star" and not any("\\Flagged" in f for _, f in places):
                problems.append(f"{u}: starred {mid} not flagged on the server")
            if what == "archive" and not any(b == "Archive" for b, _ in places):
                problems.append(f"{u}: archived {mid} not in Archive on the server")
    return problems


if __name__ == "__main__":
    # Stopped from outside, the nodes and servers are still stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    main()
