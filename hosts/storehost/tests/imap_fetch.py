#!/usr/bin/env python3
"""Reads every message of a Maildir through Dovecot's IMAP server (its imap process
run on a pipe, as user nobody) and checks that each one comes back whole: the bytes
the server sends equal the file with CRLF line ends, and its RFC822.SIZE agrees.
Usage: imap_fetch.py MAILDIR WORKDIR  (exit 0 when every message reads back)."""
import glob
import imaplib
import os
import sys

maildir, work = sys.argv[1], sys.argv[2]
conf = os.path.join(work, "dovecot.conf")
with open(conf, "w") as f:
    f.write(f"""base_dir = {work}/run
state_dir = {work}/state
log_path = {work}/dovecot.log
ssl = no
mail_location = maildir:{maildir}
first_valid_uid = 0
""")
imap = (f"env USER=reader HOME={work} /usr/lib/dovecot/imap -c {conf} "
        f"-o mail_uid=nobody -o mail_gid=nogroup")
files = {}
for sub in ("new", "cur"):
    for p in glob.glob(os.path.join(maildir, sub, "*")):
        with open(p, "rb") as f:
            files[os.path.basename(p).split(":")[0].split(",")[0]] = f.read()
m = imaplib.IMAP4_stream(imap)
m.select("INBOX")
typ, data = m.search(None, "ALL")
ids = data[0].split()
if len(ids) != len(files):
    sys.exit(f"server lists {len(ids)} messages, the Maildir holds {len(files)}")
served = []
for i in ids:
    typ, data = m.fetch(i, "(RFC822.SIZE RFC822)")
    if typ != "OK":
        sys.exit(f"fetch {i!r} failed: {data!r}")
    head, body = data[0]
    size = int(head.split(b"RFC822.SIZE ")[1].split()[0])
    if size != len(body):
        sys.exit(f"message {i!r}: RFC822.SIZE {size} but {len(body)} bytes served")
    served.append(body)
m.logout()
expected = sorted(b.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n") for b in files.values())
if sorted(served) != expected:
    sys.exit("the served messages differ from the files")
print(f"{len(served)} passed, 0 failed")
