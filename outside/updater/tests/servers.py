#!/usr/bin/env python3
"""Loopback servers for the updater's download tests, one per process:

  servers.py http DIR LOG           serves DIR over HTTP
  servers.py https DIR LOG CERT KEY serves DIR over HTTPS with that certificate
  servers.py ftp DIR LOG            serves DIR over anonymous, read-only FTP
  servers.py proxy LOG [USER PASS]  an HTTP proxy (absolute-form GET), with Basic
                                    authentication when USER and PASS are given
  servers.py stall LOG              accepts connections and never answers

Each listens on 127.0.0.1 on a port the system picks, prints "PORT <n>" on its
standard output once it listens, writes one line per request (FTP: per data-channel
command) to LOG, and exits when its standard input closes, so that it never outlives
the test that started it.
"""
import base64
import functools
import http.server
import logging
import os
import socket
import sys
import threading
import urllib.request


def note(log, line):
    with open(log, "a", encoding="utf-8") as f:
        f.write(line + "\n")


def ready(port):
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()


def exit_with_stdin():
    def watch():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def serve_http(folder, log, cert=None, key=None):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            note(log, "GET " + self.path)
            super().do_GET()

    handler = functools.partial(Handler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    if cert:
        import ssl

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    ready(server.server_address[1])
    server.serve_forever()


def serve_ftp(folder, log):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.log import config_logging
    from pyftpdlib.servers import FTPServer

    config_logging(level=logging.WARNING)

    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(folder, perm="elr")

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            if cmd in ("PASV", "EPSV", "PORT", "EPRT", "RETR"):
                note(log, cmd)
            return super().pre_process_command(line, cmd, arg)

    Handler.authorizer = authorizer
    Handler.banner = "ready"
    server = FTPServer(("127.0.0.1", 0), Handler)
    ready(server.address[1])
    server.serve_forever()


def serve_proxy(log, user=None, password=None):
    expected = None
    if user is not None:
        expected = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if expected and self.headers.get("Proxy-Authorization") != expected:
                note(log, "REFUSED " + self.path)
                self.send_response(407)
                self.send_header("Proxy-Authenticate", 'Basic realm="proxy"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            note(log, "PROXIED " + self.path)
            try:
                with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
                        self.path, timeout=10) as answer:
                    body = answer.read()
                    status = answer.status
            except urllib.error.HTTPError as e:
                body, status = b"", e.code
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ready(server.server_address[1])
    server.serve_forever()


def serve_stall(log):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    ready(listener.getsockname()[1])
    held = []
    while True:
        conn, _ = listener.accept()
        note(log, "ACCEPTED")
        held.append(conn)


def main():
    exit_with_stdin()
    kind = sys.argv[1]
    if kind == "http":
        serve_http(sys.argv[2], sys.argv[3])
    elif kind == "https":
        serve_http(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    elif kind == "ftp":
        serve_ftp(sys.argv[2], sys.argv[3])
    elif kind == "proxy":
        serve_proxy(sys.argv[2], *sys.argv[3:5])
    elif kind == "stall":
        serve_stall(sys.argv[2])
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
