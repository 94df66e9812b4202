#!/usr/bin/python3
"""What Python's email package reads from one message file: the plain and
HTML bodies and every attached part (name, type, decoded size), as JSON.

The MIME parser's stored rows are compared with this in body_store_test."""
import email
import json
import sys
from email import policy


def size(part):
    if part.get_content_maintype() == "message":
        # The attached message as it stands, headers and body.
        inner = part.get_payload()
        if not isinstance(inner, list):
            return len(str(inner).encode())
        crlf = policy.default.clone(linesep="\r\n")
        whole = b"".join(m.as_bytes(policy=crlf) for m in inner)
        # A delivery report is header blocks; the blank line after the last
        # one is the boundary's.
        if part.get_content_type() == "message/delivery-status":
            whole = whole.rstrip(b"\r\n")
        return len(whole)
    return len(part.get_payload(decode=True) or b"")


def attachments(part):
    """iter_attachments lists one level; nested multiparts (a digest, the
    related part of a mixed message) hold more."""
    listed = {id(p) for p in part.iter_attachments()}
    out = []
    for sub in part.iter_parts():
        if sub.get_content_maintype() == "multipart":
            out += attachments(sub)
        elif id(sub) in listed:
            out.append(sub)
    return out


def body(msg, kind):
    part = msg.get_body(preferencelist=(kind,))
    if part is None:
        return ""
    try:
        return part.get_content()
    except LookupError:
        # A charset Python does not know: its bytes, invalid ones replaced.
        return (part.get_payload(decode=True) or b"").decode("utf-8", errors="replace")


def read(path):
    with open(path, "rb") as f:
        msg = email.message_from_bytes(f.read(), policy=policy.default)
    parts = attachments(msg) if msg.get_content_maintype() == "multipart" else []
    return {
        "text": body(msg, "plain"),
        "html": body(msg, "html"),
        "attachments": [
            {"filename": p.get_filename(), "content_type": p.get_content_type(), "size": size(p)}
            for p in parts
            if size(p) > 0
        ],
    }


if __name__ == "__main__":
    json.dump(read(sys.argv[1]), sys.stdout, sort_keys=True)
    sys.stdout.write("\n")
