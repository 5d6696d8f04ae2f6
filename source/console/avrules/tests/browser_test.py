#!/usr/bin/env python3
"""The anti-virus Actions and Attachments pages through the console's page in headless
Chromium, against the real service and store host of a machine root that
scripts/install.sh laid out. Nothing is faked: the store host scans a Maildir with the
plug-in the installation registered, and the rules it applies are those the console
committed.

Proved here:
- an EICAR attachment first gets the installation's rule (cure, else replace with a
  text): the message stays, the virus is gone from it;
- the rule for infected objects changed in the wizard to "Удалять письмо с зараженным
  объектом" and OK pressed: the next EICAR message is deleted from the Maildir, with
  the service and the store host still the same processes;
- a mask "*.com" added on the Attachments page: the next EICAR attachment named
  eicar.com is left unscanned and reaches the mailbox as it was sent;
- an out-of-range nesting level is refused with its warning and the sheet stays.

Screenshots go to the folder given (tvgadmin-avrules-*.png).

usage: browser_test.py <bin folder> <screenshot folder> <source folder>
"""
import base64
import contextlib
import glob
import os
import shutil
import sys
import tempfile
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import server_browser_test as server  # noqa: E402
from server_browser_test import until, twist, add_server, PRODUCT, SERVICE  # noqa: E402

EICAR = r"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
EICAR_MARK = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE"
STORE_HOST = "TVGStoreHost"


class Console(server.Console):
    def shot(self, name):
        self.d.save_screenshot(os.path.join(self.shots, "tvgadmin-avrules-" + name + ".png"))


def message(subject, filename):
    return ("From: sender@example.test\r\nTo: demo@example.test\r\n"
            "Subject: " + subject + "\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
            "--B\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n"
            "--B\r\nContent-Type: application/octet-stream; name=\"" + filename + "\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"" + filename + "\"\r\n\r\n" +
            base64.b64encode(EICAR.encode()).decode() + "\r\n--B--\r\n")


class Mailbox:
    """One Maildir of the store the store host watches."""

    def __init__(self, mail_root):
        self.dir = os.path.join(mail_root, "example.test", "demo")
        for sub in ("tmp", "new", "cur", "unscanned"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700, exist_ok=True)
        self.count = 0

    def deliver(self, subject, filename):
        """Delivered as the store delivers: into unscanned/, which the host scans."""
        self.count += 1
        name = "%d.M%dP%d.avrules" % (int(time.time()), self.count, os.getpid())
        tmp = os.path.join(self.dir, "tmp", name)
        with open(tmp, "w", newline="") as f:
            f.write(message(subject, filename))
        os.rename(tmp, os.path.join(self.dir, "unscanned", name))
        return name

    def published(self, name):
        """The message's text once the host published it to the mailbox, else None."""
        for sub in ("new", "cur"):
            for path in glob.glob(os.path.join(self.dir, sub, name + "*")):
                with open(path, encoding="utf-8", errors="replace") as f:
                    return f.read()
        return None

    def scanned(self, name):
        return not os.path.exists(os.path.join(self.dir, "unscanned", name))


def open_av_sheet(c, page):
    c.click_name("(localhost)")
    c.task("Антивирусная защита")
    c.sheet()
    return c.tab(page)


def visible_control(window, cid):
    return next(x for x in window["controls"] if x["id"] == cid and x.get("visible", True))


def change_infected_rule_to_delete(c):
    actions = open_av_sheet(c, "Действия")
    frames = until(lambda: c.d.find_elements(
        "css selector", "[data-kind='sheet'] iframe.browser") if len(c.d.find_elements(
            "css selector", "[data-kind='sheet'] iframe.browser")) == 3 else None,
        "the three rule views")
    c.d.switch_to.frame(frames[0])
    try:
        until(lambda: "Лечить зараженный объект." in c.d.execute_script(
            "return document.body ? document.body.innerText : ''"), "the infected rule")
    finally:
        c.d.switch_to.default_content()
    c.shot("actions")

    # The suspicious rule's "текстом" link opens its wizard at the template step.
    c.d.switch_to.frame(frames[1])
    try:
        c.d.find_element("css selector", "a").click()
    finally:
        c.d.switch_to.default_content()
    # The wizard names its step once it shows it: wait for the caption, not only the window.
    wizard = c.window("dialog", lambda w: any(x["id"] == 295 for x in w["controls"]) and
                      "(шаг" in w["caption"])
    assert wizard["caption"] == "Правило обработки подозрительного объекта (шаг 2 из 2)", \
        wizard["caption"]
    c.shot("wizard-template")
    # Enter makes a new line in the template's text and leaves the wizard open; Escape
    # there cancels the wizard, as in a dialog of the platform.
    text = c.control(wizard, 295)["window"]
    typed = ("const e = document.querySelector('textarea[data-window=\"' + arguments[0] +"
             " '\"]'); return e ? e.value : null;")
    c.do(c.field(wizard, 295))
    until(lambda: c.control(c.window("dialog"), 295)["focused"], "the template's text focused")
    # Keys go to the focused field, whichever element a redraw made of it.
    def press(keys):
        ActionChains(c.d).send_keys(keys).perform()
    ActionChains(c.d).key_down(Keys.CONTROL).send_keys("a").key_up(Keys.CONTROL).perform()
    press("Строка" + Keys.ENTER)
    until(lambda: c.d.execute_script(typed, text) == "Строка\n", "the new line typed")
    press("вторая")
    until(lambda: c.d.execute_script(typed, text) == "Строка\nвторая", "the second line")
    assert c.windows("dialog"), "Enter in the template's text closed the wizard"
    press(Keys.ESCAPE)
    c.none("dialog")

    c.do(c.field(actions, 434))
    wizard = c.window("dialog", lambda w: any(x["id"] == 482 for x in w["controls"]) and
                      "(шаг" in w["caption"])
    assert wizard["caption"] == "Правило обработки зараженного объекта (шаг 1 из 3)", \
        wizard["caption"]
    c.shot("wizard")
    c.choose(wizard, 482, "Удалять письмо с зараженным объектом")
    wizard = c.window("dialog", lambda w: w["caption"].endswith("(шаг 1 из 1)"))
    done = next(x for x in wizard["controls"] if x["id"] == 1)
    assert done["enabled"], done
    assert next(x for x in wizard["controls"] if x["id"] == 484)["text"] == \
        "Удалять письмо с зараженным объектом.", wizard
    c.shot("wizard-delete")
    c.button("dialog", "Готово")
    c.none("dialog")
    until(lambda: c.sheet_if("Действия"), "the actions page again")
    frames = c.d.find_elements("css selector", "[data-kind='sheet'] iframe.browser")
    c.d.switch_to.frame(frames[0])
    try:
        until(lambda: c.d.execute_script("return document.body ? document.body.innerText : ''")
              .strip() == "Удалять письмо с зараженным объектом.", "the new rule's description")
    finally:
        c.d.switch_to.default_content()
    c.shot("actions-changed")
    c.button("sheet", "ОК")
    c.none("sheet")


def add_mask(c, mask):
    page = open_av_sheet(c, "Проверка вложений")
    if not c.control(page, 264)["check"]:
        c.do(c.field(page, 264))
        page = until(lambda: (lambda p: p if p and c.control(p, 285)["enabled"] else None)(
            c.sheet_if("Проверка вложений")), "the mask list enabled")
    c.do(c.field(page, 285))
    dialog = c.window("dialog", lambda w: w["caption"] == "Добавление маски")
    assert not c.control(dialog, 1)["enabled"], "OK waits for a mask"
    c.type(dialog, 298, mask.upper())
    dialog = c.window("dialog", lambda w: w["caption"] == "Добавление маски" and
                      c.control(w, 1)["enabled"])
    c.shot("add-mask")
    c.button("dialog", "OK")
    c.none("dialog")
    page = until(lambda: (lambda p: p if p and any(
        r["cells"][0] == mask for r in c.control(p, 297).get("rows", [])) else None)(
            c.sheet_if("Проверка вложений")), "the mask in the list")
    c.shot("attachments")

    # An out-of-range nesting level is refused with the range and the sheet stays.
    turned_on = not c.control(page, 247)["check"]
    if turned_on:
        c.do(c.field(page, 247))
        page = until(lambda: (lambda p: p if p and c.control(p, 228)["enabled"] else None)(
            c.sheet_if("Проверка вложений")), "the nesting level enabled")
    before = c.control(page, 228)["text"]
    c.type(page, 228, "0")
    until(lambda: c.control(c.sheet_if("Проверка вложений"), 228)["text"] == "0", "0 typed")
    c.button("sheet", "ОК")
    c.window("messagebox")
    c.shot("depth-refused")
    _, text = c.answer("", "ОК")
    assert text == "Значение поля должно быть числом в интервале от 1 до 1024", text
    page = until(lambda: c.sheet_if("Проверка вложений"), "the sheet kept open")
    c.type(page, 228, before or "1")
    until(lambda: c.control(c.sheet_if("Проверка вложений"), 228)["text"] == (before or "1"),
          "the level typed back")
    if turned_on:
        c.do(c.field(page, 247))
        until(lambda: not c.control(c.sheet_if("Проверка вложений"), 247)["check"], "depth off")
    c.button("sheet", "ОК")
    c.none("sheet")


def main():
    bindir, shots, source = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    with contextlib.ExitStack() as cleanup:
        root = tempfile.mkdtemp(prefix="tvgavrules-browser-")
        if not os.environ.get("TVG_TEST_KEEP_ROOT"):
            cleanup.callback(shutil.rmtree, root, ignore_errors=True)
        cleanup.callback(server.remove_named_objects, root)
        prog = server.install(source, bindir, root)
        cleanup.callback(server.stop_service, root)
        server.tvgsc(root, "start", SERVICE)

        mail_root = os.path.join(root, "c", "ProgramData", "TVG4Exchange", "Mail")
        box = Mailbox(mail_root)
        winprog = "C:\\Program Files\\TVG4Exchange"
        server.tvgsc(root, "create", STORE_HOST,
                     '"%s\\tvgstorehost" --store "First Storage Group=%s" --scan-existing' %
                     (winprog, mail_root),
                     "--start", "demand", "--plain", "--depend", SERVICE)
        server.tvgsc(root, "start", STORE_HOST)
        # Stopped before the service it depends on (the callbacks run last first).
        cleanup.callback(lambda: server.tvgsc(root, "stop", STORE_HOST))

        # The installation's rule: the virus is taken out, the message stays.
        first = box.deliver("EICAR before", "eicar.com")
        text = until(lambda: box.published(first), "the first message scanned", 180)
        assert EICAR_MARK not in text, "the first attachment kept its virus"
        service = server.service_pid(root)
        host = int(server.re.search(r"PID\s*:\s*(\d+)",
                                    server.tvgsc(root, "query", STORE_HOST)).group(1))

        c = Console(cleanup, prog, root, os.path.join(root, "avrules.tvgc"), shots)
        until(lambda: PRODUCT in server.shell.tree_names(c.d), "the root node")
        c.do(twist(PRODUCT))
        add_server(c)
        c.node("(localhost)")

        change_infected_rule_to_delete(c)
        second = box.deliver("EICAR after the rule", "eicar.com")
        until(lambda: box.scanned(second), "the second message scanned", 120)
        time.sleep(1)
        assert box.published(second) is None, "the message with the virus was not deleted"

        add_mask(c, "*.com")
        third = box.deliver("EICAR under the mask", "eicar.com")
        text = until(lambda: box.published(third), "the third message published", 120)
        assert base64.b64encode(EICAR.encode()).decode() in text, \
            "the attachment under the mask was changed"
        # Not under the mask: the deletion rule still applies.
        fourth = box.deliver("EICAR not under the mask", "eicar.exe")
        until(lambda: box.scanned(fourth), "the fourth message scanned", 120)
        time.sleep(1)
        assert box.published(fourth) is None, "an attachment outside the mask was not scanned"

        assert server.service_pid(root) == service, "the service was restarted"
        now = int(server.re.search(r"PID\s*:\s*(\d+)",
                                   server.tvgsc(root, "query", STORE_HOST)).group(1))
        assert now == host, "the store host was restarted"
        print("avrules browser test passed; screenshots in", shots)
        return 0


if __name__ == "__main__":
    sys.exit(main())
