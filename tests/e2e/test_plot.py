"""quillbarrow-plot on the records of a real run with loss injected: the
series it computes (loss per interval from differenced totals, round trip per
interval, the final record adding loss but no round trip), the same series
from a ClickHouse export of those records, the pictures it writes (loss drawn
in its colour class), and its errors. On generated records: consolidation to
one column per pixel checked column by column, percentile smoke, panels per
target, the loss axis's scale; and the same columns read from a real
ClickHouse server."""

import bisect
import calendar
import hashlib
import json
import math
import os
import random
import re
import secrets
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from qbtest import Proc, free_udp_ports
from test_clickhouse import HAVE_CLICKHOUSE, RECIPE, ClickHouse

HERE = os.path.dirname(os.path.abspath(__file__))
PLOT = os.path.join(HERE, "..", "..", "tools", "quillbarrow-plot")
KEY = 4242
DROP_EVERY = 8           # the relay drops one request in eight: 12.5 % loss
SESSIONS = 2
RATE = 40

# The colours of the loss classes in the picture (class upper bound, colour).
LOSS_CLASS_COLOURS = [(0.0, "#26c000"), (0.01, "#00b8ff"), (0.05, "#0059ff"), (0.10, "#5e00ff"),
                      (0.25, "#a000ff"), (0.50, "#dd00ff"), (1.0, "#ff0000")]


def loss_class_colour(ratio):
    return next(c for bound, c in LOSS_CLASS_COLOURS if ratio <= bound)


def plot(args, stdin=None, timeout=120, env=None):
    p = subprocess.run([PLOT] + list(args), input=stdin, capture_output=True, text=True, timeout=timeout,
                       env=env)
    return p.returncode, p.stdout, p.stderr


def dump(args, stdin=None, env=None):
    status, out, err = plot(list(args) + ["--dump"], stdin=stdin, env=env)
    assert status == 0, err
    return json.loads(out), err


def only_series(d):
    assert len(d["series"]) == 1, [s["target"] or s["tag"] for s in d["series"]]
    return d["series"][0]


def closed_tcp_port():
    """A loopback TCP port nobody listens on (bound and released)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", head
    return struct.unpack(">II", head[16:24])


def run_with_loss():
    """A real server, the impairment relay dropping every DROP_EVERY-th
    request (and delaying echoes by 1-4 ms), and a client through the relay
    until its fifth record, then interrupted. Returns (client stdout, server
    stdout)."""
    base = free_udp_ports(SESSIONS)
    relay_ip = "127.0.0.2"
    tmp = tempfile.mkdtemp()
    try:
        srv = Proc(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", str(SESSIONS),
                    "--output", "json", "--tag", "plot-srv", "127.0.0.1"])
        relay = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "impair_relay.py"), "--listen", relay_ip, "--upstream", "127.0.0.1",
             "--ports", f"{base}-{base + SESSIONS - 1}", "--log", os.path.join(tmp, "relay.json"),
             "--drop-every", str(DROP_EVERY), "--delay-ms", "1", "--jitter-ms", "3"],
            stdout=subprocess.PIPE, text=True)
        cli = None
        try:
            assert relay.stdout.readline().strip() == "relay ready"
            cli = Proc(["--key", str(KEY), "--base-port", str(base), "--num-sessions", str(SESSIONS),
                        "--rate", str(RATE), "--output", "json", "--tag", "plot-e2e", relay_ip])
            cli.wait_for(lambda p: len(p.json_records()) >= 5, timeout=20, what="five client records")
            assert cli.interrupt() == 0, cli.stderr()
            assert srv.interrupt() == 0, srv.stderr()
            return cli.stdout(), srv.stdout()
        finally:
            if cli:
                cli.kill()
            srv.kill()
            if relay.poll() is None:
                relay.terminate()
                relay.wait(timeout=10)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def clickhouse_rows(records):
    """The records as `SELECT * FROM records FORMAT JSONEachRow` gives them
    from the recipe's table: every column of both kinds (0 when absent),
    64-bit integers quoted, and the extra columns of the table."""
    client_keys = ["sent", "received", "lost", "duplicated", "reordered", "too_low", "too_high",
                   "icmp_port_unreachable", "icmp_host_unreachable", "icmp_network_unreachable",
                   "rtt_avg_ns", "rtt_min_ns", "rtt_max_ns"]
    server_keys = ["packets_received", "packets_sent", "invalid_key", "decode_error"]
    rows = []
    for r in records:
        row = {"event": r["event"], "tag": r.get("tag", ""), "timestamp": r["timestamp"],
               "uptime_ms": str(r["uptime_ms"]), "send_error": str(r["send_error"]),
               "recv_error": str(r["recv_error"])}
        for k in client_keys + server_keys:
            row[k] = str(r.get(k, 0))
        row["time"] = r["timestamp"][:19].replace("T", " ")
        row["time_ns"] = int(r["timestamp"][20:29])
        rows.append(row)
    return rows


class PlotOfARealRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.client_out, cls.server_out = run_with_loss()
        cls.client = [json.loads(l) for l in cls.client_out.splitlines() if l.startswith("{")]
        cls.server = [json.loads(l) for l in cls.server_out.splitlines() if l.startswith("{")]
        cls.tmp = tempfile.mkdtemp()
        # The client's and the server's output in one file, with a log line,
        # a blank line and a broken record among them.
        lines = cls.client_out.splitlines()
        mixed = lines[:2] + cls.server_out.splitlines() + ["2025-01-31 INFO not a record", "",
                                                           '{"event":"stats","sent":'] + lines[2:]
        cls.noise = len(cls.server_out.splitlines()) + 3
        cls.mixed = os.path.join(cls.tmp, "mixed.jsonl")
        with open(cls.mixed, "w") as f:
            f.write("\n".join(mixed) + "\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_run_lost_tracers(self):
        final = self.client[-1]
        self.assertEqual(final["event"], "final")
        self.assertGreater(final["lost"], 0, self.client_out)
        self.assertGreater(final["sent"], final["lost"])

    def test_series_differences_the_totals_and_keeps_round_trips_per_interval(self):
        d, err = dump([self.mixed])
        series = only_series(d)
        self.assertEqual(series["tag"], "plot-e2e")
        self.assertFalse(series["consolidated"])
        self.assertEqual(d["skipped"], self.noise)
        # One warning for all the lines that are not client records.
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertRegex(err, rf"warning: skipped {self.noise} lines that are not client records \(first: line 3\)")

        # Fewer records than pixels: one column per record, ending at its time.
        points = series["columns"]
        self.assertEqual([p["end"] for p in points], [r["timestamp"] for r in self.client])
        self.assertEqual({p["records"] for p in points}, {1})
        prev_sent = prev_lost = 0
        for p, r in zip(points, self.client):
            self.assertEqual((p["sent"], p["lost"]), (r["sent"] - prev_sent, r["lost"] - prev_lost), r)
            if p["sent"] or p["lost"]:
                self.assertAlmostEqual(p["loss"], min(1.0, p["lost"] / p["sent"]), places=12)
            else:
                self.assertIsNone(p["loss"])
            prev_sent, prev_lost = r["sent"], r["lost"]
            if r["event"] == "stats" and r["rtt_avg_ns"] > 0:
                self.assertEqual((p["rtt_min_ms"], p["rtt_avg_ms"], p["rtt_max_ms"]),
                                 (r["rtt_min_ns"] / 1e6, r["rtt_avg_ns"] / 1e6, r["rtt_max_ns"] / 1e6))
                # The relay held every echo at least 1 ms.
                self.assertGreaterEqual(p["rtt_min_ms"], 1.0)
            else:
                # The final record's round trip covers the whole run: not an interval.
                self.assertIsNone(p["rtt_avg_ms"], r)
        final = self.client[-1]
        self.assertEqual((series["summary"]["sent"], series["summary"]["lost"]), (final["sent"], final["lost"]))
        self.assertEqual(series["summary"]["rtt_intervals"],
                         sum(1 for r in self.client if r["event"] == "stats" and r["rtt_avg_ns"] > 0))
        self.assertGreater(sum(1 for p in points if p["loss"]), 0)

    def test_a_clickhouse_export_gives_the_same_series(self):
        rows = clickhouse_rows(self.client + self.server)
        random.Random(7).shuffle(rows)   # a query without ORDER BY
        original, _ = dump([self.mixed])
        exported, err = dump([], stdin="".join(json.dumps(r) + "\n" for r in rows))
        self.assertEqual(exported["series"], original["series"])
        # Server rows of the same table (all client columns 0) are not client records.
        self.assertEqual(exported["skipped"], len(self.server))
        self.assertIn(f"skipped {len(self.server)} lines", err)

    def test_png_and_svg_pictures_show_the_loss_classes(self):
        d, _ = dump([self.mixed])
        columns = only_series(d)["columns"]
        png = os.path.join(self.tmp, "run.png")
        status, out, err = plot([self.mixed, "-o", png])
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "")
        self.assertEqual(png_size(png), (1000, 560))
        self.assertGreater(os.path.getsize(png), 10_000)

        svg = os.path.join(self.tmp, "run.svg")
        with open(self.mixed) as f:
            status, _, err = plot(["-o", svg], stdin=f.read())
        self.assertEqual(status, 0, err)
        with open(svg) as f:
            text = f.read()
        self.assertIn("<svg", text)
        self.assertIn("plot-e2e", text)
        # The colours drawn for the data (legend patches aside) are exactly the
        # classes of the intervals' losses: the loss bars in their class, the
        # averages in the class of their interval (0 when the loss is unknown).
        drawn = re.findall(r"(?:fill|stroke): ?(#[0-9a-f]{6})", text)
        legend = {c for _, c in LOSS_CLASS_COLOURS}
        expected = {loss_class_colour(p["loss"]) for p in columns if p["loss"]}
        expected |= {loss_class_colour(p["loss"] or 0.0) for p in columns if p["rtt_avg_ms"] is not None}
        for colour in legend:
            # Each class colour appears once in the legend; more often only when drawn.
            count = drawn.count(colour)
            self.assertEqual(count > 1, colour in expected, (colour, count, expected))


def fixture(runs):
    """Client records for runs given as lists of (uptime_ms, sent, lost)."""
    lines, t = [], 1_738_314_000
    for run in runs:
        for uptime, sent, lost in run:
            t += 1
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".000000123+00:00"
            lines.append(json.dumps({"event": "stats", "lost": lost, "received": sent - lost, "rtt_avg_ns": 2_000_000,
                                     "rtt_max_ns": 3_000_000, "rtt_min_ns": 1_000_000, "sent": sent, "tag": "f",
                                     "timestamp": stamp, "uptime_ms": uptime}))
    return "\n".join(lines) + "\n"


class SeriesEdges(unittest.TestCase):
    def test_restarts_and_a_window_starting_mid_run(self):
        cases = [
            # (name, runs, expected (sent, lost) per point; None where unknown)
            ("one run", [[(1000, 100, 0), (2000, 200, 10), (3000, 300, 10)]],
             [(100, 0), (100, 10), (100, 0)]),
            ("restarted client: totals start again", [[(1000, 100, 5), (2000, 200, 10)], [(1000, 50, 1), (2000, 150, 2)]],
             [(100, 5), (100, 5), (50, 1), (100, 1)]),
            ("records from the middle of a run", [[(61000, 6100, 40), (62000, 6200, 41)]],
             [(None, None), (100, 1)]),
            ("first record late after a slow probe", [[(2059, 85, 0), (3059, 185, 2)]],
             [(85, 0), (100, 2)]),
            ("all lost in an interval", [[(1000, 100, 0), (2000, 200, 120)]],
             [(100, 0), (100, 120)]),
        ]
        for name, runs, expected in cases:
            with self.subTest(name):
                d, err = dump([], stdin=fixture(runs))
                self.assertEqual(err, "")
                columns = only_series(d)["columns"]
                self.assertEqual([(p["sent"], p["lost"]) for p in columns], expected)
                for p in columns:
                    if p["loss"] is not None:
                        self.assertTrue(0.0 <= p["loss"] <= 1.0, p)


class Errors(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.good = os.path.join(self.tmp, "good.jsonl")
        with open(self.good, "w") as f:
            f.write(fixture([[(1000, 100, 0), (2000, 200, 3)]]))
        self.two_tags = os.path.join(self.tmp, "two.jsonl")
        with open(self.two_tags, "w") as f:
            f.write(fixture([[(1000, 100, 0)]]) + fixture([[(1000, 100, 0)]]).replace('"tag": "f"', '"tag": "g"'))
        self.servers = os.path.join(self.tmp, "server.jsonl")
        with open(self.servers, "w") as f:
            f.write('{"decode_error":0,"event":"stats","invalid_key":0,"packets_received":5,"packets_sent":5,'
                    '"recv_error":0,"send_error":0,"timestamp":"2025-01-31T09:05:07.123456789+00:00",'
                    '"uptime_ms":1000}\nlog line\n')

    def test_failures_have_their_status_and_message(self):
        out_dir = os.path.join(self.tmp, "pictures.png")
        os.mkdir(out_dir)
        cases = [
            # (name, args, stdin, status, message on stderr)
            ("no client records", [self.servers, "-o", os.path.join(self.tmp, "x.png")], None, 1,
             "error: no client records in " + self.servers),
            ("empty standard input", ["-o", os.path.join(self.tmp, "x.png")], "", 1,
             "error: no client records in standard input"),
            ("missing input file", [os.path.join(self.tmp, "absent"), "--dump"], None, 1, "error: cannot read"),
            ("output in a missing directory", [self.good, "-o", os.path.join(self.tmp, "no", "x.png")], None, 1,
             "error: cannot write"),
            ("output is a directory", [self.good, "-o", out_dir], None, 1, "error: cannot write"),
            ("unknown target", [self.two_tags, "--target", "10.9.9.9", "--dump"], None, 1,
             "no client records of target '10.9.9.9' (present: 'f', 'g')"),
            ("--since without --clickhouse", [self.good, "--since", "1d", "--dump"], None, 2, "usage:"),
            ("--clickhouse without --since", ["--clickhouse", "http://127.0.0.1:9", "--dump"], None, 2,
             "--clickhouse needs --since"),
            ("a duration that is none", ["--clickhouse", "http://127.0.0.1:9", "--since", "7x", "--dump"], None, 2,
             "not a duration like 90m, 24h or 7d"),
            ("a file and --clickhouse", [self.good, "--clickhouse", "http://127.0.0.1:9", "--since", "1h", "--dump"],
             None, 2, "give a file or --clickhouse, not both"),
            ("ClickHouse not listening", ["--clickhouse", f"http://127.0.0.1:{closed_tcp_port()}", "--since", "1h",
                                          "--dump"], None, 1, "error: cannot reach ClickHouse at http://127.0.0.1:"),
            ("unknown loss scale", [self.good, "--loss-scale", "cubic", "--dump"], None, 2, "usage:"),
            ("unknown tag", [self.good, "--tag", "nope", "--dump"], None, 1, "no client records with tag 'nope'"),
            ("no output", [self.good], None, 2, "usage:"),
            ("unknown format", [self.good, "-o", os.path.join(self.tmp, "x.txt")], None, 2, "usage:"),
            ("unknown option", [self.good, "--colour", "-o", os.path.join(self.tmp, "x.png")], None, 2, "usage:"),
        ]
        for name, args, stdin, status, message in cases:
            with self.subTest(name):
                got, out, err = plot(args, stdin=stdin)
                self.assertEqual(got, status, err)
                self.assertIn(message, err)
                self.assertEqual(out, "")
                self.assertNotIn("Traceback", err)
        self.assertEqual(sorted(os.listdir(self.tmp)), sorted(["good.jsonl", "two.jsonl", "server.jsonl",
                                                               "pictures.png"]))

    def test_without_matplotlib_it_says_what_to_install(self):
        # A package that fails to import stands in for a missing matplotlib.
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        stub = os.path.join(scratch, "matplotlib")
        os.makedirs(stub)
        with open(os.path.join(stub, "__init__.py"), "w") as f:
            f.write("raise ImportError('not installed')\n")
        env = dict(os.environ, PYTHONPATH=os.path.dirname(stub))
        status, out, err = plot([self.good, "-o", os.path.join(scratch, "x.png")], env=env)
        self.assertEqual((status, out), (1, ""))
        self.assertIn("error: drawing needs matplotlib (Debian: apt-get install python3-matplotlib)", err)
        self.assertNotIn("Traceback", err)
        # Reading and summing needs no matplotlib.
        status, out, _ = plot([self.good, "--dump"], env=env)
        self.assertEqual(status, 0)
        self.assertIn('"columns"', out)

    def test_tag_chooses_among_several(self):
        d, _ = dump([self.two_tags, "--tag", "g"])
        self.assertEqual(only_series(d)["tag"], "g")
        self.assertEqual(len(only_series(d)["columns"]), 1)

NS = 1_000_000_000
COLUMNS = 760            # the panels of a picture are 760 pixels wide
SMOKE_INNER, SMOKE_OUTER, MIN_MAX = "#8c8c8c", "#cdcdcd", "#b0b0b0"


def stamp(t_ns):
    s, ns = divmod(t_ns, NS)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(s)) + f".{ns:09d}+00:00"


def stamp_ns(text):
    return calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S")) * NS + int(text[20:29])


def synthetic(n, start_s, seed, tag="syn", target=None, labels=None, percentiles=True, restarts=(), silent=range(0)):
    """n client records, one a second after start_s (with up to 0.2 s of
    jitter), the last one final; the client restarts before each record whose
    index is in `restarts`; the records whose index is in `silent` have no
    round trip (nothing came back). Returns (JSON objects, truth): per record what it
    adds to a picture, known by construction: its time, the Tracers sent and
    lost in its interval, its round trip (min, avg, max) and percentiles (p50,
    p90, p99) in ns, or None."""
    rnd = random.Random(seed)
    records, truth = [], []
    sent = lost = uptime = 0
    for i in range(n):
        t = (start_s + i + 1) * NS + rnd.randrange(NS // 5)
        if i in restarts:
            sent = lost = uptime = 0
        uptime += 1000
        d_sent = rnd.randrange(90, 110)
        d_lost = rnd.choice([0] * 8 + [1, rnd.randrange(d_sent + 1)])
        sent, lost = sent + d_sent, lost + d_lost
        final = i == n - 1
        rec = {"event": "final" if final else "stats", "sent": sent, "lost": lost, "received": sent - lost,
               "tag": tag, "timestamp": stamp(t), "uptime_ms": uptime + 57, "send_error": 0, "recv_error": 0}
        rtt = pct = None
        if rnd.random() < 0.03 or i in silent:      # an interval without a round trip
            rec.update(rtt_min_ns=0, rtt_avg_ns=0, rtt_max_ns=0)
            if percentiles:
                rec.update(rtt_p50_ns=0, rtt_p90_ns=0, rtt_p99_ns=0)
        else:
            lo = rnd.randrange(1_000_000, 5_000_000)
            avg = lo + rnd.randrange(3_000_000)
            hi = avg + rnd.randrange(20_000_000)
            rtt = (lo, avg, hi)
            rec.update(rtt_min_ns=lo, rtt_avg_ns=avg, rtt_max_ns=hi)
            if percentiles:
                p90 = avg + rnd.randrange(hi - avg + 1)
                pct = (avg, p90, p90 + rnd.randrange(hi - p90 + 1))
                rec.update(rtt_p50_ns=pct[0], rtt_p90_ns=pct[1], rtt_p99_ns=pct[2])
        if target is not None:
            rec.update(target=target, labels=labels or {})
        records.append(rec)
        # The final record's round trip covers the whole run, not an interval.
        truth.append({"t": t, "sent": d_sent, "lost": d_lost, "rtt": None if final else rtt,
                      "pct": None if final else pct})
    return records, truth


def jsonl(records):
    return "".join(json.dumps(r) + "\n" for r in records)


def close(a, b):
    return a is None and b is None or a is not None and b is not None and math.isclose(a, b, rel_tol=1e-9)


class ColumnChecks:
    """Compares the columns of a dumped series with a plain computation over
    the generated records each column holds."""

    def assert_columns(self, series, truth):
        columns = series["columns"]
        self.assertLessEqual(len(columns), COLUMNS)
        spans = [(stamp_ns(c["start"]), stamp_ns(c["end"])) for c in columns]
        self.assertEqual(spans, sorted(spans))
        held = [[] for _ in columns]
        if series["consolidated"]:
            widths = {b - a for a, b in spans}
            self.assertEqual(len(widths), 1, widths)
            starts = [a for a, _ in spans]
            for r in truth:
                i = bisect.bisect_right(starts, r["t"]) - 1
                self.assertTrue(i >= 0 and spans[i][0] <= r["t"] < spans[i][1], (stamp(r["t"]), i))
                held[i].append(r)
        else:
            by_end = {b: i for i, (_, b) in enumerate(spans)}
            for r in truth:
                held[by_end[r["t"]]].append(r)
        for c, rs in zip(columns, held):
            with self.subTest(column=c["start"]):
                self.assertEqual(c["records"], len(rs))
                rtt = [r["rtt"] for r in rs if r["rtt"]]
                pct = [r["pct"] for r in rs if r["pct"]]
                sent, lost = sum(r["sent"] for r in rs), sum(r["lost"] for r in rs)
                want = {
                    "sent": sent, "lost": lost,
                    "loss": None if sent == lost == 0 else min(1.0, lost / sent),
                    "rtt_min_ms": min(x[0] for x in rtt) / 1e6 if rtt else None,
                    "rtt_avg_ms": sum(x[1] for x in rtt) / len(rtt) / 1e6 if rtt else None,
                    "rtt_max_ms": max(x[2] for x in rtt) / 1e6 if rtt else None,
                    "rtt_p50_ms": sum(x[0] for x in pct) / len(pct) / 1e6 if pct else None,
                    "rtt_p90_ms": sum(x[1] for x in pct) / len(pct) / 1e6 if pct else None,
                    "rtt_p99_ms": max(x[2] for x in pct) / 1e6 if pct else None,
                }
                got = {k: c[k] for k in want}
                self.assertTrue(all(close(got[k], want[k]) for k in want), (got, want))
        self.assertEqual((series["summary"]["sent"], series["summary"]["lost"]),
                         (sum(r["sent"] for r in truth), sum(r["lost"] for r in truth)))


class Consolidation(unittest.TestCase, ColumnChecks):
    def test_columns_hold_exact_aggregates_of_their_records(self):
        week, week_truth = synthetic(5000, 1_765_000_000, 1, restarts=(1234, 3001))
        random.Random(3).shuffle(week)          # records need not come in order
        fleet = []
        cases = [
            # (name, records, {series name: truth}, consolidated)
            ("one path, two restarts, shuffled", week, {"syn": week_truth}, True),
            ("a few hundred records: a column each", *self.one(300, 2), False),
        ]
        a, ta = synthetic(4000, 1_765_000_000, 4, target="10.0.0.1", labels={"site": "a"})
        b, tb = synthetic(1500, 1_765_001_000, 5, target="10.0.0.2", percentiles=False, restarts=(700,))
        c, tc = synthetic(900, 1_765_000_000, 6, tag="edge")
        fleet = a + b + c
        cases.append(("two targets of different spans and a tag: one grid", fleet,
                      {"10.0.0.1": ta, "10.0.0.2": tb, "edge": tc}, True))
        for name, records, truths, consolidated in cases:
            with self.subTest(name):
                d, err = dump([], stdin=jsonl(records))
                self.assertEqual((err, d["skipped"]), ("", 0))
                got = {s["target"] or s["tag"]: s for s in d["series"]}
                self.assertEqual(sorted(got), sorted(truths))
                for key, truth in truths.items():
                    self.assertEqual(got[key]["consolidated"], consolidated and len(truth) > COLUMNS)
                    self.assert_columns(got[key], truth)
                grids = {stamp_ns(s["columns"][0]["start"]) % int(s["column_s"] * NS)
                         for s in d["series"] if s["consolidated"]}
                self.assertLessEqual(len(grids), 1, "the paths' columns do not line up")

    @staticmethod
    def one(n, seed):
        records, truth = synthetic(n, 1_765_000_000, seed)
        return records, {"syn": truth}


def colour_pixels(png, colour, box):
    """Pixels of exactly `colour` (#rrggbb) within `box` (left, upper, right,
    lower) of a PNG (read with Pillow, which matplotlib brings)."""
    code = ("import sys; from PIL import Image; want = tuple(int(sys.argv[2][i:i + 2], 16) for i in (1, 3, 5)); "
            "im = Image.open(sys.argv[1]).convert('RGB').crop(tuple(map(int, sys.argv[3:7]))); "
            "print(sum(n for n, c in im.getcolors(1 << 24) if c == want))")
    out = subprocess.run(["/usr/bin/python3", "-c", code, png, colour] + [str(v) for v in box],
                         capture_output=True, text=True, check=True)
    return int(out.stdout)


def drawn_colours(svg_text):
    return re.findall(r"(?:fill|stroke): ?(#[0-9a-f]{6})", svg_text)


class Pictures(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def svg(self, records, *args):
        out = os.path.join(self.tmp, "p.svg")
        status, _, err = plot(["-o", out] + list(args), stdin=jsonl(records))
        self.assertEqual(status, 0, err)
        with open(out) as f:
            return f.read()

    def test_smoke_only_with_percentiles(self):
        with_pct, _ = synthetic(2000, 1_765_000_000, 7)
        without, _ = synthetic(2000, 1_765_000_000, 8, percentiles=False)
        for name, records, smoke in [("percentiles", with_pct, True), ("none", without, False)]:
            with self.subTest(name):
                series = only_series(dump([], stdin=jsonl(records))[0])
                self.assertEqual(series["smoke"], smoke)
                self.assertEqual(any(c["rtt_p50_ms"] is not None for c in series["columns"]), smoke)
                drawn = drawn_colours(self.svg(records))
                # Legend entries show a colour once; more means it was drawn.
                self.assertEqual(drawn.count(SMOKE_INNER) > 1, smoke)
                self.assertEqual(drawn.count(SMOKE_OUTER) > 1, smoke)
                self.assertEqual(drawn.count(MIN_MAX) > 1, not smoke)
                if smoke:
                    self.assertNotIn(MIN_MAX, drawn)
                else:
                    self.assertNotIn(SMOKE_INNER, drawn)

    def test_a_panel_pair_per_target_and_target_chooses(self):
        records = []
        for i, target in enumerate(["10.0.0.3", "host:9000", "10.0.0.1"]):
            records += synthetic(600, 1_765_000_000, 10 + i, target=target, labels={"site": f"s{i}"})[0]
        d, _ = dump([], stdin=jsonl(records))
        self.assertEqual([(s["target"], s["labels"]) for s in d["series"]],
                         [("10.0.0.1", {"site": "s2"}), ("10.0.0.3", {"site": "s0"}), ("host:9000", {"site": "s1"})])
        d, _ = dump(["--target", "host:9000", "--target", "10.0.0.1"], stdin=jsonl(records))
        self.assertEqual([s["target"] for s in d["series"]], ["host:9000", "10.0.0.1"])
        # Tags of records without a target are paths too.
        tags = synthetic(50, 1_765_000_000, 20, tag="a")[0] + synthetic(50, 1_765_000_000, 21, tag="b")[0]
        self.assertEqual([s["tag"] for s in dump([], stdin=jsonl(tags))[0]["series"]], ["a", "b"])

        sizes = {}
        for picked in ([], ["host:9000"], ["host:9000", "10.0.0.1"]):
            png = os.path.join(self.tmp, f"{len(picked)}.png")
            status, _, err = plot(["-o", png] + [x for t in picked for x in ("--target", t)], stdin=jsonl(records))
            self.assertEqual(status, 0, err)
            sizes[len(picked)] = png_size(png)
        # One path keeps the single picture; each more adds a pair of panels.
        self.assertEqual(sizes[1], (1000, 560))
        self.assertEqual(sizes[0][0], 1000)
        self.assertGreater(sizes[2][1], sizes[1][1] + 150)
        self.assertGreater(sizes[0][1], sizes[2][1] + 250)
        text = self.svg(records)
        for title in ("10.0.0.1  [site=s2]", "10.0.0.3  [site=s0]", "host:9000  [site=s1]", "3 paths"):
            self.assertIn(title, text)

    def test_the_loss_scale_shows_a_tenth_of_a_percent(self):
        def records(losses):
            """A record per given loss (in Tracers lost of 1,000)."""
            runs = [[(1000 * (i + 1), 1000 * (i + 1), sum(losses[:i + 1])) for i in range(len(losses))]]
            return fixture(runs)
        cases = [
            # (name, lost per 1,000 in each interval, option, scale)
            ("no loss", [0, 0, 0, 0], [], "linear"),
            ("losses of one size", [50, 80, 0, 60], [], "linear"),
            ("0.5 % beside 60 %", [5, 600, 0, 0], [], "sqrt"),
            ("0.1 % beside 100 %", [1, 1000, 0, 1], [], "log"),
            ("0.1 % beside 100 %, asked linear", [1, 1000, 0, 1], ["--loss-scale", "linear"], "linear"),
            ("0.1 % beside 100 %, asked sqrt", [1, 1000, 0, 1], ["--loss-scale", "sqrt"], "sqrt"),
            ("0.1 % alone, asked log", [1, 0, 0, 0], ["--loss-scale", "log"], "log"),
        ]
        for name, losses, args, scale in cases:
            with self.subTest(name):
                text = records(losses)
                self.assertEqual(only_series(dump(args, stdin=text)[0])["loss_scale"], scale)
                svg = os.path.join(self.tmp, "l.svg")
                status, _, err = plot(["-o", svg] + args, stdin=text)
                self.assertEqual(status, 0, err)
                with open(svg) as f:
                    text = f.read()
                # The axis's label, in two lines: "loss (%)" over the scale.
                self.assertIn("<!-- loss (%) -->", text)
                label = {"linear": "linear", "sqrt": "square root", "log": "log scale"}[scale]
                self.assertEqual(re.findall(r"<!-- (linear|square root|log scale) -->", text), [label])
        # Drawn: the 0.1 % bars (light blue) show on the automatic scale and
        # vanish on a linear one next to a 100 % bar. The loss panel of the
        # 1000 x 560 picture: x 70-830, y 400-504 (the round trip's line,
        # coloured by loss, is above it; the legend right of it).
        shown = {}
        for option in ("auto", "linear"):
            png = os.path.join(self.tmp, f"{option}.png")
            status, _, err = plot(["-o", png, "--loss-scale", option], stdin=records([1, 1000, 0, 1]))
            self.assertEqual(status, 0, err)
            shown[option] = colour_pixels(png, "#00b8ff", (70, 400, 830, 504))
        self.assertLess(shown["linear"], 10, shown)
        self.assertGreater(shown["auto"], 2000, shown)


@unittest.skipUnless(HAVE_CLICKHOUSE, "clickhouse-server is not installed")
class FromClickHouse(unittest.TestCase, ColumnChecks):
    """The recipe's schema with the columns being added (target, labels,
    nullable percentiles), rows of three paths and of a server over the last
    two hours, read back as a picture's worth of columns."""

    @classmethod
    def setUpClass(cls):
        cls.password = secrets.token_urlsafe(12)
        cls.ch = ClickHouse(cls.password)
        try:
            with open(os.path.join(RECIPE, "schema.sql")) as f:
                applied = cls.ch.client(f.read())
            assert applied.returncode == 0, applied.stderr
            # The recipe's table as it was before the fleet's and the deeper
            # members' columns; and with the target column alone.
            columns = [(r["name"], " ".join(filter(None, (r["type"], r.get("default_type"), r.get("default_expression")))))
                       for r in cls.ch.rows("DESCRIBE TABLE quillbarrow.records")]
            later = ("target", "label_", "rtt_p", "jitter_ns", "session_")
            before = [(n, t) for n, t in columns if not n.startswith(later)]
            for table, extra in (("without_target", []), ("target_only", [("target", "String DEFAULT ''")])):
                cls.ch.query(f"CREATE TABLE quillbarrow.{table} ("
                             + ", ".join(f"{n} {t}" for n, t in before + extra)
                             + ") ENGINE = MergeTree ORDER BY time")
            start = int(time.time()) - 7000
            a, cls.ta = synthetic(6900, start, 30, target="10.0.0.1", labels={"site": "a"}, restarts=(2000, 4321))
            b, cls.tb = synthetic(3000, start + 3000, 31, target="host:9000", percentiles=False, restarts=(1500,))
            c, cls.tc = synthetic(6900, start, 32, tag="edge", silent=range(3000, 3100))
            rows = []
            for r in a + b + c:
                r = dict(r)
                labels = r.pop("labels", {})
                r.update(label_names=list(labels), label_values=list(labels.values()))
                rows.append(r)
            server = [{"event": "stats", "tag": "srv", "timestamp": stamp((start + i) * NS), "uptime_ms": i * 1000,
                       "packets_received": 100 * i, "packets_sent": 100 * i} for i in range(1, 3000)]
            cls.ch.query("INSERT INTO quillbarrow.records FORMAT JSONEachRow", data=jsonl(rows + server))
            cls.ch.query("INSERT INTO quillbarrow.target_only FORMAT JSONEachRow", data=jsonl(b + server),
                         input_format_skip_unknown_fields=1)
            # The recipe's read-only user draws.
            cls.reader_password = secrets.token_urlsafe(12)
            with open(os.path.join(RECIPE, "users.d", "quillbarrow-reader.xml")) as f:
                reader = f.read().replace("REPLACE-WITH-SHA256-OF-THE-READER-PASSWORD",
                                          hashlib.sha256(cls.reader_password.encode()).hexdigest())
            with open(os.path.join(cls.ch.dir, "users.d", "quillbarrow-reader.xml"), "w") as f:
                f.write(reader)
            deadline = time.monotonic() + 30
            while True:   # ClickHouse reloads its users by itself
                try:
                    cls.ch.query("SELECT 1", user="quillbarrow_reader", password=cls.reader_password)
                    break
                except AssertionError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.5)
        except BaseException:
            cls.ch.stop()
            raise
        cls.env = dict(os.environ, CLICKHOUSE_USER="quillbarrow_reader", CLICKHOUSE_PASSWORD=cls.reader_password)

    @classmethod
    def tearDownClass(cls):
        cls.ch.stop()

    def test_columns_per_path_from_the_server(self):
        d, err = dump(["--clickhouse", self.ch.url, "--since", "3h"], env=self.env)
        self.assertEqual(err, "")
        got = {s["target"] or s["tag"]: s for s in d["series"]}
        self.assertEqual(sorted(got), ["10.0.0.1", "edge", "host:9000"])
        self.assertEqual(got["10.0.0.1"]["labels"], {"site": "a"})
        self.assertEqual((got["10.0.0.1"]["smoke"], got["host:9000"]["smoke"]), (True, False))
        for key, truth in [("10.0.0.1", self.ta), ("host:9000", self.tb), ("edge", self.tc)]:
            with self.subTest(key):
                series = got[key]
                # 3 hours in 760 columns: 15 s a column, on whole multiples of it.
                self.assertEqual(series["column_s"], 15)
                self.assertEqual(stamp_ns(series["columns"][0]["start"]) % (15 * NS), 0)
                self.assert_columns(series, truth)

    def test_a_table_with_only_the_target_added(self):
        d, err = dump(["--clickhouse", self.ch.url, "--since", "3h", "--table", "quillbarrow.target_only"],
                      env=self.env)
        series = only_series(d)
        self.assertEqual((series["target"], series["labels"], series["smoke"]), ("host:9000", {}, False))
        self.assert_columns(series, self.tb)

    def test_target_picks_and_a_picture_is_drawn(self):
        d, _ = dump(["--clickhouse", self.ch.url, "--since", "3h", "--target", "host:9000", "--target", "edge"],
                    env=self.env)
        self.assertEqual([s["target"] or s["tag"] for s in d["series"]], ["host:9000", "edge"])
        png = os.path.join(tempfile.mkdtemp(), "ch.png")
        self.addCleanup(shutil.rmtree, os.path.dirname(png))
        status, _, err = plot(["--clickhouse", self.ch.url, "--since", "2h", "-o", png], env=self.env)
        self.assertEqual(status, 0, err)
        self.assertEqual(png_size(png)[0], 1000)

    def test_the_reader_only_reads(self):
        with self.assertRaisesRegex(AssertionError, "readonly"):
            self.ch.query("INSERT INTO quillbarrow.records (event) VALUES ('stats')", user="quillbarrow_reader",
                          password=self.reader_password)

    def test_errors_are_shown(self):
        cases = [
            # (name, extra args, environment, message)
            ("a table without target", ["--table", "quillbarrow.without_target"], self.env,
             "error: ClickHouse table quillbarrow.without_target has no column target"),
            ("no such table", ["--table", "quillbarrow.nothing"], self.env,
             f"error: ClickHouse at {self.ch.url}/ answered 404"),
            ("a wrong password", [], dict(self.env, CLICKHOUSE_PASSWORD="wrong"),
             f"error: ClickHouse at {self.ch.url}/ answered"),
            ("nothing in the window for the tag", ["--tag", "nobody"], self.env,
             "error: no client records in quillbarrow.records_buffer since"),
        ]
        for name, args, env, message in cases:
            with self.subTest(name):
                status, out, err = plot(["--clickhouse", self.ch.url, "--since", "3h", "--dump"] + args, env=env)
                self.assertEqual((status, out), (1, ""), err)
                self.assertIn(message, err)
                self.assertNotIn("Traceback", err)


if __name__ == "__main__":
    unittest.main()
