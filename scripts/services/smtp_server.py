"""The test SMTP server (aiosmtpd): a STARTTLS port, an implicit-TLS port and
a plain port, AUTH PLAIN with one accepted password. Every session's
commands and every accepted message's exact bytes are appended as JSON lines
to the events file; accepted mail is handed to Dovecot's LMTP when its
facts are known, so that it arrives in the recipient's inbox.

Recipients whose local part begins with "refused" are refused at RCPT, and a
message holding the text REFUSE-DATA is refused after its data. With
data_delay in the facts, each message's data is answered that many seconds
late."""

import asyncio
import base64
import itertools
import json
import os
import signal
import smtplib
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

conf = json.loads(sys.argv[1])
events_lock = threading.Lock()
session_ids = itertools.count(1)


def record(server, listener, event, **fields):
    # One id per connection: aiosmtpd starts a new session object at STARTTLS.
    if not hasattr(server, "qm_id"):
        server.qm_id = next(session_ids)
    tls = server.transport is not None and server.transport.get_extra_info("ssl_object") is not None
    line = {"session": server.qm_id, "listener": listener, "tls": tls, "event": event}
    line.update(fields)
    with events_lock, open(conf["events"], "a") as f:
        f.write(json.dumps(line) + "\n")
        f.flush()


def lmtp_socket():
    try:
        with open(conf["dovecot_env"]) as f:
            for line in f:
                if line.startswith("DOVECOT_LMTP_SOCKET="):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def deliver(mail_from, rcpts, data):
    sock = lmtp_socket()
    if not sock:
        return "no lmtp"
    results = []
    for rcpt in rcpts:  # one recipient per transaction: several desynchronise smtplib's LMTP
        try:
            with smtplib.LMTP(sock) as lmtp:
                lmtp.sendmail(mail_from, [rcpt], data)
            results.append("ok")
        except Exception as e:  # an unknown user is no failure of the send
            results.append(str(e))
    return results


class Recorder:
    def __init__(self, listener):
        self.listener = listener

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        record(server, self.listener, "ehlo", hostname=hostname)
        return responses

    async def handle_HELO(self, server, session, envelope, hostname):
        session.host_name = hostname
        record(server, self.listener, "helo", hostname=hostname)
        return "250 {}".format(server.hostname)

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        record(server, self.listener, "mail", address=address, options=mail_options)
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.split("@")[0].startswith("refused"):
            record(server, self.listener, "rcpt", address=address, accepted=False)
            return "550 5.1.1 <{}>: Recipient address rejected".format(address)
        record(server, self.listener, "rcpt", address=address, accepted=True)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content
        if b"REFUSE-DATA" in data:
            record(server, self.listener, "data", accepted=False, mail_from=envelope.mail_from,
                   rcpts=envelope.rcpt_tos, content=base64.b64encode(data).decode())
            return "554 5.7.1 Message refused by policy"
        # A slow server, where a test wants sends to take their time.
        if conf.get("data_delay"):
            await asyncio.sleep(conf["data_delay"])
        loop = asyncio.get_running_loop()
        delivered = await loop.run_in_executor(None, deliver, envelope.mail_from, list(envelope.rcpt_tos), data)
        record(server, self.listener, "data", accepted=True, mail_from=envelope.mail_from,
               rcpts=envelope.rcpt_tos, options=envelope.mail_options,
               content=base64.b64encode(data).decode(), delivered=delivered)
        return "250 2.0.0 Message accepted for delivery"


def authenticator(listener):
    def check(server, session, envelope, mechanism, auth_data):
        user = auth_data.login.decode(errors="replace") if auth_data.login else ""
        ok = mechanism == "PLAIN" and auth_data.password == conf["password"].encode()
        record(server, listener, "auth", mechanism=mechanism, user=user, accepted=ok)
        # A refusal must be unhandled, or the client is left waiting.
        return AuthResult(success=True) if ok else AuthResult(success=False, handled=False)
    return check


def context():
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(conf["cert"], conf["key"])
    return ctx


controllers = [
    Controller(Recorder("starttls"), hostname="127.0.0.1", port=conf["starttls_port"], tls_context=context(),
               require_starttls=True, authenticator=authenticator("starttls"), auth_required=True,
               server_hostname="localhost"),
    Controller(Recorder("tls"), hostname=conf["tls_host"], port=conf["tls_port"], ssl_context=context(),
               authenticator=authenticator("tls"), auth_required=True, auth_require_tls=False,
               server_hostname="localhost"),
    Controller(Recorder("plain"), hostname="127.0.0.1", port=conf["plain_port"],
               authenticator=authenticator("plain"), auth_required=False, auth_require_tls=False,
               server_hostname="localhost"),
]
for c in controllers:
    c.start()
with open(conf["ready"], "w") as f:
    f.write("ready\n")

stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
signal.signal(signal.SIGINT, lambda *_: stop.set())
stop.wait()
for c in controllers:
    c.stop()
