#!/usr/bin/env python3
"""The backup view filters through the console's page in headless Chromium, against the
services of a machine root that scripts/install.sh laid out and scripts/services.sh
registered, run by the supervisor as the run command runs them (the service, rspamd,
the SMTP host, the store host). Mail goes in through the SMTP host: two EICAR messages
(from senders with and without an "x"), a GTUBE message from a sender with an "x" and
a clean one.

Proved here: a filter node made in the console ("infected, sender contains x") shows
exactly the records of the backup storage that match it, read from the storage's own
database (the EICAR attachment from the sender with an "x", not the other one);
edited (renamed, another sender) it is renamed and shows the records of the new
filter; saved with the console file and loaded by a new console, it comes back as it
was and shows the same records; deleted, it is gone from the file saved next.
Screenshots go to the folder given
(tvgadmin-filters-*.png).

usage: browser_test.py <bin folder> <screenshot folder> <source folder>
"""
import base64
import contextlib
import os
import shutil
import signal
import smtplib
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "..", "hosts", "console", "tests"))
import browser_test as shell  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import server_browser_test as server  # noqa: E402

PRODUCT = server.PRODUCT
BACKUP = "Резервное хранилище"
EICAR = r"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"
INFECTED = 1  # the status the filter keeps ("Невылеченный")
# Status boxes of the "Фильтр" page but the one kept.
OTHER_STATUS_BOXES = (396, 397, 398, 399, 400, 404, 407)


class Console(server.Console):
    def shot(self, name):
        self.d.save_screenshot(os.path.join(self.shots, "tvgadmin-filters-" + name + ".png"))


def eicar_message(sender, name):
    return ("From: %s\r\nTo: demo@example.test\r\nSubject: EICAR %s\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
            "--B\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n"
            "--B\r\nContent-Type: application/octet-stream; name=\"%s\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"%s\"\r\n\r\n%s\r\n--B--\r\n"
            % (sender, name, name, name, base64.b64encode(EICAR.encode()).decode()))


def plain_message(sender, subject, body):
    return ("From: %s\r\nTo: demo@example.test\r\nSubject: %s\r\n\r\n%s\r\n"
            % (sender, subject, body))


def send_mail(port):
    mails = [("xavier@corp.test", eicar_message("xavier@corp.test", "eicar.com")),
             ("alice@corp.test", eicar_message("alice@corp.test", "alice.com")),
             ("xspam@corp.test", plain_message("xspam@corp.test", "offer", GTUBE)),
             ("bob@corp.test", plain_message("bob@corp.test", "hello", "A clean one."))]
    for sender, text in mails:
        deadline = time.time() + 120
        while True:
            try:
                with smtplib.SMTP("127.0.0.1", port, timeout=60) as s:
                    s.sendmail(sender, ["demo@example.test"], text.encode())
                break
            except (smtplib.SMTPException, OSError):
                # Refused for now while the service or rspamd is still starting.
                if time.time() > deadline:
                    raise
                time.sleep(2)


def vault_records(prog):
    """The storage's records: (status, item type, sender, object name)."""
    db = os.path.join(prog, "ztrvault.dat")
    if not os.path.exists(db):
        return []
    with contextlib.closing(sqlite3.connect("file:%s?mode=ro" % db, uri=True,
                                            timeout=10)) as c:
        return c.execute("select status, item_type, coalesce(msg_from, ''),"
                         " coalesce(source_file_name, '') from records").fetchall()


def matching(records, status, sender_part):
    # The storage's text match: contained, ASCII letters without case.
    return sorted(r[2] for r in records
                  if r[0] == status and sender_part.lower() in r[2].lower())


def shown_senders(c):
    """The sender column (6th) of the rows the result pane shows."""
    return sorted(c.d.execute_script(
        "return [...document.querySelectorAll('#result tbody tr')]"
        ".map(t => t.cells[5] ? t.cells[5].textContent : '')"))


def shows(c, node, expected):
    c.click_name(node)
    server.until(lambda: shown_senders(c) == expected or None,
                 "%s showing %s (shows %s)" % (node, expected, shown_senders(c)), 60)


def children(c, name):
    return [x["name"] for x in c.node(name).get("children", [])]


def type_text(c, window, cid, text):
    # Typed, then the field left by the page's own means: a click elsewhere could land
    # on a box of the sheet.
    c.do(c.field(window, cid), "type", text)
    c.d.execute_script("document.activeElement && document.activeElement.blur()")
    server.until(lambda: c.control(c.sheet_if(window["pages"][window["page"]]), cid)["text"]
                 == text or None, "the text of %d" % cid)


def set_box(c, cid, on):
    for _ in range(5):
        page = c.sheet_if("Фильтр")
        if bool(c.control(page, cid)["check"]) == on:
            return
        c.do(c.field(page, cid))
        with contextlib.suppress(AssertionError):
            server.until(lambda: bool(c.control(c.sheet_if("Фильтр"), cid)["check"]) == on
                         or None, "box %d set" % cid, 5)
    raise AssertionError("box %d does not take %s" % (cid, on))


def new_filter(c, name, sender):
    c.menu(BACKUP, "Новый фильтр")
    page = c.sheet("Фильтр")
    assert c.control(page, 318)["text"] == "Новый фильтр", c.control(page, 318)
    type_text(c, page, 318, name)
    for cid in OTHER_STATUS_BOXES:
        set_box(c, cid, False)
    set_box(c, 395, True)
    c.shot("new-filter-statuses")
    advanced = c.tab("Дополнительно")
    assert not c.control(advanced, 319)["enabled"], "the object name waits for an attachment"
    type_text(c, advanced, 320, sender)
    c.shot("new-filter-advanced")
    c.button("sheet", "ОК")
    c.none("sheet")


def edit_filter(c, node, name, sender):
    c.click_name(node)
    c.do("//div[@id='verbs']/button[.='Свойства']")
    page = c.sheet("Фильтр")
    type_text(c, page, 318, name)
    advanced = c.tab("Дополнительно")
    type_text(c, advanced, 320, sender)
    c.button("sheet", "ОК")
    c.none("sheet")


def start_services(source, bindir, root, env, cleanup):
    """The run command's steps: installed, rspamd on a free port, the SMTP host on a
    port of its choosing, the services registered and run by the supervisor."""
    subprocess.run(["/bin/bash", os.path.join(source, "scripts", "install.sh"), bindir],
                   env=env, check=True, timeout=300, stdout=subprocess.DEVNULL)
    prog = os.path.join(root, server.PROGRAM)
    conf = os.path.join(prog, "zimtvgesrv.conf")
    with open(conf, "rb") as f:
        text = f.read()
    setting = b"<SpamFilterSetting>rspamd=127.0.0.1:%s</SpamFilterSetting>" % \
        env["TVG_RSPAMD_PORT"].encode()
    assert b"<SpamFilterSetting/>" in text
    with open(conf, "wb") as f:
        f.write(text.replace(b"<SpamFilterSetting/>", setting))
    server.run([os.path.join(prog, "tvgreg"), "set",
                "HKLM\\Software\\Microsoft\\SMTPSVC\\VirtualServers\\1", "Port", "dword", "0"],
               root)
    subprocess.run(["/bin/bash", os.path.join(source, "scripts", "services.sh")], env=env,
                   check=True, timeout=120, stdout=subprocess.DEVNULL)
    out = open(os.path.join(root, "supervisor.out"), "w")
    cleanup.callback(out.close)
    supervisor = subprocess.Popen([os.path.join(prog, "tvgsc"), "run-all"], env=env,
                                  stdout=out, stderr=subprocess.STDOUT)

    def stop():
        supervisor.send_signal(signal.SIGINT)
        try:
            supervisor.wait(timeout=180)
        except subprocess.TimeoutExpired:
            supervisor.kill()
            supervisor.wait()
    cleanup.callback(stop)
    log = os.path.join(root, "svc", "tvgsmtphost.out")
    marker = "listening on 127.0.0.1:"

    def port():
        if not os.path.exists(log):
            return None
        with open(log, errors="replace") as f:
            text = f.read()
        at = text.find(marker)
        return int(text[at + len(marker):].split()[0].rstrip(",.")) if at >= 0 else None
    return prog, server.until(port, "the SMTP host's port", 300)


def main():
    bindir, shots, source = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    with contextlib.ExitStack() as cleanup:
        root = tempfile.mkdtemp(prefix="tvgfilters-browser-")
        if not os.environ.get("TVG_TEST_KEEP_ROOT"):
            cleanup.callback(shutil.rmtree, root, ignore_errors=True)
        # What the root's processes named in /dev/shm goes once they have all ended.
        cleanup.callback(server.remove_named_objects, root)
        env = dict(os.environ, TVG_ROOT=root, TVG_RSPAMD_PORT=str(server.free_port()))
        prog, port = start_services(source, bindir, root, env, cleanup)
        send_mail(port)
        # Both EICAR attachments are kept in the backup storage (GTUBE goes to the junk
        # folder with the default anti-spam rules, the clean one to the mailbox).
        records = server.until(
            lambda: (lambda r: r if len(matching(r, INFECTED, "@")) >= 2 else None)(
                vault_records(prog)),
            "the EICAR records in the backup storage (%s)" % root, 240)
        expected = matching(records, INFECTED, "x")
        assert expected and len(expected) < len(records), (expected, records)

        console_file = os.path.join(root, "filters.tvgc")
        c = Console(cleanup, prog, root, console_file, shots)
        server.until(lambda: PRODUCT in shell.tree_names(c.d), "the root node")
        c.do(server.twist(PRODUCT))
        server.add_server(c)
        c.do(server.twist("(localhost)"))
        server.until(lambda: BACKUP in children(c, "(localhost)") or None, "the backup node")
        shows(c, BACKUP, sorted(r[2] for r in vault_records(prog)))
        c.shot("all-records")

        # "infected, sender contains x": exactly the matching records.
        new_filter(c, "Зараженные от x", "x")
        server.until(lambda: children(c, BACKUP) == ["Зараженные от x"] or None,
                     "the filter node")
        shows(c, "Зараженные от x", expected)
        c.shot("filter-x")

        # Edited: renamed, another sender; the node follows and shows the new records.
        edit_filter(c, "Зараженные от x", "Зараженные от alice", "alice")
        server.until(lambda: children(c, BACKUP) == ["Зараженные от alice"] or None,
                     "the renamed node")
        expected = matching(vault_records(prog), INFECTED, "alice")
        assert expected, vault_records(prog)
        shows(c, "Зараженные от alice", expected)
        c.shot("filter-alice")

        # Saved and loaded by a new console: the filter comes back and shows the same.
        c.do("//button[@id='save']")
        server.until(lambda: os.path.exists(console_file), "the console file")
        time.sleep(1)
        c.stop()
        records = server.console_records(console_file)
        assert len(records) == 1 and records[0][0] == "localhost", records
        [saved] = records[0][3]
        assert (saved["name"], saved["statuses"], saved["sender"], saved["objectType"]) == (
            "Зараженные от alice", [INFECTED], "alice", 3), saved

        c2 = Console(cleanup, prog, root, console_file, shots)
        server.until(lambda: PRODUCT in shell.tree_names(c2.d), "the root node")
        c2.do(server.twist(PRODUCT))
        c2.do(server.twist("(localhost)"))
        c2.do(server.twist(BACKUP))
        server.until(lambda: children(c2, BACKUP) == ["Зараженные от alice"] or None,
                     "the loaded filter node")
        shows(c2, "Зараженные от alice", expected)
        c2.shot("reloaded")

        # Deleted, the node goes and the filter with it: the file saved again holds none.
        c2.do("//div[@id='verbs']/button[.='Удалить']")
        server.until(lambda: children(c2, BACKUP) == [] or None, "the node deleted")
        os.remove(console_file)
        c2.do("//button[@id='save']")
        server.until(lambda: os.path.exists(console_file), "the console file")
        time.sleep(1)
        assert server.console_records(console_file)[0][3] == [], \
            server.console_records(console_file)
        print("filters browser test passed; screenshots in", shots)
        return 0


if __name__ == "__main__":
    sys.exit(main())
