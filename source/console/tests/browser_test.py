#!/usr/bin/env python3
"""The administration console on a machine root as the installation lays it out, in
headless Chromium: scripts/install.sh installs this build into a fresh root, the
installed tvgconsole loads the snap-in TVGAdmin it registered, and the page shows the
root node and the About box with the snap-in's description, maker, version and
images. Screenshots go to the folder given.

usage: browser_test.py <bin folder> <screenshot folder> <source folder>
"""
import contextlib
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


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def address_of(proc):
    """The page's address from the console's first line, within a minute."""
    if not shell.select.select([proc.stdout], [], [], 60)[0]:
        raise RuntimeError("tvgconsole printed no address")
    first = proc.stdout.readline()
    at = first.find("http://")
    if at < 0:
        raise RuntimeError("tvgconsole said: " + first)
    return first[at:].strip()


def main():
    bindir, shots, source = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    with contextlib.ExitStack() as cleanup:
        root = tempfile.mkdtemp(prefix="tvgadmin-browser-")
        cleanup.callback(shutil.rmtree, root, ignore_errors=True)
        prog = install(source, bindir, root)
        # Started as the run command's welcome text says: its own snap-in by default.
        proc = subprocess.Popen([os.path.join(prog, "tvgconsole"), "--file",
                                 os.path.join(root, "console.tvgc")],
                                env=dict(os.environ, TVG_ROOT=root), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        cleanup.callback(stop, proc)
        address = address_of(proc)
        d, opts = shell.browser()
        for a in opts.arguments:
            if a.startswith("--user-data-dir="):
                cleanup.callback(shutil.rmtree, a.split("=", 1)[1], ignore_errors=True)
        cleanup.callback(d.quit)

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


if __name__ == "__main__":
    sys.exit(main())
