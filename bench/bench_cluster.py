#!/usr/bin/python3
"""New-mail latency through the cluster: LMTP's acceptance of a message until
its new_message event on the web node's stream, for 200 users on one web and
two worker nodes over a three-node Galera cluster behind haproxy; against one
node (role all) on one MariaDB in the same run, 200 users of its own. In each
round one message goes to a user of each side at the same moment, the side
delivered first alternating; medians and 99th percentiles. The run stops
unless each side announces exactly the one message it was sent, to the user it
was sent to. Then a worker is killed and a message delivered to one of its
users: the takeover time is the time from the kill until that message is
announced.

    bench_cluster [ROUNDS]   (QM_PROGRAM: the quillmar program; QM_USERS,
                              QM_ROUNDS optional)

Starts its own Dovecot, Galera cluster and MariaDB through scripts/services."""

import http.client
import json
import os
import random
import signal
import smtplib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
services = os.path.join(source, "scripts", "services")
sys.path.insert(0, os.path.join(source, "scripts"))
from cluster_nodes import EventStream, Node, home_shard  # noqa: E402
program = os.environ.get("QM_PROGRAM") or os.path.join(source, "build", "rel", "quillmar")
users_n = int(os.environ.get("QM_USERS", "200"))
rounds = int(sys.argv[1]) if len(sys.argv) > 1 else int(os.environ.get("QM_ROUNDS", "100"))
rng = random.Random(4242)
SECRET = "bench-cluster-secret-0123456789abcdef"
run_id = str(int(time.time()))
started = time.time()

# The target of the takeover: a node is taken for dead after this long
# without a heartbeat, and the reconciler moves its users on its next pass.
LIVENESS_S = 30
RECONCILE_S = 10


def log(msg):
    print(f"[bench_cluster] {time.time() - started:6.1f}s {msg}", flush=True)


def stop(msg):
    log("STOP: " + msg)
    raise SystemExit(1)


def read_env(path):
    out = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                out[k] = v.strip("'\"")
    return out


def sign_in(node, email, password):
    c = http.client.HTTPConnection("127.0.0.1", node.port, timeout=60)
    c.request("POST", "/api/auth/login", json.dumps({"email": email, "password": password}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    if r.status != 200:
        stop(f"sign-in of {email} on {node.name}: {r.status}")
    return r.getheader("Set-Cookie").split(";")[0]


class Stream(EventStream):
    """One user's event stream: the subjects of its new_message events, each
    with the time it arrived."""

    def __init__(self, node, email, cookie):
        super().__init__(node, email, cookie)
        self.seen = []  # (subject, time)
        self.cv = threading.Condition()

    def on_new_message(self, data):
        now = time.monotonic()
        with self.cv:
            self.seen.append((data.get("subject", ""), now))
            self.cv.notify_all()

    def wait_for(self, subject, timeout):
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                hits = [t for s, t in self.seen if s == subject]
                if hits:
                    return hits[0]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)

    def count(self, subject):
        with self.cv:
            return sum(1 for s, _ in self.seen if s == subject)


def deliver(lmtp_socket, user, subject):
    """Delivers one message; the time LMTP accepted it."""
    msg = (f"From: Bench <bench@cluster.test>\r\nTo: {user}\r\nSubject: {subject}\r\n"
           f"Date: {time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime())}\r\n"
           f"Message-ID: <{subject}@cluster.test>\r\n\r\nBody of {subject}.\r\n")
    with smtplib.LMTP(lmtp_socket) as lmtp:
        lmtp.sendmail("bench@cluster.test", [user], msg)
    return time.monotonic()


def sql(db, statement):
    out = subprocess.run(["mariadb", "--no-defaults", "-N", "-B", f"-u{db['user']}", f"-p{db['pass']}", "-h127.0.0.1",
                          f"-P{db['port']}", db["name"], "-e", statement],
                         capture_output=True, text=True, check=True).stdout
    return [line.split("\t") for line in out.splitlines() if line]


def wait_until(what, check, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.5)
    stop(what)


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


class Side:
    def __init__(self, name, nodes, web, db, users):
        self.name, self.nodes, self.web, self.db, self.users = name, nodes, web, db, users
        self.streams = {}
        self.latencies = []

    def ready(self, facts):
        for u in self.users:
            subprocess.run(["doveadm", "-c", facts["DOVECOT_CONF"], "save", "-u", u, "-m", "INBOX"], check=True,
                           input=f"From: seed@cluster.test\nTo: {u}\nSubject: seed\nMessage-ID: <seed.{u}>\n\nSeed.\n",
                           text=True, capture_output=True)
        for n in self.nodes:
            n.start(program)
        for u in self.users:
            cookie = sign_in(self.web, u, facts["DOVECOT_FRESH_PASSWORD"])
            self.streams[u] = Stream(self.web, u, cookie)
            self.streams[u].start()
        for s in self.streams.values():
            if not s.connected.wait(60):
                stop(f"{self.name}: the event stream of {s.email} did not open")
            # As the page does once its stream is open: where the node runs
            # the user's mail work, its real-time loop starts now.
            c = http.client.HTTPConnection("127.0.0.1", self.web.port, timeout=60)
            c.request("POST", "/api/sync/start", "",
                      {"Cookie": s.cookie, "Origin": f"http://127.0.0.1:{self.web.port}"})
            r = c.getresponse()
            r.read()
            if r.status != 200:
                stop(f"{self.name}: /api/sync/start for {s.email}: {r.status}")

    def wait_ready(self):
        n = len(self.users)
        wait_until(f"{self.name}: the first syncs did not finish",
                   lambda: int(sql(self.db, "SELECT COUNT(*) FROM users WHERE backfill_complete = 1")[0][0]) == n, 300)
        wait_until(f"{self.name}: not every real-time loop started",
                   lambda: int(sql(self.db, "SELECT COUNT(*) FROM sync_state WHERE mailbox = 'INBOX' "
                                            "AND is_idling = 1")[0][0]) == n, 180)


def main():
    if not os.access(program, os.X_OK):
        stop(f"no program at {program}; build it first (Release, -DQM_BENCH=ON)")
    state = tempfile.mkdtemp(prefix="qm-bench-cluster.")
    work = os.path.join(state, "work")
    os.makedirs(work)
    sides = []
    try:
        subprocess.run([os.path.join(services, "dovecot.sh"), "start", os.path.join(state, "dovecot", "state")],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(services, "galera.sh"), "start", os.path.join(state, "galera", "state")],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(services, "mariadb.sh"), "start", os.path.join(state, "mariadb", "state")],
                       check=True, stdout=subprocess.DEVNULL)
        facts = read_env(os.path.join(state, "dovecot", "dovecot.env"))
        g = read_env(os.path.join(state, "galera", "galera.env"))
        m = read_env(os.path.join(state, "mariadb", "state.env"))
        galera_db = {"host": g["GALERA_HOST"], "port": g["GALERA_PORT"], "name": g["GALERA_DB"],
                     "user": g["GALERA_USER"], "pass": g["GALERA_PASS"]}
        single_db = {"host": m["MARIADB_HOST"], "port": m["MARIADB_PORT"], "name": m["MARIADB_DB_A"],
                     "user": m["MARIADB_USER"], "pass": m["MARIADB_PASS"]}
        domain = facts["DOVECOT_FRESH_DOMAIN"]
        log(f"servers up; {users_n} users a side, {rounds} rounds")

        web = Node(work, "web", "web", 0, 2, galera_db, facts, SECRET, stop)
        w0 = Node(work, "worker0", "worker", 0, 2, galera_db, facts, SECRET, stop)
        w1 = Node(work, "worker1", "worker", 1, 2, galera_db, facts, SECRET, stop)
        one = Node(work, "single", "all", 0, 1, single_db, facts, SECRET, stop)
        cluster = Side("cluster", [web, w0, w1], web, galera_db,
                       [f"bc{run_id}c{i:03d}@{domain}" for i in range(users_n)])
        single = Side("single", [one], one, single_db, [f"bc{run_id}s{i:03d}@{domain}" for i in range(users_n)])
        sides = [cluster, single]
        for side in sides:
            side.ready(facts)
        for side in sides:
            side.wait_ready()
        log("every user signed in, first syncs done, loops in IDLE")

        lmtp = facts["DOVECOT_LMTP_SOCKET"]
        everything = []
        for r in range(rounds):
            order = sides if r % 2 == 0 else sides[::-1]
            sent = []
            for side in order:
                user = rng.choice(side.users)
                subject = f"bench{run_id}.{side.name}.{r}"
                sent.append((side, user, subject, deliver(lmtp, user, subject)))
            for side, user, subject, at in sent:
                seen = side.streams[user].wait_for(subject, 60)
                if seen is None:
                    stop(f"{side.name}: {subject} to {user} was not announced within 60 s")
                side.latencies.append((seen - at) * 1000)
            everything += sent
        # Each message announced once, and to its own user only.
        for side, user, subject, _ in everything:
            for u in side.users:
                n = side.streams[u].count(subject)
                if n != (1 if u == user else 0):
                    stop(f"{side.name}: {subject}, sent to {user}, announced {n} times to {u}")
        for side in sides:
            lat = side.latencies
            log(f"{side.name}: median {statistics.median(lat):.0f} ms, p99 {percentile(lat, 99):.0f} ms "
                f"over {len(lat)} messages")
        ratio = statistics.median(cluster.latencies) / statistics.median(single.latencies)

        # Takeover: a message to a user of the killed worker's shard, sent
        # right after the kill, is announced once another worker runs the
        # user's loop.
        victim = next(u for u in cluster.users if home_shard(u) == 1)
        log("killing worker1")
        killed = time.monotonic()
        w1.kill()
        subject = f"bench{run_id}.takeover"
        deliver(lmtp, victim, subject)
        seen = cluster.streams[victim].wait_for(subject, 240)
        if seen is None:
            stop(f"{subject} to {victim} was not announced within 240 s of the kill")
        log(f"takeover time: {seen - killed:.1f} s (target under {LIVENESS_S + RECONCILE_S} s: the "
            f"{LIVENESS_S} s liveness window plus one {RECONCILE_S} s reconcile pass)")
        log(f"load: {os.getloadavg()[0]:.1f}")
        print(f"ratio: {ratio:.2f}", flush=True)
    finally:
        for side in sides:
            for n in side.nodes:
                n.stop()
        for what in ("galera", "mariadb", "dovecot"):
            subprocess.run([os.path.join(services, f"{what}.sh"), "stop", os.path.join(state, what, "state")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", state])


if __name__ == "__main__":
    # Stopped from outside, the nodes and servers are still stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    main()
