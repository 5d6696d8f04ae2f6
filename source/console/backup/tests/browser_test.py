#!/usr/bin/env python3
"""The backup storage view through the console's page in headless Chromium, on a machine
root brought up as the run command does it (scripts/install.sh, scripts/services.sh,
the supervisor running the service, the store host, rspamd and the SMTP host), with a
capture SMTP server started here as the mail relay.

Mail goes in through the SMTP host: an EICAR attachment (the store host keeps the
original in the backup storage), a GTUBE message (the spam rule here rejects it and
keeps a copy) and a clean one. Proved here: the backup node lists the two records with
their columns; the EICAR object saved to a file has the original bytes; the GTUBE
message sent to its recipients arrives at the capture server; with 100,000 more records
the list opens and scrolls (the time to the first screen and the console's memory are
printed); 20,000 selected records deleted behind the progress dialog and cancelled half
way leave exactly the others; the storage settings page keeps a disabled, emptied size
instead of storing 0. Screenshots go to the folder given.

usage: browser_test.py <bin folder> <screenshot folder> <source folder>
"""
import base64
import contextlib
import email
import email.policy
import os
import shutil
import signal
import smtplib
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "hosts", "console", "tests"))
import browser_test as shell  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
import server_browser_test as server  # noqa: E402

from aiosmtpd.controller import Controller  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.common.exceptions import (NoSuchElementException,  # noqa: E402
                                        StaleElementReferenceException)

PRODUCT = server.PRODUCT
EICAR = r"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"
DEMO = "demo@example.test"
FILL = 100000
SELECTED = 20000
COLUMNS = ["Имя объекта", "Статус", "Время отправки", "Причина", "Тип", "Отправитель",
           "Получатели", "Копия", "Тема", "Время обнаружения", "Каталог хранения"]


class Capture:
    """Every message the service hands to the relay."""

    def __init__(self):
        self.messages = []
        self.lock = threading.Lock()

    async def handle_DATA(self, srv, session, envelope):
        msg = email.message_from_bytes(envelope.original_content or envelope.content,
                                       policy=email.policy.default)
        with self.lock:
            self.messages.append((list(envelope.rcpt_tos), msg,
                                  envelope.original_content or envelope.content))
        return "250 OK"

    def find(self, rcpt, pred):
        with self.lock:
            return [raw for to, m, raw in self.messages if rcpt in to and pred(m, raw)]


def run_as_command(source, bindir, root, rspamd_port):
    """scripts/run.sh's steps after the build, as tests/e2e/run_command.h takes them."""
    env = dict(os.environ, TVG_ROOT=root, TVG_RSPAMD_PORT=str(rspamd_port))
    subprocess.run(["/bin/bash", os.path.join(source, "scripts", "install.sh"), bindir],
                   env=env, check=True, timeout=300, stdout=subprocess.DEVNULL)
    prog = os.path.join(root, server.PROGRAM)
    conf = os.path.join(prog, "zimtvgesrv.conf")
    with open(conf, "rb") as f:
        text = f.read()
    assert b"<SpamFilterSetting/>" in text
    text = text.replace(b"<SpamFilterSetting/>", b"<SpamFilterSetting>rspamd=127.0.0.1:%d"
                        b"</SpamFilterSetting>" % rspamd_port)
    # Spam rejected with a copy kept, as the anti-spam page sets it (the installed rule
    # sends it to the junk folder, which keeps no copy).
    junk = b"<ASActionType>3</ASActionType><ASActionFor>0</ASActionFor>"
    assert junk in text
    text = text.replace(junk, b"<ASActionType>1</ASActionType><ASActionFor>0</ASActionFor>")
    with open(conf, "wb") as f:
        f.write(text)
    server.run([os.path.join(prog, "tvgreg"), "set",
                "HKLM\\Software\\Microsoft\\SMTPSVC\\VirtualServers\\1", "Port", "dword", "0"],
               root)
    subprocess.run(["/bin/bash", "-c", 'cd "$(dirname "$0")/.." && . scripts/services.sh',
                    os.path.join(source, "scripts", "run.sh")],
                   env=env, check=True, timeout=120, stdout=subprocess.DEVNULL)
    return prog, env


def smtp_port(root):
    log = os.path.join(root, "svc", "tvgsmtphost.out")

    def port():
        with contextlib.suppress(OSError):
            with open(log, errors="replace") as f:
                t = f.read()
            marker = "listening on 127.0.0.1:"
            if marker in t:
                return int(t[t.index(marker) + len(marker):].split()[0].rstrip(".,"))
        return 0
    return server.until(port, "the SMTP host's port", 240)


def send(port, subject, body, attachment=None):
    msg = email.message.EmailMessage()
    msg["From"] = "Alice <alice@example.com>"
    msg["To"] = DEMO
    msg["Subject"] = subject
    msg.set_content(body)
    if attachment:
        msg.add_attachment(attachment.encode(), maintype="application",
                           subtype="octet-stream", filename="eicar.com")
    with smtplib.SMTP("127.0.0.1", port, timeout=120) as s:
        try:
            s.send_message(msg, from_addr="alice@example.com", to_addrs=[DEMO])
            return 250
        except smtplib.SMTPDataError as e:
            return e.smtp_code


def vault_rows(prog):
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(prog, "ztrvault.dat"), uri=True,
                         timeout=30)
    try:
        return db.execute("SELECT rowid, source_file_name, status, item_type FROM records"
                          " ORDER BY rowid").fetchall()
    finally:
        db.close()


def fill(prog, count):
    """Records straight into the storage's database, as source/backup/tests/vault_fill.h."""
    db = sqlite3.connect(os.path.join(prog, "ztrvault.dat"), timeout=60)
    t0 = 134000000000000000
    with db:
        db.executemany(
            "INSERT INTO records(file_guid, source_file_name, status, put_ts, reason,"
            " item_type, msg_from, msg_to, msg_subject, msg_ts, physical_folder, size)"
            " VALUES(printf('%08x-0000-4000-8000-000000000000', ?1), printf('file%d.bin', ?1),"
            " ?2, ?3, 0, ?1 % 3, ?4, 'rcpt@example.org', 'subject', ?3, 'C:\\fill', 10240)",
            ((i, 1 << (i % 9), t0 - ((i * 7919) % 100000) * 10000000,
              "sender%d@example.org" % (i % 100)) for i in range(count)))
    db.close()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Backup(server.Console):
    def shot(self, name):
        self.d.save_screenshot(os.path.join(self.shots, "tvgadmin-backup-" + name + ".png"))

    def rows(self):
        return self.d.execute_script(
            "return [...document.querySelectorAll('#result table.list tbody tr')].map("
            "tr => [Number(tr.dataset.row), [...tr.children].map(td => td.textContent)])")

    def headers(self):
        return self.d.execute_script(
            "return [...document.querySelectorAll('#result table.list thead th')]"
            ".map(th => th.textContent)")

    def pager(self):
        return shell.text_of(self.d, "#result .pager span")

    def row(self, index):
        return "//*[@id='result']//tr[@data-row='%d']" % index

    def row_with(self, text):
        return "//*[@id='result']//tr[td[normalize-space(.)=%s]]" % server.xq(text)

    def row_menu(self, xpath, item):
        self.do(xpath, "context")
        self.do("//div[@data-kind='menu']//button[starts-with(normalize-space(.), %s)]"
                % server.xq(item))

    def shift_click(self, xpath):
        """A click with Shift held, on the element as the page's latest redraw has it."""
        end = time.time() + 15
        while True:
            try:
                e = self.d.find_element(By.XPATH, xpath)
                ActionChains(self.d).key_down(Keys.SHIFT).click(e).key_up(Keys.SHIFT).perform()
                return
            except (StaleElementReferenceException, NoSuchElementException):
                ActionChains(self.d).key_up(Keys.SHIFT).perform()
                if time.time() > end:
                    raise
                time.sleep(0.1)

    def list_window(self):
        return self.state()["console"]["list"]


def steps(c, prog, root, capture, shots):
    until = server.until
    until(lambda: PRODUCT in shell.tree_names(c.d), "the root node")
    c.do(server.twist(PRODUCT))
    server.add_server(c)
    c.node("(localhost)")
    c.do(server.twist("(localhost)"))
    c.node("Резервное хранилище")
    c.click_name("Резервное хранилище")
    until(lambda: len(c.rows()) == 2, "the two backup records")
    assert c.headers() == COLUMNS, c.headers()
    rows = {r[1][0]: r[1] for r in c.rows()}
    eicar, gtube = rows.get("eicar.com"), rows.get("<письмо>")
    assert eicar and gtube, rows
    assert eicar[1:5] == ["Невылеченный", eicar[2], "Вирус", "Вложение"], eicar
    assert gtube[1] == "Спам" and gtube[3] == "Спам" and gtube[4] == "Письмо", gtube
    assert "alice@example.com" in gtube[5] and DEMO in gtube[6], gtube
    assert gtube[8] == "GTUBE" and gtube[9] and eicar[10], (gtube, eicar)
    c.shot("list")

    # The EICAR attachment saved to a file: the warning first, then the file's name.
    saved = os.path.join(root, "saved-eicar.bin")
    c.row_menu(c.row_with("eicar.com"), "Получить файл")
    c.answer("вредоносный код", "Да")
    picker = c.window("picker")
    assert picker.get("choice") == "eicar.com", picker.get("choice")
    c.shot("save-name")
    c.input({"op": "pick", "window": picker["window"], "text": saved})
    _, text = c.answer("Сохранено в файл", "ОК")
    assert saved in text, text
    with open(saved, "rb") as f:
        assert f.read() == EICAR.encode()

    # The stopped GTUBE message to its recipients, through the product's relay.
    c.row_menu(c.row_with("<письмо>"), "Отправить сообщение адресатам")
    c.answer("успешно отправлено", "ОК")
    until(lambda: capture.find(DEMO, lambda m, raw: GTUBE.encode() in raw),
          "the GTUBE message at the capture server", 60)

    # 100,000 records more: the list opens with its first screen, scrolls deep, and the
    # console holds only what it showed.
    fill(prog, FILL)
    pid = c.proc.pid
    before = rss_kib(pid)
    c.click_name("(localhost)")
    until(lambda: not c.rows(), "the taskpad")
    start = time.time()
    c.click_name("Резервное хранилище")
    until(lambda: len(c.rows()) == 20 and c.rows()[0][1][0], "the first screen")
    first_screen = time.time() - start
    assert c.pager().endswith("из %d" % (FILL + 2)), c.pager()
    after_open = rss_kib(pid)
    lst = c.list_window()
    for first in (50000, FILL - 18):
        c.input({"op": "listscroll", "window": lst, "first": first, "count": 20})
        until(lambda: c.rows() and c.rows()[0][0] == first and c.rows()[0][1][0],
              "rows from %d" % first)
    assert c.rows()[-1][1][0] == "file%d.bin" % (FILL - 1), c.rows()[-1]
    after_scroll = rss_kib(pid)
    c.shot("100k")
    print("100,000 records: first screen %.2f s; console RSS %d KiB before, %d KiB open, "
          "%d KiB after scrolling to 50,000 and the end" % (first_screen, before, after_open,
                                                             after_scroll))

    # 20,000 rows selected (a click, then Shift+click on the 20,000th), deleted behind the
    # progress dialog, cancelled while it runs.
    kept_before = vault_rows(prog)
    assert len(kept_before) == FILL + 2
    c.input({"op": "listscroll", "window": lst, "first": 0, "count": 20})
    until(lambda: c.rows() and c.rows()[0][0] == 0, "the first rows")
    c.do(c.row(0))
    c.input({"op": "listscroll", "window": lst, "first": SELECTED - 20, "count": 20})
    until(lambda: c.rows() and c.rows()[-1][0] == SELECTED - 1, "the 20,000th row")
    c.shift_click(c.row(SELECTED - 1))
    until(lambda: c.d.find_elements(By.XPATH, c.row(SELECTED - 1) + "[@class='sel']"),
          "the selection")
    c.row_menu(c.row(SELECTED - 1), "Удалить")
    c.answer("Удалить выделенные элементы?", "ОК")
    until(lambda: next((x for x in c.window("dialog", lambda w: w.get("caption") ==
                                            "Удаление объектов...")["controls"]
                        if x["id"] == 439), {}).get("text"), "the first deleted name", 120)
    c.shot("deleting")
    cancel = next(x for x in c.window("dialog", lambda w: w.get("caption") ==
                                      "Удаление объектов...")["controls"] if x["id"] == 2)
    c.input({"op": "click", "window": cancel["window"]})
    c.none("dialog", 120)
    left = vault_rows(prog)
    deleted = {r[0] for r in kept_before} - {r[0] for r in left}
    order = [r[0] for r in kept_before]
    assert 0 < len(deleted) < SELECTED, len(deleted)
    assert deleted <= set(order[:SELECTED]), "a record outside the selection was deleted"
    assert len(left) == len(kept_before) - len(deleted)
    until(lambda: c.pager().endswith("из %d" % len(left)), "the new count")
    print("delete cancelled after %d of %d selected records" % (len(deleted), SELECTED))
    c.shot("after-cancel")

    # One record deleted on its own: asked by its name, then gone from the storage and
    # from the list's count.
    c.click_name("(localhost)")
    until(lambda: not c.rows(), "the taskpad")
    c.click_name("Резервное хранилище")
    until(lambda: len(c.rows()) == 20 and c.rows()[0][1][0], "the first screen again")
    name = c.rows()[0][1][0]
    c.do(c.row(0))
    c.row_menu(c.row(0), "Удалить")
    c.answer("Удалить '%s'?" % name, "ОК")
    until(lambda: c.pager().endswith("из %d" % (len(left) - 1)), "the count after one delete")
    assert name not in [r[1] for r in vault_rows(prog)], name
    until(lambda: c.rows() and c.rows()[0][1][0] and c.rows()[0][1][0] != name,
          "the next record first")

    # The storage's settings: automatic deletion off, the size emptied while disabled.
    c.click_name("(localhost)")
    until(lambda: not c.rows(), "the taskpad")
    c.menu("Резервное хранилище", "Свойства")
    sheet = c.sheet("Общие")
    c.shot("settings")
    assert c.control(sheet, 303)["text"].endswith("vault"), c.control(sheet, 303)
    c.type(sheet, 308, "")
    c.do(c.field(c.sheet("Общие"), 530) + "/..")
    until(lambda: not c.control(c.sheet("Общие"), 308)["enabled"], "the size disabled")
    c.button("sheet", "ОК")
    c.answer("будут применены", "ОК")
    c.none("sheet")


def vault_section(conf):
    tree = ET.parse(conf)
    items = {i.get("guid", "").lower(): i for i in tree.getroot().iter("item") if i.get("guid")}
    settings = tree.getroot().find(".//cfgMgrSettings")
    names = {s.get("id"): s.get("name") for s in settings.iter("subset")}
    for ns in settings.iter("namespace"):
        if not ns.get("name", "").endswith("-local"):
            continue
        for d in ns.iter("data"):
            if names.get(d.get("subsetId")) == "Vault":
                item = items.get(d.get("bindToNSId", "").strip("{}").lower())
                return {e.tag: e.text for e in item.find("subset")}
    return {}


def main():
    bindir, shots, source = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    with contextlib.ExitStack() as cleanup:
        base = tempfile.mkdtemp(prefix="tvgbackup-browser-")
        if not os.environ.get("TVG_TEST_KEEP_ROOT"):
            cleanup.callback(shutil.rmtree, base, ignore_errors=True)
        root = os.path.join(base, "r")
        os.makedirs(root)
        cleanup.callback(server.remove_named_objects, root)
        prog, env = run_as_command(source, bindir, root, server.free_port())

        capture = Capture()
        port = server.free_port()
        controller = Controller(capture, hostname="127.0.0.1", port=port)
        controller.start()
        cleanup.callback(controller.stop)
        relay = "HKLM\\Software\\QuorvantaLab\\TVG4Exchange\\MailRelay"
        server.run([os.path.join(prog, "tvgreg"), "set", relay, "Host", "sz", "127.0.0.1"], root)
        server.run([os.path.join(prog, "tvgreg"), "set", relay, "Port", "dword", str(port)],
                   root)

        out = open(os.path.join(base, "supervisor.out"), "w")
        cleanup.callback(out.close)
        supervisor = subprocess.Popen([os.path.join(prog, "tvgsc"), "run-all"], env=env,
                                      stdout=out, stderr=subprocess.STDOUT)

        def stop_all():
            if supervisor.poll() is None:
                supervisor.send_signal(signal.SIGINT)
                try:
                    supervisor.wait(timeout=180)
                except subprocess.TimeoutExpired:
                    supervisor.kill()
                    supervisor.wait()
        cleanup.callback(stop_all)

        smtp = smtp_port(root)
        attachment = send(smtp, "EICAR", "see the attachment", EICAR)
        assert attachment == 250, attachment
        assert send(smtp, "GTUBE", GTUBE) == 550
        assert send(smtp, "Hello", "a clean message") == 250
        server.until(lambda: os.path.exists(os.path.join(prog, "ztrvault.dat")) and
                     len(vault_rows(prog)) == 2, "the two backup records", 240)

        c = Backup(cleanup, prog, root, os.path.join(base, "console.tvgc"), shots)
        steps(c, prog, root, capture, shots)
        c.stop()
        # The configuration manager writes its file as the service stops.
        stop_all()
        vault = vault_section(os.path.join(prog, "zimtvgesrv.conf"))
        assert vault.get("LimitType") == "0", vault
        assert vault.get("LimitSize") == "500", vault
        print("backup browser test passed; screenshots in", shots)
        return 0


if __name__ == "__main__":
    sys.exit(main())
