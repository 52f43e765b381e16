"""--rtt-buckets on a 60 ms path: the p99 that histogram_quantile reads from
the chosen bounds agrees with the client's own record, while the default
doubling bounds put it wherever linear interpolation lands inside the
51.2-102.4 ms bucket; and a list that is no list of bounds is a usage error.

histogram_quantile is computed here, as PromQL does, rather than queried
from a Prometheus: the comparison needs one scrape taken just before SIGINT,
so that it and the final record cover the same round trips, while a
Prometheus scrapes on its own schedule (test_metrics already has a real one
scraping the histogram)."""

import math
import os
import subprocess
import sys
import tempfile
import unittest

from qbtest import Proc, run
from test_metrics import KEY, RTT, Exposition, MetricsCase, free_tcp_port, records, scrape, wait_endpoint

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY_IP = "127.0.0.4"
DELAY_MS, JITTER_MS = 60, 5
# The recipe of docs/service.md: 5 % steps around the path's usual 60 ms,
# on up to 120 ms should a loaded machine stretch the path's tail, then a
# few wide ones so that outliers still land below +Inf.
CHOSEN = [0.05, 0.052, 0.054, 0.057, 0.06, 0.063, 0.066, 0.069, 0.073, 0.077, 0.08, 0.085, 0.09, 0.095,
          0.1, 0.11, 0.12, 0.15, 0.2, 0.5, 1, 2, 5]
# The quantiles compared, with the final record's field for each.
QUANTILES = {0.5: "rtt_p50_ns", 0.99: "rtt_p99_ns"}


def histogram_quantile(q, buckets):
    """PromQL's histogram_quantile over [(le, cumulative count)] sorted by le,
    the last le +Inf: the bucket that holds rank q × count, and linear
    interpolation between its lower and upper bound (from 0 for the first
    bucket); a rank in the +Inf bucket reads as the highest finite bound."""
    assert buckets and math.isinf(buckets[-1][0]), buckets
    total = buckets[-1][1]
    if total == 0:
        return math.nan
    rank = q * total
    b = next(i for i, (_, c) in enumerate(buckets) if c >= rank)
    if b == len(buckets) - 1:
        return buckets[-2][0]
    start, below = (buckets[b - 1][0], buckets[b - 1][1]) if b > 0 else (0.0, 0.0)
    end, count = buckets[b]
    return start + (end - start) * (rank - below) / (count - below)


class HistogramQuantile(unittest.TestCase):
    """The helper itself, on hand-made buckets whose answers are known."""

    def test_interpolates_inside_the_bucket_holding_the_rank(self):
        inf = math.inf
        cases = [
            # 100 samples, all in (0.05, 0.1]: rank 99 is 99 % of the way through.
            ([(0.05, 0), (0.1, 100), (inf, 100)], 0.99, 0.05 + 0.05 * 0.99),
            # The first bucket starts at 0.
            ([(0.1, 10), (inf, 10)], 0.5, 0.05),
            # Rank 90 of 100 in (0.2, 0.4] holding samples 81..100.
            ([(0.1, 40), (0.2, 80), (0.4, 100), (inf, 100)], 0.9, 0.2 + 0.2 * 10 / 20),
            # A rank past every finite bound reads as the highest one.
            ([(0.1, 50), (0.2, 90), (inf, 100)], 0.99, 0.2),
        ]
        for buckets, q, want in cases:
            with self.subTest(buckets=buckets, q=q):
                self.assertAlmostEqual(histogram_quantile(q, buckets), want, places=12)
        self.assertTrue(math.isnan(histogram_quantile(0.99, [(0.1, 0), (inf, 0)])))


def ahead():
    """Runs a process of the path ahead of the other work on the machine: a
    late wake-up of the relay or the server would stretch the path's tail,
    which is what the p99 reads. Both sleep until a datagram or a timer is
    due, so the lowest real-time priority takes little from the others."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
    except PermissionError:
        niced()


def niced():
    """The clients stamp echoes by the kernel's receive time: a higher nice
    value is enough for them."""
    os.nice(-10)


class RttBuckets(MetricsCase):
    def proc(self, args, env=None):
        p = Proc(args, env, preexec_fn=ahead if "--server" in args else niced)
        self.addCleanup(p.err.close)
        self.addCleanup(p.out.close)
        self.addCleanup(p.kill)
        return p

    def start_relay(self, base, sessions):
        log = os.path.join(tempfile.mkdtemp(), "relay.json")
        relay = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "impair_relay.py"), "--listen", RELAY_IP, "--upstream", "127.0.0.1",
             "--ports", "%d-%d" % (base, base + sessions - 1), "--log", log,
             "--delay-ms", str(DELAY_MS), "--jitter-ms", str(JITTER_MS)],
            stdout=subprocess.PIPE, text=True, preexec_fn=ahead)

        def stop():
            if relay.poll() is None:
                relay.terminate()
                relay.wait(timeout=10)
            relay.stdout.close()
            if os.path.exists(log):
                os.remove(log)
            os.rmdir(os.path.dirname(log))
        self.addCleanup(stop)
        self.assertEqual(relay.stdout.readline().strip(), "relay ready")

    def path_client(self, base, sessions, rate, bounds):
        port = free_tcp_port()
        extra = ["--rtt-buckets", ",".join("%g" % b for b in bounds)] if bounds else []
        cli = self.proc(["--key", str(KEY), "--base-port", str(base), "--num-sessions", str(sessions),
                         "--rate", str(rate), "--percentiles", "--metrics-listen", "127.0.0.1:%d" % port,
                         "--output", "json", *extra, RELAY_IP])
        return cli, port

    def test_chosen_bounds_give_the_paths_p99_the_default_ones_do_not(self):
        sessions, rate = 2, 100
        srv, base, _ = self.start_server(sessions=sessions)
        self.start_relay(base, sessions)
        # Both clients share the relay, the server and so the path.
        chosen, cport = self.path_client(base, sessions, rate, CHOSEN)
        default, dport = self.path_client(base, sessions, rate, None)
        for proc, port in [(chosen, cport), (default, dport)]:
            wait_endpoint(proc, port)
        for proc in (chosen, default):
            proc.wait_for(lambda p: len(records(p)) >= 5, timeout=30, what="five records")

        # Scraped just before SIGINT: the final record covers the same round
        # trips, and those of the echoes still on their way.
        got = {}
        for name, proc, port in [("chosen", chosen, cport), ("default", default, dport)]:
            exp = Exposition(scrape(port))
            self.assertEqual(proc.interrupt(), 0, proc.stderr())
            final = records(proc)[-1]
            self.assertEqual(final["event"], "final")
            buckets = exp.buckets()
            count = exp.get(RTT + "_count")
            self.assertEqual(buckets[-1][1], count)
            self.assertGreater(count, 0.9 * sessions * rate * 4)
            in_flight = sessions * rate * 0.5
            self.assertTrue(final["received"] - in_flight <= count <= final["received"],
                            (name, count, final["received"]))
            got[name] = (buckets, {q: (histogram_quantile(q, buckets), final[key] / 1e9)
                                   for q, key in QUANTILES.items()}, final["rtt_min_ns"] / 1e9)
        self.assertEqual(self.stop(srv), 0)
        print("\n60 ms path, histogram_quantile vs record: " + "; ".join(
            "%s %s %.2f vs %.2f ms" % (name, key[4:7], got[name][1][q][0] * 1e3, got[name][1][q][1] * 1e3)
            for name in got for q, key in QUANTILES.items()), file=sys.stderr)

        buckets, quantiles, least = got["chosen"]
        self.assertEqual([le for le, _ in buckets], CHOSEN + [math.inf])
        # The path really is ~60 ms: nothing at or below 50 ms.
        self.assertGreater(least, DELAY_MS / 1000)
        self.assertEqual(buckets[0][1], 0)
        for q, (from_buckets, record) in quantiles.items():
            self.assertLess(abs(from_buckets - record), 0.1 * record, ("chosen", q, from_buckets, record))

        # The default bounds: the doubling bucket (51.2, 102.4] ms holds both
        # percentiles, and interpolation reads them as if its round trips
        # were spread evenly over it, so the p99 reads ~101.9 ms and the p50
        # ~77 ms whatever the path's spread: outside the 10 % the chosen
        # bounds keep.
        buckets, quantiles, _ = got["default"]
        self.assertEqual(len(buckets), 22)
        for q, (from_buckets, record) in quantiles.items():
            self.assertTrue(0.0512 < record <= 0.1024, (q, record))
            self.assertGreater(from_buckets, 1.1 * record, ("default", q, from_buckets, record))
        self.assertGreater(quantiles[0.99][0], 0.0512 * (1 + 0.9))


class RttBucketsUsage(unittest.TestCase):
    def test_lists_that_are_no_bounds_are_usage_errors(self):
        cases = [
            ("0.06,0.05", "bounds must ascend (0.05 after 0.06)"),
            ("0.05,60ms", "'60ms' is not a number of seconds"),
            ("0.05,200", "bound 200 is outside (0, 100] seconds"),
            (",".join(str(i) for i in range(1, 66)), "at most 64 bounds"),
        ]
        for text, message in cases:
            with self.subTest(text=text[:20]):
                status, out, err = run(["--key", "1", "--metrics-listen", "127.0.0.1:9464", "--rtt-buckets", text,
                                        "127.0.0.1"])
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err, "--rtt-buckets: %s\nRun with --help for more information.\n" % message)


if __name__ == "__main__":
    unittest.main()
