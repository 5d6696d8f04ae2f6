#!/usr/bin/env python3
"""The console in headless Chromium: the page shows the snap-in's tree, a message box
answered by clicking, the About box, a property sheet, the schedule control hosted in a
page (each kind of schedule edited, applied and shown again by the next sheet) and a
description view whose document runs in a sandboxed frame and calls its page.
Screenshots go to the folder given as the second argument.

usage: browser_test.py <bin folder> <screenshot folder>
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import (ElementClickInterceptedException,
                                        ElementNotInteractableException,
                                        InvalidElementStateException,
                                        NoSuchElementException,
                                        StaleElementReferenceException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

SNAPIN = "{74792BE7-C97D-42A2-8845-DB9A32E9B878}"


def start_console(bindir, root):
    env = dict(os.environ, TVG_ROOT=root)
    for library in ("libtvgtestsnapin.so", "libTVGSchedules.so"):
        subprocess.run([os.path.join(bindir, "tvgregsvr"), "-s", os.path.join(bindir, library)],
                       env=env, check=True, timeout=60)
    proc = subprocess.Popen([os.path.join(bindir, "tvgconsole"), "--snapin", SNAPIN,
                             "--file", os.path.join(root, "test.tvgc")],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 30)
    if not ready:
        proc.kill()
        raise RuntimeError("tvgconsole printed no address")
    line = proc.stdout.readline()
    if "http://" not in line:
        proc.kill()
        raise RuntimeError("tvgconsole said: " + line + proc.stderr.read())
    return proc, line[line.index("http://"):].strip()


def browser():
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    opts.add_argument("--headless=new")
    opts.add_argument("--disable-gpu")
    opts.add_argument("--window-size=1280,820")
    opts.add_argument("--lang=ru")
    opts.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="tvgconsole-chromium-"))
    if os.geteuid() == 0:
        # Chromium's sandbox does not start for root; an ordinary user keeps it.
        opts.add_argument("--no-sandbox")
    service = Service(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=opts), opts


def tree_names(d):
    # Read in one step: the page redraws itself whenever the console changes.
    return d.execute_script(
        "return [...document.querySelectorAll('#scope .name')].map(e => e.textContent)")


def text_of(d, css):
    return d.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.innerText : ''", css)


def act(d, xpath, what="click", keys=None):
    """Finds the element anew for every try, as a redraw replaces it."""
    end = time.time() + 15
    while True:
        try:
            e = d.find_element(By.XPATH, xpath)
            if what == "click":
                e.click()
            elif what == "context":
                ActionChains(d).context_click(e).perform()
            elif what == "type":
                e.clear()
                e.send_keys(keys)
            return
        # A field that the step before enables is still the disabled one until the
        # page has redrawn: typing into it is refused, and tried again.
        except (StaleElementReferenceException, NoSuchElementException,
                ElementClickInterceptedException, ElementNotInteractableException,
                InvalidElementStateException):
            if time.time() > end:
                raise
            time.sleep(0.1)


SHEET = "//div[@data-kind='sheet']"
HOST = SHEET + "//div[contains(@class,'axhost')]"


def open_sheet(d, wait, server, tab):
    act(d, "//*[@id='scope']//span[@class='name' and .='" + server + "']")
    act(d, "//div[@id='verbs']/button[.='Свойства']")
    wait.until(lambda x: text_of(x, "[data-kind='sheet']"))
    act(d, SHEET + "//div[@class='tabs']/button[normalize-space(.)='" + tab + "']")


def sheet_button(d, name):
    act(d, SHEET + "//div[@class='buttons']/button[normalize-space(.)='" + name + "']")


def choice(d, name, what="click"):
    """A radio button or check box of the hosted schedule control, by its caption."""
    act(d, HOST + "//label[span[normalize-space(.)='" + name + "']]/input", what)


def control_state(d):
    """What the hosted control shows: checked captions, the day and the time."""
    return d.execute_script("""
        const host = document.querySelector("[data-kind='sheet'] .axhost");
        if (!host) return null;
        const checked = [...host.querySelectorAll("label")]
          .filter(l => l.querySelector("input").checked).map(l => l.innerText.trim());
        const day = host.querySelector("input[type=text]");
        const time = host.querySelector("input[type=time]");
        return { checked, day: day ? day.value : null, time: time ? time.value : null,
                 dayEnabled: day ? !day.disabled : null };""")


def set_time(d, value):
    d.execute_script("""
        const i = document.querySelector("[data-kind='sheet'] .axhost input[type=time]");
        i.value = arguments[0];
        i.dispatchEvent(new Event("change"));""", value)


def type_day(d, text):
    """The day typed into its edit and the edit left, as one step: a redraw between
    the keys and the leaving would take the field away from under the keys."""
    d.execute_script("""
        const i = document.querySelector("[data-kind='sheet'] .axhost input[type=text]");
        i.value = arguments[0];
        i.dispatchEvent(new Event("input"));
        i.dispatchEvent(new Event("change"));""", text)


def kept(d):
    return d.execute_script("""
        return [...document.querySelectorAll("[data-kind='sheet'] .static")]
          .map(e => e.textContent).find(t => t.startsWith("Сохранено:")) || "";""")


def schedule_road(d, wait, shots):
    """Each kind of schedule edited in the hosted control, applied, and shown again
    by a new sheet exactly as it was read back."""
    server = "Сервер почта-1"
    open_sheet(d, wait, server, "Расписание")
    wait.until(lambda x: (control_state(x) or {}).get("checked") == ["Ежедневно", "Понедельник"])
    assert kept(d) == "Сохранено: ежедневно; дни 0x02; число 1; время 03:00:00", kept(d)
    assert control_state(d)["time"] == "03:00", control_state(d)
    assert "Время запуска:" in text_of(d, "[data-kind='sheet'] .axhost")
    d.save_screenshot(os.path.join(shots, "console-schedule-daily.png"))

    # Weekdays: Tuesday and Friday besides Monday, at half past two.
    choice(d, "В указанные дни недели")
    wait.until(lambda x: "В указанные дни недели" in control_state(x)["checked"])
    choice(d, "Вторник")
    choice(d, "Пятница")
    set_time(d, "02:30")
    wait.until(lambda x: control_state(x)["checked"] ==
               ["В указанные дни недели", "Понедельник", "Вторник", "Пятница"] and
               control_state(x)["time"] == "02:30")
    d.save_screenshot(os.path.join(shots, "console-schedule-weekdays.png"))
    sheet_button(d, "Применить")
    weekly = "Сохранено: по дням недели; дни 0x26; число 1; время 02:30:00"
    wait.until(lambda x: kept(x) == weekly)

    # The day of the month: typed, then turned round by the arrows (31 → 1).
    choice(d, "Ежемесячно, указанного числа:")
    wait.until(lambda x: control_state(x)["dayEnabled"])
    type_day(d, "30")
    wait.until(lambda x: control_state(x)["day"] == "30")
    up = HOST + "//div[contains(@class,'updown')]//button[1]"
    act(d, up)
    wait.until(lambda x: control_state(x)["day"] == "31")
    act(d, up)
    wait.until(lambda x: control_state(x)["day"] == "1")
    act(d, up)
    wait.until(lambda x: control_state(x)["day"] == "2")
    d.save_screenshot(os.path.join(shots, "console-schedule-monthly.png"))
    sheet_button(d, "ОК")
    wait.until(lambda x: not text_of(x, "[data-kind='sheet']"))
    monthly = "Сохранено: ежемесячно; дни 0x26; число 2; время 02:30:00"

    # The next sheet shows what was kept, and reads it back unchanged.
    open_sheet(d, wait, server, "Расписание")
    wait.until(lambda x: kept(x) == monthly)
    wait.until(lambda x: control_state(x)["checked"] ==
               ["Понедельник", "Вторник", "Пятница", "Ежемесячно, указанного числа:"])
    assert control_state(d)["day"] == "2" and control_state(d)["time"] == "02:30", control_state(d)
    sheet_button(d, "Применить")
    wait.until(lambda x: kept(x) == monthly)

    # A day out of range is refused by the control's own check; the sheet stays.
    type_day(d, "0")
    wait.until(lambda x: control_state(x)["day"] == "0")
    sheet_button(d, "ОК")
    box = "[data-kind='messagebox']"
    wait.until(lambda x: "Значение поля должно быть числом в интервале от 1 до 31." in text_of(x, box))
    d.save_screenshot(os.path.join(shots, "console-schedule-refused.png"))
    act(d, "//div[@data-kind='messagebox']//button[normalize-space(.)='ОК']")
    wait.until(lambda x: not text_of(x, box))
    assert text_of(d, "[data-kind='sheet']"), "the sheet stays open"

    # Daily again, at 23:59; weekdays stay in the record as they were.
    choice(d, "Ежедневно")
    set_time(d, "23:59")
    wait.until(lambda x: control_state(x)["time"] == "23:59" and
               control_state(x)["checked"][0] == "Ежедневно")
    sheet_button(d, "ОК")
    wait.until(lambda x: not text_of(x, "[data-kind='sheet']"))
    open_sheet(d, wait, server, "Расписание")
    daily = "Сохранено: ежедневно; дни 0x26; число 1; время 23:59:00"
    wait.until(lambda x: kept(x) == daily)
    wait.until(lambda x: control_state(x)["checked"] ==
               ["Ежедневно", "Понедельник", "Вторник", "Пятница"])
    assert control_state(d)["time"] == "23:59", control_state(d)
    sheet_button(d, "Отмена")
    wait.until(lambda x: not text_of(x, "[data-kind='sheet']"))


def frame_text(d, css="[data-kind='sheet'] iframe.browser"):
    frame = d.find_element(By.CSS_SELECTOR, css)
    d.switch_to.frame(frame)
    try:
        return d.execute_script("return document.body ? document.body.innerText : ''")
    finally:
        d.switch_to.default_content()


def description_road(d, wait, shots):
    """The description view's document runs in a sandboxed frame: it shows the page's
    HTML, cannot reach the console, and its links' external calls reach the page."""
    open_sheet(d, wait, "Сервер почта-1", "Описание")
    wait.until(lambda x: x.find_elements(By.CSS_SELECTOR, "[data-kind='sheet'] iframe.browser"))
    frame = d.find_element(By.CSS_SELECTOR, "[data-kind='sheet'] iframe.browser")
    assert frame.get_attribute("sandbox") == "allow-scripts", frame.get_attribute("sandbox")
    assert "token" not in frame.get_attribute("src")

    def shows(text):
        def check(x):
            try:
                return text in frame_text(x)
            except (NoSuchElementException, StaleElementReferenceException):
                return False
        return check
    wait.until(shows("вылечить его"))
    d.save_screenshot(os.path.join(shots, "console-description.png"))

    frame = d.find_element(By.CSS_SELECTOR, "[data-kind='sheet'] iframe.browser")
    d.switch_to.frame(frame)
    try:
        # The frame has an origin of its own: no cookie, no request to the console.
        origin = d.execute_script("return self.origin")
        seen = d.execute_script("return document.referrer + ' ' + location.href")
        assert "token" not in seen, seen
        cookie = d.execute_script(
            "try { return document.cookie; } catch (e) { return 'refused: ' + e.name; }")
        fetched = d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/api/state').then(r => done('answered ' + r.status), e => done('refused'));")
        assert origin == "null", origin
        assert cookie.startswith("refused"), cookie
        assert fetched == "refused", fetched
        d.find_element(By.ID, "action").click()
    finally:
        d.switch_to.default_content()
    wait.until(lambda x: "Вызвано: changeAction (1)" in text_of(x, "[data-kind='sheet']"))
    wait.until(shows("удалить его"))
    frame = d.find_element(By.CSS_SELECTOR, "[data-kind='sheet'] iframe.browser")
    d.switch_to.frame(frame)
    try:
        d.find_element(By.ID, "text").click()
    finally:
        d.switch_to.default_content()
    wait.until(lambda x: "Вызвано: changeText (2)" in text_of(x, "[data-kind='sheet']"))
    wait.until(shows("удалить его"))
    d.save_screenshot(os.path.join(shots, "console-description-called.png"))
    sheet_button(d, "Отмена")
    wait.until(lambda x: not text_of(x, "[data-kind='sheet']"))


def main():
    bindir, shots = sys.argv[1], sys.argv[2]
    os.makedirs(shots, exist_ok=True)
    root = tempfile.mkdtemp(prefix="tvgconsole-browser-")
    proc = None
    d = None
    profile = None
    try:
        proc, address = start_console(bindir, root)
        d, opts = browser()
        profile = [a for a in opts.arguments if a.startswith("--user-data-dir=")][0].split("=", 1)[1]
        wait = WebDriverWait(d, 15)
        d.get(address)
        # The token went into the cookie: the address bar no longer holds it.
        assert "token=" not in d.current_url, d.current_url
        wait.until(lambda x: "Тестовая оснастка" in tree_names(x))
        act(d, "//*[@id='scope']//span[@class='twist']")
        wait.until(lambda x: "Журнал" in tree_names(x))
        d.save_screenshot(os.path.join(shots, "console-tree.png"))

        # A message box, answered by clicking: the root's menu asks before it adds.
        act(d, "//*[@id='scope']//span[@class='name' and .='Тестовая оснастка']", "context")
        act(d, "//div[@data-kind='menu']//button[contains(., 'Добавить сервер')]")
        box = "[data-kind='messagebox']"
        wait.until(lambda x: "Добавить сервер «mail01» в консоль?" in text_of(x, box))
        d.save_screenshot(os.path.join(shots, "console-messagebox.png"))
        act(d, "//div[@data-kind='messagebox']//button[normalize-space(.)='Да']")
        wait.until(lambda x: "Сервер mail01" in tree_names(x))
        wait.until(lambda x: not text_of(x, box))

        # The About box: description, maker, version and images.
        act(d, "//button[@id='about']")
        about = "[data-kind='dialog']"
        wait.until(lambda x: "1.2.3.4" in text_of(x, about))
        for text in ("Тестовая оснастка консоли", "Разработчики консоли", "1.2.3.4"):
            assert text in text_of(d, about), text_of(d, about)
        wait.until(lambda x: x.execute_script(
            "return [...document.querySelectorAll(\"[data-kind='dialog'] img.picture\")]"
            ".filter(i => i.complete && i.naturalWidth > 0).length") == 2)
        d.save_screenshot(os.path.join(shots, "console-about.png"))
        act(d, "//div[@data-kind='dialog']//button[normalize-space(.)='ОК']")
        wait.until(lambda x: not text_of(x, about))

        # A property sheet laid out as a form, with the page's group framed.
        act(d, "//*[@id='scope']//span[@class='name' and .='Сервер mail01']")
        act(d, "//div[@id='verbs']/button[.='Свойства']")
        sheet = "[data-kind='sheet']"
        wait.until(lambda x: "Имя сервера" in text_of(x, sheet))
        wait.until(lambda x: x.execute_script(
            "const i = document.querySelector(\"[data-kind='sheet'] input[type=text]\");"
            "return i ? i.value : ''") == "mail01")
        act(d, "//div[@data-kind='sheet']//input[@type='text']", "type", "почта-1")
        d.find_element(By.TAG_NAME, "body").click()
        d.save_screenshot(os.path.join(shots, "console-sheet.png"))
        act(d, "//div[@data-kind='sheet']//div[@class='buttons']/button[normalize-space(.)='ОК']")
        wait.until(lambda x: "Сервер почта-1" in tree_names(x))

        schedule_road(d, wait, shots)
        description_road(d, wait, shots)
        print("browser test passed; screenshots in", shots)
        return 0
    finally:
        if d is not None:
            d.quit()
        if proc is not None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(root, ignore_errors=True)
        if profile:
            shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
