"""A real Prometheus (Debian's package) on loopback for the end-to-end tests:
its own configuration and storage in a temporary folder, a 1 s scrape and
rule evaluation interval, queries and alerts through its HTTP API, and a
bounded stop of the process it started. It may run inside a test's network
namespace, to scrape a client that lives there."""

import contextlib
import json
import os
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

PROMETHEUS = "/usr/bin/prometheus"
PROMTOOL = "/usr/bin/promtool"

CONFIG = """global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files: [{rules}]
scrape_configs:
  - job_name: quillbarrow
    static_configs:
      - targets: [{targets}]
"""


class PromServer:
    def __init__(self, port, targets, rules=(), netns=None):
        """port: the loopback port of its web API; targets: "HOST:PORT" strings;
        rules: rule files to load; netns: a netns.Netns to run in (its API is
        then reached from inside that namespace)."""
        self.port = port
        self.netns = netns
        self.dir = tempfile.TemporaryDirectory(prefix="qb-prometheus-")
        config = os.path.join(self.dir.name, "prometheus.yml")
        with open(config, "w") as f:
            f.write(CONFIG.format(targets=", ".join("'%s'" % t for t in targets),
                                  rules=", ".join("'%s'" % r for r in rules)))
        self.config = config
        self.log = tempfile.TemporaryFile(mode="w+")
        self.start()

    def start(self):
        argv = [PROMETHEUS, "--config.file=" + self.config,
                "--storage.tsdb.path=" + os.path.join(self.dir.name, "data"),
                "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"]
        start = self.netns.popen if self.netns else subprocess.Popen
        self.p = start(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)

    def _free_port(self):
        with self.netns.entered() if self.netns else contextlib.nullcontext():
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                return s.getsockname()[1]

    def logs(self):
        self.log.seek(0)
        return self.log.read()

    def _get(self, path, timeout=5.0):
        with self.netns.entered() if self.netns else contextlib.nullcontext():
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path), timeout=timeout) as r:
                return r.status, r.read().decode()

    def wait_ready(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        moves = 0
        while time.monotonic() < deadline:
            if self.p.poll() is not None:
                # A free port picked earlier may have gone to another
                # process's connection since (tests run side by side): the
                # API moves to another one, a few times at most.
                if "address already in use" in self.logs() and moves < 3:
                    moves += 1
                    self.port = self._free_port()
                    self.start()
                    continue
                raise AssertionError("prometheus exited with %s:\n%s" % (self.p.returncode, self.logs()))
            try:
                if self._get("/-/ready", timeout=1.0)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise AssertionError("prometheus not ready within %ss:\n%s" % (timeout, self.logs()))

    def query(self, expr):
        """The result list of an instant query evaluated now."""
        status, body = self._get("/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
        reply = json.loads(body)
        if status != 200 or reply.get("status") != "success":
            raise AssertionError("query %r failed: %s" % (expr, body))
        return reply["data"]["result"]

    def alerts(self):
        """Every pending or firing alert: [{"labels", "state", "value", ...}]."""
        status, body = self._get("/api/v1/alerts")
        reply = json.loads(body)
        if status != 200 or reply.get("status") != "success":
            raise AssertionError("alerts failed: %s" % body)
        return reply["data"]["alerts"]

    def samples(self, name, window="5m"):
        """Every stored sample of `name` in the window: {instance: [(unix time, value)]}
        plus the labels of each series: {instance: labels}."""
        series, labels = {}, {}
        for r in self.query("%s[%s]" % (name, window)):
            inst = r["metric"]["instance"]
            series[inst] = [(float(t), float(v)) for t, v in r["values"]]
            labels[inst] = r["metric"]
        return series, labels

    def stop(self, timeout=10.0):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.log.close()
        self.dir.cleanup()
