#!/usr/bin/env python3
"""The update sheet end to end, in headless Chromium through the console's page, against
the real service of a machine root that scripts/install.sh installed, with a loopback
HTTP server started here as the update source:

- the Source page refuses a folder source without an address and an address with a
  refused character with "Неверное значение поля", then takes the server's address;
  the Connection and Schedule pages refuse values outside their ranges with the range
  text; the Run-as page refuses differing passwords with "Пароли различаются";
- a new set signed as the bases are, holding the hash signature of a test file the
  installed bases do not know, is fetched by "Обновить сейчас": the Status page shows
  the new date and record count within two seconds of the service publishing them,
  and the scanner then finds the test file;
- a set with a bad signature and a set with a wrong digest are refused: the Status
  page shows the failure in bold dark red, the date and count stay, and the old bases
  keep working (EICAR and the first test file are still found, the second is not);
- the content-filtering bases, never updated since the installation ("недоступно" for
  their date), are fetched by their own "Обновить сейчас" from the same source: the set
  is handed to rspamd (started here on the root's folder, as the service's supervisor
  starts it), which then finds the set's new word obscene, and the Status page shows
  the set's date.

Screenshots go to the folder given (tvgadmin-updates-*.png).

usage: browser_test.py <bin folder> <screenshot folder> <source folder>
"""
import contextlib
import ctypes
import hashlib
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import server_browser_test as server  # noqa: E402
from server_browser_test import until  # noqa: E402

EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
INVALID = "Неверное значение поля"
RANGE = "Значение поля должно быть числом в интервале от %d до %d"


class Shots:
    def __init__(self, c):
        self.c = c

    def __call__(self, name):
        self.c.d.save_screenshot(os.path.join(self.c.shots, "tvgadmin-updates-%s.png" % name))


def http_source(cleanup, folder, log):
    """servers.py's loopback HTTP server over the folder; its address."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                          "outside", "updater", "tests", "servers.py")
    proc = subprocess.Popen([sys.executable, script, "http", folder, log], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)

    def stop():
        with contextlib.suppress(Exception):
            proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    cleanup.callback(stop)
    line = proc.stdout.readline()
    m = re.match(r"PORT (\d+)", line)
    if not m:
        raise RuntimeError("the HTTP server said: " + line)
    return "http://127.0.0.1:%s/" % m.group(1)


def start_rspamd(cleanup, prog, root, log):
    """rspamd through the product's launcher on a free loopback port, in the root's own
    folder, where the updater hands it the content-filtering bases and finds it to tell
    it to read them. Its process and port."""
    port = server.free_port()

    def own_group_ended_with_the_test():
        os.setsid()
        # PR_SET_PDEATHSIG: a test killed at its time-out leaves no daemon behind.
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)
    with open(log, "a") as out:
        proc = subprocess.Popen(["/bin/bash", os.path.join(prog, "rspamd", "tvg-rspamd.sh"),
                                 os.path.join(root, "rspamd"), str(port), "1"],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                preexec_fn=own_group_ended_with_the_test)

    def stop():
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        # The launcher execs rspamd: its workers are of the same process group.
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    cleanup.callback(stop)
    return proc, port


def rspamd_answer(port, subject):
    """rspamd's check of a small message with the subject; empty when it does not answer."""
    body = ("Subject: %s\r\n\r\nHello.\r\n" % subject).encode()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        try:
            conn.request("POST", "/checkv2", body)
            return conn.getresponse().read().decode("utf-8", "replace")
        finally:
            conn.close()
    except OSError:
        return ""


def rspamd_ping(port):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            conn.request("GET", "/ping")
            return conn.getresponse().read().decode("utf-8", "replace")
        finally:
            conn.close()
    except OSError:
        return ""


def hash_signature(payload, name):
    return "%s:%d:%s\n" % (hashlib.md5(payload).hexdigest(), len(payload), name)


def make_set(bindir, mirror, work, extra, date):
    """An anti-virus set made by tvgmkupdate from the installed signatures and extra."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    files = []
    for name in ("zimss.hdb", "zimss.ndb"):
        shutil.copy(os.path.join(bindir, "bases", name), os.path.join(work, name))
        files.append(os.path.join(work, name))
    for name, text in extra:
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
        files.append(os.path.join(work, name))
    subprocess.run([os.path.join(bindir, "tvgmkupdate"), "av", mirror] + files +
                   ["--date", date], check=True, timeout=120, stdout=subprocess.DEVNULL)


def scan(bindir, root, path):
    out = subprocess.run([os.path.join(bindir, "tvgscan"), path], env=dict(os.environ, TVG_ROOT=root),
                         timeout=120, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return out.stdout


def published_count(bindir, root, probe):
    """The record count of UpdaterStat as the scanner reads it."""
    out = subprocess.run([os.path.join(bindir, "tvgscan"), "--bases", probe],
                         env=dict(os.environ, TVG_ROOT=root), timeout=120,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    m = re.search(r"(\d+) record", out) or re.search(r"count\D*(\d+)", out)
    return int(m.group(1)) if m else None


def refuse(c, page, cid, text, warning, shot=None):
    """Types the text into the page's field, presses Apply and expects the warning."""
    sheet = c.tab(page)
    c.type(sheet, cid, text)
    c.button("sheet", "Применить")
    box, said = c.answer(warning.split("%")[0], "ОК")
    assert said == warning, (said, warning)
    if shot:
        shot(shot_name(page, cid))
    c.none("messagebox")


def shot_name(page, cid):
    return "refused-%d" % cid


def status_texts(c):
    sheet = c.sheet_if("Общие")
    return {cid: c.control(sheet, cid) for cid in (345, 346, 347, 365, 348, 349, 366)} \
        if sheet else None


def main():
    bindir, shots, source = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    with contextlib.ExitStack() as cleanup:
        base = tempfile.mkdtemp(prefix="tvgadmin-updates-")
        cleanup.callback(shutil.rmtree, base, ignore_errors=True)
        root = os.path.join(base, "root")
        prog = server.install(source, bindir, root)
        cleanup.callback(server.remove_named_objects, root)
        cleanup.callback(server.stop_service, root)
        mirror = os.path.join(base, "mirror")
        os.makedirs(mirror)
        address = http_source(cleanup, mirror, os.path.join(base, "http.log"))
        probes = os.path.join(base, "probes")
        os.makedirs(probes)
        one, two = b"TVG update test file one\n" * 3, b"TVG update test file two\n" * 3
        for name, data in (("eicar.com", EICAR), ("one.bin", one), ("two.bin", two)):
            with open(os.path.join(probes, name), "wb") as f:
                f.write(data)

        # rspamd starts while the console's part goes on; it is asked at the end.
        rspamd, rspamd_port = start_rspamd(cleanup, prog, root, os.path.join(base, "rspamd.log"))

        c = server.Console(cleanup, prog, root, os.path.join(base, "console.tvgc"), shots)
        shot = Shots(c)
        until(lambda: server.PRODUCT in server.shell.tree_names(c.d), "the root node")
        c.do(server.twist(server.PRODUCT))
        server.add_server(c)
        c.node("(localhost)")
        c.click_name("(localhost)")
        c.task("Обновления")
        c.sheet("Общие")
        # The installed bases: their date and count, and the last result.
        until(lambda: "Количество записей: " in status_texts(c)[345]["text"], "the count")
        installed = status_texts(c)
        shot("status-installed")
        assert "нет информации" not in installed[346]["text"], installed[346]
        # The content-filtering bases were never updated: no date, not the installation's
        # stand-in for none.
        assert installed[348]["text"] == "Дата создания: недоступно", installed[348]

        # Each page's refusals.
        sheet = c.tab("Источник обновления")
        shot("source")
        c.do(c.field(sheet, 337) + "/..")
        until(lambda: c.control(c.sheet("Источник обновления"), 338)["enabled"], "the address")
        refuse(c, "Источник обновления", 338, "", INVALID)
        refuse(c, "Источник обновления", 338, "http://mirror/a|b", INVALID)
        # The source the service takes: the loopback server.
        c.type(c.sheet("Источник обновления"), 338, address)
        sheet = c.tab("Расписание")
        shot("schedule")
        refuse(c, "Расписание", 341, "745", RANGE % (1, 744))
        c.type(c.sheet("Расписание"), 341, "1")
        sheet = c.tab("Параметры соединения")
        refuse(c, "Параметры соединения", 355, "601", RANGE % (5, 600))
        c.type(c.sheet("Параметры соединения"), 355, "20")
        refuse(c, "Параметры соединения", 355, "4", RANGE % (5, 600))
        c.type(c.sheet("Параметры соединения"), 355, "20")
        shot("connection")
        sheet = c.tab("Параметры запуска")
        c.do(c.field(sheet, 523) + "/..")
        until(lambda: c.control(c.sheet("Параметры запуска"), 430)["enabled"], "the password")
        sheet = c.sheet("Параметры запуска")
        assert c.control(sheet, 430)["text"] == "*" * 19, c.control(sheet, 430)
        c.type(sheet, 429, "updater")
        c.type(sheet, 430, "one")
        c.type(sheet, 431, "two")
        c.button("sheet", "Применить")
        _, said = c.answer("Пароли различаются", "ОК")
        assert said == "Пароли различаются", said
        shot("account")
        c.do(c.field(c.sheet("Параметры запуска"), 522) + "/..")
        c.button("sheet", "ОК")
        c.none("sheet")

        # A new set with a signature the installed bases do not know.
        assert "infected" not in scan(bindir, root, os.path.join(probes, "one.bin"))
        make_set(bindir, mirror, os.path.join(base, "work"),
                 [("update.hdb", hash_signature(one, "TVG-Update-Test"))], "01022027 1030")
        c.click_name("(localhost)")
        c.task("Обновления")
        c.sheet("Общие")
        until(lambda: status_texts(c)[347]["enabled"], "the update button")
        before = status_texts(c)
        c.button("sheet", "Обновить сейчас")
        # The count the service publishes, and then the page within two seconds.
        count = until(lambda: (lambda n: n if n and n != int(
            re.sub(r"\D", "", before[345]["text"]) or 0) else None)(
            published_count(bindir, root, os.path.join(probes, "eicar.com"))),
            "the published count", 120)
        seen = time.time()
        until(lambda: str(count) in status_texts(c)[345]["text"] and
              "01.02.2027" in status_texts(c)[346]["text"], "the new count on the page", 10)
        assert time.time() - seen <= 2.5, time.time() - seen
        until(lambda: status_texts(c)[365]["text"] == "Обновление успешно завершено.",
              "the result", 30)
        shot("status-updated")
        updated = status_texts(c)
        assert "infected TVG-Update-Test" in scan(bindir, root, os.path.join(probes, "one.bin"))

        # A bad signature, then a wrong digest: refused whole, the old bases stay.
        for kind, reason in (("signature", "подпись master.xml"),
                             ("digest", "контрольная сумма файла update2.hdb")):
            make_set(bindir, mirror, os.path.join(base, "work"),
                     [("update.hdb", hash_signature(one, "TVG-Update-Test")),
                      ("update2.hdb", hash_signature(two, "TVG-Update-Two"))], "02022027 1030")
            if kind == "signature":
                master = os.path.join(mirror, "av", "master.xml")
                with open(master, "rb") as f:
                    text = f.read()
                with open(master, "wb") as f:
                    f.write(text.replace(b"02022027", b"03022027"))
            else:
                with open(os.path.join(mirror, "av", "update2.hdb"), "a") as f:
                    f.write("00:1:Spoilt\n")
            until(lambda: status_texts(c)[347]["enabled"], "the update button")
            c.button("sheet", "Обновить сейчас")
            until(lambda: status_texts(c)[365]["text"].startswith(
                "Обновление завершено с ошибкой, антивирусные базы не обновлены: ") and
                reason in status_texts(c)[365]["text"] and status_texts(c)[347]["enabled"],
                "the refusal of the " + kind, 120)
            now = status_texts(c)
            assert now[365].get("color") == "#800000", now[365]
            assert now[365].get("bold"), now[365]
            drawn = c.drawn(c.sheet_if("Общие"), 365)
            assert drawn["weight"] == "700" and drawn["color"] == "rgb(128, 0, 0)", drawn
            assert now[345]["text"] == updated[345]["text"], now[345]
            assert now[346]["text"] == updated[346]["text"], now[346]
            shot("refused-" + kind)
            assert "infected" in scan(bindir, root, os.path.join(probes, "eicar.com"))
            assert "infected TVG-Update-Test" in scan(bindir, root, os.path.join(probes, "one.bin"))
            assert "infected" not in scan(bindir, root, os.path.join(probes, "two.bin"))

        # The content-filtering bases from the same source, handed to rspamd: the set's
        # new word is obscene once rspamd has read them.
        word = "zqxupdateword"
        for _ in range(3):
            until(lambda: rspamd.poll() is not None or "pong" in rspamd_ping(rspamd_port),
                  "rspamd", 180)
            if rspamd.poll() is None:
                break
            # The free port was taken meanwhile: another one.
            rspamd, rspamd_port = start_rspamd(cleanup, prog, root,
                                               os.path.join(base, "rspamd.log"))
        assert rspamd.poll() is None, open(os.path.join(base, "rspamd.log")).read()
        assert "TVG_OBSCENE_" not in rspamd_answer(rspamd_port, word + " again")
        work = os.path.join(base, "work-as")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        with open(os.path.join(prog, "rspamd", "tvg_obscene.map")) as f:
            words = f.read()
        with open(os.path.join(work, "tvg_obscene.map"), "w") as f:
            f.write(words + word + "\n")
        subprocess.run([os.path.join(bindir, "tvgmkupdate"), "as", mirror,
                        os.path.join(work, "tvg_obscene.map"), "--date", "03022027 1200"],
                       check=True, timeout=120, stdout=subprocess.DEVNULL)
        until(lambda: status_texts(c)[349]["enabled"], "the content-filtering update button")
        c.do(c.field(c.sheet("Общие"), 349))
        until(lambda: "03.02.2027" in status_texts(c)[348]["text"],
              "the content-filtering date on the page", 120)
        until(lambda: status_texts(c)[366]["text"] == "Обновление успешно завершено." and
              status_texts(c)[349]["enabled"], "the content-filtering result", 30)
        shot("status-content-filtering")
        # The reload has a new worker running; the old one may answer a last few checks.
        until(lambda: "TVG_OBSCENE_" in rspamd_answer(rspamd_port, word + " again"),
              "the new word in rspamd", 30)
        with open(os.path.join(root, "rspamd", "bases", "tvg_obscene.map")) as f:
            assert f.read() == words + word + "\n"

        c.button("sheet", "ОК")
        c.none("sheet")
        print("updates browser test passed; screenshots in", shots)
        return 0


if __name__ == "__main__":
    sys.exit(main())
