#!/usr/bin/env python3
"""The console in headless Chromium: the page shows the snap-in's tree, a message box
answered by clicking, the About box and a property sheet. Screenshots go to the folder
given as the second argument.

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
    subprocess.run([os.path.join(bindir, "tvgregsvr"), "-s",
                    os.path.join(bindir, "libtvgtestsnapin.so")], env=env, check=True, timeout=60)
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
        except (StaleElementReferenceException, NoSuchElementException,
                ElementClickInterceptedException, ElementNotInteractableException):
            if time.time() > end:
                raise
            time.sleep(0.1)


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
