#!/usr/bin/env python3
"""The notification and report template views through the console's page in headless
Chromium, against the real service of a machine root that scripts/install.sh laid out:
a capture SMTP server started here receives the mail the service sends. The console
runs the snap-in as that root installed it.

Proved here: a notification template for "virus found" made with a subject and a text
with macros, mailed to an address, whose test send from the Actions page arrives; a
report template with a daily schedule chosen in the schedule control, started with
"Сформировать отчет": the report is written in its dated folder and mailed, its row
shows the status while it is made and when it is done, "Открыть отчет" shows its pages in the console's HTML view and its
contents' links turn the pages there; the report manager runs the template again by
itself at the time of day chosen in the control (its next run is the schedule's); a
template edited, renamed and deleted leaves the configuration file with exactly the
remaining templates; "Delete statistics" asks, then empties the statistics tables.
Screenshots go to the folder given.

usage: browser_test.py <bin folder> <screenshot folder> <source folder>
"""
import contextlib
import datetime
import glob
import os
import shutil
import socket
import sqlite3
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

from aiosmtpd.controller import Controller  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.common.exceptions import InvalidElementStateException  # noqa: E402

SNAPIN = "{7E3C5CDE-1A1A-478A-9525-A9974EABB5B5}"
PRODUCT = "Quorvanta Mailward для Microsoft Exchange Server 2003"
ADMIN = "admin@example.org"
BOSS = "boss@example.org"


class Capture:
    """Every message the service hands to the relay."""

    def __init__(self):
        self.messages = []
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        import email
        import email.policy
        msg = email.message_from_bytes(envelope.original_content or envelope.content,
                                       policy=email.policy.default)
        with self.lock:
            self.messages.append((list(envelope.rcpt_tos), msg))
        return "250 OK"

    def find(self, rcpt, pred=lambda m: True):
        with self.lock:
            return [m for to, m in self.messages if rcpt in to and pred(m)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(env, *args, timeout=120):
    return subprocess.run(list(args), env=env, check=True, timeout=timeout,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout


def body_text(msg):
    part = msg.get_body(preferencelist=("plain", "html"))
    return part.get_content() if part else ""


def local_items(conf):
    """Section name -> the "local" item element of the configuration file."""
    tree = ET.parse(conf)
    items = {i.get("guid", "").lower(): i for i in tree.getroot().iter("item")
             if i.get("guid")}
    settings = tree.getroot().find(".//cfgMgrSettings")
    names = {s.get("id"): s.get("name") for s in settings.iter("subset")}
    out = {}
    for ns in settings.iter("namespace"):
        if not ns.get("name", "").endswith("-local"):
            continue
        for d in ns.iter("data"):
            name = names.get(d.get("subsetId"))
            item = items.get(d.get("bindToNSId", "").strip("{}").lower())
            if name and item is not None:
                out[name] = item
    return out


def report_task(conf, name):
    """The stored report task of that name as {field: text}; None without one."""
    for task in local_items(conf)["Report"].iter("ReportTask"):
        fields = {c.tag: (c.text or "") for c in task}
        if fields.get("Name") == name:
            return fields
    return None


def stored_names(conf):
    items = local_items(conf)
    notify = [e.text for e in items["Notifier"].iter("bsName")]
    reports = [e.text for e in items["Report"].iter("Name")]
    return notify, reports


def main():
    bindir, shots, source = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    with contextlib.ExitStack() as cleanup:
        root = tempfile.mkdtemp(prefix="tvgtemplates-browser-")
        if not os.environ.get("TVG_TEST_KEEP_ROOT"):
            cleanup.callback(shutil.rmtree, root, ignore_errors=True)
            # What the root's processes named in /dev/shm goes once they have all ended.
            cleanup.callback(server.remove_named_objects, root)
        env = dict(os.environ, TVG_ROOT=root)
        subprocess.run(["/bin/bash", os.path.join(source, "scripts", "install.sh"), bindir],
                       env=env, check=True, timeout=300, stdout=subprocess.DEVNULL)
        prog = os.path.join(root, "c", "Program Files", "TVG4Exchange")
        conf = os.path.join(prog, "zimtvgesrv.conf")

        capture = Capture()
        port = free_port()
        controller = Controller(capture, hostname="127.0.0.1", port=port)
        controller.start()
        cleanup.callback(controller.stop)
        relay = "HKLM\\Software\\QuorvantaLab\\TVG4Exchange\\MailRelay"
        run(env, os.path.join(prog, "tvgreg"), "set", relay, "Host", "sz", "127.0.0.1")
        run(env, os.path.join(prog, "tvgreg"), "set", relay, "Port", "dword", str(port))

        run(env, os.path.join(prog, "zimtvgesrv"), "-Service")
        run(env, os.path.join(prog, "tvgsc"), "start", "QTVG4E")
        cleanup.callback(lambda: subprocess.run([os.path.join(prog, "tvgsc"), "stop", "QTVG4E"],
                                                env=env, timeout=60))
        proc = subprocess.Popen([os.path.join(bindir, "tvgconsole"), "--snapin", SNAPIN,
                                 "--file", os.path.join(root, "templates.tvgc")],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
        cleanup.callback(shell_stop, proc)
        address = address_of(proc)
        d, opts = shell.browser()
        for a in opts.arguments:
            if a.startswith("--user-data-dir="):
                cleanup.callback(shutil.rmtree, a.split("=", 1)[1], ignore_errors=True)
        cleanup.callback(d.quit)
        ui = Page(d, shots)
        try:
            steps(ui, d, address, env, root, prog, conf, capture, cleanup)
        except Exception:
            ui.on_failure()
            raise
        print("templates browser test passed; screenshots in", shots)
        return 0


def steps(ui, d, address, env, root, prog, conf, capture, cleanup):
    if True:
        d.get(address)
        ui.wait(lambda x: PRODUCT in shell.tree_names(x))

        # The local server, connected now; its two template nodes appear when it expands.
        ui.act("//*[@id='scope']//span[@class='name' and .='%s']" % PRODUCT, "context")
        ui.act("//div[@data-kind='menu']//button[contains(., 'Добавить сервер')]")
        ui.wait(lambda x: "Подключиться сейчас" in shell.text_of(x, "[data-kind='dialog']"))
        ui.act(ui.dialog + "//div[@class='buttons']/button[normalize-space(.)='OK']")
        ui.wait(lambda x: not shell.text_of(x, "[data-kind='dialog']"))
        ui.act("//*[@id='scope']//li[div/span[@class='name' and .='%s']]/div/span[@class='twist']"
               % PRODUCT)
        ui.wait(lambda x: any("localhost" in n for n in shell.tree_names(x)))
        server = [n for n in shell.tree_names(d) if "localhost" in n][0]
        ui.act("//*[@id='scope']//li[div/span[@class='name' and .='%s']]/div/span[@class='twist']"
               % server)
        ui.wait(lambda x: "Шаблоны отчетов" in shell.tree_names(x))
        ui.shot("tree")

        notification_template(ui, capture)
        eicar_notification(env, root, prog, capture, cleanup)
        run_at = report_template(ui, capture, root)
        edit_rename_delete(ui)
        delete_statistics(ui, root)
        # The configuration manager writes its file as the service stops.
        run(env, os.path.join(prog, "tvgsc"), "stop", "QTVG4E")
        notify, reports = stored_names(conf)
        assert sorted(notify) == sorted(["Уведомление администратора", "Вирус найден"]), notify
        assert sorted(reports) == sorted(["Отчет об антивирусной проверке", "Отчет за сутки"]), \
            reports
        # The schedule chosen in the control is what the report manager reads.
        task = report_task(conf, "Отчет за сутки")
        assert task["ReportFreq"] == "1" and run_at.strftime(" %H:%M:00") in task["runTime"], task


def shell_stop(proc):
    import signal
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def address_of(proc):
    import select
    if not select.select([proc.stdout], [], [], 60)[0]:
        raise RuntimeError("tvgconsole printed no address")
    first = proc.stdout.readline()
    at = first.find("http://")
    if at < 0:
        raise RuntimeError("tvgconsole said: " + first)
    return first[at:].strip()


class Page:
    sheet = "//div[@data-kind='sheet']"
    dialog = "//div[@data-kind='dialog']"
    box = "//div[@data-kind='messagebox']"

    def __init__(self, d, shots):
        self.d = d
        self.shots = shots

    def wait(self, cond, timeout=60):
        return WebDriverWait(self.d, timeout).until(cond)

    def act(self, xpath, what="click", keys=None):
        # A redraw may swap a field that was still disabled for the enabled one.
        end = time.time() + 15
        while True:
            try:
                shell.act(self.d, xpath, what, keys)
                return
            except InvalidElementStateException:
                if time.time() > end:
                    raise
                time.sleep(0.2)

    def on_failure(self):
        with contextlib.suppress(Exception):
            self.shot("failure")
            print("page at the failure:\n" + shell.text_of(self.d, "body"), file=sys.stderr)

    def shot(self, name):
        self.d.save_screenshot(os.path.join(self.shots, "templates-%s.png" % name))

    def node(self, name, what="click"):
        self.act("//*[@id='scope']//span[@class='name' and .='%s']" % name, what)

    def menu(self, text):
        self.act("//div[@data-kind='menu']//button[contains(., '%s')]" % text)

    def row(self, name, what="click"):
        self.act("//*[@id='result']//tr[td[1][.='%s']]" % name, what)

    def row_cells(self, name):
        return self.d.execute_script(
            "const r = [...document.querySelectorAll('#result tr')].find("
            "t => t.cells[0] && t.cells[0].textContent === arguments[0]);"
            "return r ? [...r.cells].map(c => c.textContent) : null", name)

    def rows(self):
        return self.d.execute_script(
            "return [...document.querySelectorAll('#result tbody tr')]"
            ".map(t => t.cells[0].textContent)")

    def tab(self, text):
        self.act(self.sheet + "//div[@class='tabs']/button[normalize-space(.)='%s']" % text)
        self.wait(lambda x: x.find_elements(
            By.XPATH, self.sheet + "//div[@class='tabs']/button[@class='current' and "
            "normalize-space(.)='%s']" % text))

    def field(self, label, tag="input"):
        return (self.sheet + "//label[normalize-space(.)='%s']/following-sibling::div[1]//%s"
                % (label, tag))

    def type(self, xpath, text):
        # A field another control enables takes typing once the page shows it enabled.
        self.wait(lambda x: x.execute_script(
            "const e = document.evaluate(arguments[0], document, null, 9, null)"
            ".singleNodeValue; return !!e && !e.disabled", xpath))
        self.act(xpath, "type", text)
        # Leaving the field hands its text to the console (a click on the page could
        # land on a control of the sheet).
        self.d.execute_script("document.activeElement && document.activeElement.blur()")

    def choose(self, xpath, text):
        end = time.time() + 15
        while True:
            try:
                Select(self.d.find_element(By.XPATH, xpath)).select_by_visible_text(text)
                return
            except Exception:
                if time.time() > end:
                    raise
                time.sleep(0.2)

    def check(self, text, on=True, within=None):
        xp = (within or self.sheet) + "//label[contains(@class,'choice')][normalize-space(.)='%s']/input" % text
        # Read in one step: the page redraws itself whenever the console changes.
        state = lambda x: x.execute_script(
            "const e = document.evaluate(arguments[0], document, null, 9, null)"
            ".singleNodeValue; return e ? e.checked : null", xp)
        self.wait(lambda x: state(x) is not None)
        for _ in range(5):
            if state(self.d) != on:
                self.act(xp)
                with contextlib.suppress(Exception):
                    self.wait(lambda x: state(x) == on, timeout=5)
            # Settled: the page shows the console's state, not a click still on its way.
            time.sleep(1)
            if state(self.d) == on:
                return
        raise AssertionError("the box '%s' does not take the state %s" % (text, on))

    def button(self, text, within=None):
        self.act((within or self.sheet) + "//button[normalize-space(.)='%s']" % text)

    def answer(self, expect, button):
        self.wait(lambda x: expect in shell.text_of(x, "[data-kind='messagebox']"))
        text = shell.text_of(self.d, "[data-kind='messagebox']")
        self.act(self.box + "//button[normalize-space(.)='%s']" % button)
        self.wait(lambda x: expect not in shell.text_of(x, "[data-kind='messagebox']"))
        return text

    def ok(self):
        self.act(self.sheet + "//div[@class='buttons']/button[normalize-space(.)='ОК']")
        self.wait(lambda x: not x.find_elements(By.XPATH, self.sheet))


def notification_template(ui, capture):
    ui.node("Шаблоны уведомлений", "context")
    ui.menu("Новый шаблон уведомлений...")
    ui.wait(lambda x: x.find_elements(By.XPATH, ui.sheet))
    ui.type(ui.field("Имя:"), "Вирус в почте")
    ui.choose(ui.field("Тип:", "select"), "О зараженном объекте")
    ui.tab("Текст")
    ui.type(ui.field("Тема уведомления:"), "Найден вирус %VIRUS_NAME%")
    ui.type(ui.sheet + "//textarea", "В объекте %OBJECT_NAME% найден %VIRUS_NAME%.")
    ui.tab("Действия")
    ui.check("Уведомлять по электронной почте")
    ui.type(ui.field("Дополнительные адреса рассылки:"), ADMIN)
    ui.shot("notify-actions")
    ui.button("Проверить")
    ui.answer("Сообщение отправлено.", "ОК")
    ui.wait(lambda x: capture.find(ADMIN, lambda m: "Проверка почтового уведомления" in
                                   str(m["subject"])), timeout=90)
    ui.ok()
    ui.wait(lambda x: "Вирус в почте" in ui.rows())
    assert ui.row_cells("Вирус в почте")[1:] == ["О зараженном объекте", "Включено"], \
        ui.row_cells("Вирус в почте")
    ui.shot("notify-list")


EICAR = r"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def eicar_notification(env, root, prog, capture, cleanup):
    """An EICAR message in the store: the notifier mails the new template, filled in."""
    import base64
    mail_root = os.path.join(root, "c", "ProgramData", "TVG4Exchange", "Mail")
    maildir = os.path.join(mail_root, "example.test", "demo")
    for sub in ("tmp", "new", "cur", "unscanned"):
        os.makedirs(os.path.join(maildir, sub), mode=0o700, exist_ok=True)
    sc = os.path.join(prog, "tvgsc")
    winprog = "C:\\Program Files\\TVG4Exchange"
    run(env, sc, "create", "TVGStoreHost",
        '"%s\\tvgstorehost" --store "First Storage Group=%s" --scan-existing' % (winprog, mail_root),
        "--start", "auto", "--plain", "--depend", "QTVG4E")
    run(env, sc, "start", "TVGStoreHost")
    # Stopped before the service it depends on (the callbacks run last first).
    cleanup.callback(lambda: subprocess.run([sc, "stop", "TVGStoreHost"], env=env, timeout=60))
    message = ("From: sender@example.test\r\nTo: demo@example.test\r\n"
               "Subject: EICAR test attachment\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
               "--B\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n"
               "--B\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n"
               "Content-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"eicar.com\"\r\n\r\n" +
               base64.b64encode(EICAR.encode()).decode() + "\r\n--B--\r\n")
    name = "%d.M1P%d.templates" % (int(time.time()), os.getpid())
    tmp = os.path.join(maildir, "tmp", name)
    with open(tmp, "w", newline="") as f:
        f.write(message)
    os.rename(tmp, os.path.join(maildir, "unscanned", name))
    deadline = time.time() + 240
    while time.time() < deadline:
        found = capture.find(ADMIN, lambda m: str(m["subject"]).startswith("Найден вирус"))
        if found:
            subject, text = str(found[0]["subject"]), body_text(found[0])
            assert "EICAR" in subject and "%" not in subject, subject
            assert "EICAR" in text and "eicar.com" in text and "%" not in text, text
            return
        time.sleep(1)
    raise AssertionError("no notification of the EICAR message reached the capture server")


def next_run_time(margin):
    """The first whole minute at least `margin` seconds from now, local time."""
    at = datetime.datetime.now() + datetime.timedelta(seconds=margin)
    return at.replace(second=0, microsecond=0) + datetime.timedelta(minutes=1)


def report_folders(root, name):
    """The report folders of that template that hold a frame set, by the time in their
    names ("dd.MM.yyyy HH-mm-ss")."""
    out = {}
    for index in glob.glob(os.path.join(root, "c", "Reports", glob.escape(name) + " *",
                                        "index.htm")):
        stamp = os.path.basename(os.path.dirname(index))[len(name) + 1:]
        with contextlib.suppress(ValueError):
            out[datetime.datetime.strptime(stamp, "%d.%m.%Y %H-%M-%S")] = index
    return out


def view_text(d):
    """The text of the report viewer's HTML view (its sandboxed frame)."""
    return shell.frame_text(d, "[data-kind='dialog'] iframe.browser")


def view_click(d, text):
    frame = d.find_element(By.CSS_SELECTOR, "[data-kind='dialog'] iframe.browser")
    d.switch_to.frame(frame)
    try:
        d.find_element(By.XPATH, "//a[normalize-space(.)='%s']" % text).click()
    finally:
        d.switch_to.default_content()


def frame_shows(ui, text, absent=None):
    def check(x):
        try:
            t = view_text(x)
        except Exception:
            return False
        return text in t and (absent is None or absent not in t)
    ui.wait(check, timeout=30)


def report_template(ui, capture, root):
    """Answers the time of day the template runs at by itself."""
    name = "Ежедневный отчет"
    ui.node("Шаблоны отчетов", "context")
    ui.menu("Новый шаблон отчетов...")
    ui.wait(lambda x: x.find_elements(By.XPATH, ui.sheet))
    ui.type(ui.field("Имя:"), name)
    ui.tab("Параметры")
    host = ui.sheet + "//div[contains(@class,'axhost')]"
    ui.wait(lambda x: x.find_elements(By.XPATH, host + "//input[@type='radio']"))
    ui.check("Ежедневно", within=host)
    # A run of its own a few minutes from now, after the one started by hand is done.
    run_at = next_run_time(90)
    shell.set_time(ui.d, run_at.strftime("%H:%M"))
    ui.wait(lambda x: (shell.control_state(x) or {}).get("time") == run_at.strftime("%H:%M"))
    ui.shot("report-schedule")
    ui.tab("Действия")
    ui.type(ui.field("Каталог хранения отчетов:"), "C:\\Reports")
    ui.check("Отправлять отчет по электронной почте")
    ui.type(ui.field("Кому:"), BOSS)
    ui.ok()
    ui.wait(lambda x: name in ui.rows())
    ui.row(name, "context")
    ui.menu("Сформировать отчет")
    ui.wait(lambda x: (ui.row_cells(name) or [""] * 3)[2] == "создается...")
    ui.shot("report-started")
    ui.wait(lambda x: report_folders(root, name), timeout=180)
    ui.wait(lambda x: capture.find(BOSS), timeout=180)
    # The report made, the row shows the report manager's status again by itself.
    ui.wait(lambda x: (ui.row_cells(name) or [""] * 3)[2] == "ожидается...", timeout=120)

    # The report's pages in the console: the header, the contents and the first page;
    # a link of the contents shows its page in the page's place.
    made = max(report_folders(root, name))
    ui.row(name, "context")
    ui.menu("Открыть отчет")
    ui.wait(lambda x: x.find_elements(By.CSS_SELECTOR, "[data-kind='dialog'] iframe.browser"))
    assert made.strftime("%d.%m.%Y %H-%M-%S") in shell.text_of(ui.d, "[data-kind='dialog']")
    frame_shows(ui, "Отчет об антивирусной проверке сервера за период")
    frame_shows(ui, "Обнаруженные вредоносные объекты")
    ui.shot("report-view")
    view_click(ui.d, "Обнаруженные вредоносные объекты")
    # The EICAR message scanned earlier is a row of that page.
    frame_shows(ui, "Имя вредоносного объекта")
    frame_shows(ui, "EICAR")
    assert "Отправители зараженных объектов" in view_text(ui.d)  # the contents stay
    ui.shot("report-view-page")
    ui.act(ui.dialog + "//button[normalize-space(.)='Закрыть']")
    ui.wait(lambda x: not shell.text_of(x, "[data-kind='dialog']"))

    # The schedule reached the report manager: the template's task runs by itself at
    # the chosen minute, with no start from the console.
    mails = len(capture.find(BOSS))
    wait_s = (run_at - datetime.datetime.now()).total_seconds() + 120
    assert wait_s > 120, "the run by hand took past the scheduled minute"
    ui.wait(lambda x: any(t >= run_at for t in report_folders(root, name)), timeout=wait_s)
    scheduled = min(t for t in report_folders(root, name) if t >= run_at)
    assert scheduled - run_at < datetime.timedelta(seconds=30), (scheduled, run_at)
    ui.wait(lambda x: len(capture.find(BOSS)) > mails, timeout=120)
    return run_at


def edit_rename_delete(ui):
    ui.node("Шаблоны уведомлений")
    ui.wait(lambda x: "Вирус в почте" in ui.rows())
    ui.row("Вирус в почте", "context")
    ui.menu("Свойства")
    ui.wait(lambda x: x.find_elements(By.XPATH, ui.sheet))
    ui.type(ui.field("Имя:"), "Вирус найден")
    ui.act(ui.sheet + "//div[@class='buttons']/button[normalize-space(.)='Применить']")
    time.sleep(1)
    ui.type(ui.field("Описание:", "textarea"), "для администратора")
    ui.ok()
    ui.wait(lambda x: "Вирус найден" in ui.rows())
    ui.node("Шаблоны отчетов")
    ui.wait(lambda x: "Ежедневный отчет" in ui.rows())
    ui.row("Ежедневный отчет", "context")
    ui.menu("Свойства")
    ui.wait(lambda x: x.find_elements(By.XPATH, ui.sheet))
    ui.type(ui.field("Имя:"), "Отчет за сутки")
    ui.ok()
    ui.wait(lambda x: "Отчет за сутки" in ui.rows())
    ui.row("Отчет о проверке на спам", "context")
    ui.menu("Удалить")
    ui.answer("Удалить 'Отчет о проверке на спам'?", "ОК")
    ui.wait(lambda x: "Отчет о проверке на спам" not in ui.rows())
    ui.shot("after-edits")


def delete_statistics(ui, root):
    # The statistics database the service keeps (the default configuration's Path2Db);
    # the scans of the EICAR message wrote its first rows.
    db = os.path.join(root, "c", "Program Files", "TVG4Exchange", "ztrstat.dat")

    def rows():
        if not os.path.exists(db):
            return 0
        with contextlib.closing(sqlite3.connect(db, timeout=10)) as c:
            return sum(c.execute("select count(*) from " + t).fetchone()[0]
                       for t in ("scanstat", "asscanstat"))

    ui.wait(lambda x: rows() > 0, timeout=120)
    ui.node("Шаблоны отчетов")
    ui.act("//div[@id='verbs']/button[.='Свойства']")
    ui.wait(lambda x: x.find_elements(By.XPATH, ui.sheet))
    ui.button("Удалить отчетную статистику")
    ui.answer("Вы действительно хотите удалить", "Нет")
    assert rows() > 0
    ui.button("Удалить отчетную статистику")
    ui.answer("Вы действительно хотите удалить", "Да")
    ui.wait(lambda x: rows() == 0, timeout=60)
    ui.shot("statistics")
    ui.ok()


if __name__ == "__main__":
    sys.exit(main())
