#!/usr/bin/env python3
"""Local HTTPS server that plays an OAuth 2.0 token endpoint and the cloud API
for the cloud connector's tests.

It answers from a script (a JSON file, re-read whenever it changes) and logs
every request, as one JSON line each, before answering it.

Script: {"routes": [{"method": "POST", "path": "/oauth2/v4/token",
                     "responses": [RESPONSE, ...]}, ...],
         "default": RESPONSE}
A route's "path" matches exactly, or as a prefix when it ends with "*". Its
responses are used in order; the last one repeats. RESPONSE is one of
  {"status": 200, "json": {...}}        a JSON body
  {"status": 500, "body": "text"}       a plain body
  {"hang": true}                         never answers (until the server stops)
Without a matching route the "default" response is given (404 when absent).

Log line: {"method": ..., "path": ..., "headers": {name: value}, "body": text}.
The chosen port is written to --port-file once the server listens.
"""
import argparse
import json
import os
import signal
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Script:
    def __init__(self, path):
        self.path = path
        self.stamp = None
        self.data = {}
        self.counters = {}
        self.lock = threading.Lock()

    def _reload(self):
        # The text as well as the time: two rewrites within one tick of the file
        # system's clock share a modification time.
        try:
            mtime = os.stat(self.path).st_mtime_ns
            with open(self.path, encoding="utf-8") as f:
                text = f.read()
        except (OSError, ValueError):
            return
        if (mtime, text) == self.stamp:
            return
        try:
            data = json.loads(text)
        except ValueError:
            return  # a script being rewritten: keep the old one until it parses
        self.data = data
        self.stamp = (mtime, text)
        self.counters = {}

    def response_for(self, method, path):
        with self.lock:
            self._reload()
            for index, route in enumerate(self.data.get("routes", [])):
                want = route.get("path", "")
                if route.get("method", method) != method:
                    continue
                if want.endswith("*"):
                    if not path.startswith(want[:-1]):
                        continue
                elif path != want:
                    continue
                responses = route.get("responses") or [{"status": 200}]
                used = self.counters.get(index, 0)
                self.counters[index] = used + 1
                return responses[min(used, len(responses) - 1)]
            return self.data.get("default", {"status": 404})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass  # the request log is the JSON lines

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        with self.server.log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")
        response = self.server.script.response_for(self.command, self.path)
        if response.get("hang"):
            self.server.stopping.wait(600)
            self.close_connection = True
            return
        if "json" in response:
            payload = json.dumps(response["json"]).encode()
            ctype = "application/json"
        else:
            payload = response.get("body", "").encode()
            ctype = "text/plain"
        self.send_response(int(response.get("status", 200)))
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = _handle


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--script", required=True, help="response script (JSON)")
    parser.add_argument("--log", required=True, help="request log, one JSON line per request")
    parser.add_argument("--port-file", required=True, help="file that receives the port")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free)")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.script = Script(args.script)
    server.log_path = args.log
    server.log_lock = threading.Lock()
    server.stopping = threading.Event()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)

    def stop(signum, frame):
        server.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    server.serve_forever(poll_interval=0.2)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
