"""A scriptable HTTP(S) collector for end-to-end tests (standard library only).

It listens on 127.0.0.1, records every request and answers from a script of
responses, one item per request, then with the default status (200).

In-process use (from another test module in this directory):

    from collector import Collector

    with Collector(script=[{"status": 500}, {"status": 200}]) as c:
        ... make the program post to c.url (http://127.0.0.1:PORT/collect) ...
        requests = c.wait_for_requests(2, timeout=5)
        requests[0]["body"], requests[0]["headers"], c.header(requests[0], "content-type")

As a subprocess (any test language):

    python3 collector.py [--host 127.0.0.1] [--port 0] [--tls] [--record FILE]
                         [--script JSON] [--default-status 200] [--lifetime 600]
                         [--parent PID]

prints "PORT <n>" on standard output once it listens (with --tls first
"CERT <path>", the self-signed certificate), appends every request to FILE as
one JSON line, and serves until SIGTERM or SIGINT, until its parent process
ends, or for --lifetime seconds at most.

Script items (JSON objects; all keys optional):
    status       HTTP status, default 200
    body         response body as text (UTF-8); body_hex gives raw bytes instead
    headers      object of extra response headers
    retry_after  shorthand for a Retry-After header (text, sent as given)
    location     shorthand for a Location header (for redirects)
    stall        seconds to wait before answering (to exceed a client's time limit)
    repeat       use the item this many times, default 1
    for_secs     use the item for every request during this many seconds from
                 the first request it answers (in place of repeat)

Recorded request (dict / JSON line): method, path, headers (list of
[name, value] in the order received), body (UTF-8 text, invalid bytes
replaced), body_hex, client_port (equal ports mean a reused connection),
status (the status answered) and time (seconds since the epoch, when the
request was complete).

Control endpoints, never recorded:
    GET  /_requests  JSON array of the recorded requests
    POST /_control   {"reset": true} clears script and records;
                     {"script": [...]} appends items to the script
"""

import argparse
import http.server
import json
import os
import shutil
import signal
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

DEFAULT_PATH = "/collect"


def _make_self_signed_cert(directory):
    """Creates a self-signed certificate for 127.0.0.1 with the openssl command."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    return cert, key


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so connection reuse is visible

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            self.request.do_handshake()  # a refused handshake ends this connection only
            self.request.settimeout(None)
        super().setup()

    def log_message(self, *args):
        pass

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def _send(self, status, body=b"", headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def _handle(self):
        body = self._read_body()
        owner = self.server.owner
        if self.path == "/_requests":
            self._send(200, json.dumps(owner.requests()).encode(), {"Content-Type": "application/json"})
            return
        if self.path == "/_control":
            command = json.loads(body or b"{}")
            if command.get("reset"):
                owner.reset()
            owner.add_script(command.get("script", []))
            self._send(204)
            return
        item = owner._next_item()
        status = int(item.get("status", owner.default_status))
        owner._record({
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "body_hex": body.hex(),
            "client_port": self.client_address[1],
            "status": status,
            "time": time.time(),
        })
        if item.get("stall"):
            time.sleep(float(item["stall"]))
        headers = dict(item.get("headers", {}))
        if "retry_after" in item:
            headers["Retry-After"] = item["retry_after"]
        if "location" in item:
            headers["Location"] = item["location"]
        payload = bytes.fromhex(item["body_hex"]) if "body_hex" in item else item.get("body", "").encode()
        try:
            self._send(status, payload, headers)
        except OSError:
            pass  # the client gave up (time limit) and closed the connection

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _handle


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def get_request(self):
        sock, address = super().get_request()
        if self.tls_context is not None:
            # The handshake runs in the connection's own thread (Handler.setup).
            sock = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        pass  # refused TLS handshakes and vanished clients are expected here


class Collector:
    """The collector, served from a background thread of this process."""

    def __init__(self, script=None, tls=False, host="127.0.0.1", port=0,
                 record_file=None, default_status=200):
        self.default_status = default_status
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._script = []
        self._requests = []
        self._record_file = open(record_file, "a", encoding="utf-8") if record_file else None
        self._tempdir = tempfile.mkdtemp(prefix="qb-collector-") if tls else None
        self.cert_file = None
        self.add_script(script or [])
        self._server = _Server((host, port), _Handler)
        self._server.owner = self
        self._server.tls_context = None
        if tls:
            self.cert_file, key_file = _make_self_signed_cert(self._tempdir)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.cert_file, key_file)
            self._server.tls_context = context
        self.port = self._server.server_address[1]
        scheme = "https" if tls else "http"
        self.base_url = f"{scheme}://127.0.0.1:{self.port}"
        self.url = self.base_url + DEFAULT_PATH
        self._thread = None

    # Script and records ---------------------------------------------------
    def add_script(self, items):
        with self._lock:
            for item in items:
                self._script.extend([dict(item)] * int(item.get("repeat", 1)))

    def reset(self):
        with self._lock:
            self._script.clear()
            self._requests.clear()

    def _next_item(self):
        with self._lock:
            while self._script:
                item = self._script[0]
                if "for_secs" not in item:
                    return self._script.pop(0)
                now = time.monotonic()
                first = item.setdefault("_first_use", now)
                if now - first < float(item["for_secs"]):
                    return item
                self._script.pop(0)
            return {"status": self.default_status}

    def _record(self, request):
        with self._changed:
            self._requests.append(request)
            if self._record_file:
                self._record_file.write(json.dumps(request) + "\n")
                self._record_file.flush()
            self._changed.notify_all()

    def requests(self):
        with self._lock:
            return list(self._requests)

    def wait_for_requests(self, count, timeout=5.0):
        """Waits until at least count requests arrived; returns all of them."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self._requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._changed.wait(left)
            return list(self._requests)

    @staticmethod
    def header(request, name):
        """The first value of a header of a recorded request, or None."""
        for key, value in request["headers"]:
            if key.lower() == name.lower():
                return value
        return None

    # Lifecycle --------------------------------------------------------------
    def serve_forever(self):
        self._server.serve_forever(poll_interval=0.1)

    def start(self):
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)
        self._thread.start()
        return self

    def close(self):
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join(timeout=5)
            self._thread = None
        self._server.server_close()
        if self._record_file:
            self._record_file.close()
            self._record_file = None
        self._remove_tempdir()

    def _remove_tempdir(self):
        if self._tempdir:
            shutil.rmtree(self._tempdir, ignore_errors=True)
            self._tempdir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


def main():
    parser = argparse.ArgumentParser(description="Scriptable test collector")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", action="store_true", help="serve HTTPS with a self-signed certificate")
    parser.add_argument("--record", help="append each request to this file as a JSON line")
    parser.add_argument("--script", default="[]", help="JSON list of response items")
    parser.add_argument("--default-status", type=int, default=200)
    parser.add_argument("--lifetime", type=float, default=600.0,
                        help="end after this many seconds at the latest")
    parser.add_argument("--parent", type=int, default=0,
                        help="end when this process is gone (default: the parent process)")
    args = parser.parse_args()

    collector = Collector(script=json.loads(args.script), tls=args.tls, host=args.host, port=args.port,
                          record_file=args.record, default_status=args.default_status)

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    # A test that dies without stopping its collector must not leave it
    # serving forever: end when the parent goes or the lifetime is over.
    parent = args.parent or os.getppid()

    def parent_alive():
        try:
            os.kill(parent, 0)
        except ProcessLookupError:
            return False
        except PermissionError:
            pass
        return os.getppid() == parent or args.parent != 0

    def watch_parent():
        deadline = time.monotonic() + args.lifetime
        while parent_alive() and time.monotonic() < deadline:
            time.sleep(0.2)
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=watch_parent, daemon=True).start()
    try:
        # PORT comes last: once it is printed everything is ready.
        if collector.cert_file:
            print(f"CERT {collector.cert_file}", flush=True)
        print(f"PORT {collector.port}", flush=True)
    except OSError:
        pass  # the parent stopped reading; it has what it needs
    try:
        collector.serve_forever()
    finally:
        collector._server.server_close()
        collector._remove_tempdir()


if __name__ == "__main__":
    sys.exit(main())
