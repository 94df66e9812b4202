"""Program nodes of a cluster on loopback, shared by the cluster test and the
cluster benchmark: each node has its own port, folder and log, and reaches
one database and the test Dovecot."""

import http.client
import json
import os
import signal
import socket
import subprocess
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def home_shard(email, count=2):
    """The shard a user belongs to, as the program computes it (FNV-1a)."""
    h = 2166136261
    for b in email.strip().lower().encode():
        h = ((h ^ b) * 16777619) % (1 << 32)
    return h % count


class Node:
    """db: host, port, name, user, pass. imap: the Dovecot facts
    (DOVECOT_HOST, DOVECOT_PORT, DOVECOT_CA_FILE). fail: called with a
    message when the node does not come up; it must not return."""

    def __init__(self, work, name, role, shard, shards, db, imap, secret, fail, extra_env=None):
        self.name, self.role, self.shard, self.shards = name, role, shard, shards
        self.db, self.imap, self.secret, self.fail = db, imap, secret, fail
        self.extra_env = extra_env or {}
        self.port = free_port()
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir, exist_ok=True)
        self.log_path = os.path.join(self.dir, "node.log")
        self.proc = None

    def start(self, program):
        e = dict(os.environ)
        e.update({
            "PORT": str(self.port), "XDG_CONFIG_HOME": self.dir, "JWT_SECRET": self.secret,
            "DB_HOST": self.db["host"], "DB_PORT": self.db["port"], "DB_NAME": self.db["name"],
            "DB_USER": self.db["user"], "DB_PASS": self.db["pass"],
            "IMAP_HOST": self.imap["DOVECOT_HOST"], "IMAP_PORT": self.imap["DOVECOT_PORT"], "IMAP_TLS": "false",
            "SMTP_HOST": "127.0.0.1", "SMTP_PORT": "1",
            "CLUSTER_ROLE": self.role, "CLUSTER_SHARD_INDEX": str(self.shard), "CLUSTER_SHARD_COUNT": str(self.shards),
            "SSL_CERT_FILE": self.imap["DOVECOT_CA_FILE"],
        })
        e.update(self.extra_env)
        out = open(self.log_path, "ab")
        self.proc = subprocess.Popen([program], cwd=self.dir, env=e, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                c.request("GET", "/api/version")
                if c.getresponse().status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        self.fail(f"{self.name} did not start; see {self.log_path}")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()

    def log_lines(self):
        with open(self.log_path, errors="replace") as f:
            return f.read().splitlines()


class EventStream(threading.Thread):
    """One user's event stream on a node, reconnecting when it ends; calls
    on_new_message(data) with each new_message event's data."""

    def __init__(self, node, email, cookie):
        super().__init__(daemon=True)
        self.node, self.email, self.cookie = node, email, cookie
        self.connected = threading.Event()
        self.last_connect = 0.0  # when the stream last (re)connected

    def on_new_message(self, data):
        raise NotImplementedError

    def run(self):
        while True:
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.node.port, timeout=3600)
                c.request("GET", "/api/events", headers={"Cookie": self.cookie, "Accept": "text/event-stream"})
                r = c.getresponse()
                self.last_connect = time.time()
                self.connected.set()
                kind = None
                while True:
                    line = r.fp.readline()
                    if not line:
                        break
                    line = line.decode().rstrip("\n")
                    if line.startswith("event: "):
                        kind = line[7:]
                    elif line.startswith("data: ") and kind == "new_message":
                        self.on_new_message(json.loads(line[6:]))
            except OSError:
                pass
            time.sleep(0.5)
