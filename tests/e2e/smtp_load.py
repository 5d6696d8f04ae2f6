#!/usr/bin/python3
"""Mail for the end-to-end tests over parallel SMTP sessions, each answer recorded.

    smtp_load.py PORT SESSIONS PER_SESSION GAP_SECONDS OUTPUT [RECIPIENT]

Every session sends PER_SESSION messages to RECIPIENT (default demo@example.test),
GAP_SECONDS apart; every tenth message of the whole run carries GTUBE. Each message has
a Message-ID of its own; OUTPUT gets one line per message: "<message-id> <gtube 0|1>
<reply code>" (code 0: the session broke before the answer). A session the server
closed is opened again for the next message. Exits 0 once every message was tried.
"""
import socket
import sys
import threading
import time

GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"


class Session:
    def __init__(self, port):
        self.port = port
        self.sock = None
        self.file = None

    def reply(self):
        code = 0
        while True:
            line = self.file.readline()
            if not line:
                raise OSError("closed")
            if len(line) < 4 or line[3:4] != b"-":
                return int(line[:3]) if line[:3].isdigit() else code

    def command(self, data):
        self.sock.sendall(data)
        return self.reply()

    def open(self):
        self.close()
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=120)
        self.file = self.sock.makefile("rb")
        if self.reply() != 220:
            raise OSError("no greeting")
        if self.command(b"EHLO load.example\r\n") != 250:
            raise OSError("EHLO refused")

    def close(self):
        if self.sock:
            try:
                self.sock.close()
            except OSError:
                pass
        self.sock = None

    def send(self, recipient, message):
        if self.sock is None:
            self.open()
        if self.command(b"MAIL FROM:<sender@example.test>\r\n") != 250:
            return 0
        code = self.command(b"RCPT TO:<" + recipient.encode() + b">\r\n")
        if code != 250:
            self.command(b"RSET\r\n")
            return code
        if self.command(b"DATA\r\n") != 354:
            return 0
        data = (b"\r\n" + message).replace(b"\r\n.", b"\r\n..")[2:]
        return self.command(data + b".\r\n")


def main():
    port, sessions, per_session = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    gap, output = float(sys.argv[4]), sys.argv[5]
    recipient = sys.argv[6] if len(sys.argv) > 6 else "demo@example.test"
    lines, lock = [], threading.Lock()

    def run(s):
        session = Session(port)
        for i in range(per_session):
            n = s * per_session + i
            gtube = n % 10 == 0
            msgid = "load-%d-%d-%d@example.test" % (s, i, int(time.time() * 1000))
            body = GTUBE if gtube else "Message %d of session %d." % (i, s)
            message = (
                "From: sender@example.test\r\nTo: %s\r\nSubject: load %d\r\n"
                "Message-ID: <%s>\r\n\r\n%s\r\n" % (recipient, n, msgid, body)
            ).encode()
            try:
                code = session.send(recipient, message)
                if code == 421:
                    session.close()
            except OSError:
                code = 0
                session.close()
            with lock:
                lines.append("%s %d %d" % (msgid, 1 if gtube else 0, code))
            time.sleep(gap)
        try:
            if session.sock:
                session.command(b"QUIT\r\n")
        except OSError:
            pass
        session.close()

    threads = [threading.Thread(target=run, args=(s,)) for s in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(output, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
