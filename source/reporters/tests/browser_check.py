#!/usr/bin/python3
"""Opens report pages in headless Chromium and tells what its console said.

Usage:
  browser_check.py --chromium PATH --profile DIR [--timeout SECONDS]
                   [--page URL SCREENSHOT.png]... [--eval URL EXPRESSION]...

Chromium is started with a fresh profile and its DevTools endpoint on loopback
(a port the system picks); the pages are driven over the DevTools protocol with
nothing but the standard library. For every --page: the page is loaded (a frame set
with its frames), every error its console shows is collected (exceptions,
console.error, log entries of level error, failed loads), and a screenshot is saved.
For every --eval: the page is loaded and the expression's value returned.

Output, one item a line:
  PAGE <url> / FRAMES <count> / ERROR <text> / SHOT <path> <bytes> / EVAL <json> / DONE
Exit code 0 when every page could be checked; 2 when the check itself failed
(Chromium did not start, a time-out). Chromium is always ended.
"""
import argparse
import base64
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.request


class WebSocket:
    """A minimal client of RFC 6455: text frames out (masked), frames in."""

    def __init__(self, url):
        assert url.startswith("ws://")
        hostport, _, path = url[5:].partition("/")
        host, _, port = hostport.partition(":")
        self.sock = socket.create_connection((host, int(port)), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        request = ("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n" % (path, hostport, key))
        self.sock.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("websocket handshake: connection closed")
            head += chunk
        status, _, rest = head.partition(b"\r\n\r\n")
        if b" 101 " not in status.split(b"\r\n")[0]:
            raise RuntimeError("websocket handshake refused: %r" % status[:80])
        self.buffer = rest

    def send(self, text):
        payload = text.encode()
        header = bytearray([0x81])
        n = len(payload)
        if n < 126:
            header.append(0x80 | n)
        elif n < 65536:
            header.append(0x80 | 126)
            header += struct.pack(">H", n)
        else:
            header.append(0x80 | 127)
            header += struct.pack(">Q", n)
        mask = os.urandom(4)
        header += mask
        self.sock.sendall(bytes(header) + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("websocket closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def pending(self, wait):
        if self.buffer:
            return True
        ready, _, _ = select.select([self.sock], [], [], wait)
        return bool(ready)

    def receive(self):
        message = b""
        while True:
            b0, b1 = self._read(2)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            mask = self._read(4) if b1 & 0x80 else None
            data = self._read(n)
            if mask:
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            if opcode == 0x8:
                raise RuntimeError("websocket closed by peer")
            if opcode == 0x9:
                continue
            if opcode in (0x0, 0x1, 0x2):
                message += data
                if b0 & 0x80:
                    return message.decode()


class DevTools:
    def __init__(self, url):
        self.ws = WebSocket(url)
        self.next_id = 0
        self.events = []

    def call(self, method, params=None):
        self.next_id += 1
        mine = self.next_id
        self.ws.send(json.dumps({"id": mine, "method": method, "params": params or {}}))
        while True:
            msg = json.loads(self.ws.receive())
            if msg.get("id") == mine:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            if "method" in msg:
                self.events.append(msg)

    def wait_event(self, method, seconds):
        deadline = time.time() + seconds
        for i, e in enumerate(self.events):
            if e["method"] == method:
                del self.events[i]
                return e
        while time.time() < deadline:
            if not self.ws.pending(max(0.0, deadline - time.time())):
                break
            msg = json.loads(self.ws.receive())
            if msg.get("method") == method:
                return msg
            if "method" in msg:
                self.events.append(msg)
        raise RuntimeError("no %s within %ss" % (method, seconds))

    def drain(self, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline and self.ws.pending(max(0.0, deadline - time.time())):
            msg = json.loads(self.ws.receive())
            if "method" in msg:
                self.events.append(msg)


def errors_of(events):
    out = []
    for e in events:
        m, p = e["method"], e.get("params", {})
        if m == "Runtime.exceptionThrown":
            d = p.get("exceptionDetails", {})
            out.append("exception: " + d.get("exception", {}).get("description", d.get("text", "")))
        elif m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
            out.append("console: " + " ".join(str(a.get("value", a.get("description", "")))
                                              for a in p.get("args", [])))
        elif m == "Log.entryAdded" and p.get("entry", {}).get("level") == "error":
            entry = p["entry"]
            out.append("log: %s %s" % (entry.get("text", ""), entry.get("url", "")))
        elif m == "Network.loadingFailed" and not p.get("canceled"):
            out.append("load failed: %s" % p.get("errorText", ""))
    return out


def count_frames(tree):
    return 1 + sum(count_frames(c) for c in tree.get("childFrames", []))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--chromium", required=True)
    ap.add_argument("--profile", required=True)
    ap.add_argument("--timeout", type=float, default=90)
    ap.add_argument("--page", nargs=2, action="append", default=[], metavar=("URL", "PNG"))
    ap.add_argument("--eval", nargs=2, action="append", default=[], metavar=("URL", "EXPR"))
    args = ap.parse_args()

    os.makedirs(args.profile, exist_ok=True)
    log = open(os.path.join(args.profile, "chromium.log"), "wb")
    browser = subprocess.Popen(
        [args.chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--user-data-dir=" + args.profile, "--remote-debugging-port=0",
         "--remote-debugging-address=127.0.0.1", "--window-size=1280,900", "about:blank"],
        stdout=log, stderr=log, start_new_session=True)

    def stop(*_):
        try:
            os.killpg(browser.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        print("ERROR the check did not finish in time", flush=True)
        sys.exit(2)

    signal.signal(signal.SIGALRM, stop)
    signal.alarm(int(args.timeout))
    try:
        port_file = os.path.join(args.profile, "DevToolsActivePort")
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            if browser.poll() is not None:
                raise RuntimeError("chromium ended with %s" % browser.returncode)
            time.sleep(0.05)
        time.sleep(0.05)
        port = int(open(port_file).read().split()[0])
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port,
                                                   timeout=30))
        page = next(t for t in targets if t.get("type") == "page")
        dt = DevTools(page["webSocketDebuggerUrl"])
        for domain in ("Page", "Runtime", "Log", "Network"):
            dt.call(domain + ".enable")
        dt.call("Emulation.setDeviceMetricsOverride",
                {"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False})

        def load(url):
            dt.events = []
            dt.call("Page.navigate", {"url": url})
            dt.wait_event("Page.loadEventFired", 30)
            dt.drain(0.5)  # late messages of the frames

        for url, png in args.page:
            load(url)
            print("PAGE " + url, flush=True)
            print("FRAMES %d" % count_frames(dt.call("Page.getFrameTree")["frameTree"]))
            for e in errors_of(dt.events):
                print("ERROR " + e.replace("\n", " "))
            shot = base64.b64decode(dt.call("Page.captureScreenshot", {"format": "png"})["data"])
            with open(png, "wb") as f:
                f.write(shot)
            print("SHOT %s %d" % (png, len(shot)), flush=True)
        for url, expression in args.eval:
            load(url)
            result = dt.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
            print("EVAL " + json.dumps(result.get("result", {}).get("value")), flush=True)
        try:
            dt.call("Browser.close")
        except Exception:
            pass
        print("DONE", flush=True)
        code = 0
    except Exception as e:  # the check itself failed
        print("ERROR check failed: %s" % e, flush=True)
        code = 2
    finally:
        signal.alarm(0)
        try:
            browser.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        # The browser's helper processes share its process group.
        try:
            os.killpg(browser.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        browser.wait()
    return code


if __name__ == "__main__":
    sys.exit(main())
