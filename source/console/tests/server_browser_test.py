#!/usr/bin/env python3
"""A server's own settings end to end, in headless Chromium through the console's page,
against the real service of machine roots that scripts/install.sh installed:

- the local server is added and expanded: its four child nodes, its taskpad, and the
  General page with the product, the service's version and the bases' date and
  record count as the section UpdaterStat holds them;
- on the Diagnostics page a category's trace level and the retention are changed and
  OK pressed: the logger section of the configuration file changes, a second sheet
  shows the new values, and the service's log client applies the new level without a
  restart (a line of that level appears in the daily log, the service's process the
  same);
- Cancel leaves the configuration file byte for byte as it was;
- an out-of-range file count and a bad From address show their warnings, put the
  focus on the field and keep the sheet open;
- a second root, whose service listens for remote consoles on a loopback TCP port
  with TLS, is added as a remote server and edited the same way; a console without a
  trusted certificate and a server whose certificate is not the pinned one are
  refused;
- a server whose service is not running shows string 40205 with the system's text,
  and the answer Yes keeps the retry across the console file saved and loaded.

Screenshots go to the folder given (tvgadmin-server-*.png).

usage: server_browser_test.py <bin folder> <screenshot folder> <source folder>
"""
import contextlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

# The console shell's browser helpers (Chromium, reading and acting on the page).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "hosts", "console", "tests"))
import browser_test as shell  # noqa: E402

from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

PROGRAM = os.path.join("c", "Program Files", "TVG4Exchange")
PRODUCT = "Quorvanta Mailward для Microsoft Exchange Server 2003"
SERVICE = "QTVG4E"
LOGGER = "{8F651FF5-98B7-47A1-869A-810E968C48EC}"
# The configuration manager's "item written" event: a success, so level 4 only.
ITEM_WRITTEN = "0xd02104c"
CONFIGURATION = "Конфигурация"
ALL_EVENTS = "Все события"


def run(args, root, **kw):
    return subprocess.run(args, env=dict(os.environ, TVG_ROOT=root), check=True, timeout=120,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def install(source, bindir, root):
    env = dict(os.environ, TVG_ROOT=root)
    subprocess.run(["/bin/bash", os.path.join(source, "scripts", "install.sh"), bindir],
                   env=env, check=True, timeout=240, stdout=subprocess.DEVNULL)
    return os.path.join(root, PROGRAM)


def tvgsc(root, *args):
    return run([os.path.join(root, PROGRAM, "tvgsc")] + list(args), root).stdout


def service_pid(root):
    m = re.search(r"PID\s*:\s*(\d+)", tvgsc(root, "query", SERVICE))
    return int(m.group(1)) if m else 0


def stop_service(root):
    with contextlib.suppress(Exception):
        tvgsc(root, "stop", SERVICE)


def machine_token(root):
    """The prefix of the root's named objects in /dev/shm (FNV-1a of its path)."""
    h = 1469598103934665603
    for c in os.path.normpath(os.path.abspath(root)).encode():
        h = ((h ^ c) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    digits = "0123456789abcdefghijklmnopqrstuv"
    out = "tvg"
    for _ in range(10):
        out += digits[h & 31]
        h >>= 5
    return out


def remove_named_objects(root):
    prefix = machine_token(root) + "."
    for name in os.listdir("/dev/shm"):
        if name.startswith(prefix):
            with contextlib.suppress(OSError):
                os.unlink(os.path.join("/dev/shm", name))


def reg_set(root, key, name, kind, value):
    run([os.path.join(root, PROGRAM, "tvgreg"), "set", "HKLM\\" + key, name, kind, value], root)


def certificate(folder, name, alt):
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=" + alt[0], "-addext", "subjectAltName=" +
                    ",".join("DNS:" + a for a in alt), "-keyout", key, "-out", cert],
                   check=True, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def conf_bytes(root):
    with open(os.path.join(root, PROGRAM, "zimtvgesrv.conf"), "rb") as f:
        return f.read()


def logger_items(root):
    """The logger section's items of the configuration file: guid -> subset."""
    text = conf_bytes(root).decode("cp1251")
    doc = ET.fromstring(text[text.index("<root"):] if "<root" in text else text)
    out = {}
    for item in doc.iter("item"):
        subset = item.find("subset")
        if subset is not None and subset.find("FilteringRules") is not None:
            out[item.get("guid")] = subset
    return out


def rule_level(subset, category):
    for r in subset.find("FilteringRules"):
        if r.findtext("Category") == str(category):
            return int(r.findtext("Level"))
    return None


def daily_log(root):
    folder = os.path.join(root, PROGRAM, "logs")
    text = ""
    for name in sorted(os.listdir(folder)):
        if re.fullmatch(r"zimtvgesrv\d{8}(_\d+)?\.log", name):
            with open(os.path.join(folder, name), "rb") as f:
                text += f.read().decode("utf-16", errors="replace")
    return text


def until(check, what, seconds=60):
    end = time.time() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.time() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.2)


class Console:
    """tvgconsole on a root, and the page in Chromium; state read through the page's
    own connection."""

    def __init__(self, cleanup, prog, root, console_file, shots):
        self.root, self.shots = root, shots
        self.proc = subprocess.Popen([os.path.join(prog, "tvgconsole"), "--file", console_file],
                                     env=dict(os.environ, TVG_ROOT=root),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        cleanup.callback(self.stop)
        # What the service starter says while a loaded server connects may come first.
        first, said, end = "", [], time.time() + 60
        while "http://" not in first:
            if time.time() > end or not shell.select.select([self.proc.stdout], [], [], 5)[0]:
                if time.time() > end:
                    raise RuntimeError("tvgconsole printed no address: " + "".join(said))
                continue
            first = self.proc.stdout.readline()
            if not first:
                raise RuntimeError("tvgconsole ended: " + "".join(said))
            said.append(first)
        self.d, opts = shell.browser()
        for a in opts.arguments:
            if a.startswith("--user-data-dir="):
                cleanup.callback(shutil.rmtree, a.split("=", 1)[1], ignore_errors=True)
        cleanup.callback(self.d.quit)
        self.d.get(first[first.index("http://"):].strip())
        self.wait = WebDriverWait(self.d, 60)
        cleanup.push(self.on_failure)

    def on_failure(self, kind, error, trace):
        # What the page showed when a step failed.
        if kind is None:
            return False
        with contextlib.suppress(Exception):
            self.shot("failure")
            print("windows at the failure:", [(w["kind"], w.get("caption"), [
                x.get("text") for x in w.get("controls", []) if x.get("text")][:10])
                for w in self.state()["windows"]], file=sys.stderr)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def shot(self, name):
        self.d.save_screenshot(os.path.join(self.shots, "tvgadmin-server-" + name + ".png"))

    def state(self):
        return self.d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/api/state', {credentials: 'same-origin', cache: 'no-store'})"
            ".then(r => r.ok ? r.json() : null).then(done).catch(() => done(null));")

    def windows(self, kind):
        s = self.state()
        return [w for w in (s or {}).get("windows", []) if w.get("kind") == kind]

    def window(self, kind, check=lambda w: True, seconds=60):
        return until(lambda: next((w for w in self.windows(kind) if check(w)), None),
                     "a " + kind, seconds)

    def none(self, kind, seconds=60):
        until(lambda: not self.windows(kind), "no " + kind, seconds)

    def tree(self):
        s = until(lambda: self.state(), "the console's state")
        return s["console"]["tree"]

    def node(self, name_part):
        def find(n):
            if name_part in n.get("name", ""):
                return n
            for c in n.get("children", []):
                f = find(c)
                if f:
                    return f
            return None
        return until(lambda: find(self.tree()), "node " + name_part)

    def do(self, xpath, what="click", keys=None):
        shell.act(self.d, xpath, what, keys)

    def click_name(self, name):
        self.do("//*[@id='scope']//span[@class='name' and contains(., %s)]" % xq(name))

    def menu(self, name, item):
        self.do("//*[@id='scope']//span[@class='name' and contains(., %s)]" % xq(name), "context")
        self.do("//div[@data-kind='menu']//button[starts-with(normalize-space(.), %s)]" % xq(item))

    def menu_items(self, name):
        """The texts of the node's context menu, which is then closed unused."""
        self.do("//*[@id='scope']//span[@class='name' and .=%s]" % xq(name), "context")
        menu = self.window("menu")
        self.input({"op": "menuitem", "window": menu["window"], "id": 0})
        self.none("menu")
        return [m.get("text", "") for m in menu["menu"]]

    def input(self, what):
        ok = self.d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/api/input', {method: 'POST', credentials: 'same-origin',"
            " headers: {'Content-Type': 'application/json'}, body: JSON.stringify(arguments[0])})"
            ".then(r => done(r.status)).catch(() => done(0));", what)
        assert ok == 202, ok

    def button(self, kind, text):
        self.do("//div[@data-kind='%s']//button[normalize-space(.)=%s]" % (kind, xq(text)))

    def answer(self, text_part, button):
        box = self.window("messagebox", lambda w: any(
            text_part in c.get("text", "") for c in w["controls"]))
        text = max((c.get("text", "") for c in box["controls"] if c["kind"] == "text"), key=len)
        self.button("messagebox", button)
        return box, text

    def control(self, window, cid):
        return next(c for c in window["controls"] if c["id"] == cid)

    def sheet(self, page=None):
        return self.window("sheet", lambda w: w.get("pageReady", True) and (page is None or (
            w["pages"] and w["pages"][w["page"]] == page)))

    def tab(self, name):
        self.do("//div[@data-kind='sheet']//div[@class='tabs']/button[normalize-space(.)=%s]"
                % xq(name))
        return until(lambda: self.sheet_if(name), "page " + name)

    def sheet_if(self, page):
        for w in self.windows("sheet"):
            if w.get("pageReady", True) and w["pages"] and w["pages"][w["page"]] == page:
                return w
        return None

    def focused_on(self, page, cid):
        """The sheet still open on `page` with the focus on control `cid`. The page puts
        the focus back only after its message box has gone, so this waits for it."""
        return until(lambda: (lambda w: w if w and self.control(w, cid)["focused"] else None)(
            self.sheet_if(page)), "the sheet open with the focus on %d" % cid)

    def field(self, window, cid):
        return "//*[@data-window='%s']" % self.control(window, cid)["window"]

    def type(self, window, cid, text):
        self.do(self.field(window, cid), "type", text)
        # Leaving the field hands its text to the console. Not by a click on the page:
        # in the middle of it lies some control of the dialog.
        self.d.execute_script("document.activeElement && document.activeElement.blur()")

    def drawn(self, window, cid):
        """How the page draws a control: its text, weight and colour as computed."""
        return self.d.execute_script(
            "const e = document.querySelector('[data-window=\"' + CSS.escape(arguments[0]) +"
            " '\"]'); if (!e) return null; const s = getComputedStyle(e);"
            "return {text: e.innerText, weight: s.fontWeight, color: s.color};",
            self.control(window, cid)["window"])

    def choose(self, window, cid, option):
        self.do(self.field(window, cid) + "/option[normalize-space(.)=%s]" % xq(option))

    def task(self, text):
        self.do("//div[@class='tasks']/button[contains(., %s)]" % xq(text))


def xq(s):
    """An XPath string literal."""
    return "'" + s + "'" if "'" not in s else '"' + s + '"'


def twist(name):
    return ("//*[@id='scope']//div[span[@class='name' and contains(., %s)]]/span[@class='twist']"
            % xq(name))


def add_server(c, remote=None):
    c.menu(PRODUCT, "Добавить сервер")
    dialog = c.window("dialog", lambda w: any(x["id"] == 10019 for x in w["controls"]))
    if remote:
        c.do(c.field(dialog, 10020) + "/..")
        until(lambda: c.control(c.window("dialog", lambda w: any(
            x["id"] == 10019 for x in w["controls"])), 10021)["enabled"], "the name edit")
        c.type(dialog, 10021, remote)
        until(lambda: c.control(c.window("dialog", lambda w: any(
            x["id"] == 10019 for x in w["controls"])), 10021)["text"] == remote, "the name")
    c.button("dialog", "OK")


def general_page_facts(c, sheet):
    texts = {cid: c.control(sheet, cid)["text"] for cid in (518, 429, 430, 436, 437, 438)}
    return texts


def edit_diagnostics(c, root, name, shots_prefix):
    """Opens the General sheet of the server, checks its General page, changes the
    configuration category's level and the retention on the Diagnostics page and
    presses OK; returns the logger item that changed."""
    before = logger_items(root)
    c.click_name(name)
    c.task("Общие параметры")
    sheet = c.sheet("Общие")
    until(lambda: c.control(c.sheet("Общие"), 437)["text"], "the record count")
    sheet = c.sheet("Общие")
    facts = general_page_facts(c, sheet)
    assert facts[518] == PRODUCT, facts
    assert facts[430] == "5.5.1388.0", facts
    # As UpdaterStat of this root holds them.
    stat = updater_stat(root)
    assert facts[437] == stat["count"], (facts, stat)
    assert facts[436].startswith("%s %s:" % (stat["date"], stat["time"])), (facts, stat)
    c.shot(shots_prefix + "general")

    diag = c.tab("Диагностика")
    c.choose(diag, 420, CONFIGURATION)
    diag = until(lambda: (lambda w: w if w and any(
        r["cells"][0] == CONFIGURATION for r in c.control(w, 421)["rows"]) else None)(
        c.sheet_if("Диагностика")), "the configuration category")
    c.do("//div[@data-kind='sheet']//table[@class='list']//tr[td[1][normalize-space(.)=%s]]"
         % xq(CONFIGURATION))
    c.choose(diag, 422, ALL_EVENTS)
    until(lambda: any(r["cells"] == [CONFIGURATION, ALL_EVENTS] for r in c.control(
        c.sheet_if("Диагностика"), 421)["rows"]), "the new level in the list")
    c.type(diag, 425, "7")
    c.choose(diag, 424, "Неделю")
    until(lambda: c.control(c.sheet_if("Диагностика"), 425)["text"] == "7", "the file count")
    c.shot(shots_prefix + "diagnostics")
    c.button("sheet", "ОК")
    c.none("sheet")
    after = until(lambda: (lambda a: a if a != {g: ET.tostring(s) for g, s in before.items()}
                           else None)({g: ET.tostring(s) for g, s in logger_items(root).items()}),
                  "the logger section written")
    items = logger_items(root)
    changed = [g for g in items if ET.tostring(items[g]) != ET.tostring(before.get(g))]
    assert len(changed) == 1, changed  # "local" only; the defaults stay
    subset = items[changed[0]]
    assert rule_level(subset, 208) == 4, ET.tostring(subset)
    assert subset.findtext("FileCount") == "7", ET.tostring(subset)
    assert subset.findtext("FileLifeSpanInMinutes") == "7", ET.tostring(subset)
    del after
    return changed[0]


def console_records(path):
    """The server entries of a console file, each with the backup filters saved after
    it: (name, connect at start, product kind, [filter as a dict])."""
    with open(path, "rb") as f:
        data = f.read()
    assert data.startswith(b"TVGCONS\0"), data[:16]
    at = data.index(b"Version\0")
    version, count = struct.unpack_from("<II", data, at + 8)
    assert version == 4, version
    at += 16

    def u32():
        nonlocal at
        (v,) = struct.unpack_from("<I", data, at)
        at += 4
        return v

    def text():
        nonlocal at
        n = u32()
        t = data[at:at + 2 * n].decode("utf-16-le")
        at += 2 * n
        return t

    out = []
    for _ in range(count):
        size = u32()
        name = data[at:at + size].decode("utf-16-le").rstrip("\0")
        at += size
        connect = data[at]
        at += 1
        kind = u32()
        filters = []
        for _ in range(u32()):
            f = {"id": u32(), "name": text()}
            f["statuses"] = [u32() for _ in range(u32())]
            for field in ("objectName", "sender", "recipients", "cc", "subject"):
                f[field] = text()
            f["fromMode"], at = u32(), at + 8
            f["toMode"], at = u32(), at + 8
            f["objectType"] = u32()
            filters.append(f)
        out.append((name, connect, kind, filters))
    return out


def console_entries(path):
    """The server entries of a console file: name, connect at start, product kind."""
    return [(name, connect, kind) for name, connect, kind, _ in console_records(path)]


def updater_stat(root):
    text = conf_bytes(root).decode("cp1251")
    m = re.search(r"<dwVirusCount>(\d+)</dwVirusCount><ftDatabaseTime>(\d\d)/(\d\d)/(\d{4}) "
                  r"(\d\d):(\d\d)", text)
    assert m, "no UpdaterStat in the configuration"
    count, day, month, year, hour, minute = m.groups()
    # The page writes the hour as the Russian locale does, without a leading zero.
    return {"count": count, "date": "%s.%s.%s" % (day, month, year),
            "time": "%d:%s" % (int(hour), minute)}


def check_second_sheet(c, name):
    c.click_name(name)
    c.task("Общие параметры")
    c.sheet("Общие")
    diag = c.tab("Диагностика")
    assert c.control(diag, 425)["text"] == "7", c.control(diag, 425)
    period = c.control(diag, 424)
    assert period["items"][period["current"]] == "Неделю", period
    c.choose(diag, 420, CONFIGURATION)
    until(lambda: any(r["cells"] == [CONFIGURATION, ALL_EVENTS] for r in c.control(
        c.sheet_if("Диагностика"), 421)["rows"]), "the saved level in a second sheet")


def main():
    bindir, shots, source = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    with contextlib.ExitStack() as cleanup:
        base = tempfile.mkdtemp(prefix="tvgadmin-server-")
        cleanup.callback(shutil.rmtree, base, ignore_errors=True)
        local_root, remote_root = os.path.join(base, "a"), os.path.join(base, "b")
        prog = install(source, bindir, local_root)
        install(source, bindir, remote_root)
        for r in (local_root, remote_root):
            cleanup.callback(remove_named_objects, r)
            cleanup.callback(stop_service, r)

        # The second root's service listens for remote consoles; the console's root
        # names it MAILHOST with its certificate pinned, STRANGER with a client
        # certificate the server does not trust, IMPOSTOR with another pinned one.
        certs = os.path.join(base, "certs")
        os.makedirs(certs)
        server = certificate(certs, "server", ["MAILHOST", "MAILPORT", "STRANGER", "IMPOSTOR"])
        console_cert = certificate(certs, "console", ["console"])
        intruder = certificate(certs, "intruder", ["IMPOSTOR", "STRANGER"])
        port = free_port()
        remote = "SOFTWARE\\TVGPlatform\\Rpc\\Remote"
        for name, kind, value in (("Enabled", "dword", "1"), ("Address", "sz", "127.0.0.1"),
                                  ("Port", "dword", str(port)),
                                  ("CertificateFile", "sz", server[0]),
                                  ("KeyFile", "sz", server[1]),
                                  ("ClientCertificatesFile", "sz", console_cert[0])):
            reg_set(remote_root, remote, name, kind, value)
        # MAILPORT's entry names another port: "mailport:<port>" gives the right one.
        for entry, pinned, client, entry_port in (
                ("MAILHOST", server[0], console_cert, port),
                ("MAILPORT", server[0], console_cert, free_port()),
                ("STRANGER", server[0], intruder, port),
                ("IMPOSTOR", intruder[0], console_cert, port)):
            key = "SOFTWARE\\TVGPlatform\\Rpc\\Servers\\" + entry
            for name, kind, value in (("Address", "sz", "127.0.0.1"),
                                      ("Port", "dword", str(entry_port)),
                                      ("CertificateFile", "sz", pinned),
                                      ("ClientCertificateFile", "sz", client[0]),
                                      ("ClientKeyFile", "sz", client[1])):
                reg_set(local_root, key, name, kind, value)
        tvgsc(remote_root, "start", SERVICE)

        console_file = os.path.join(base, "console.tvgc")
        c = Console(cleanup, prog, local_root, console_file, shots)
        until(lambda: PRODUCT in shell.tree_names(c.d), "the root node")
        c.do(twist(PRODUCT))

        # The local server, added and expanded: its four children and its taskpad.
        add_server(c)
        local = c.node("(localhost)")
        c.do(twist("(localhost)"))
        until(lambda: [x["name"] for x in c.node("(localhost)").get("children", [])] == [
            "Шаблоны уведомлений", "Резервное хранилище", "Шаблоны отчетов",
            "Счетчики вирусных эпидемий"], "the server's children")
        c.click_name("(localhost)")
        until(lambda: c.d.execute_script(
            "return [...document.querySelectorAll('.tasks button span')].length") == 4,
            "the taskpad's four tasks")
        c.shot("taskpad")
        pid = service_pid(local_root)
        assert pid, "the local service runs"
        assert ITEM_WRITTEN not in daily_log(local_root)

        # The Diagnostics page's change reaches the file; a second sheet shows it; the
        # log client applies it without a restart.
        edit_diagnostics(c, local_root, "(localhost)", "")
        check_second_sheet(c, "(localhost)")
        c.button("sheet", "ОК")
        c.none("sheet")
        until(lambda: ITEM_WRITTEN in daily_log(local_root), "a line of the new level", 30)
        line = next(x for x in daily_log(local_root).splitlines() if ITEM_WRITTEN in x)
        assert CONFIGURATION in line, line
        assert service_pid(local_root) == pid, "the service was not restarted"

        # Cancel writes nothing.
        before = conf_bytes(local_root)
        c.click_name("(localhost)")
        c.task("Общие параметры")
        c.sheet("Общие")
        diag = c.tab("Диагностика")
        c.type(diag, 425, "12")
        c.button("sheet", "Отмена")
        c.none("sheet")
        time.sleep(2)
        assert conf_bytes(local_root) == before, "Cancel changed the configuration file"

        # Invalid values: the warning, the focus on the field, the sheet still open.
        c.click_name("(localhost)")
        c.task("Общие параметры")
        c.sheet("Общие")
        diag = c.tab("Диагностика")
        c.type(diag, 425, "400")
        until(lambda: c.control(c.sheet_if("Диагностика"), 425)["text"] == "400", "400 typed")
        c.button("sheet", "ОК")
        box = c.window("messagebox")
        c.shot("range")
        _, text = c.answer("", "ОК")
        assert text == "Значение поля должно быть числом в интервале от 1 до 365", text
        diag = c.focused_on("Диагностика", 425)
        c.type(diag, 425, "7")
        sender = c.tab("Дополнительно")
        c.type(sender, 430, "admin mail@example.com")
        until(lambda: c.control(c.sheet_if("Дополнительно"), 430)["text"] ==
              "admin mail@example.com", "the address typed")
        c.button("sheet", "ОК")
        box = c.window("messagebox")
        c.shot("address")
        _, text = c.answer("", "ОК")
        assert text.startswith("Разрешен ввод латинских букв, цифр и символов"), text
        sender = c.focused_on("Дополнительно", 430)
        before = conf_bytes(local_root)
        c.button("sheet", "Отмена")
        c.none("sheet")
        assert conf_bytes(local_root) == before

        # The remote server, edited the same way; the untrusted ones are refused.
        add_server(c, "mailhost")
        c.node("MAILHOST")
        assert not c.windows("messagebox"), c.windows("messagebox")
        edit_diagnostics(c, remote_root, "MAILHOST", "remote-")
        # The server's toolbar: disconnect takes the children away, connect makes them.
        c.do(twist("MAILHOST"))
        until(lambda: len(c.node("MAILHOST").get("children", [])) == 4, "the remote children")
        c.click_name("MAILHOST")
        tool = "//div[@id='toolbars']/button[@title=%s]"
        until(lambda: c.d.find_elements("xpath", tool % xq("Подключить сервер") + "[@disabled]"),
              "connect disabled while connected")
        c.do(tool % xq("Отключить сервер"))
        until(lambda: not c.node("MAILHOST").get("children"), "the children taken away")
        until(lambda: c.d.find_elements("xpath", tool % xq("Отключить сервер") + "[@disabled]"),
              "disconnect disabled while disconnected")
        c.do(tool % xq("Подключить сервер"))
        until(lambda: c.d.find_elements("xpath", tool % xq("Подключить сервер") + "[@disabled]"),
              "connect disabled once connected again")
        # Still expanded: the new children are shown at once.
        until(lambda: len(c.node("MAILHOST").get("children", [])) == 4, "the children again")
        # A host and the port its service listens on.
        add_server(c, "mailport:%d" % port)
        c.node("MAILPORT:%d" % port)
        time.sleep(1)
        assert not c.windows("messagebox"), c.windows("messagebox")
        assert c.menu_items("MAILPORT:%d" % port)[0] == "Отключить сервер"
        for name in ("stranger", "impostor"):
            add_server(c, name)
            _, text = c.answer("Не удается подключиться к " + name.upper(), "Нет")
            assert text.startswith("Не удается подключиться к %s: Доступ запрещен.\n"
                                   % name.upper()), text

        # The local service stopped and disabled: 40205 with the system's text; Yes
        # keeps the retry in the console file.
        tvgsc(local_root, "stop", SERVICE)
        tvgsc(local_root, "config", SERVICE, "--start", "disabled")
        add_server(c)
        box, text = c.answer("Не удается подключиться", "Да")
        assert re.fullmatch(
            r"Не удается подключиться к .+ \(localhost\): [^\n]{4,}\nВозможно неверно указано "
            r"имя сервера или сервер недоступен в настоящее время, либо на сервере не "
            r"установлен Quorvanta Mailward для Microsoft Exchange Server 2003\.\nПробовать "
            r"подключиться при следующем запуске Консоли управления\?", text), text
        assert box["caption"] == PRODUCT and box["icon"] == "warning", box
        c.shot("unreachable")
        c.do("//button[@id='save']")
        until(lambda: os.path.exists(console_file), "the console file")
        time.sleep(1)
        c.stop()

        # The file keeps who is connected at the next start: the servers connected
        # when saved and the one whose question was answered Yes, not those answered No.
        entries = console_entries(console_file)
        assert [(n, connect) for n, connect, _ in entries] == [
            ("localhost", 1), ("MAILHOST", 1), ("MAILPORT:%d" % port, 1), ("STRANGER", 0),
            ("IMPOSTOR", 0), ("localhost", 1)], entries

        # With the service back, the console loaded from the file connects them at start.
        tvgsc(local_root, "config", SERVICE, "--start", "demand")
        tvgsc(local_root, "start", SERVICE)
        c2 = Console(cleanup, prog, local_root, console_file, shots)
        until(lambda: PRODUCT in shell.tree_names(c2.d), "the root node")
        c2.do(twist(PRODUCT))
        tree = c2.tree()
        assert not c2.windows("messagebox"), c2.windows("messagebox")
        for n in tree["children"]:
            expected = "Подключить сервер" if n["name"] in ("STRANGER", "IMPOSTOR") else \
                "Отключить сервер"
            assert c2.menu_items(n["name"])[0] == expected, (n["name"], expected)
        c2.shot("reloaded")
        print("server browser test passed; screenshots in", shots)
        return 0


if __name__ == "__main__":
    sys.exit(main())
