#!/usr/bin/env python3
"""The administration console on a machine root as the installation lays it out, in
headless Chromium: scripts/install.sh installs this build into a fresh root, the
installed tvgconsole loads the snap-in TVGAdmin it registered, and the page shows the
root node and the About box with the snap-in's description, maker, version and
images. Screenshots go to the folder given.

usage: browser_test.py <bin folder> <screenshot folder> <source folder>
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

# The console shell's browser helpers (Chromium, reading and acting on the page).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "hosts", "console", "tests"))
import browser_test as shell  # noqa: E402

from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

PRODUCT = "Quorvanta Mailward для Microsoft Exchange Server 2003"
DESCRIPTION = ("Оснастка, позволяющая управлять приложением Quorvanta Mailward для "
               "Microsoft Exchange Server 2003")
PROVIDER = "ЗАО «Лаборатория Кворванта»"
VERSION = "5.5.1388.0"


def install(source, bindir, root):
    env = dict(os.environ, TVG_ROOT=root)
    subprocess.run(["/bin/bash", os.path.join(source, "scripts", "install.sh"), bindir],
                   env=env, check=True, timeout=240, stdout=subprocess.DEVNULL)
    return os.path.join(root, "c", "Program Files", "TVG4Exchange")


def start_installed_console(prog, root):
    # As the run command's welcome text says to start it: its own snap-in by default.
    env = dict(os.environ, TVG_ROOT=root)
    proc = subprocess.Popen([os.path.join(prog, "tvgconsole"), "--file",
                             os.path.join(root, "console.tvgc")],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ready, _, _ = shell.select.select([proc.stdout], [], [], 60)
    if not ready:
        proc.kill()
        raise RuntimeError("tvgconsole printed no address")
    line = proc.stdout.readline()
    if "http://" not in line:
        proc.kill()
        raise RuntimeError("tvgconsole said: " + line + proc.stderr.read())
    return proc, line[line.index("http://"):].strip()


def main():
    bindir, shots, source = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    root = tempfile.mkdtemp(prefix="tvgadmin-browser-")
    proc = None
    d = None
    profile = None
    try:
        prog = install(source, bindir, root)
        proc, address = start_installed_console(prog, root)
        d, opts = shell.browser()
        profile = [a for a in opts.arguments if a.startswith("--user-data-dir=")][0].split("=", 1)[1]
        wait = WebDriverWait(d, 30)
        d.get(address)
        wait.until(lambda x: PRODUCT in shell.tree_names(x))
        d.save_screenshot(os.path.join(shots, "tvgadmin-root.png"))

        shell.act(d, "//button[@id='about']")
        about = "[data-kind='dialog']"
        wait.until(lambda x: VERSION in shell.text_of(x, about))
        for text in (DESCRIPTION, PROVIDER, VERSION):
            assert text in shell.text_of(d, about), shell.text_of(d, about)
        # The icon and the folder image, drawn.
        wait.until(lambda x: x.execute_script(
            "return [...document.querySelectorAll(\"[data-kind='dialog'] img.picture\")]"
            ".filter(i => i.complete && i.naturalWidth > 0).length") == 2)
        d.save_screenshot(os.path.join(shots, "tvgadmin-about.png"))
        shell.act(d, "//div[@data-kind='dialog']//button[normalize-space(.)='ОК']")
        wait.until(lambda x: not shell.text_of(x, about))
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
