"""quillbarrow-plot on the records of a real run with loss injected: the
series it computes (loss per interval from differenced totals, round trip per
interval, the final record adding loss but no round trip), the same series
from a ClickHouse export of those records, the pictures it writes (loss drawn
in its colour class), and its errors."""

import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from qbtest import Proc, free_udp_ports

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


def dump(args, stdin=None):
    status, out, err = plot(list(args) + ["--dump"], stdin=stdin)
    assert status == 0, err
    return json.loads(out), err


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
        self.assertEqual(d["tag"], "plot-e2e")
        self.assertEqual(d["skipped"], self.noise)
        # One warning for all the lines that are not client records.
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertRegex(err, rf"warning: skipped {self.noise} lines that are not client records \(first: line 3\)")

        points = d["points"]
        self.assertEqual([p["timestamp"] for p in points], [r["timestamp"] for r in self.client])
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
        self.assertEqual((d["summary"]["sent"], d["summary"]["lost"]), (final["sent"], final["lost"]))
        self.assertEqual(d["summary"]["rtt_intervals"],
                         sum(1 for r in self.client if r["event"] == "stats" and r["rtt_avg_ns"] > 0))
        self.assertGreater(sum(1 for p in points if p["loss"]), 0)

    def test_a_clickhouse_export_gives_the_same_series(self):
        rows = clickhouse_rows(self.client + self.server)
        random.Random(7).shuffle(rows)   # a query without ORDER BY
        original, _ = dump([self.mixed])
        exported, err = dump([], stdin="".join(json.dumps(r) + "\n" for r in rows))
        self.assertEqual(exported["points"], original["points"])
        # Server rows of the same table (all client columns 0) are not client records.
        self.assertEqual(exported["skipped"], len(self.server))
        self.assertIn(f"skipped {len(self.server)} lines", err)

    def test_png_and_svg_pictures_show_the_loss_classes(self):
        d, _ = dump([self.mixed])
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
        expected = {loss_class_colour(p["loss"]) for p in d["points"] if p["loss"]}
        expected |= {loss_class_colour(p["loss"] or 0.0) for p in d["points"] if p["rtt_avg_ms"] is not None}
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
                self.assertEqual([(p["sent"], p["lost"]) for p in d["points"]], expected)
                for p in d["points"]:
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
            ("several tags", [self.two_tags, "--dump"], None, 1, "choose one with --tag"),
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
        self.assertIn('"points"', out)

    def test_tag_chooses_among_several(self):
        d, _ = dump([self.two_tags, "--tag", "g"])
        self.assertEqual(d["tag"], "g")
        self.assertEqual(len(d["points"]), 1)


if __name__ == "__main__":
    unittest.main()
