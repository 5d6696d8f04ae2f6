#!/usr/bin/env python3
"""The virus-outbreak counters through the console's page in headless Chromium, against
the real service of a machine root that scripts/install.sh laid out, with the store
host scanning the demo mailbox and a capture SMTP server started here receiving what
the service mails. The console runs the snap-in as that root installed it.

Proved here: a counter made from the node's menu shows as a row and goes again when
deleted; the installed counter, edited in its sheet to "5 infected objects in 1
minute", notified by e-mail and in the event log, is counted by the running service
without a restart: 4 EICAR messages raise nothing, the 5th within the minute sends
the notification, which reaches the capture server and the event log with its macros
filled in. Screenshots go to the folder given (outbreak-*.png).

usage: browser_test.py <bin folder> <screenshot folder> <source folder>
"""
import base64
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "..", "hosts", "console", "tests"))
import browser_test as shell  # noqa: E402

sys.path.insert(0, os.path.join(here, "..", "..", "tests"))
import server_browser_test as server  # noqa: E402

# The template views' test: its page driver, capture server and console start-up.
import importlib.util  # noqa: E402
_spec = importlib.util.spec_from_file_location(
    "templates_browser", os.path.join(here, "..", "..", "templates", "tests", "browser_test.py"))
templates = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(templates)

from aiosmtpd.controller import Controller  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

SNAPIN = templates.SNAPIN
PRODUCT = templates.PRODUCT
ADMIN = "admin@example.org"
NODE = "Счетчики вирусных эпидемий"
INSTALLED = "Счетчик вирусной эпидемии"
SUBJECT = "Обнаружено начало вирусной эпидемии"
EICAR = templates.EICAR


class Page(templates.Page):
    def shot(self, name):
        self.d.save_screenshot(os.path.join(self.shots, "outbreak-%s.png" % name))

    def after(self, label, tag):
        """The first field of that kind after a label (one without a label of its own)."""
        return (self.sheet + "//label[normalize-space(.)='%s']/following-sibling::div[.//%s][1]//%s"
                % (label, tag, tag))


def stored_triggers(conf):
    """The triggers of the "Outbreak" section in the configuration file, as dicts."""
    item = templates.local_items(conf)["Outbreak"]
    return [{c.tag: (c.text or "") for c in t} for t in item.iter("Trigger")]


def main():
    bindir, shots, source = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    with contextlib.ExitStack() as cleanup:
        root = tempfile.mkdtemp(prefix="tvgoutbreak-browser-")
        if not os.environ.get("TVG_TEST_KEEP_ROOT"):
            cleanup.callback(shutil.rmtree, root, ignore_errors=True)
            cleanup.callback(server.remove_named_objects, root)
        env = dict(os.environ, TVG_ROOT=root)
        subprocess.run(["/bin/bash", os.path.join(source, "scripts", "install.sh"), bindir],
                       env=env, check=True, timeout=300, stdout=subprocess.DEVNULL)
        prog = os.path.join(root, "c", "Program Files", "TVG4Exchange")
        conf = os.path.join(prog, "zimtvgesrv.conf")

        capture = templates.Capture()
        port = templates.free_port()
        controller = Controller(capture, hostname="127.0.0.1", port=port)
        controller.start()
        cleanup.callback(controller.stop)
        relay = "HKLM\\Software\\QuorvantaLab\\TVG4Exchange\\MailRelay"
        templates.run(env, os.path.join(prog, "tvgreg"), "set", relay, "Host", "sz", "127.0.0.1")
        templates.run(env, os.path.join(prog, "tvgreg"), "set", relay, "Port", "dword", str(port))

        sc = os.path.join(prog, "tvgsc")
        templates.run(env, os.path.join(prog, "zimtvgesrv"), "-Service")
        templates.run(env, sc, "start", "QTVG4E")
        cleanup.callback(lambda: subprocess.run([sc, "stop", "QTVG4E"], env=env, timeout=60))
        maildir = start_store_host(env, root, prog, cleanup)

        proc = subprocess.Popen([os.path.join(bindir, "tvgconsole"), "--snapin", SNAPIN,
                                 "--file", os.path.join(root, "outbreak.tvgc")],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
        cleanup.callback(templates.shell_stop, proc)
        address = templates.address_of(proc)
        d, opts = shell.browser()
        for a in opts.arguments:
            if a.startswith("--user-data-dir="):
                cleanup.callback(shutil.rmtree, a.split("=", 1)[1], ignore_errors=True)
        cleanup.callback(d.quit)
        ui = Page(d, shots)
        try:
            # The scanner is warm before the counting starts: a clean message first.
            deliver(maildir, clean_message(), "warm")
            wait_scanned(maildir, 1)
            open_node(ui, d, address)
            new_and_delete(ui)
            edit_installed(ui)
            outbreak(ui, env, bindir, maildir, capture)
        except Exception:
            ui.on_failure()
            raise
        # The configuration manager writes its file as the service stops.
        subprocess.run([os.path.join(prog, "tvgsc"), "stop", "TVGStoreHost"], env=env,
                       timeout=60)
        templates.run(env, sc, "stop", "QTVG4E")
        triggers = stored_triggers(conf)
        assert [t["Name"] for t in triggers] == [INSTALLED], triggers
        t = triggers[0]
        assert (t["Enabled"], t["Occurences"], t["Period"], t["PeriodType"]) == \
            ("1", "5", "1", "2"), t
        assert (t["EmailNotifyEnabled"], t["EmailNotifyTo"], t["EvtlogNotifyEnabled"]) == \
            ("1", ADMIN, "1"), t
        print("outbreak browser test passed; screenshots in", shots)
        return 0


def start_store_host(env, root, prog, cleanup):
    mail_root = os.path.join(root, "c", "ProgramData", "TVG4Exchange", "Mail")
    maildir = os.path.join(mail_root, "example.test", "demo")
    for sub in ("tmp", "new", "cur", "unscanned"):
        os.makedirs(os.path.join(maildir, sub), mode=0o700, exist_ok=True)
    sc = os.path.join(prog, "tvgsc")
    winprog = "C:\\Program Files\\TVG4Exchange"
    templates.run(env, sc, "create", "TVGStoreHost",
                  '"%s\\tvgstorehost" --store "First Storage Group=%s"' % (winprog, mail_root),
                  "--start", "auto", "--plain", "--depend", "QTVG4E")
    templates.run(env, sc, "start", "TVGStoreHost")
    # Stopped before the service it depends on (the callbacks run last first).
    cleanup.callback(lambda: subprocess.run([sc, "stop", "TVGStoreHost"], env=env, timeout=60))
    return maildir


def clean_message():
    return ("From: sender@example.test\r\nTo: demo@example.test\r\nSubject: hello\r\n\r\n"
            "A clean message.\r\n")


def eicar_message(n):
    return ("From: sender@example.test\r\nTo: demo@example.test\r\n"
            "Subject: EICAR %d\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
            "--B\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n"
            "--B\r\nContent-Type: application/octet-stream; name=\"eicar%d.com\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"eicar%d.com\"\r\n\r\n" % (n, n, n) +
            base64.b64encode(EICAR.encode()).decode() + "\r\n--B--\r\n")


def deliver(maildir, message, tag):
    """As the SMTP host delivers: written in tmp/, then moved into unscanned/."""
    name = "%d.M%dP%d.%s" % (int(time.time()), time.monotonic_ns() % 1000000, os.getpid(), tag)
    tmp = os.path.join(maildir, "tmp", name)
    with open(tmp, "w", newline="") as f:
        f.write(message)
    os.rename(tmp, os.path.join(maildir, "unscanned", name))


def wait_scanned(maildir, count, seconds=180):
    """Until `count` messages have left unscanned/ (scanned, acted on and filed)."""
    def filed():
        unscanned = os.listdir(os.path.join(maildir, "unscanned"))
        done = len(os.listdir(os.path.join(maildir, "new")))
        quarantine = os.path.join(os.path.dirname(os.path.dirname(maildir)), "quarantine")
        if os.path.isdir(quarantine):
            done += sum(len(f) for _, _, f in os.walk(quarantine))
        return not unscanned and done >= count
    server.until(filed, "%d messages scanned" % count, seconds)


def open_node(ui, d, address):
    d.get(address)
    ui.wait(lambda x: PRODUCT in shell.tree_names(x))
    ui.act("//*[@id='scope']//span[@class='name' and .='%s']" % PRODUCT, "context")
    ui.act("//div[@data-kind='menu']//button[contains(., 'Добавить сервер')]")
    ui.wait(lambda x: "Подключиться сейчас" in shell.text_of(x, "[data-kind='dialog']"))
    ui.act(ui.dialog + "//div[@class='buttons']/button[normalize-space(.)='OK']")
    ui.wait(lambda x: not shell.text_of(x, "[data-kind='dialog']"))
    ui.act("//*[@id='scope']//li[div/span[@class='name' and .='%s']]/div/span[@class='twist']"
           % PRODUCT)
    ui.wait(lambda x: any("localhost" in n for n in shell.tree_names(x)))
    name = [n for n in shell.tree_names(d) if "localhost" in n][0]
    ui.act("//*[@id='scope']//li[div/span[@class='name' and .='%s']]/div/span[@class='twist']"
           % name)
    ui.wait(lambda x: NODE in shell.tree_names(x))
    ui.node(NODE)
    ui.wait(lambda x: INSTALLED in ui.rows())
    assert ui.row_cells(INSTALLED)[1:] == ["Обнаружен зараженный объект", "Отключен"], \
        ui.row_cells(INSTALLED)
    ui.shot("list")


def new_and_delete(ui):
    ui.node(NODE, "context")
    ui.menu("Новый счетчик...")
    ui.wait(lambda x: x.find_elements(By.XPATH, ui.sheet))
    # A new counter's defaults, stored as they stand.
    assert ui.d.find_element(By.XPATH, ui.field("Имя:")).get_attribute("value") == \
        "Новый счетчик эпидемии"
    assert ui.d.find_element(By.XPATH, ui.field("Частота:")).get_attribute("value") == "5"
    ui.shot("new")
    ui.ok()
    ui.wait(lambda x: "Новый счетчик эпидемии" in ui.rows())
    assert ui.row_cells("Новый счетчик эпидемии")[1:] == \
        ["Обнаружен зараженный объект", "Включен"], ui.row_cells("Новый счетчик эпидемии")
    ui.row("Новый счетчик эпидемии", "context")
    ui.menu("Удалить")
    ui.answer("Удалить 'Новый счетчик эпидемии'?", "ОК")
    ui.wait(lambda x: "Новый счетчик эпидемии" not in ui.rows())


def edit_installed(ui):
    ui.row(INSTALLED, "context")
    ui.menu("Свойства")
    ui.wait(lambda x: x.find_elements(By.XPATH, ui.sheet))
    ui.choose(ui.field("Тип:", "select"), "Обнаружен зараженный объект")
    ui.type(ui.field("Частота:"), "5")
    ui.type(ui.field("раз за"), "1")
    ui.choose(ui.after("раз за", "select"), "минут")
    ui.check("Уведомлять об эпидемии")
    ui.shot("general")
    ui.tab("Текст")
    ui.shot("text")
    ui.tab("Уведомления")
    ui.check("Уведомлять по электронной почте")
    ui.type(ui.field("Кому:"), ADMIN)
    ui.check("Регистрировать в журнале событий Microsoft Windows")
    ui.shot("notify")
    ui.ok()
    ui.wait(lambda x: (ui.row_cells(INSTALLED) or [""] * 3)[2] == "Включен")
    ui.shot("edited")


def outbreak(ui, env, bindir, maildir, capture):
    started = time.monotonic()
    for n in range(1, 5):
        deliver(maildir, eicar_message(n), "eicar%d" % n)
    wait_scanned(maildir, 5, seconds=50)
    # Four in the window are no outbreak: the counter ticks every second.
    time.sleep(3)
    assert not capture.find(ADMIN, lambda m: SUBJECT in str(m["subject"])), \
        "notified before the fifth infected object"
    deliver(maildir, eicar_message(5), "eicar5")
    ui.wait(lambda x: capture.find(ADMIN, lambda m: SUBJECT in str(m["subject"])), timeout=60)
    assert time.monotonic() - started < 60, "the five messages took more than the minute"
    mail = capture.find(ADMIN, lambda m: SUBJECT in str(m["subject"]))
    assert len(mail) == 1, len(mail)
    text = templates.body_text(mail[0])
    assert "Обнаружено 5 зараженных объектов" in text, text
    assert "%OCCURRENCE_NUMBER%" not in text and "%SERVER_NAME%" not in text, text

    def logged():
        out = subprocess.run([os.path.join(bindir, "tvgevents")], env=env, timeout=30,
                             stdout=subprocess.PIPE, text=True).stdout
        return [line for line in out.splitlines() if SUBJECT in line]
    lines = server.until(logged, "the outbreak in the event log", 60)
    print("notification:", str(mail[0]["subject"]), "|", " ".join(text.split()))
    print("event log:", lines[0])
    ui.shot("fired")


if __name__ == "__main__":
    sys.exit(main())
