#!/usr/bin/python3
"""Loopback SMTP capture server for the mail transport tests.

Listens on 127.0.0.1 on a port the system picks, writes that port to --ready, and
stores each message it accepts as msg-<n>.txt in --dir: the envelope and the
message as Python's email package reads it, one "key=value" line each (values with
backslash, CR and LF escaped), so the C++ tests need no parser of their own.
Recipients named with --reject are refused with 550. With --user and --password
the server requires that login (AUTH PLAIN/LOGIN, allowed without TLS on loopback).
Ends on SIGTERM or when the process that started it ends.
"""
import argparse
import asyncio
import email
import email.policy
import os
import signal

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def esc(text):
    return text.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")


class Handler:
    def __init__(self, folder, reject):
        self.folder = folder
        self.reject = set(reject)
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.reject:
            return "550 5.1.1 refused by the capture server"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        lines = ["mail_from=" + esc(envelope.mail_from)]
        lines += ["rcpt=" + esc(r) for r in envelope.rcpt_tos]
        auth = getattr(session, "auth_data", None)
        lines.append("login=" + esc(auth.login.decode() if isinstance(auth, LoginPassword) else ""))
        lines.append("subject=" + esc(str(msg["subject"] or "")))
        header_block = raw.split(b"\r\n\r\n", 1)[0]
        lines.append("headers_ascii=" + ("1" if all(c < 0x80 for c in header_block) else "0"))
        legacy = email.message_from_bytes(raw, policy=email.policy.compat32)
        lines.append("raw_subject=" + esc(str(legacy["subject"] or "")))
        for a in (msg["from"].addresses if msg["from"] else []):
            lines.append("from=" + esc(a.display_name) + "|" + esc(a.addr_spec))
        for a in (msg["to"].addresses if msg["to"] else []):
            lines.append("to=" + esc(a.display_name) + "|" + esc(a.addr_spec))
        for a in (msg["cc"].addresses if msg["cc"] else []):
            lines.append("cc=" + esc(a.display_name) + "|" + esc(a.addr_spec))
        lines.append("date=" + esc(str(msg["date"] or "")))
        lines.append("message_id=" + esc(str(msg["message-id"] or "")))
        lines.append("content_type=" + msg.get_content_type())
        defects = len(msg.defects)
        body = ""
        parts = []
        for part in msg.walk():
            defects += len(part.defects)
            if part.is_multipart():
                continue
            if part.get_content_type() == "text/plain" and not body and not part.get_filename():
                body = part.get_content()
                lines.append("charset=" + str(part.get_content_charset()))
            elif part.get_filename():
                parts.append(part)
        lines.append("body=" + esc(body))
        for p in parts:
            lines.append("attachment=" + esc(p.get_filename()) + "|" +
                         esc(p.get_payload(decode=True).decode("utf-8", "replace")))
        lines.append("defects=" + str(defects))
        self.count += 1
        name = os.path.join(self.folder, "msg-%03d.txt" % self.count)
        with open(name + ".tmp", "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(name + ".tmp", name)
        return "250 2.0.0 stored"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--ready", required=True)
    ap.add_argument("--reject", action="append", default=[])
    ap.add_argument("--user")
    ap.add_argument("--password")
    args = ap.parse_args()

    def authenticate(server, session, envelope, mechanism, data):
        if isinstance(data, LoginPassword) and data.login.decode() == args.user and \
                data.password.decode() == args.password:
            return AuthResult(success=True, auth_data=data)
        return AuthResult(success=False, handled=False)

    handler = Handler(args.dir, args.reject)
    kwargs = {}
    if args.user:
        kwargs = dict(auth_required=True, auth_require_tls=False, authenticator=authenticate)
    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(
        loop.create_server(lambda: SMTP(handler, hostname="capture.test", **kwargs),
                           "127.0.0.1", 0))
    port = server.sockets[0].getsockname()[1]
    with open(args.ready + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(args.ready + ".tmp", args.ready)
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, lambda: stop.done() or stop.set_result(None))
    parent = os.getppid()

    def watch_parent():
        # A test that dies leaves no server behind.
        if os.getppid() != parent:
            stop.done() or stop.set_result(None)
        else:
            loop.call_later(0.5, watch_parent)
    loop.call_later(0.5, watch_parent)
    loop.run_until_complete(stop)
    server.close()
    loop.run_until_complete(server.wait_closed())


if __name__ == "__main__":
    main()
