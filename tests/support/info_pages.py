"""A loopback stand-in for the info server, in the test's own process: answers every GET with
a small page (or, for a path in `files`, that file's content type and bytes) and notes each
path asked for and when it arrived (CLOCK_MONOTONIC, ns)."""
import http.server
import os
import threading
import time

PAGE = (b"<!DOCTYPE html><html><head><title>info page</title></head>"
        b"<body>Info</body></html>")


class InfoPages:
    def __init__(self, page=PAGE, files=None):
        self.arrivals = []  # (ns, path)
        arrivals = self.arrivals
        files = files or {}

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):  # noqa: N802 (the http.server name)
                arrivals.append((time.monotonic_ns(), self.path))
                ctype, body = files.get(self.path, ("text/html; charset=utf-8", page))
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def paths(self):
        return [path for _, path in self.arrivals]

    def since(self, t0_ns):
        return [(t, path) for t, path in self.arrivals if t >= t0_ns]

    def env(self):
        """For the board: Chromium sends every host name to this server; as root it needs its
        sandbox off."""
        env = {"QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu --host-resolver-rules=\"MAP * "
               "127.0.0.1:%d\"" % self.port}
        if os.geteuid() == 0:
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        return env

    def close(self):
        self.server.shutdown()
        self.server.server_close()
