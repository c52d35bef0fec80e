#!/usr/bin/env python3
"""Loopback stand-in for the info server, for the web strip's tests and benchmark.

Listens on a free port of 127.0.0.1, prints the port on the first line of stdout, serves a few
fixed pages and appends every request it receives to the --log file as one JSON line.
"""
import argparse
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

PAGES = {
    "/clapdeck/showinfo.php": (200, "text/html; charset=utf-8", """<!DOCTYPE html>
<html><head><title>info page</title></head><body>Info</body></html>"""),
    # Records every key press the page receives.
    "/keys.html": (200, "text/html; charset=utf-8", """<!DOCTYPE html>
<html><head><title>keys</title><script>
window.keys = [];
window.addEventListener('keydown', function (e) {
  if (e.key.length !== 1) return;
  window.keys.push((e.ctrlKey ? 'Ctrl+' : '') + (e.shiftKey ? 'Shift+' : '') +
                   (e.altKey ? 'Alt+' : '') + e.key.toUpperCase());
});
</script></head><body>keys</body></html>"""),
    # Far larger than the strip in both directions.
    "/big.html": (200, "text/html; charset=utf-8", """<!DOCTYPE html>
<html><head><title>big</title></head>
<body style="margin:0"><div style="width:3000px;height:3000px;
background:linear-gradient(red,blue)">big</div></body></html>"""),
    # A script that fails, then one that must still run.
    "/script-error.html": (200, "text/html; charset=utf-8", """<!DOCTYPE html>
<html><head><title>script error</title>
<script>window.beforeError = true; nope(); window.notReached = true;</script>
<script>window.afterError = true;</script>
</head><body>script error</body></html>"""),
    # Three click targets side by side across the 715x53 strip, and a pop-up without a gesture.
    "/links.html": (200, "text/html; charset=utf-8", """<!DOCTYPE html>
<html><head><title>links</title><style>
body { margin: 0; display: flex; }
a, div { display: block; width: 238px; height: 53px; }
</style></head><body>
<a id="blank" href="http://elsewhere.clapdeck.invalid/blank" target="_blank">blank</a>
<div id="open" onclick="window.open('https://elsewhere.clapdeck.invalid/open')">open</div>
<div id="other" onclick="window.open('file:///etc/hostname'); window.open('ftp://elsewhere.clapdeck.invalid/x'); window.open('')">other</div>
<script>window.open('http://elsewhere.clapdeck.invalid/no-gesture');
addEventListener('mousemove', () => { window.pointerSeen = true; }, true);</script>
</body></html>"""),
    "/missing.html": (404, "text/html; charset=utf-8", """<!DOCTYPE html>
<html><head><title>server says not found</title></head><body>not found</body></html>"""),
    "/download": (200, "application/octet-stream", "0123456789" * 1000),
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_file = None
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        parts = urlsplit(self.path)
        record = {
            "method": self.command,
            "path": parts.path,
            "query": parts.query,
            "host": self.headers.get("Host"),
            "content_length": self.headers.get("Content-Length"),
            "transfer_encoding": self.headers.get("Transfer-Encoding"),
            "body": len(body),
        }
        with Handler.lock, open(Handler.log_file, "a", encoding="utf-8") as log:
            log.write(json.dumps(record) + "\n")

        status, ctype, text = PAGES.get(parts.path, (404, "text/plain", "no such page"))
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        if parts.path == "/download":
            self.send_header("Content-Disposition", 'attachment; filename="download.bin"')
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_HEAD = do_PUT = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    Handler.log_file = args.log
    open(args.log, "w").close()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
