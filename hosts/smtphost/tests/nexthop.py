#!/usr/bin/python3
"""A next hop for the SMTP host's relay tests: an SMTP server on a free loopback port
that writes every message it accepts into a folder (envelope lines, a blank line, the
content as received) and refuses recipients by their names:
  refuse...@   550 5.1.1 at RCPT
  later...@    451 4.2.0 at RCPT
Prints "port N" on standard output once it listens; stops on SIGTERM.

  nexthop.py FOLDER
"""
import asyncio
import os
import signal
import sys

from aiosmtpd.smtp import SMTP


class Capture:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse"):
            return "550 5.1.1 <%s>: no such user here" % address
        if address.startswith("later"):
            return "451 4.2.0 <%s>: mailbox busy" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.folder, "%04d.msg" % self.count)
        with open(path + ".tmp", "wb") as f:
            f.write(("from %s\n" % envelope.mail_from).encode())
            for r in envelope.rcpt_tos:
                f.write(("to %s\n" % r).encode())
            f.write(("body %s\n" % (envelope.smtp_utf8 and "utf8" or
                                    " ".join(envelope.mail_options) or "-")).encode())
            f.write(b"\n")
            f.write(envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 2.0.0 Message accepted"


async def main(folder):
    handler = Capture(folder)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(handler, decode_data=False, enable_SMTPUTF8=False), "127.0.0.1", 0)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()
    server.close()
    await server.wait_closed()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
