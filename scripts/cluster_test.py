#!/usr/bin/python3
"""The cluster under faults, as an operator would run it: one web and two
worker nodes over a three-node Galera cluster behind haproxy, users on the
test Dovecot receiving mail through LMTP at a steady rate while they star,
read and archive. The faults, one after the other:

- a user with a few thousand messages signs in for the first time, and while
  the first sync fetches them another mail client flags some (doveadm);
- a batch of scheduled mail falls due, and the worker sending it is killed
  after the first few were accepted by the SMTP server: the other worker
  takes over the rest and the users' real-time loops, and the killed worker
  is started again later;
- the database node taking the writes is killed, the web node is restarted
  during the outage, and the node rejoins;
- the database node taking the writes is frozen (SIGSTOP) for 40 s, then
  goes on (SIGCONT).

At the end every delivered message must be stored exactly once, whole (its
flags row, its labels and a current mapping with a real UID), and announced
once on the web node's event stream; every message's \\Seen and \\Flagged
must be what the IMAP server says, and every answered change must be there;
each scheduled message must reach the SMTP server once and have one copy in
Sent; mail must not be stored late while a database node fails. Prints the
figures: lost, doubled, half-stored, phantom, unannounced, late, flag
mismatches, 5xx answers and the takeover times.

Run by scripts/cluster-test.sh, which starts the servers and passes their
facts in the environment."""

import base64
import email
import email.policy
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
big_n = int(env.get("QM_BIG_MESSAGES", "3000"))  # the mailbox of the first sign-in
batch_n = int(env.get("QM_BATCH", "40"))  # scheduled messages due at once
freeze_s = float(env.get("QM_FREEZE", "40"))  # how long the writer stays frozen
lmtp_socket = env["DOVECOT_LMTP_SOCKET"]
dovecot_conf = env["DOVECOT_CONF"]
domain = env["DOVECOT_FRESH_DOMAIN"]
password = env["DOVECOT_FRESH_PASSWORD"]
galera = env["QM_GALERA_SCRIPT"]
galera_state = env["QM_GALERA_STATE"]
smtp_events = env["SMTP_EVENTS"]
run_id = str(int(time.time()))
users = [f"cl{run_id}u{i:03d}@{domain}" for i in range(users_n)]
big_user = f"cl{run_id}big@{domain}"

KILL_AFTER = 5  # scheduled messages accepted before their worker is killed
BATCH_DEADLINE = 150  # seconds after the kill by which the other worker must have sent the rest
LATE = 30  # seconds from delivery to store that count as late while a database node fails
# Seconds after a database fault in which a change may fail with 5xx: the
# balancer needs up to about five to leave a frozen node, and a transaction
# on a node that dies or whose connections the balancer ends is lost.
GRACE_5XX = 8
FLAG_CHANGES = 10  # flags another client sets during the first sync


def log(msg):
    print(f"[cluster-test] {time.strftime('%H:%M:%S')} {msg}", flush=True)


def fail(msg):
    log("FAIL: " + msg)
    raise SystemExit(1)


def new_node(name, role, shard):
    db = {"host": env["GALERA_HOST"], "port": env["GALERA_PORT"], "name": env["GALERA_DB"],
          "user": env["GALERA_USER"], "pass": env["GALERA_PASS"]}
    return Node(work, name, role, shard, 2, db, env, "cluster-test-secret-0123456789abcdef", fail,
                {"ASAN_OPTIONS": "detect_leaks=0", "SMTP_HOST": env["SMTP_HOST"],
                 "SMTP_PORT": env["SMTP_PLAIN_PORT"], "SMTP_TLS": "false"})


def dump_threads(node):
    """Where a node's threads stand, for a fault that leaves it waiting: their
    stacks, written beside its log."""
    path = os.path.join(node.dir, "threads.txt")
    try:
        with open(path, "w") as out:
            subprocess.run(["gdb", "-p", str(node.proc.pid), "-batch", "-ex", "thread apply all bt 40"],
                           stdout=out, stderr=subprocess.STDOUT, timeout=120)
        log(f"{node.name}'s threads: {path}")
    except (OSError, subprocess.TimeoutExpired) as e:
        log(f"no thread dump of {node.name}: {e}")


def doveadm(*args, input=None):
    return subprocess.run(["doveadm", "-c", dovecot_conf, *args], input=input, capture_output=True, text=True,
                          check=True).stdout


def galera_cmd(*args):
    subprocess.run([galera, args[0], galera_state, *args[1:]], check=True, stdout=subprocess.DEVNULL)


def mysql(sql, deadline=60):
    """Rows of a query through the balancer; retried while the database is away."""
    end = time.time() + deadline
    while True:
        r = subprocess.run(["mariadb", "--no-defaults", "-N", "-B", "--connect-timeout=5", f"-u{env['GALERA_USER']}",
                            f"-p{env['GALERA_PASS']}", "-h127.0.0.1", f"-P{env['GALERA_PORT']}", env["GALERA_DB"],
                            "-e", sql], capture_output=True, text=True)
        if r.returncode == 0:
            return [line.split("\t") for line in r.stdout.splitlines() if line]
        if time.time() > end:
            fail(f"query failed: {r.stderr.strip()}")
        time.sleep(0.5)


def wait_until(what, cond, limit, every=0.5):
    """Waits until cond() is true; False when `limit` seconds pass first."""
    end = time.time() + limit
    while time.time() < end:
        if cond():
            return True
        time.sleep(every)
    log(f"gave up waiting: {what}")
    return False


# Every answer to a change or a schedule: (time, path, status).
answers = []
answers_lock = threading.Lock()
# Moments at which a fault starts or ends; a 5xx within GRACE_5XX after one is the balancer moving.
fault_moments = []


def request(node, cookie, method, path, body="", ctype="application/x-www-form-urlencoded"):
    """One request as the page makes it; (status, body), or (None, error) when nothing came back."""
    try:
        c = http.client.HTTPConnection("127.0.0.1", node.port, timeout=30)
        # A change that names no origin is refused.
        c.request(method, path, body, {"Cookie": cookie, "Content-Type": ctype,
                                       "Origin": f"http://127.0.0.1:{node.port}"})
        r = c.getresponse()
        text = r.read().decode(errors="replace")
        with answers_lock:
            answers.append((time.time(), path.split("?")[0], r.status))
        return r.status, text
    except OSError as e:
        return None, str(e)


def post(node, cookie, path, body="", ctype="application/x-www-form-urlencoded"):
    """A change, tried again as a user would while the servers are away; the last answer's body or None."""
    for _ in range(40):
        status, text = request(node, cookie, "POST", path, body, ctype)
        if status == 200:
            return text
        log(f"{path}: {status or text}, again")
        time.sleep(1)
    return None


def sign_in(node, email_):
    c = http.client.HTTPConnection("127.0.0.1", node.port, timeout=60)
    c.request("POST", "/api/auth/login", json.dumps({"email": email_, "password": password}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    if r.status != 200:
        fail(f"sign-in of {email_}: {r.status}")
    return r.getheader("Set-Cookie").split(";")[0]


class Stream(EventStream):
    """One user's event stream on the web node: the new_message ids seen."""

    def __init__(self, node, email_, cookie):
        super().__init__(node, email_, cookie)
        self.ids = []

    def on_new_message(self, data):
        self.ids.append(data["id"])


delivered = {u: [] for u in users}  # Message-IDs in delivery order
delivered_at = {}  # Message-ID: when the LMTP delivery ended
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
        if not lmtp_deliver(u, msg, f"sender{n % 17}@cluster.test"):
            continue
        delivered[u].append(mid)
        delivered_at[mid] = time.time()
        time.sleep(max(0.0, start + n / rate - time.time()))


def lmtp_deliver(u, msg, sender):
    """One delivery, tried again while the mail server answers with a
    temporary failure, as a mail relay would; False when it refused it."""
    for _ in range(20):
        try:
            with smtplib.LMTP(lmtp_socket) as lmtp:
                lmtp.sendmail(sender, [u], msg)
            return True
        except (smtplib.SMTPRecipientsRefused, smtplib.SMTPDataError) as e:
            code = e.smtp_code if hasattr(e, "smtp_code") else next(iter(e.recipients.values()))[0]
            if code < 400 or code >= 500:
                log(f"LMTP refused a message for {u}: {e}")
                return False
            log(f"LMTP for {u}: {e}, again")
        except (OSError, smtplib.SMTPException) as e:
            log(f"LMTP for {u}: {e}, again")
        time.sleep(0.5)
    log(f"LMTP kept failing for {u}; the message counts as not delivered")
    return False


# The state each answered change left: row id -> {"starred": bool, "read": bool, "archived": bool}.
expected = {u: {} for u in users}


def changes_loop(web, cookies, streams):
    while not stop_delivery.is_set():
        time.sleep(1.0)
        u = rng.choice(users)
        ids = list(streams[u].ids)
        if not ids:
            continue
        rid = rng.choice(ids)
        want = expected[u].setdefault(rid, {})
        what = rng.choice(["star", "star", "read", "archive"])
        if what == "archive" and want.get("archived"):
            what = "star"
        path = {"star": f"/api/messages/star?id={rid}", "read": f"/api/messages/read?id={rid}&read=true",
                "archive": f"/api/messages/archive?id={rid}"}[what]
        answer = post(web, cookies[u], path)
        if answer is None:
            continue
        if what == "star":
            # The toggle answers with the state it left.
            want["starred"] = answer.strip() == "\u2b50"
        elif what == "read":
            want["read"] = True
        else:
            want["archived"] = True


class SmtpWatch(threading.Thread):
    """The messages the SMTP server accepted, by subject, with the time this
    test saw each (the events file is read every 0.1 s)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.seen = []  # (time, subject, message-id)
        self.lock = threading.Lock()
        self.offset = 0

    def poll(self):
        with open(smtp_events, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self.offset += end
        now = time.time()
        for line in data[:end].splitlines():
            e = json.loads(line)
            if e.get("event") != "data" or not e.get("accepted"):
                continue
            m = email.message_from_bytes(base64.b64decode(e["content"]), policy=email.policy.compat32)
            with self.lock:
                self.seen.append((now, str(m.get("Subject", "")), str(m.get("Message-ID", ""))))

    def run(self):
        while True:
            self.poll()
            time.sleep(0.1)

    def of_batch(self):
        with self.lock:
            return [s for s in self.seen if s[1].startswith(f"sched {run_id} ")]


def first_line_after(node, pattern, since):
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


def seed_big_mailbox():
    """The big user's INBOX, imported at once from an mbox file."""
    src = os.path.join(work, "big-mbox")
    os.makedirs(src, exist_ok=True)
    path = os.path.join(src, "inbox")
    with open(path, "w") as f:
        for k in range(big_n):
            f.write(f"From sender@big.test Mon Jan  1 00:00:00 2024\nFrom: Sender <sender{k % 13}@big.test>\n"
                    f"To: {big_user}\nSubject: big {k}\nMessage-ID: <big{run_id}.{k}@cluster.test>\n"
                    f"Date: Mon, 01 Jan 2024 00:{k // 60 % 60:02d}:{k % 60:02d} +0000\n\nBody {k}.\n\n")
    # Dovecot's mail processes read it as the mail user and keep their locks beside it.
    os.chmod(work, 0o755)
    os.chmod(src, 0o777)
    os.chmod(path, 0o666)
    doveadm("-o", "mail_fsync=never", "import", "-u", big_user, f"mbox:{src}:INBOX={path}", "", "mailbox", "INBOX",
            "all")


class FirstSyncCase(threading.Thread):
    """The big user signs in for the first time; while its first sync fetches
    the headers, another client flags FLAG_CHANGES messages."""

    def __init__(self, web):
        super().__init__(daemon=True)
        self.web = web
        self.uids = []
        self.during = None  # whether the last change came before the fetch ended
        self.synced = threading.Event()

    def run(self):
        started = time.time()
        sign_in(self.web, big_user)
        # The inbox's newest page is stored before every folder; the bulk of
        # its mail then comes in the inbox's own turn, which goes on from there.
        fetching = re.escape(f"{big_user}: INBOX ") + "(fetching headers|phase 1 — filling older messages)"
        complete = re.escape(f"{big_user}: INBOX ") + "(resume )?complete"
        if not wait_until("the big user's fetch to start",
                          lambda: first_line_after(self.web, fetching, started) is not None, 120, 0.05):
            return
        self.uids = sorted(random.Random(7).sample(range(1, big_n + 1), FLAG_CHANGES))
        for uid in self.uids:
            doveadm("flags", "add", "-u", big_user, "\\Flagged", "mailbox", "INBOX", "uid", str(uid))
        self.during = first_line_after(self.web, complete, started) is None
        log(f"first sync of {big_n} messages: {FLAG_CHANGES} flags set by another client "
            f"{'during' if self.during else 'AFTER'} the fetch")
        count = f"SELECT COUNT(*) FROM messages WHERE email = '{big_user}' AND message_id LIKE '<big{run_id}.%'"
        wait_until("the big user's first sync", lambda: int(mysql(count)[0][0]) >= big_n, 300, 1)
        self.synced.set()


def schedule_batch(cookies, owners):
    """batch_n messages due a few seconds from now, owned by `owners` in turn."""
    due = time.time() + 8
    at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(due))
    for k in range(batch_n):
        u = owners[k % len(owners)]
        body = json.dumps({"to": f"rcpt{k}@elsewhere.test", "subject": f"sched {run_id} {k}",
                           "body": f"Scheduled {k}.", "schedule_at": at})
        if post_json(cookies[u], "/api/compose/schedule", body) is None:
            fail(f"scheduling message {k} failed")
    if time.time() >= due:
        log("warning: the batch took longer to schedule than its due time; it may be claimed in parts")
    return due


web_node = None


def post_json(cookie, path, body):
    return post(web_node, cookie, path, body, "application/json")


def main():
    global web_node
    web = new_node("web", "web", 0)
    w0 = new_node("worker0", "worker", 0)
    w1 = new_node("worker1", "worker", 1)
    web_node = web
    workers = [w0, w1]
    nodes = [web, w0, w1]
    figures = {}
    problems = []  # (kind, detail)

    def problem(kind, detail):
        problems.append((kind, detail))

    try:
        # Every user starts with one message, stored by the first sync.
        for u in users:
            doveadm("save", "-u", u, "-m", "INBOX",
                    input=f"From: seed@cluster.test\nTo: {u}\nSubject: seed\nMessage-ID: <seed.{u}>\n\nSeed.\n")
        seed_big_mailbox()
        smtp = SmtpWatch()
        smtp.start()
        for n in nodes:
            n.start(program)
        log("nodes up: web {} worker0 {} worker1 {}".format(web.port, w0.port, w1.port))
        cookies = {u: sign_in(web, u) for u in users}
        seeded = "SELECT COUNT(*) FROM messages WHERE subject = 'seed'"
        if not wait_until("the first syncs", lambda: int(mysql(seeded)[0][0]) == len(users), 120):
            fail("the first syncs did not finish")
        streams = {u: Stream(web, u, cookies[u]) for u in users}
        for s in streams.values():
            s.start()
        for s in streams.values():
            s.connected.wait(30)
        # The loops start at the workers' next reconcile pass.
        idling = "SELECT COUNT(*) FROM sync_state WHERE mailbox = 'INBOX' AND is_idling = 1"
        wait_until("the real-time loops", lambda: int(mysql(idling)[0][0]) >= len(users), 60)
        log(f"{len(users)} users signed in, loops running; delivering {rate}/s")

        deliverer = threading.Thread(target=deliver_loop, daemon=True)
        changer = threading.Thread(target=changes_loop, args=(web, cookies, streams), daemon=True)
        deliverer.start()
        changer.start()

        # A first sign-in with a big mailbox, another client flagging during its fetch.
        first = FirstSyncCase(web)
        first.start()
        time.sleep(phase / 3)

        # A batch of scheduled mail falls due; its worker dies while sending it.
        owners = [u for u in users if home_shard(u) == 1][:10] or users[:1]
        due = schedule_batch(cookies, owners)
        log(f"{batch_n} scheduled messages due at {time.strftime('%H:%M:%S', time.localtime(due))}")
        if not wait_until("the batch's first send", lambda: len(smtp.of_batch()) >= 1, 60, 0.05):
            fail("no scheduled message was sent")
        claimers = {r[0] for r in mysql(f"SELECT DISTINCT claimed_by FROM scheduled_emails WHERE status = 'sending' "
                                        f"AND subject LIKE 'sched {run_id} %' AND claimed_by IS NOT NULL")}
        victim = next((w for w in workers if any(c.endswith(f":{w.port}") for c in claimers)), w1)
        other = w0 if victim is w1 else w1
        wait_until("the first few scheduled sends", lambda: len(smtp.of_batch()) >= KILL_AFTER, 60, 0.02)
        killed_at = time.time()
        victim.kill()
        sent_before_kill = {s[1] for s in smtp.of_batch()}
        log(f"killed {victim.name} (claims {sorted(claimers)}) after {len(sent_before_kill)} of {batch_n} "
            "scheduled messages were accepted")
        expiry = mysql(f"SELECT MAX(TIMESTAMPDIFF(SECOND, NOW(), claim_until)) FROM scheduled_emails "
                       f"WHERE status = 'sending' AND subject LIKE 'sched {run_id} %'")[0][0]
        claim_left = None if expiry in ("NULL", "") else int(expiry)
        wait_until("the other worker to send the rest of the batch",
                   lambda: len({s[1] for s in smtp.of_batch()}) >= batch_n, BATCH_DEADLINE, 0.2)
        # Sends seen a moment after the kill were accepted before it.
        after = [s[0] for s in smtp.of_batch() if s[0] > killed_at + 0.2]
        unsent = batch_n - len({s[1] for s in smtp.of_batch()})
        batch_first = (min(after) - killed_at) if after else None
        batch_done = (max(after) - killed_at) if after and not unsent else None
        left = f"{claim_left} s" if claim_left is not None else "?"
        first_send = f"{batch_first:.0f} s after the kill" if batch_first is not None else "none"
        last_send = f"{batch_done:.0f} s after the kill" if batch_done is not None else \
            f"{unsent} still unsent {BATCH_DEADLINE} s after the kill"
        figures["batch takeover"] = (f"claims had {left} left at the kill; {other.name}'s first send {first_send}, "
                                     f"the last {last_send}")
        if batch_done is None:
            problem("scheduled mail not taken over", f"{unsent} of {batch_n} scheduled messages not sent within "
                    f"{BATCH_DEADLINE} s while their worker was down")
        elif claim_left is not None and batch_done > max(claim_left, 0) + 60 + batch_n:
            problem("scheduled mail taken over late", f"the rest of the batch was sent {batch_done:.0f} s after "
                    f"the kill, its claims ended {claim_left} s after it")
        rest = killed_at + phase - time.time()
        if rest > 0:
            time.sleep(rest)
        log(f"starting {victim.name} again")
        back_at = time.time()
        victim.start(program)
        time.sleep(phase)

        # The writer dies; the web node restarts during the outage; the writer rejoins.
        log("killing database node 1 (the one taking the writes)")
        db_kill_at = time.time()
        fault_moments.append(db_kill_at)
        galera_cmd("kill-node", "1")
        time.sleep(5)
        log("restarting the web node")
        web_stop_at = time.time()
        web.proc.terminate()
        try:
            web.proc.wait(30)
        except subprocess.TimeoutExpired:
            problem("web node hangs on SIGTERM", "the web node was still running 30 s after SIGTERM")
            web.proc.kill()
            web.proc.wait()
        figures["web node stop"] = f"{time.time() - web_stop_at:.1f} s"
        # The old process has exited: a stream answered from here on is the
        # new one's, also one that connects before start() has seen it serve.
        web_start_at = time.time()
        web.start(program)
        fault_moments.append(time.time())
        wait_until("the event streams to come back",
                   lambda: all(s.last_connect >= web_start_at for s in streams.values()), 60, 0.1)
        web_back_at = time.time()
        not_back = sum(1 for s in streams.values() if s.last_connect < web_start_at)
        for u, s in streams.items():
            if s.last_connect < web_start_at:
                log(f"the event stream of {u} is not back")
        figures["event streams back after the web node's start"] = \
            f"{web_back_at - web_start_at:.1f} s" if not not_back else f"{not_back} not within 60 s"
        if not_back:
            problem("event streams not back", f"{not_back} of {len(streams)} event streams had no answer from the "
                    "restarted web node within 60 s")
            dump_threads(web)
        rest = db_kill_at + phase / 2 - time.time()
        if rest > 0:
            time.sleep(rest)
        log("starting database node 1 again")
        fault_moments.append(time.time())
        galera_cmd("start-node", "1")
        db_back_at = time.time()
        fault_moments.append(db_back_at)
        time.sleep(phase / 3)
        db_window = (db_kill_at, time.time())

        # The writer freezes, then goes on.
        balancer = lambda: subprocess.run([galera, "balancer", galera_state], capture_output=True,  # noqa: E731
                                          text=True).stdout
        wait_until("node 1 to take the writes again", lambda: "node1 UP\n" in balancer(), 60)
        log(f"freezing database node 1 for {freeze_s:.0f} s")
        freeze_at = time.time()
        fault_moments.append(freeze_at)
        galera_cmd("freeze-node", "1")
        time.sleep(freeze_s)
        log("database node 1 goes on")
        thawed_at = time.time()
        fault_moments.append(thawed_at)
        galera_cmd("thaw-node", "1")
        fault_moments.append(time.time())
        evicted = os.path.exists(os.path.join(galera_state, "node1.evicted"))
        log(f"database node 1 synced again {time.time() - freeze_at - freeze_s:.0f} s after it went on"
            + (" (evicted while frozen, so restarted)" if evicted else ""))
        figures["database node 1 after its freeze"] = "evicted, restarted" if evicted else "rejoined"
        time.sleep(phase / 2)
        freeze_window = (freeze_at, time.time())

        stop_delivery.set()
        deliverer.join()
        changer.join()
        total = sum(len(v) for v in delivered.values())
        log(f"{total} messages delivered; waiting for the store")

        # Quiet: every delivered message stored (the fallback poll finds any
        # a push missed within two minutes), the changes on the server, the
        # Sent copies made, the big first sync done.
        stored = f"SELECT COUNT(DISTINCT message_id) FROM messages WHERE message_id LIKE '<cl{run_id}.%'"
        wait_until("every delivered message stored", lambda: int(mysql(stored)[0][0]) >= total, 240, 1)
        busy = "SELECT COUNT(*) FROM imap_outbox WHERE status IN ('pending', 'processing')"
        # A queue that has not drained in a minute holds a stuck job; what
        # it left undone shows in the flags.
        wait_until("the change queue to drain", lambda: int(mysql(busy)[0][0]) == 0, 60, 1)
        wait_until("the Sent copies", lambda: all(n >= 1 for n in sent_copies(owners).values()), 45, 1)
        first.synced.wait(120)
        # Announcements of the last stored messages are on their way.
        # The web node restarts a few seconds after the database outage began,
        # while its relay drain may still be in its longest pause (2 s) after
        # the failed reads: what was parked then is not read before the stop,
        # and a restarted node reads only what is parked after its start. A
        # page gets those messages by its catch-up when its stream reconnects.
        web_gap = (web_stop_at - 3, web_back_at + 2)
        wait_until("the last announcements",
                   lambda: unannounced(streams, lambda at: web_gap[0] <= at <= web_gap[1]) == 0, 10, 0.5)

        windows = {"the writer's crash": db_window, "the writer's freeze": freeze_window}
        held = {"the writer's freeze": thawed_at} if env.get("QM_GALERA_CHECK") == "tcp" else {}
        check_messages(problem, figures, streams, windows, web_gap, held)
        check_first_sync(problem, figures, first)
        check_batch(problem, figures, smtp, owners, sent_before_kill)
        check_answers(problem, figures)

        # Takeover: the first loop that the other worker started for a user of
        # the killed worker's shard; moving back: the last of those that the
        # killed worker started again after it came back.
        took = first_line_after(other, r"reconciler: started IDLE for", killed_at)
        takeover = (took - killed_at) if took else None
        moved = [first_line_after(victim, re.escape(f"{u}: IDLE loop started"), back_at)
                 for u in users if home_shard(u) == victim.shard]
        move_back = (max(moved) - back_at) if moved and all(moved) else None
        figures["IDLE takeover"] = f"{takeover:.0f} s" if takeover is not None else "none seen"
        figures["time to move back"] = f"{move_back:.0f} s" if move_back is not None else "not complete"
        if takeover is None:
            problem("no takeover", "no takeover of the real-time loops after the worker was killed")
        if move_back is None:
            problem("no move back", "the users did not move back to their home worker")

        log("figures:")
        for k, v in figures.items():
            log(f"  {k}: {v}")
        if problems:
            kinds = {}
            for kind, _ in problems:
                kinds[kind] = kinds.get(kind, 0) + 1
            for kind, n in sorted(kinds.items()):
                log(f"problem x{n}: {kind}")
            shown = {}
            for kind, detail in problems:
                shown[kind] = shown.get(kind, 0) + 1
                if shown[kind] <= 5:
                    log(f"problem: {kind}: {detail}")
            fail(f"{len(problems)} problems")
        log(f"PASS: {total} messages, each stored once, whole, announced once, flags as on the server; "
            f"{batch_n} scheduled messages sent once each with a Sent copy")
    finally:
        stop_delivery.set()
        for n in nodes:
            n.stop()


def unannounced(streams, skip):
    rows = mysql(f"SELECT email, id, UNIX_TIMESTAMP(created_at) FROM messages WHERE message_id LIKE '<cl{run_id}.%'")
    seen = {u: set(s.ids) for u, s in streams.items()}
    return sum(1 for u, rid, at in rows
               if u in seen and int(rid) not in seen[u] and not (skip and skip(float(at))))


def server_messages(u, boxes):
    """Message-ID -> [(mailbox, uid, flags)] on the IMAP server."""
    out = {}
    for box in boxes:
        cur = {}
        for line in doveadm("fetch", "-u", u, "uid flags hdr.message-id", "mailbox", box).splitlines() + [""]:
            if line.startswith("uid:"):
                cur = {"uid": int(line[4:].strip())}
            elif line.startswith("flags:"):
                cur["flags"] = line[6:].strip()
            elif line.lower().startswith("hdr.message-id:"):
                cur["mid"] = line.split(":", 1)[1].strip()
                out.setdefault(cur["mid"], []).append((box, cur["uid"], cur.get("flags", "")))
    return out


def db_messages(u):
    """The user's message rows with what hangs on them."""
    rows = mysql(
        "SELECT m.id, COALESCE(m.message_id, ''), UNIX_TIMESTAMP(m.created_at), "
        "(SELECT COUNT(*) FROM message_mailboxes mm WHERE mm.message_id = m.id AND mm.is_current = 1), "
        "(SELECT COUNT(*) FROM message_mailboxes mm WHERE mm.message_id = m.id), "
        "(SELECT COUNT(*) FROM message_mailboxes mm WHERE mm.message_id = m.id AND COALESCE(mm.uid, 0) = 0), "
        "(SELECT COUNT(*) FROM message_flags f WHERE f.message_id = m.id), "
        "COALESCE((SELECT f.is_read FROM message_flags f WHERE f.message_id = m.id LIMIT 1), -1), "
        "COALESCE((SELECT f.is_starred FROM message_flags f WHERE f.message_id = m.id LIMIT 1), -1), "
        "COALESCE((SELECT f.is_archived FROM message_flags f WHERE f.message_id = m.id LIMIT 1), -1), "
        "(SELECT COUNT(*) FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
        " WHERE ml.message_id = m.id AND l.slug = 'inbox'), "
        "(SELECT COUNT(*) FROM message_mailboxes mm WHERE mm.message_id = m.id AND mm.is_current = 1 "
        " AND mm.mailbox = 'INBOX') "
        f"FROM messages m WHERE m.email = '{u}'")
    keys = ("id", "mid", "at", "current", "maps", "uid0", "flagrows", "read", "starred", "archived", "inbox",
            "in_inbox")
    out = []
    for r in rows:
        d = dict(zip(keys, r))
        for k in keys:
            if k != "mid":
                d[k] = int(float(d[k]))
        out.append(d)
    return out


def check_rows(problem, counts, u, rows, on_server):
    """Whole rows, one per server message, flags as on the server."""
    for d in rows:
        what = f"{u}: row {d['id']} {d['mid'] or '(no Message-ID)'}"
        if not d["mid"] or d["uid0"] > 0:
            counts["phantom"] += 1
            problem("phantom rows", f"{what}: no Message-ID or mapped to UID 0 ({d['uid0']} such mappings)")
            continue
        archived = d["archived"] == 1
        # A message moved to Archive keeps its INBOX mapping, no longer
        # current, until the Archive folder is synchronised.
        if d["flagrows"] != 1 or d["maps"] < 1 or d["current"] > 1 or (d["current"] != 1 and not archived) \
                or (d["in_inbox"] and not archived and d["inbox"] != 1):
            counts["half-stored"] += 1
            problem("half-stored", f"{what}: {d['flagrows']} flags rows, {d['maps']} mappings "
                    f"({d['current']} current), {d['inbox']} inbox labels, archived={archived}")
        places = on_server.get(d["mid"], [])
        if len(places) != 1:
            continue
        flags = places[0][2]
        for name, col in (("\\Seen", "read"), ("\\Flagged", "starred")):
            if (name in flags) != (d[col] == 1):
                counts["flag mismatches"] += 1
                problem("flag mismatches", f"{what}: {col}={d[col]} in the database, server flags '{flags}'")


def check_messages(problem, figures, streams, windows, web_gap, held_until):
    """held_until: window name -> the time before which the balancer kept
    the database away from everyone (a plain TCP check keeps sending to a
    frozen node); delays count from then."""
    counts = {k: 0 for k in ("lost", "doubled", "half-stored", "phantom", "unannounced", "announced twice",
                             "flag mismatches",
                             "changes not on the server", "not on the server once")}
    late = {name: [] for name in windows}
    skipped_announce = 0
    for u in users:
        rows = db_messages(u)
        on_server = server_messages(u, ("INBOX", "Archive"))
        check_rows(problem, counts, u, rows, on_server)
        by_mid = {}
        for d in rows:
            by_mid.setdefault(d["mid"], []).append(d)
        for mid in delivered[u]:
            n = len(by_mid.get(mid, []))
            if n == 0:
                counts["lost"] += 1
                problem("lost", f"{u}: delivered {mid} not stored")
            elif n > 1:
                counts["doubled"] += 1
                problem("doubled", f"{u}: delivered {mid} stored {n} times")
            if len(on_server.get(mid, [])) != 1:
                counts["not on the server once"] += 1
                problem("not on the server once", f"{u}: {mid} on the server {len(on_server.get(mid, []))} times")
            if n:
                stored_at = min(d["at"] for d in by_mid[mid])
                for name, (a, b) in windows.items():
                    if a <= delivered_at[mid] <= b:
                        late[name].append((stored_at - max(delivered_at[mid], held_until.get(name, 0)), u, mid))
        ids = streams[u].ids
        if len(ids) != len(set(ids)):
            counts["announced twice"] += len(ids) - len(set(ids))
            problem("announced twice", f"{u}: {len(ids) - len(set(ids))} messages announced more than once")
        announced = set(ids)
        for mid in delivered[u]:
            for d in by_mid.get(mid, [])[:1]:
                if d["id"] in announced:
                    continue
                # Stored while the web node restarted: its streams were gone.
                if web_gap[0] <= d["at"] <= web_gap[1]:
                    skipped_announce += 1
                    continue
                counts["unannounced"] += 1
                problem("unannounced", f"{u}: stored {mid} (row {d['id']}) never announced")
        id_to_mid = {d["id"]: d["mid"] for d in rows}
        for rid, want in expected[u].items():
            mid = id_to_mid.get(rid)
            places = on_server.get(mid, [])
            flags = " ".join(f for _, _, f in places)
            wrong = []
            if "starred" in want and want["starred"] != ("\\Flagged" in flags):
                wrong.append(f"answered starred={want['starred']}")
            if want.get("read") and "\\Seen" not in flags:
                wrong.append("answered read")
            if want.get("archived") and not any(b == "Archive" for b, _, _ in places):
                wrong.append("answered archived")
            if wrong:
                counts["changes not on the server"] += 1
                problem("changes not on the server", f"{u}: {mid} (row {rid}): {', '.join(wrong)}; on the server: "
                        f"{[(b, f) for b, _, f in places]}")
    for k, v in counts.items():
        figures[k] = v
    figures["announcements not checked (stored while the web node restarted)"] = skipped_announce
    figures["changes answered"] = sum(len(e) for e in expected.values())
    for name, found in late.items():
        delays = [d for d, _, _ in found]
        n_late = sum(1 for d in delays if d > LATE)
        worst = max(delays) if delays else 0
        for d, u, mid in found:
            if d > LATE:
                log(f"late during {name}: {u}: {mid} stored {d:.0f} s after delivery")
        since = "the database came back" if name in held_until else "delivery"
        figures[f"late during {name}"] = (f"{n_late} of {len(delays)} stored more than {LATE} s after {since} "
                                         f"(worst {worst:.0f} s)")
        if n_late:
            problem("late", f"{n_late} of {len(delays)} messages delivered during {name} stored more than "
                    f"{LATE} s late (worst {worst:.0f} s)")


def check_first_sync(problem, figures, first):
    counts = {"phantom": 0, "half-stored": 0, "flag mismatches": 0}
    rows = db_messages(big_user)
    on_server = server_messages(big_user, ("INBOX",))
    check_rows(problem, counts, big_user, rows, on_server)
    server_count = sum(len(v) for v in on_server.values())
    flagged = {uid for places in on_server.values() for _, uid, f in places if "\\Flagged" in f}
    missed = [uid for uid in first.uids if uid not in flagged]
    by_mid = {}
    for d in rows:
        by_mid.setdefault(d["mid"], []).append(d)
    db_flagged = sum(1 for mid, places in on_server.items() for _, uid, _ in places
                     if uid in first.uids and any(d["starred"] == 1 for d in by_mid.get(mid, [])))
    figures["first sync"] = (f"{len(rows)} rows for {server_count} messages on the server; "
                             f"{counts['phantom']} phantom, {counts['half-stored']} half-stored, "
                             f"{counts['flag mismatches']} flag mismatches; {db_flagged} of {len(first.uids)} "
                             f"flags set {'during' if first.during else 'after'} the fetch starred")
    if len(rows) != server_count:
        problem("first sync count", f"{big_user}: {len(rows)} message rows, {server_count} on the server")
    if missed:
        problem("first sync", f"the server lost flags it was given: {missed}")
    if first.during is None:
        problem("first sync", "the big user's first sync never started")
    elif not first.during:
        log("warning: the first sync ended before the other client's flags; the case ran as a plain change")


def sent_copies(owners):
    """Subject -> copies in the owners' Sent folders."""
    out = {f"sched {run_id} {k}": 0 for k in range(batch_n)}
    for u in set(owners):
        for line in doveadm("fetch", "-u", u, "hdr.subject", "mailbox", "Sent").splitlines():
            if line.lower().startswith("hdr.subject:"):
                s = line.split(":", 1)[1].strip()
                if s in out:
                    out[s] += 1
    return out


def check_batch(problem, figures, smtp, owners, sent_before_kill):
    smtp.poll()
    sends = {}
    for _, subject, mid in smtp.of_batch():
        sends.setdefault(subject, []).append(mid)
    lost = [k for k in range(batch_n) if f"sched {run_id} {k}" not in sends]
    doubled = {s: m for s, m in sends.items() if len(m) > 1}
    copies = sent_copies(owners)
    no_copy = [s for s, n in copies.items() if n == 0]
    extra_copy = [s for s, n in copies.items() if n > 1]
    states = dict((r[0], int(r[1])) for r in mysql(
        f"SELECT status, COUNT(*) FROM scheduled_emails WHERE subject LIKE 'sched {run_id} %' GROUP BY status"))
    figures["scheduled"] = (f"{batch_n} due, {len(sent_before_kill)} sent before the kill; {len(lost)} never sent, "
                            f"{len(doubled)} sent twice, {len(no_copy)} without a Sent copy, {len(extra_copy)} "
                            f"with more than one; states {states}")
    for k in lost:
        problem("scheduled mail lost", f"sched {run_id} {k} never reached the SMTP server")
    for s, mids in doubled.items():
        same = "the same Message-ID" if len(set(mids)) == 1 else f"Message-IDs {sorted(set(mids))}"
        problem("scheduled mail doubled", f"{s} reached the SMTP server {len(mids)} times, {same}")
    for s in no_copy:
        problem("no Sent copy", f"{s} has no copy in Sent")
    for s in extra_copy:
        problem("Sent copy doubled", f"{s} has {copies[s]} copies in Sent")
    if states.get("sent", 0) != batch_n:
        problem("scheduled state", f"{batch_n - states.get('sent', 0)} scheduled messages not marked sent: {states}")


def check_answers(problem, figures):
    bad = [(t, p, s) for t, p, s in answers if s >= 500]
    outside = [(t, p, s) for t, p, s in bad if not any(0 <= t - f <= GRACE_5XX for f in fault_moments)]
    span = (max(t for t, _, _ in bad) - min(t for t, _, _ in bad)) if bad else 0
    figures["5xx answers to changes"] = (f"{len(bad)} of {len(answers)} ({len(outside)} more than {GRACE_5XX} s "
                                         f"after a fault), first to last {span:.0f} s")
    for t, p, s in outside:
        problem("5xx answers", f"{p} answered {s} at {time.strftime('%H:%M:%S', time.localtime(t))}")


if __name__ == "__main__":
    # Stopped from outside, the nodes and servers are still stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    main()
