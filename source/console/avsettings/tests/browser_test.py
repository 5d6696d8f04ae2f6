#!/usr/bin/env python3
"""The anti-virus sheet's General, Protected-mail and Advanced pages end to end, in
headless Chromium through the console's page, against the real service and store host
of a machine root that scripts/install.sh installed:

- a message whose attachment only a newer bases set knows is delivered and scanned
  clean; a signed set that knows it (made with tvgmkupdate) is then published from a
  loopback HTTP server and taken by the updater's own schedule;
- on the Advanced page the background rescan is switched on (by schedule, the
  schedule dialog seen and cancelled), applied, and "Проверить сейчас" pressed: the
  server answers that the rescan started, and the store host applies the infected
  action to the early message in the Maildir (its attachment replaced by the notice);
- a zero stop time is refused with its text and the sheet stays open; the General
  page's level is shown;
- the Protected-mail page lists the two stores the store host is registered with
  (there is no directory); the second is unchecked, the notice answered, and once
  applied the background rescan leaves that store out, and at the end an EICAR
  attachment stays as it came in that store while the first store replaces it;
- protection switched off on the General page: the next message is published as it
  came; switched on again: the next one has its attachment replaced, with no restart;
- the set also knows a remote administration tool (a potentially dangerous program):
  at the standard level a message with it is published as it came, and once the
  extended level is chosen and the sheet closed the next one has it replaced.

Screenshots go to the folder given (tvgadmin-avsettings-*.png).

usage: browser_test.py <bin folder> <screenshot folder> <source folder>
"""
import base64
import contextlib
import functools
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "..", "hosts", "console", "tests"))
import browser_test as shell  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import server_browser_test as server  # noqa: E402

PRODUCT = server.PRODUCT
PAYLOAD = "TVG update test file avsettings: harmless text that only a new set knows.\n"
# Found as a potentially dangerous program: only from the extended level on.
TOOL_PAYLOAD = "TVG level test file avsettings: stands for a remote administration tool.\n"
SCAN_MARK = "X-Scan-Mark: "
UPDATER = "Updater"


class Console(server.Console):
    def shot(self, name):
        self.d.save_screenshot(os.path.join(self.shots, "tvgadmin-avsettings-" + name + ".png"))


class Mirror(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def local_item(conf, name):
    """The tree and the "local" item element of the section of that name."""
    tree = ET.parse(conf)
    items = {i.get("guid", "").lower(): i for i in tree.getroot().iter("item") if i.get("guid")}
    settings = tree.getroot().find(".//cfgMgrSettings")
    ids = {s.get("name"): s.get("id") for s in settings.iter("subset")}
    for ns in settings.iter("namespace"):
        if not ns.get("name", "").endswith("-local"):
            continue
        for d in ns.iter("data"):
            if d.get("subsetId") == ids[name]:
                return tree, items[d.get("bindToNSId", "").strip("{}").lower()]
    raise AssertionError("no local item of " + name)


def point_updater_at(conf, url):
    """The update source the updater's own schedule fetches from every minute."""
    tree, item = local_item(conf, UPDATER)
    subset = item.find("subset")
    for tag, text in (("UpdateSource", "1"), ("LANPath", url), ("AutomaticUpdates", "1"),
                      ("AutoUpdatesFreq", "1")):
        subset.find(tag).text = text
    tree.write(conf, encoding="Windows-1251", xml_declaration=True)


# Longer than the store host keeps what it last read of the protection switch (one
# second).
SWITCH_SEEN = 1.5
EICAR = r"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
SECOND_STORE = "Second Storage Group"


def deliver(maildir, name, payload):
    message = ("From: sender@example.test\r\nTo: demo@example.test\r\n"
               "Subject: before the update\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
               "--B\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n"
               "--B\r\nContent-Type: application/octet-stream; name=\"file.bin\"\r\n"
               "Content-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"file.bin\"\r\n\r\n" +
               base64.b64encode(payload.encode()).decode() + "\r\n--B--\r\n")
    tmp = os.path.join(maildir, "tmp", name)
    with open(tmp, "w", newline="") as f:
        f.write(message)
    os.rename(tmp, os.path.join(maildir, "unscanned", name))


def published(maildir, name):
    """The message's text once the store host published it to new/ or cur/."""
    for sub in ("new", "cur"):
        folder = os.path.join(maildir, sub)
        for f in os.listdir(folder):
            if f.split(",")[0].split(":")[0] == name:
                with open(os.path.join(folder, f), encoding="latin-1") as m:
                    return m.read()
    return None


def deliver_and_wait(maildir, tag, payload, what, bound=60):
    """Delivers a new message and waits for its published text."""
    name = "%d.%sP%d.avsettings" % (int(time.time()), tag, os.getpid())
    deliver(maildir, name, payload)
    return server.until(lambda: published(maildir, name), what, bound)


def open_general(c):
    c.click_name("(localhost)")
    c.task("Антивирусная защита")
    return c.sheet("Общие")


def make_set(bindir, mirror, date):
    import hashlib
    work = tempfile.mkdtemp(prefix="files-", dir=os.path.dirname(mirror))
    try:
        files = []
        for base in ("zimss.hdb", "zimss.ndb"):
            shutil.copy(os.path.join(bindir, "bases", base), os.path.join(work, base))
            files.append(os.path.join(work, base))
        data = PAYLOAD.encode()
        tool = TOOL_PAYLOAD.encode()
        with open(os.path.join(work, "update.hdb"), "w") as f:
            f.write("%s:%d:TVG-AvSettings-Test\n" % (hashlib.md5(data).hexdigest(), len(data)))
            f.write("%s:%d:PUA.Win.Tool.TVG-AvSettings-Tool\n"
                    % (hashlib.md5(tool).hexdigest(), len(tool)))
        files.append(os.path.join(work, "update.hdb"))
        subprocess.run([os.path.join(bindir, "tvgmkupdate"), "av", mirror] + files +
                       ["--date", date], check=True, timeout=120, stdout=subprocess.DEVNULL)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    bindir, shots, source = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    with contextlib.ExitStack() as cleanup:
        base = tempfile.mkdtemp(prefix="tvgadmin-avsettings-")
        cleanup.callback(shutil.rmtree, base, ignore_errors=True)
        root = os.path.join(base, "root")
        prog = server.install(source, bindir, root)
        cleanup.callback(server.remove_named_objects, root)
        cleanup.callback(server.stop_service, root)
        conf = os.path.join(prog, "zimtvgesrv.conf")

        # The update source: a loopback HTTP server over a mirror folder, empty for now.
        mirror = os.path.join(base, "mirror")
        os.makedirs(mirror)
        httpd = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Mirror, directory=mirror))
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        cleanup.callback(httpd.server_close)
        cleanup.callback(httpd.shutdown)
        point_updater_at(conf, "http://127.0.0.1:%d/" % httpd.server_address[1])

        server.tvgsc(root, "start", server.SERVICE)
        data = os.path.join(root, "c", "ProgramData", "TVG4Exchange")
        maildir = os.path.join(data, "Mail", "example.test", "demo")
        # The installation registered the first store; a second one beside it.
        server.reg_set(root, "Software\\TVG4Exchange\\StoreHost\\Stores", SECOND_STORE, "sz",
                       "C:\\ProgramData\\TVG4Exchange\\Archive")
        second = os.path.join(data, "Archive", "example.test", "demo")
        for folder in (maildir, second):
            for sub in ("tmp", "new", "cur", "unscanned"):
                os.makedirs(os.path.join(folder, sub), mode=0o700, exist_ok=True)
        winprog = "C:\\Program Files\\TVG4Exchange"
        # The host serves the stores as registered.
        server.tvgsc(root, "create", "TVGStoreHost", '"%s\\tvgstorehost"' % winprog,
                     "--start", "auto", "--plain", "--depend", server.SERVICE)
        server.tvgsc(root, "start", "TVGStoreHost")
        # Stopped before the service it depends on (the callbacks run last first).
        cleanup.callback(lambda: subprocess.run(
            [os.path.join(prog, "tvgsc"), "stop", "TVGStoreHost"],
            env=dict(os.environ, TVG_ROOT=root), timeout=60))

        # Before the update: the message is scanned and published unchanged.
        early = "%d.M1P%d.avsettings" % (int(time.time()), os.getpid())
        for folder in (maildir, second):
            deliver(folder, early, PAYLOAD)
            text = server.until(lambda: published(folder, early), "the early message scanned",
                                120)
            assert SCAN_MARK not in text, text

        # The newer set, taken by the updater's schedule within a minute or two.
        date = time.strftime("%d%m%Y %H%M")
        make_set(bindir, mirror, date)
        master = os.path.join(prog, "bases", "master.xml")
        server.until(lambda: os.path.exists(master) and
                     "update.hdb" in open(master, encoding="latin-1").read(),
                     "the new set published", 200)

        c = Console(cleanup, prog, root, os.path.join(base, "console.tvgc"), shots)
        server.until(lambda: PRODUCT in shell.tree_names(c.d), "the root node")
        c.do(server.twist(PRODUCT))
        server.add_server(c)
        c.node("(localhost)")

        # General: the installed level, its description.
        general = open_general(c)
        checked = [x["id"] for x in general["controls"] if x["id"] in (486, 487, 488, 489)
                   and x.get("check")]
        assert checked and checked[0] != 486, checked
        c.shot("general")

        # Protected mail: no directory here; the stores are the store host's, both
        # protected. The second one unchecked: the notice of the store list.
        mail = c.tab("Защищаемая почта")
        stores = c.control(mail, 276)
        assert stores["enabled"] and stores.get("checkboxes"), stores
        rows = {r["cells"][0]: r for r in stores["rows"]}
        # Server, storage group, store: this computer, the store host's group.
        parts = sorted(n.split("\\") for n in rows)
        assert [p[2] for p in parts] == ["First Storage Group", SECOND_STORE], rows
        assert all(len(p) == 3 and p[0] and p[0] == parts[0][0] and p[1] == "Maildir"
                   for p in parts), rows
        assert all(r["checked"] for r in rows.values()), rows
        c.shot("protectedmail-stores")
        # List views carry no window id on the page: the row is found by its text.
        c.do("//div[@data-kind='sheet']//tr[td[contains(., %s)]]//input[@type='checkbox']"
             % server.xq("\\" + SECOND_STORE))
        box, text = c.answer("перезапуска", "ОК")
        assert text.startswith("Изменения в списке защищаемых хранилищ"), text
        server.until(lambda: [r for r in c.control(c.sheet_if("Защищаемая почта"), 276)["rows"]
                              if r["cells"][0].endswith(SECOND_STORE) and not r["checked"]],
                     "the second store unchecked")
        c.none("messagebox")
        server.until(lambda: "перезапуска" not in shell.text_of(c.d, "body"), "the notice gone")
        c.shot("protectedmail")

        # Advanced: the rescan on, by schedule; the schedule dialog; a zero stop time.
        adv = c.tab("Дополнительно")
        c.shot("advanced")
        if not c.control(adv, 250).get("check"):
            c.do(c.field(adv, 250))
        adv = server.until(lambda: (lambda w: w if w and c.control(w, 252)["enabled"] else None)(
            c.sheet_if("Дополнительно")), "the rescan's options")
        c.do(c.field(adv, 252))
        adv = server.until(lambda: (lambda w: w if w and c.control(w, 253)["enabled"] else None)(
            c.sheet_if("Дополнительно")), "the schedule button")
        c.do(c.field(adv, 253))
        c.window("dialog", lambda w: w.get("caption") == "Расписание")
        server.until(lambda: "Ежемесячно" in shell.text_of(c.d, "[data-kind='dialog']"),
                     "the schedule control drawn in the dialog")
        c.shot("schedule")
        c.button("dialog", "Отмена")
        server.until(lambda: not [w for w in c.windows("dialog")
                                  if w.get("caption") == "Расписание"], "the dialog closed")
        if not c.control(adv, 415).get("check"):
            c.do(c.field(adv, 415))
        adv = server.until(lambda: (lambda w: w if w and c.control(w, 416)["enabled"] else None)(
            c.sheet_if("Дополнительно")), "the stop hours")
        c.type(adv, 416, "0")
        c.button("sheet", "Применить")
        box, text = c.answer("Значение", "ОК")
        c.shot("stop-refused")
        assert text in ("Значение должно быть больше нуля.",
                        "Значение поля должно быть числом в интервале от 1 до 48"), text
        c.sheet("Дополнительно")
        c.type(adv, 416, "4")
        # Stored before the next input: the sheet's thread takes them in order.
        c.button("sheet", "Применить")

        # Scan now: the server starts the rescan of the stores.
        c.do(c.field(c.sheet("Дополнительно"), 418))
        box, text = c.answer("фоновом режиме", "ОК")
        assert text == "Проверка в фоновом режиме успешно запущена.", text
        c.shot("scan-started")
        text = server.until(lambda: (lambda t: t if t and SCAN_MARK in t else None)(
            published(maildir, early)), "the early message rescanned", 120)
        # The rescan queued both stores' messages at once: the unprotected one is left out.
        time.sleep(3)
        assert SCAN_MARK not in published(second, early), published(second, early)

        # Protection off on the General page: the store host publishes mail as it came;
        # on again, the same attachment is replaced. No restart in between.
        general = c.tab("Общие")
        c.do(c.field(general, 486))
        server.until(lambda: "Внимание" in c.control(c.sheet_if("Общие"), 490)["text"],
                     "the warning of protection off")
        server.until(lambda: "Внимание" in shell.text_of(c.d, "[data-kind='sheet']"),
                     "the warning drawn")
        # Drawn as the page gives it: bold, dark red.
        warning = server.until(lambda: (lambda d: d if d and d["weight"] == "700" else None)(
            c.drawn(c.sheet_if("Общие"), 490)), "the warning in bold")
        assert warning["color"] == "rgb(128, 0, 0)", warning
        c.shot("protection-off")
        c.button("sheet", "ОК")
        c.none("sheet")
        # The store host reads the switch at most once a second: mail that comes sooner
        # may still meet the old one.
        time.sleep(SWITCH_SEEN)
        text = deliver_and_wait(maildir, "M2", PAYLOAD, "the message published")
        assert SCAN_MARK not in text, text

        general = open_general(c)
        assert c.control(general, 486).get("check"), "protection shows off"
        c.do(c.field(general, 487))
        server.until(lambda: not c.control(c.sheet_if("Общие"), 486).get("check"),
                     "standard chosen")
        c.button("sheet", "ОК")
        c.none("sheet")
        time.sleep(SWITCH_SEEN)
        text = deliver_and_wait(maildir, "M3", PAYLOAD, "the message scanned again")
        assert SCAN_MARK in text, text

        # The standard level leaves the remote administration tool alone; the extended
        # one, chosen and committed, reloads the engines, and the next message has it
        # replaced.
        text = deliver_and_wait(maildir, "M4", TOOL_PAYLOAD, "the tool published")
        assert SCAN_MARK not in text, text
        general = open_general(c)
        assert c.control(general, 487).get("check"), "the standard level shows"
        c.do(c.field(general, 488))
        server.until(lambda: "программы удаленного управления" in
                     c.control(c.sheet_if("Общие"), 490)["text"], "the extended level's text")
        server.until(lambda: "программы удаленного управления" in
                     shell.text_of(c.d, "[data-kind='sheet']"), "the extended level's text drawn")
        c.shot("level-extended")
        c.button("sheet", "ОК")
        c.none("sheet")
        text = deliver_and_wait(maildir, "M5", TOOL_PAYLOAD, "the tool scanned", 120)
        assert SCAN_MARK in text, text

        # EICAR into both stores: the unchecked store publishes it as it came, the other
        # one replaces it.
        eicar = "%d.M4P%d.avsettings" % (int(time.time()), os.getpid())
        for folder in (maildir, second):
            deliver(folder, eicar, EICAR)
        text = server.until(lambda: published(second, eicar), "EICAR in the second store", 60)
        assert SCAN_MARK not in text and base64.b64encode(EICAR.encode()).decode()[:40] in text, \
            text
        text = server.until(lambda: (lambda t: t if t and SCAN_MARK in t else None)(
            published(maildir, eicar)), "EICAR replaced in the first store", 60)
        assert base64.b64encode(EICAR.encode()).decode()[:40] not in text, text
        print("avsettings browser test passed; screenshots in", shots)
        return 0


if __name__ == "__main__":
    sys.exit(main())
