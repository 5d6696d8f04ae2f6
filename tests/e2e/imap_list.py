#!/usr/bin/env python3
"""Lists a mailbox as a mail client does, through Dovecot's IMAP server (its imap
process on a pipe, with the Maildir's indexes kept in memory and its control files in
WORKDIR, so nothing is written into the Maildir but what Dovecot moves from new/ to
cur/), and prints every message of every folder whole, each after a line
"=== <folder> <n>". Usage: imap_list.py MAILDIR WORKDIR (exit 0 when the listing
worked)."""
import imaplib
import os
import sys

maildir, work = sys.argv[1], sys.argv[2]
os.makedirs(work, exist_ok=True)
conf = os.path.join(work, "dovecot.conf")
with open(conf, "w") as f:
    f.write(f"""base_dir = {work}/run
state_dir = {work}/state
log_path = {work}/dovecot.log
ssl = no
mail_location = maildir:{maildir}:INDEX=MEMORY:CONTROL={work}/control
first_valid_uid = 1000
""")
# Dovecot serves no mailbox as root: the imap process runs in a user namespace of its
# own, where the caller's root is an ordinary user, with the caller's access to the
# files all the same.
m = imaplib.IMAP4_stream(f"env USER=reader HOME={work} unshare --user --map-user=1000 "
                         f"--map-group=1000 /usr/lib/dovecot/imap -c {conf} "
                         f"-o mail_uid=1000 -o mail_gid=1000")
typ, folders = m.list()
if typ != "OK":
    sys.exit(f"LIST failed: {folders!r}")
out = sys.stdout.buffer
for line in folders:
    name = line.decode().rsplit(" ", 1)[1].strip('"')
    typ, data = m.select(name, readonly=True)
    if typ != "OK":
        sys.exit(f"SELECT {name} failed: {data!r}")
    typ, data = m.search(None, "ALL")
    for i in data[0].split():
        typ, msg = m.fetch(i, "(BODY.PEEK[])")
        if typ != "OK":
            sys.exit(f"FETCH {name} {i!r} failed: {msg!r}")
        out.write(f"=== {name} {i.decode()}\n".encode())
        out.write(msg[0][1])
        out.write(b"\n")
m.logout()
