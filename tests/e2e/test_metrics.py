"""The opt-in Prometheus endpoint (--metrics-listen) of both modes on loopback:
every series from the start at 0, scraped totals between the records printed
around them, the round-trip histogram, the tag label, the HTTP surface (404,
GET only, idle and slow connections closed while others are served), address
and bind errors, IPv6, and a real Prometheus scraping both modes."""

import http.client
import json
import math
import os
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import time
import unittest
from datetime import datetime

from echo_peer import EchoPeer
from promserver import PROMETHEUS, PROMTOOL, PromServer
from qbtest import Proc, env_with, free_udp_ports, run, tracer

KEY = 4242

CLIENT_COUNTERS = {
    "quillbarrow_client_tracers_sent_total": "sent",
    "quillbarrow_client_echoes_received_total": "received",
    "quillbarrow_client_lost_total": "lost",
    "quillbarrow_client_duplicated_total": "duplicated",
    "quillbarrow_client_reordered_total": "reordered",
    "quillbarrow_client_too_low_total": "too_low",
    "quillbarrow_client_too_high_total": "too_high",
    "quillbarrow_client_send_errors_total": "send_error",
    "quillbarrow_client_recv_errors_total": "recv_error",
}
ICMP = "quillbarrow_client_icmp_unreachable_total"
ICMP_KINDS = {"port": "icmp_port_unreachable", "host": "icmp_host_unreachable",
              "network": "icmp_network_unreachable"}
SERVER_COUNTERS = {
    "quillbarrow_server_packets_received_total": "packets_received",
    "quillbarrow_server_packets_sent_total": "packets_sent",
    "quillbarrow_server_invalid_key_total": "invalid_key",
    "quillbarrow_server_decode_errors_total": "decode_error",
    "quillbarrow_server_recv_errors_total": "recv_error",
    "quillbarrow_server_send_errors_total": "send_error",
}
RTT = "quillbarrow_client_rtt_seconds"
BUCKETS = [25e-6 * 2 ** j for j in range(21)] + [math.inf]
BUILD_INFO = "quillbarrow_build_info"
PROBE_UP = "quillbarrow_client_probe_up"
PROBES_SENT = "quillbarrow_client_probes_sent_total"


def version():
    status, out, _ = run(["--version"])
    assert status == 0 and out.startswith("quillbarrow "), out
    return out.split()[1]


def free_tcp_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def records(proc):
    """The JSON records printed so far, complete lines only."""
    text = proc.stdout()
    text = text[:text.rfind("\n") + 1]
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def epoch(record):
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)", record["timestamp"])
    assert m, record["timestamp"]
    zone = "+00:00" if m[3] == "Z" else m[3]
    return datetime.fromisoformat(m[1] + zone).timestamp() + float("0." + (m[2] or "0"))


def http_request(host, port, method="GET", path="/metrics", timeout=3.0):
    """One request on a fresh connection: (status, content type, body)."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path)
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Type", ""), resp.read().decode()
    finally:
        conn.close()


def raw_request(port, request, host="127.0.0.1"):
    """Sends `request` on a fresh connection and reads the answer to its end:
    (status line, {lower-case header: value}, body bytes)."""
    with socket.create_connection((host, port), timeout=5) as s:
        s.sendall(request)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    return lines[0], {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}, body


def thread_cpu_seconds(pid):
    """{thread id: user + system CPU seconds so far} of process `pid`."""
    hz = os.sysconf("SC_CLK_TCK")
    found = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue
        found[tid] = (int(fields[11]) + int(fields[12])) / hz  # utime and stime
    return found


def scrape(port, host="127.0.0.1"):
    status, ctype, body = http_request(host, port)
    if status != 200 or not ctype.startswith("text/plain"):
        raise AssertionError("scrape of %s:%d: %d %r\n%s" % (host, port, status, ctype, body))
    return body


def wait_endpoint(proc, port, host="127.0.0.1", timeout=10.0):
    """The first answer of the endpoint of `proc` to GET /metrics."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return http_request(host, port, timeout=1.0)
        except (OSError, http.client.HTTPException):
            if proc.p.poll() is not None:
                break
            time.sleep(0.05)
    raise AssertionError("no metrics endpoint on %s:%d; status=%s\nstdout:\n%s\nstderr:\n%s"
                         % (host, port, proc.p.poll(), proc.stdout(), proc.stderr()))


# --- the text format -------------------------------------------------------

SAMPLE_LINE = re.compile(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})?[ \t]+(\S+)(?:[ \t]+(-?\d+))?")
LABEL_PAIR = re.compile(r'[ \t]*([a-zA-Z_][a-zA-Z0-9_]*)[ \t]*=[ \t]*"((?:[^"\\\n]|\\[\\"n])*)"[ \t]*(,?)')


def parse_labels(text):
    labels, pos = {}, 0
    while pos < len(text):
        m = LABEL_PAIR.match(text, pos)
        if not m or (not m[3] and m.end() != len(text)):
            raise AssertionError("bad label set {%s}" % text)
        if m[1] in labels:
            raise AssertionError("label %s twice in {%s}" % (m[1], text))
        labels[m[1]] = re.sub(r"\\(.)", lambda e: "\n" if e[1] == "n" else e[1], m[2])
        pos = m.end()
    return labels


class Exposition:
    """A parsed scrape. Every line must be a comment or a sample of the text
    format; `tag` is the value the tag label must have on every series (None:
    no series has one)."""

    def __init__(self, body, tag=None):
        if not body.endswith("\n"):
            raise AssertionError("exposition does not end with a newline:\n" + body)
        self.body = body
        self.types, self.helps, self.values = {}, {}, {}
        for line in body.splitlines():
            if not line.strip():
                continue
            if line.startswith("#"):
                parts = line.split(None, 3)
                if len(parts) >= 3 and parts[1] in ("TYPE", "HELP"):
                    table = self.types if parts[1] == "TYPE" else self.helps
                    if parts[2] in table:
                        raise AssertionError("second %s line for %s" % (parts[1], parts[2]))
                    table[parts[2]] = parts[3] if len(parts) > 3 else ""
                continue
            m = SAMPLE_LINE.fullmatch(line)
            if not m:
                raise AssertionError("not a sample line: %r" % line)
            labels = parse_labels(m[2] or "")
            if labels.pop("tag", None) != tag:
                raise AssertionError("tag label should be %r: %r" % (tag, line))
            key = (m[1], frozenset(labels.items()))
            if key in self.values:
                raise AssertionError("series twice: %r" % line)
            self.values[key] = float(m[3])

    def get(self, name, **labels):
        key = (name, frozenset(labels.items()))
        if key not in self.values:
            raise AssertionError("no series %s%s in:\n%s" % (name, labels or "", self.body))
        return self.values[key]

    def names(self):
        return {name for name, _ in self.values}

    def buckets(self):
        """[(le, cumulative count)] of the round-trip histogram, by le."""
        found = []
        for (name, labels), v in self.values.items():
            if name == RTT + "_bucket":
                lbl = dict(labels)
                if set(lbl) != {"le"}:
                    raise AssertionError("bucket labels %r" % lbl)
                found.append((float(lbl["le"]), v))
        return sorted(found)


def counter_fields(mode):
    """(series name, labels, record field) of every counter of a mode."""
    if mode == "server":
        return [(n, {}, f) for n, f in SERVER_COUNTERS.items()]
    return [(n, {}, f) for n, f in CLIENT_COUNTERS.items()] + \
        [(ICMP, {"kind": k}, f) for k, f in ICMP_KINDS.items()]


# --- processes -------------------------------------------------------------

class MetricsCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.version = version()

    def proc(self, args, env=None):
        """A Proc stopped (by its pid) and its output files closed at the end of the test."""
        p = Proc(args, env)
        self.addCleanup(p.err.close)
        self.addCleanup(p.out.close)
        self.addCleanup(p.kill)
        return p

    def stop(self, proc):
        """SIGINT once the run waits for it (it has printed a record: the
        endpoint is up earlier than that), then the exit status."""
        proc.wait_for(lambda p: p.stdout().strip() != "", timeout=20, what="a record")
        return proc.interrupt()

    def start_server(self, sessions=2, extra=(), metrics_port=None, metrics=None):
        base = free_udp_ports(sessions)
        port = metrics_port or free_tcp_port()
        srv = self.proc(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", str(sessions),
                         "--metrics-listen", metrics or "127.0.0.1:%d" % port, "--output", "json", *extra,
                         "127.0.0.1"])
        return srv, base, port

    def start_client(self, base, sessions=2, rate=50, extra=(), metrics_port=None):
        port = metrics_port or free_tcp_port()
        cli = self.proc(["--key", str(KEY), "--base-port", str(base), "--num-sessions", str(sessions),
                         "--rate", str(rate), "--metrics-listen", "127.0.0.1:%d" % port, "--output", "json",
                         *extra, "127.0.0.1"])
        return cli, port

    def check_series(self, exp, mode):
        """Every series of the mode is there with its type; none of the other mode."""
        self.assertEqual(exp.get(BUILD_INFO, version=self.version), 1.0)
        self.assertIn(exp.types.get(BUILD_INFO), ("gauge", "untyped"))
        for name, labels, _ in counter_fields(mode):
            exp.get(name, **labels)
            self.assertEqual(exp.types.get(name), "counter", name)
        other = "client" if mode == "server" else "server"
        self.assertEqual({n for n in exp.names() if n.startswith("quillbarrow_%s_" % other)}, set())
        if mode == "client":
            self.assertIn(exp.get(PROBE_UP), (0, 1))
            self.assertEqual(exp.types.get(PROBE_UP), "gauge")
            exp.get(PROBES_SENT)
            self.assertEqual(exp.types.get(PROBES_SENT), "counter")
            self.assertEqual(exp.types.get(RTT), "histogram")
            buckets = exp.buckets()
            self.assertEqual(len(buckets), len(BUCKETS), buckets)
            for (le, _), want in zip(buckets, BUCKETS):
                self.assertTrue(le == want or math.isclose(le, want, rel_tol=1e-9), (le, want))
            counts = [c for _, c in buckets]
            self.assertEqual(counts, sorted(counts), "buckets must be cumulative")
            self.assertEqual(counts[-1], exp.get(RTT + "_count"))
            exp.get(RTT + "_sum")

    def bracketed_scrape(self, proc, port, delay=0.0, tag=None):
        """Scrapes right after (plus `delay`) a fresh record, then waits for
        the next one: (record before, Exposition, record after)."""
        for _ in range(3):
            n = len(records(proc))
            proc.wait_for(lambda p: len(records(p)) > n, what="a fresh record")
            time.sleep(delay)
            m = len(records(proc))
            body = scrape(port)
            if len(records(proc)) == m:
                break
        else:
            self.fail("no scrape fell between two records")
        proc.wait_for(lambda p: len(records(p)) > m, what="the next record")
        recs = records(proc)
        return recs[m - 1], Exposition(body, tag), recs[m]

    def assert_between(self, exp, before, after, mode):
        for name, labels, field in counter_fields(mode):
            value = exp.get(name, **labels)
            self.assertTrue(before[field] <= value <= after[field],
                            "%s%s=%s not within records %s..%s" % (name, labels, value, before[field], after[field]))

    def assert_histogram(self, exp, before, after, recs, duplicates=0):
        """The round trips in the histogram agree with the records: count within
        the received totals (less duplicates, which may carry no round trip),
        empty below the least round trip printed, full from the largest, and
        the mean between the two."""
        buckets = exp.buckets()
        count, total = exp.get(RTT + "_count"), exp.get(RTT + "_sum")
        self.assertTrue(before["received"] - duplicates <= count <= after["received"],
                        (before["received"], count, after["received"]))
        self.assertGreater(count, 0)
        seen = [r for r in recs if r["rtt_max_ns"] > 0]
        lo = min(r["rtt_min_ns"] for r in seen) / 1e9
        hi = max(r["rtt_max_ns"] for r in seen) / 1e9
        self.assertTrue(lo * (1 - 1e-6) <= total / count <= hi * (1 + 1e-6), (lo, total / count, hi))
        for le, c in buckets:
            if le < lo * (1 - 1e-9):
                self.assertEqual(c, 0, "bucket le=%g below the least round trip %g" % (le, lo))
            if le >= hi * (1 + 1e-9):
                self.assertEqual(c, count, "bucket le=%g above the largest round trip %g" % (le, hi))


class DirectScrapes(MetricsCase):
    def test_every_series_is_there_at_zero_from_the_start(self):
        srv, _, sport = self.start_server()
        status, ctype, body = wait_endpoint(srv, sport)
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/plain"), ctype)
        exp = Exposition(body)  # no --tag: no tag label anywhere
        self.check_series(exp, "server")
        for name, labels, _ in counter_fields("server"):
            self.assertEqual(exp.get(name, **labels), 0, name)

        # Clients whose Tracers (or probes) reach sockets that never answer:
        # no echo, no ICMP, nothing lost before the 5 s ring timeout. One
        # sends at once; one is still probing, so it has sent no Tracer.
        sinks = []
        for _ in range(2):
            sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(sink.close)
            sink.bind(("127.0.0.1", 0))
            sink.settimeout(2)
            sinks.append(sink)
        cli, cport = self.start_client(sinks[0].getsockname()[1], sessions=1, rate=20,
                                       extra=["--no-probe", "--timeout", "5"])
        probing, pport = self.start_client(sinks[1].getsockname()[1], sessions=1, rate=20, extra=["--timeout", "5"])
        for proc, port, when in [(cli, cport, "at start"), (cli, cport, "after a record"),
                                 (probing, pport, "while probing")]:
            if when == "after a record":
                cli.wait_for(lambda p: len(records(p)) >= 1, what="a record")
            status, _, body = wait_endpoint(proc, port, timeout=5)
            self.assertEqual(status, 200)
            exp = Exposition(body)
            self.check_series(exp, "client")
            for name, labels, _ in counter_fields("client"):
                if name != "quillbarrow_client_tracers_sent_total" or when == "while probing":
                    self.assertEqual(exp.get(name, **labels), 0, (when, name, labels))
            self.assertEqual([c for _, c in exp.buckets()], [0] * len(BUCKETS), when)
            self.assertEqual((exp.get(RTT + "_count"), exp.get(RTT + "_sum")), (0, 0), when)
            if when == "after a record":
                self.assertGreater(exp.get("quillbarrow_client_tracers_sent_total"), 0)
            # Still probing: down, with the probes counted; --no-probe: up, none sent.
            probing_now = when == "while probing"
            self.assertEqual(exp.get(PROBE_UP), 0 if probing_now else 1, when)
            if probing_now:
                self.assertGreaterEqual(exp.get(PROBES_SENT), 1)
            else:
                self.assertEqual(exp.get(PROBES_SENT), 0, when)
        for sink in sinks:
            self.assertEqual(len(sink.recv(100)), 32)  # a Tracer, or a probe
        self.assertIn("Probe sent 32 bytes", probing.stderr())
        # A run that is still probing has not started waiting for the
        # interrupt: SIGINT ends it by the signal's default action.
        self.assertEqual(probing.interrupt(), -signal.SIGINT)
        self.assertEqual(self.stop(cli), 0)
        self.assertEqual(self.stop(srv), 0)

    def test_scrapes_lie_between_the_records_of_a_tagged_pair(self):
        tag = 'lab 7 "east"\\rack'
        srv, base, sport = self.start_server(sessions=4, extra=["--tag", tag])
        wait_endpoint(srv, sport)
        cli, cport = self.start_client(base, sessions=4, rate=100, extra=["--tag", tag])
        # Rejected datagrams, so that the server's error counters are not all 0.
        bad = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(bad.close)
        for i in range(3):
            bad.sendto(tracer(i + 1, KEY + 1, 1), ("127.0.0.1", base + 1))
        for size in (31, 5):
            bad.sendto(tracer(9, KEY, 1)[:size], ("127.0.0.1", base + 2))
        srv.wait_for(lambda p: any(r["invalid_key"] == 3 and r["decode_error"] == 2 for r in records(p)),
                     what="the rejections in a record")
        cli.wait_for(lambda p: len(records(p)) >= 1, what="a client record")

        before, exp, after = self.bracketed_scrape(srv, sport, tag=tag)
        self.check_series(exp, "server")
        self.assert_between(exp, before, after, "server")
        self.assertEqual((exp.get("quillbarrow_server_invalid_key_total"),
                          exp.get("quillbarrow_server_decode_errors_total")), (3, 2))
        self.assertGreater(exp.get("quillbarrow_server_packets_received_total"), 200)

        # Right after a record, and in the middle of an interval.
        for delay in (0.0, 0.5):
            before, exp, after = self.bracketed_scrape(cli, cport, delay=delay, tag=tag)
            self.check_series(exp, "client")
            self.assert_between(exp, before, after, "client")
            self.assertGreater(exp.get("quillbarrow_client_echoes_received_total"), 0)
            recs = records(cli)
            self.assert_histogram(exp, before, after, recs[:recs.index(after) + 1])
            self.assertEqual(exp.get(BUILD_INFO, version=self.version), 1)
        self.assertEqual({r["tag"] for r in records(cli) + records(srv)}, {tag})
        self.assertEqual(self.stop(cli), 0)
        self.assertEqual(self.stop(srv), 0)

    def test_client_counters_map_to_their_series(self):
        # A scripted path for the first 60 Tracers, plain echoes afterwards:
        # 6 dropped, 12 duplicated, one reordered, two too high, one too low.
        held = {}

        def script(seq, key, payload):
            def echo(s):
                return peer.echo_bytes(s, key, payload)
            if seq > 60:
                return None
            if seq % 10 == 3:
                return []
            if seq % 10 in (5, 7):
                return [echo(seq), echo(seq)]
            if seq == 20:
                held[20] = echo(20)
                return []
            if seq == 21:
                return [echo(21), held.pop(20)]
            if seq in (40, 41):
                return [echo(seq), echo(100000 + seq)]
            if seq == 42:
                return [echo(42), echo(0)]
            return None

        port = free_udp_ports(1)
        peer = EchoPeer([port], script=script)
        self.addCleanup(peer.close)
        cli, cport = self.start_client(port, sessions=1, rate=100, extra=["--no-probe"])
        # And a client whose Tracers meet a closed port.
        closed = free_udp_ports(1)
        icmp, iport = self.start_client(closed, sessions=1, rate=50, extra=["--no-probe"])

        expected = {"lost": 6, "duplicated": 12, "reordered": 1, "too_high": 2, "too_low": 1}
        # The drops are counted lost when their ring slots (128) are reused.
        cli.wait_for(lambda p: any(r["lost"] == 6 for r in records(p)), timeout=15, what="the losses counted")
        before, exp, after = self.bracketed_scrape(cli, cport)
        self.assert_between(exp, before, after, "client")
        for field, want in expected.items():
            self.assertEqual((field, before[field], after[field]), (field, want, want))
        self.assertEqual({f: exp.get("quillbarrow_client_%s_total" % f) for f in expected}, expected)
        recs = records(cli)
        self.assert_histogram(exp, before, after, recs[:recs.index(after) + 1], duplicates=12)

        before, exp, after = self.bracketed_scrape(icmp, iport)
        self.assert_between(exp, before, after, "client")
        self.assertGreater(exp.get(ICMP, kind="port"), 0)
        self.assertEqual(exp.get("quillbarrow_client_echoes_received_total"), 0)
        self.assertEqual(self.stop(cli), 0)
        self.assertEqual(self.stop(icmp), 0)

    def test_other_paths_and_methods_are_refused(self):
        srv, _, sport = self.start_server()
        wait_endpoint(srv, sport)
        for method, path in [("GET", "/other"), ("GET", "/"), ("GET", "/metrics/x"), ("GET", "/metricsx"),
                             ("POST", "/metrics"), ("PUT", "/metrics"), ("DELETE", "/metrics")]:
            with self.subTest(method=method, path=path):
                status, _, body = http_request("127.0.0.1", sport, method, path)
                if method == "GET":
                    self.assertEqual(status, 404)
                else:
                    self.assertFalse(200 <= status < 300, status)
                self.assertNotIn("quillbarrow_server_packets_received_total", body)
        Exposition(scrape(sport))  # still serving
        # A client that closes its sending side after the request (HTTP/1.0
        # style) still gets the answer.
        with socket.create_connection(("127.0.0.1", sport), timeout=5) as s:
            s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
            s.shutdown(socket.SHUT_WR)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:100])
        self.assertIn(b"quillbarrow_server_packets_received_total", answer)
        self.assertEqual(self.stop(srv), 0)

    def test_head_answers_like_get_without_a_body(self):
        srv, _, sport = self.start_server()  # nothing counted: every answer has the same body
        wait_endpoint(srv, sport)
        status, headers, body = raw_request(sport, b"HEAD /metrics HTTP/1.1\r\nHost: qb\r\n\r\n")
        get_status, get_headers, get_body = raw_request(sport, b"GET /metrics HTTP/1.1\r\nHost: qb\r\n\r\n")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b""))
        self.assertEqual((get_status, get_headers), (status, headers))
        self.assertEqual(int(headers["content-length"]), len(get_body))
        self.check_series(Exposition(get_body.decode()), "server")
        # The other answers keep their status; a HEAD request gets none of their bodies.
        for request, want_status, want_body in [
                (b"HEAD /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", b""),
                (b"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", b"not found\n"),
                (b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
                 b"only GET and HEAD\n")]:
            with self.subTest(request=request):
                status, headers, body = raw_request(sport, request)
                self.assertEqual((status, body), (want_status, want_body))
                self.assertEqual(int(headers["content-length"]), len(want_body or b"not found\n"))
                if "405" in status:
                    self.assertEqual(headers["allow"], "GET, HEAD")
        self.assertEqual(self.stop(srv), 0)

    def test_idle_and_slow_connections_are_closed_while_others_are_served(self):
        srv, _, sport = self.start_server()
        wait_endpoint(srv, sport)
        # A dozen connections that never send a byte, a request cut short, and
        # one that trickles a header byte every half second.
        idle = [socket.create_connection(("127.0.0.1", sport), timeout=2) for _ in range(12)]
        partial = socket.create_connection(("127.0.0.1", sport), timeout=2)
        partial.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        trickle = socket.create_connection(("127.0.0.1", sport), timeout=2)
        trickle.sendall(b"GET /metrics HTTP/1.1\r\nX-Slow: ")
        slow = idle + [partial, trickle]
        for s in slow:
            self.addCleanup(s.close)
            s.setblocking(False)
        limit = 10.5
        start = time.monotonic()
        still_open = set(slow)
        served_while_all_open = served = 0
        next_scrape = next_byte = start
        while still_open and time.monotonic() - start < limit:
            now = time.monotonic()
            if now >= next_scrape:
                try:
                    Exposition(scrape(sport))
                except OSError as e:
                    self.fail("a scrape with %d slow connections open failed after %.1f s: %r"
                              % (len(still_open), time.monotonic() - now, e))
                served += 1
                served_while_all_open += len(still_open) == len(slow)
                next_scrape = now + 1.0
            if trickle in still_open and now >= next_byte:
                try:
                    trickle.send(b"a")  # one byte every half second, never the end of the headers
                except OSError:
                    still_open.discard(trickle)
                next_byte = now + 0.5
            ready, _, _ = select.select(list(still_open), [], [], 0.05)
            for s in ready:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    still_open.discard(s)
        self.assertEqual(len(still_open), 0, "%d of %d slow connections still open after %ss (%s)" % (
            len(still_open), len(slow), limit, ["idle" if s in idle else "partial" if s is partial else "trickle"
                                               for s in still_open]))
        self.assertGreaterEqual(served_while_all_open, 1)
        Exposition(scrape(sport))
        self.assertEqual(self.stop(srv), 0)

    def test_unparsable_addresses_are_usage_errors(self):
        base = free_udp_ports(2)
        modes = {"server": ["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "2"],
                 "client": ["--key", str(KEY), "--base-port", str(base), "--num-sessions", "2", "--no-probe"]}
        # The option itself exists: a good address serves in both modes.
        for mode, args in modes.items():
            port = free_tcp_port()
            proc = self.proc([*args, "--metrics-listen", "127.0.0.1:%d" % port, "127.0.0.1"])
            self.assertEqual(wait_endpoint(proc, port)[0], 200, mode)
            self.assertEqual(self.stop(proc), 0)
        for mode, args in modes.items():
            for address in ["127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "[::1", "::1:9000", "host:port", "",
                            "[::1]", "127.0.0.1:port", "256.0.0.1:9464"]:
                with self.subTest(mode=mode, address=address):
                    try:
                        status, out, err = run([*args, "--metrics-listen", address, "127.0.0.1"], timeout=5)
                    except subprocess.TimeoutExpired:
                        self.fail("%r was accepted" % address)
                    self.assertEqual((status, out), (2, ""), err)
                    self.assertIn("--help", err)  # the usage hint

    def test_a_port_in_use_is_an_error_before_any_session(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        sinks = []
        for _ in range(2):
            sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(sink.close)
            sink.bind(("127.0.0.1", 0))
            sink.setblocking(False)
            sinks.append(sink)
        client = ["--key", str(KEY), "--num-sessions", "2"]
        modes = {"server": ["--server", "--key", str(KEY), "--base-port", str(free_udp_ports(2)),
                            "--num-sessions", "2"],
                 "client": client + ["--base-port", str(sinks[0].getsockname()[1]), "--no-probe"],
                 # No answer to its probe must not keep the error from coming.
                 "client probing a silent port": client + ["--base-port", str(sinks[1].getsockname()[1])]}
        for mode, args in modes.items():
            with self.subTest(mode=mode):
                try:
                    status, out, err = run([*args, "--metrics-listen", "127.0.0.1:%d" % port, "--output", "json",
                                            "127.0.0.1"], timeout=5)
                except subprocess.TimeoutExpired as e:
                    err = e.stderr.decode() if isinstance(e.stderr, bytes) else e.stderr
                    self.fail("still running after 5 s with its metrics port taken; stderr:\n%s" % err)
                self.assertEqual((status, out), (1, ""), err)
                self.assertEqual(len([l for l in err.splitlines() if l.startswith("Error: ")]), 1, err)
        # The client with --no-probe sent no Tracer.
        with self.assertRaises(BlockingIOError):
            sinks[0].recv(100)

    def test_a_port_alone_listens_on_every_address_of_both_families(self):
        port = free_tcp_port()
        srv, _, _ = self.start_server(metrics=":%d" % port)
        for host in ["127.0.0.1", "127.0.0.2"] + (["::1"] if ipv6_loopback() else []):
            with self.subTest(host=host):
                status, _, body = wait_endpoint(srv, port, host=host)
                self.assertEqual(status, 200)
                self.check_series(Exposition(body), "server")
        self.assertEqual(self.stop(srv), 0)

    def test_probe_up_until_the_server_answers(self):
        # No server yet: the client probes once a second and sends no Tracer.
        base = free_udp_ports(2)
        cli, cport = self.start_client(base, sessions=2, rate=20)

        def attempts():
            return sum(1 for line in cli.stderr().splitlines() if "Probe sent" in line or "Probe send error" in line)

        wait_endpoint(cli, cport)
        readings = []
        for _ in range(2):
            cli.wait_for(lambda p: attempts() > (readings[-1] if readings else 0), timeout=5, what="another probe")
            low = attempts()
            exp = Exposition(scrape(cport))
            high = attempts()
            self.assertEqual(exp.get(PROBE_UP), 0)
            self.assertTrue(low <= exp.get(PROBES_SENT) <= high, (low, exp.get(PROBES_SENT), high))
            self.assertEqual(exp.get("quillbarrow_client_tracers_sent_total"), 0)
            readings.append(exp.get(PROBES_SENT))
        self.assertGreater(readings[1], readings[0])

        # The server comes: the next probe is answered, and no more are sent.
        srv = self.proc(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "2",
                         "--output", "json", "127.0.0.1"])
        cli.wait_for(lambda p: len(records(p)) >= 1, timeout=10, what="a record once the probe was answered")
        exp = Exposition(scrape(cport))
        self.check_series(exp, "client")
        self.assertEqual(exp.get(PROBE_UP), 1)
        self.assertEqual(exp.get(PROBES_SENT), attempts())
        self.assertGreater(exp.get("quillbarrow_client_tracers_sent_total"), 0)
        self.assertEqual(self.stop(cli), 0)
        self.assertEqual(self.stop(srv), 0)

    @unittest.skipUnless(ipv6_loopback(), "no IPv6 loopback")
    def test_ipv6_loopback(self):
        port = free_tcp_port("::1")
        srv, _, _ = self.start_server(metrics="[::1]:%d" % port)
        status, ctype, body = wait_endpoint(srv, port, host="::1")
        self.assertEqual(status, 200)
        self.check_series(Exposition(body), "server")
        self.assertEqual(self.stop(srv), 0)


def promtool_check(test, body, what):
    """promtool's linter has nothing to say about the exposition."""
    check = subprocess.run([PROMTOOL, "check", "metrics"], input=body, capture_output=True, text=True, timeout=20)
    test.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""), what)


def connected_udp_sockets(pid):
    """{(peer port, local port)} of the connected UDP sockets of process `pid`."""
    out = subprocess.run(["ss", "-u", "-n", "-p", "-H"], capture_output=True, text=True, check=True).stdout
    found = set()
    for line in out.splitlines():
        if "pid=%d," % pid not in line:
            continue
        fields = line.split()
        users = next(i for i, f in enumerate(fields) if f.startswith("users:"))
        local, peer = fields[users - 2], fields[users - 1]
        if peer.endswith(":*"):
            continue
        found.add((int(peer.rsplit(":", 1)[1]), int(local.rsplit(":", 1)[1])))
    return found


@unittest.skipIf(os.environ.get("QB_SANITIZER"),
                 "the sanitizer runtimes need descriptors of their own (UBSan's type check opens a pipe)")
class OutOfDescriptors(MetricsCase):
    def test_the_endpoint_waits_instead_of_spinning_and_the_echoes_go_on(self):
        srv, base, sport = self.start_server()
        wait_endpoint(srv, sport)
        pid = srv.p.pid
        # A few descriptors to spare, then more connections than that: the
        # rest wait in the listen queue, which stays readable.
        spare = 4
        limit = len(os.listdir("/proc/%d/fd" % pid)) + spare
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
        held = []
        for _ in range(spare + 4):
            held.append(socket.create_connection(("127.0.0.1", sport), timeout=2))
            self.addCleanup(held[-1].close)
        warning = "Metrics endpoint cannot accept connections"
        srv.wait_stderr(warning, timeout=3)

        # Well within the 5 s the held connections may live: no thread
        # busy, and every Tracer echoed.
        peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(peer.close)
        peer.settimeout(2)
        tracers = 100
        before, start = thread_cpu_seconds(pid), time.monotonic()
        for seq in range(1, tracers + 1):
            peer.sendto(tracer(seq, KEY, 7), ("127.0.0.1", base))
            self.assertEqual(struct.unpack(">Q", peer.recv(100)[:8])[0], seq)
            time.sleep(0.015)
        elapsed, after = time.monotonic() - start, thread_cpu_seconds(pid)
        busiest = max(after[t] - before.get(t, 0.0) for t in after)
        self.assertLess(busiest, 0.05 * elapsed, "a thread used %.2f s of CPU in %.2f s" % (busiest, elapsed))

        # The peers leave: the endpoint serves again, and said so once.
        for s in held:
            s.close()
        self.assertEqual(wait_endpoint(srv, sport, timeout=5)[0], 200)
        Exposition(scrape(sport))
        srv.wait_stderr("Metrics endpoint accepts connections again", timeout=2)
        self.assertEqual(srv.stderr().count(warning), 1, srv.stderr())
        self.assertEqual(self.stop(srv), 0)
        final = records(srv)[-1]
        self.assertEqual((final["event"], final["packets_received"], final["packets_sent"]),
                         ("final", tracers, tracers))


@unittest.skipUnless(os.access(PROMTOOL, os.X_OK), "Debian's prometheus package (promtool) is not installed")
class SharedServerPorts(MetricsCase):
    def test_sessions_sharing_a_server_port_stay_apart(self):
        # Four sessions against a server of two ports: two sessions per port,
        # told apart by their number in start order and their local port.
        base = free_udp_ports(2)
        srv = self.proc(["--server", "--key", "3", "--base-port", str(base), "--num-sessions", "2", "--output",
                         "json", "127.0.0.1"])
        srv.wait_for(lambda p: len(records(p)) >= 1, what="a server record")
        port = free_tcp_port()
        cli = self.proc(["--key", "3", "--base-port", str(base), "--num-sessions", "4", "--rate", "50",
                         "--per-session", "--metrics-listen", "127.0.0.1:%d" % port, "--output", "json",
                         "127.0.0.1"], env=env_with(QUILLBARROW_LOG="info,quillbarrow::client=debug"))
        cli.wait_for(lambda p: len(records(p)) >= 2, what="two client records")

        # The identities in the records are the client's real flows: the
        # connected sockets the system lists for it, and the session numbers
        # its log lines carry.
        identities = {(s["port"], s["session"], s["local_port"]) for s in records(cli)[-1]["sessions"]}
        self.assertEqual(len(identities), 4, identities)
        self.assertEqual({(p, l) for p, _, l in identities}, connected_udp_sockets(cli.p.pid))
        self.assertEqual(sorted(p for p, _, _ in identities), [base, base, base + 1, base + 1])
        logged = [json.loads(line)["fields"] for line in cli.stderr().splitlines() if line.startswith("{")]
        started = {(int(f["target_addr"].rsplit(":", 1)[1]), f["task_id"])
                   for f in logged if f["message"] == "Starting session"}
        self.assertEqual(started, {(p, n) for p, n, _ in identities})

        promtool_check(self, scrape(port), "per-session exposition")
        before, exp, after = self.bracketed_scrape(cli, port)  # Exposition refuses a series seen twice
        for name, labels, _ in counter_fields("client"):
            found = {(int(lbl["port"]), int(lbl["session"]), int(lbl["local_port"]))
                     for lbl in (dict(k[1]) for k in exp.values if k[0] == name)
                     if lbl.get("kind") == labels.get("kind")}
            self.assertEqual(found, identities, name)
        # Each series lies between the same session's figures in the records
        # printed around the scrape.
        sessions_before = {(s["port"], s["session"], s["local_port"]): s for s in before["sessions"]}
        sessions_after = {(s["port"], s["session"], s["local_port"]): s for s in after["sessions"]}
        for (p, n, l) in identities:
            for name, labels, field in counter_fields("client"):
                value = exp.get(name, port=str(p), session=str(n), local_port=str(l), **labels)
                low, high = sessions_before[p, n, l][field], sessions_after[p, n, l][field]
                self.assertTrue(low <= value <= high, (name, labels, p, n, l, low, value, high))
            self.assertGreater(sessions_after[p, n, l]["received"], 0, (p, n, l))

        self.assertEqual(self.stop(cli), 0)
        self.assertEqual(self.stop(srv), 0)
        recs = records(cli)
        self.assertEqual(recs[-1]["event"], "final")
        for r in recs:
            ids = [(s["port"], s["session"], s["local_port"]) for s in r["sessions"]]
            self.assertEqual(len(ids), 4)
            self.assertEqual(set(ids), identities)
            self.assertEqual(ids, sorted(ids, key=lambda i: (i[0], i[1])))  # by server port, then start order
            for field in list(CLIENT_COUNTERS.values()) + list(ICMP_KINDS.values()):
                self.assertEqual(sum(s[field] for s in r["sessions"]), r[field], field)


@unittest.skipUnless(os.access(PROMETHEUS, os.X_OK) and os.access(PROMTOOL, os.X_OK),
                     "Debian's prometheus package is not installed")
class ScrapedByPrometheus(MetricsCase):
    def test_prometheus_stores_the_totals_the_records_print(self):
        tag, rate, sessions = "prom-e2e", 50, 2
        sport, cport = free_tcp_port(), free_tcp_port()
        server_target, client_target = "127.0.0.1:%d" % sport, "127.0.0.1:%d" % cport
        prom = PromServer(free_tcp_port(), [server_target, client_target])
        self.addCleanup(prom.stop)
        srv, base, _ = self.start_server(sessions=sessions, extra=["--tag", tag], metrics_port=sport)
        wait_endpoint(srv, sport)
        cli, _ = self.start_client(base, sessions=sessions, rate=rate, extra=["--tag", tag], metrics_port=cport)
        wait_endpoint(cli, cport)
        prom.wait_ready()

        # promtool's linter has nothing to say about either exposition.
        cli.wait_for(lambda p: len(records(p)) >= 1, what="a client record")
        for port in (sport, cport):
            promtool_check(self, scrape(port), port)

        def wait(predicate, what, timeout=15.0):
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if predicate():
                    return
                time.sleep(0.2)
            self.fail("timed out waiting for %s\nprometheus:\n%s" % (what, prom.logs()))

        sent, received = "quillbarrow_client_tracers_sent_total", "quillbarrow_server_packets_received_total"
        wait(lambda: len(prom.samples(sent)[0].get(client_target, [])) >= 2, "two client samples")
        up = {r["metric"]["instance"]: r["value"][1] for r in prom.query("up")}
        self.assertEqual(up, {server_target: "1", client_target: "1"})
        info = {r["metric"]["instance"]: (r["metric"]["version"], r["metric"]["tag"])
                for r in prom.query(BUILD_INFO)}
        self.assertEqual(info, {server_target: (self.version, tag), client_target: (self.version, tag)})

        self.assertEqual(self.stop(cli), 0)
        stopped = time.time()
        # The server is quiet now; Prometheus scrapes it again.
        wait(lambda: any(t > stopped + 0.5 for t, _ in prom.samples(received)[0].get(server_target, [])),
             "a server sample after the client stopped", timeout=10)
        self.assertEqual(self.stop(srv), 0)

        client_recs, server_recs = records(cli), records(srv)
        self.assertEqual(client_recs[-1]["event"], "final")
        self.assertEqual(server_recs[-1]["event"], "final")
        client_samples = prom.samples(sent)[0][client_target]
        server_samples, labels = prom.samples(received)
        server_samples = server_samples[server_target]
        self.assertEqual(labels[server_target]["tag"], tag)
        # Each stored sample lies between the records printed half a second
        # before and after its scrape.
        for recs, samples, field in [(client_recs, client_samples, "sent"),
                                     (server_recs, server_samples, "packets_received")]:
            for t, v in samples:
                lower = max((r[field] for r in recs if epoch(r) <= t - 0.5), default=0)
                upper = min((r[field] for r in recs if epoch(r) >= t + 0.5), default=recs[-1][field])
                self.assertTrue(lower <= v <= upper, (field, t, lower, v, upper))
        # The client's last sample is at most two scrape intervals of Tracers
        # behind its final total.
        final_sent = client_recs[-1]["sent"]
        last = client_samples[-1][1]
        self.assertTrue(final_sent - rate * sessions * 2 <= last <= final_sent, (last, final_sent))
        self.assertGreater(last, client_samples[0][1])
        # After the client stopped, the server's samples are its final total exactly.
        quiet = [v for t, v in server_samples if t > stopped + 0.5]
        self.assertTrue(quiet)
        self.assertEqual(set(quiet), {server_recs[-1]["packets_received"]})
        self.assertGreater(server_recs[-1]["packets_received"], rate * sessions)


if __name__ == "__main__":
    unittest.main()
