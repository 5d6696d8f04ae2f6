#!/usr/bin/env python3
"""The anti-spam sheet end to end, in headless Chromium through the console's page,
against a machine root that scripts/install.sh installed and scripts/services.sh set
up: the service, the mail store host, rspamd on a free loopback port and the SMTP host
on another, run by the service supervisor. Mail goes in over SMTP as any client sends
it.

Proved here: the spam action changed from "to junk" to "reject" on the Actions page
and OK pressed, the next GTUBE message is answered "550 5.7.1 Requested action not
taken: message refused"; filtering switched off on the General page, GTUBE is
delivered to the recipient's inbox; an engine count out of range on the Advanced page
is refused with its bounds and the sheet stays open, and its RBL link opens its help
topic; switched on again, GTUBE is
refused again. Nothing is restarted between the steps. Screenshots go to the folder
given (antispam-*.png).

usage: browser_test.py <bin folder> <screenshot folder> <source folder>
"""
import contextlib
import glob
import os
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import server_browser_test as server  # noqa: E402
from server_browser_test import shell, until, twist  # noqa: E402

GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"
REFUSED = "5.7.1 Requested action not taken: message refused"
VIRTUAL_SERVER = "Software\\Microsoft\\SMTPSVC\\VirtualServers\\1"
RECIPIENT = "demo@example.test"
AS_TASK = "Защита от нежелательной почты"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def smtp_ready(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            return s.recv(4).startswith(b"220")
    except OSError:
        return False


def send_gtube(port, subject):
    """The SMTP host's answer to one GTUBE message: (code, text)."""
    message = ("From: Spammer <spammer@example.com>\r\nTo: %s\r\nSubject: %s\r\n"
               "Message-ID: <%s@example.com>\r\n\r\n%s\r\n" % (RECIPIENT, subject,
                                                                subject.replace(" ", "."), GTUBE))
    with smtplib.SMTP("127.0.0.1", port, timeout=300) as client:
        client.ehlo("client.example")
        try:
            client.sendmail("spammer@example.com", [RECIPIENT], message.encode())
            return 250, ""
        except smtplib.SMTPDataError as e:
            return e.smtp_code, e.smtp_error.decode("latin-1")


def delivered(maildir, subject, folders):
    for folder in folders:
        for name in glob.glob(os.path.join(maildir, folder, "*")):
            with open(name, "rb") as f:
                data = f.read()
            if subject.encode() in data and GTUBE.encode() in data:
                return os.path.relpath(name, maildir)
    return None


def main():
    bindir, shots, source = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    with contextlib.ExitStack() as cleanup:
        base = tempfile.mkdtemp(prefix="tvgantispam-browser-")
        cleanup.callback(shutil.rmtree, base, ignore_errors=True)
        root = os.path.join(base, "root")
        prog = server.install(source, bindir, root)
        # Once every process of the root has ended (the callbacks run last first).
        cleanup.callback(server.remove_named_objects, root)
        cleanup.callback(server.stop_service, root)

        # rspamd and the SMTP host on ports of their own; the filter's setting names
        # this rspamd, as an administrator's would.
        rspamd_port, smtp_port = free_port(), free_port()
        conf = os.path.join(prog, "zimtvgesrv.conf")
        with open(conf, "rb") as f:
            text = f.read()
        empty = b"<SpamFilterSetting/>"
        assert empty in text, "no anti-spam filter setting in the installed configuration"
        text = text.replace(empty, b"<SpamFilterSetting>rspamd=127.0.0.1:%d</SpamFilterSetting>"
                            % rspamd_port)
        with open(conf, "wb") as f:
            f.write(text)
        server.reg_set(root, VIRTUAL_SERVER, "Port", "dword", str(smtp_port))
        env = dict(os.environ, TVG_ROOT=root, TVG_RSPAMD_PORT=str(rspamd_port))
        subprocess.run(["/bin/bash", "-c", 'cd "$(dirname "$0")/.." && . scripts/services.sh',
                        os.path.join(source, "scripts", "run.sh")],
                       env=env, check=True, timeout=120, stdout=subprocess.DEVNULL)
        maildir = os.path.join(root, "c", "ProgramData", "TVG4Exchange", "Mail", "example.test",
                               "demo")

        # The supervisor runs the SMTP host and the store host with what they depend on.
        log = open(os.path.join(base, "supervisor.log"), "w")
        cleanup.callback(log.close)
        supervisor = subprocess.Popen([os.path.join(prog, "tvgsc"), "run", "TVGSmtpHost",
                                       "TVGStoreHost"], env=env, stdout=log,
                                      stderr=subprocess.STDOUT)

        def stop_supervisor():
            if supervisor.poll() is None:
                supervisor.send_signal(signal.SIGTERM)
                try:
                    supervisor.wait(timeout=120)
                except subprocess.TimeoutExpired:
                    supervisor.kill()
                    supervisor.wait()
        cleanup.callback(stop_supervisor)
        until(lambda: smtp_ready(smtp_port) or supervisor.poll() is not None,
              "the SMTP host", 240)
        assert supervisor.poll() is None, open(os.path.join(base, "supervisor.log")).read()

        c = server.Console(cleanup, prog, root, os.path.join(base, "console.tvgc"), shots)
        def shot(name):
            # The page draws the console's state a moment after the state changed.
            time.sleep(1)
            c.d.save_screenshot(os.path.join(shots, "antispam-%s.png" % name))
        until(lambda: server.PRODUCT in shell.tree_names(c.d), "the root node")
        c.do(twist(server.PRODUCT))
        server.add_server(c)
        c.node("(localhost)")

        def open_sheet():
            c.click_name("(localhost)")
            c.task(AS_TASK)
            return c.sheet("Общие")

        # Installed, filtering is on and spam goes to junk.
        sheet = open_sheet()
        assert c.control(sheet, 317)["check"] == 1, c.control(sheet, 317)
        shot("general")
        actions = c.tab("Действия")
        spam = c.control(actions, 455)
        assert spam["items"] == ["Удалять", "Перемещать в папку Нежелательная почта",
                                 "Отклонять", "Пропускать"], spam
        assert spam["items"][spam["current"]] == "Перемещать в папку Нежелательная почта", spam
        assert c.control(actions, 438)["enabled"], c.control(actions, 438)
        # A mark for suspicious mail, which still reaches the mailbox.
        c.do(c.field(actions, 434))
        mark = c.window("dialog", lambda w: any(x["id"] == 527 for x in w["controls"]))
        c.do(c.field(mark, 527))
        mark = until(lambda: (lambda w: w if w and c.control(w, 429)["enabled"] else None)(
            next(iter(c.windows("dialog")), None)), "the mark text enabled")
        c.type(mark, 429, "[SPAM?]")
        until(lambda: c.control(c.window("dialog"), 429)["text"] == "[SPAM?]", "the mark typed")
        shot("mark")
        c.button("dialog", "Ok")
        c.none("dialog")
        c.choose(actions, 455, "Отклонять")
        actions = until(lambda: (lambda w: w if w and c.control(w, 455)["current"] == 2 and
                                 not c.control(w, 438)["enabled"] else None)(
            c.sheet_if("Действия")), "reject chosen and the mark button disabled")
        shot("actions-reject")
        c.button("sheet", "ОК")
        c.none("sheet")

        code, reply = send_gtube(smtp_port, "GTUBE one")
        assert (code, reply) == (550, REFUSED), (code, reply)

        # Filtering off: the binding goes, and GTUBE reaches the inbox.
        sheet = open_sheet()
        c.do(c.field(sheet, 317))
        until(lambda: c.control(c.sheet_if("Общие"), 317)["check"] == 0, "the box cleared")
        shot("general-off")
        c.button("sheet", "ОК")
        c.none("sheet")
        code, reply = send_gtube(smtp_port, "GTUBE two")
        assert code == 250, (code, reply)
        where = until(lambda: delivered(maildir, "GTUBE two", ["new", "cur"]), "GTUBE delivered",
                      120)
        assert not delivered(maildir, "GTUBE two", [".Junk/new", ".Junk/cur"]), where

        # Out-of-range engine copies: the bounds, the field, the sheet stays open.
        sheet = open_sheet()
        assert c.control(sheet, 317)["check"] == 0, c.control(sheet, 317)
        advanced = c.tab("Дополнительно")
        assert not c.control(advanced, 357)["visible"], c.control(advanced, 357)
        shot("advanced")
        # The RBL link opens its help topic.
        c.do(c.field(advanced, 513))
        until(lambda: "GuideZtr.chm::guide100.html" in (c.state() or {}).get("help", []),
              "the RBL help topic")
        c.type(advanced, 505, "0")
        until(lambda: c.control(c.sheet_if("Дополнительно"), 505)["text"] == "0", "0 typed")
        c.button("sheet", "ОК")
        c.window("messagebox")
        shot("advanced-refused")
        _, text = c.answer("", "ОК")
        assert text == "Значение поля должно быть числом в интервале от 1 до 9", text
        advanced = c.focused_on("Дополнительно", 505)
        c.type(advanced, 505, "4")

        # Filtering on again in the same sheet: refused again.
        c.tab("Общие")
        sheet = c.sheet_if("Общие")
        c.do(c.field(sheet, 317))
        until(lambda: c.control(c.sheet_if("Общие"), 317)["check"] == 1, "the box checked")
        c.button("sheet", "ОК")
        c.none("sheet")
        code, reply = send_gtube(smtp_port, "GTUBE three")
        assert (code, reply) == (550, REFUSED), (code, reply)
        assert supervisor.poll() is None, "the supervisor still runs"
        print("anti-spam browser test passed; screenshots in", shots)
        return 0


if __name__ == "__main__":
    sys.exit(main())
