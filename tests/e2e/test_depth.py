"""The opt-in record members against ground truth: round-trip percentiles and
jitter against an echo peer that holds each echo for a known time, the path of
every port through namespaces where one port's Tracers are dropped, and
records without the options unchanged."""

import heapq
import json
import re
import select
import socket
import struct
import threading
import time
import unittest

from netns import NamespaceTestCase, NsProc, wait_until
from qbtest import Proc, free_udp_ports

KEY = 99
DEFAULT_KEYS = {"duplicated", "event", "icmp_host_unreachable", "icmp_network_unreachable",
                "icmp_port_unreachable", "lost", "received", "recv_error", "reordered", "rtt_avg_ns",
                "rtt_max_ns", "rtt_min_ns", "send_error", "sent", "timestamp", "too_high", "too_low",
                "uptime_ms"}
DISTRIBUTION_KEYS = {"rtt_p50_ns", "rtt_p90_ns", "rtt_p99_ns", "jitter_ns"}
COUNTERS = ["sent", "received", "lost", "duplicated", "reordered", "too_low", "too_high", "send_error",
            "recv_error", "icmp_port_unreachable", "icmp_host_unreachable", "icmp_network_unreachable"]


class DelayPeer:
    """Echoes every Tracer after hold(seq) seconds and logs, per sequence, the
    hold it really achieved (from receiving the request to sending the echo)."""

    def __init__(self, port, hold):
        self.hold = hold
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.held = []  # heap of (due, seq, received_at, data, addr)
        self.achieved = []  # (sent_at, seq, achieved hold) in sending order
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.is_set():
            now = time.monotonic()
            while self.held and self.held[0][0] <= now:
                _, seq, received_at, data, addr = heapq.heappop(self.held)
                self.sock.sendto(data, addr)
                sent_at = time.monotonic()
                self.achieved.append((sent_at, seq, sent_at - received_at))
            timeout = 0.05 if not self.held else max(0.0, self.held[0][0] - time.monotonic())
            ready, _, _ = select.select([self.sock], [], [], timeout)
            if not ready:
                continue
            data, addr = self.sock.recvfrom(100)
            received_at = time.monotonic()
            seq = struct.unpack(">Q", data[:8])[0]
            heapq.heappush(self.held, (received_at + self.hold(seq), seq, received_at, data, addr))

    def close(self):
        self.stopped.set()
        self.thread.join()
        self.sock.close()


def nearest_rank(values, p):
    ordered = sorted(values)
    return ordered[max(0, -(-len(ordered) * p // 100) - 1)]


class Distribution(unittest.TestCase):
    def test_percentiles_and_jitter_match_known_delays(self):
        port = free_udp_ports(1)
        peer = DelayPeer(port, lambda seq: 0.040 if seq % 10 == 0 else 0.002)
        self.addCleanup(peer.close)
        cli = Proc(["--key", str(KEY), "--no-probe", "--base-port", str(port), "--num-sessions", "1",
                    "--rate", "100", "--percentiles", "--output", "json", "127.0.0.1"])
        self.addCleanup(cli.kill)
        cli.wait_for(lambda p: len(p.json_records()) >= 4, timeout=15, what="four records")
        self.assertEqual(cli.interrupt(), 0)
        time.sleep(0.1)  # echoes still held are sent after the client has gone: not counted
        records = cli.json_records()
        final = records[-1]
        self.assertEqual(final["event"], "final")
        for r in records:
            self.assertEqual(set(r), DEFAULT_KEYS | DISTRIBUTION_KEYS)

        # Ground truth: the holds of the echoes the client counted, in the
        # order they were sent back (the order the client received them).
        answered = [a for a in sorted(peer.achieved) if a[0] <= peer.achieved[-1][0]][:final["received"]]
        self.assertEqual(len(answered), final["received"])
        holds = [a[2] * 1e9 for a in answered]
        loopback_ns = 400_000  # the loopback path, the peer's and the client's wake-ups
        for key, p in (("rtt_p50_ns", 50), ("rtt_p99_ns", 99)):
            truth = nearest_rank(holds, p)
            self.assertGreaterEqual(final[key], truth * 0.99, key)
            self.assertLessEqual(final[key], truth * 1.01 + loopback_ns, key)
        self.assertLess(final["rtt_p50_ns"], 3_000_000)
        self.assertGreater(final["rtt_p99_ns"], 40_000_000)
        # Jitter: mean |RTT(i) - RTT(i-1)| over consecutive echoes, about 76 ms
        # per held echo (up to 40 ms and back down) spread over every tenth echo.
        truth = sum(abs(b - a) for a, b in zip(holds, holds[1:])) / (len(holds) - 1)
        self.assertAlmostEqual(final["jitter_ns"], truth, delta=truth * 0.05 + 100_000)
        self.assertGreater(final["jitter_ns"], 5_000_000)
        # Every periodic record describes its own interval.
        for r in records[:-1]:
            if r["rtt_max_ns"]:
                self.assertLessEqual(r["rtt_min_ns"], r["rtt_p50_ns"])
                self.assertLessEqual(r["rtt_p50_ns"], r["rtt_p90_ns"])
                self.assertLessEqual(r["rtt_p90_ns"], r["rtt_p99_ns"])
                self.assertLessEqual(r["rtt_p99_ns"], r["rtt_max_ns"])

    def test_records_without_the_options_are_unchanged(self):
        # Two clients of one server, one with every option: the plain one's
        # records keep exactly the default members and line forms, and the
        # other's sessions add up to its own totals in every record.
        base = free_udp_ports(3)
        srv = Proc(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "3",
                    "--output", "json", "127.0.0.1"])
        self.addCleanup(srv.kill)
        time.sleep(0.3)
        common = ["--key", str(KEY), "--base-port", str(base), "--num-sessions", "3", "--rate", "50"]
        plain_json = Proc(common + ["--output", "json", "127.0.0.1"])
        plain_pretty = Proc(common + ["127.0.0.1"])
        full_json = Proc(common + ["--percentiles", "--per-session", "--output", "json", "127.0.0.1"])
        full_pretty = Proc(common + ["--percentiles", "--per-session", "127.0.0.1"])
        procs = [plain_json, plain_pretty, full_json, full_pretty]
        for p in procs:
            self.addCleanup(p.kill)
        full_json.wait_for(lambda p: len(p.json_records()) >= 3, timeout=15, what="three records")
        for p in procs:
            self.assertEqual(p.interrupt(), 0)
        self.assertEqual(srv.interrupt(), 0)

        for r in plain_json.json_records():
            self.assertEqual(set(r), DEFAULT_KEYS)
        plain_lines = plain_pretty.stdout().splitlines()
        for line in plain_lines[:-1]:
            self.assertRegex(line, r"^\d\d:\d\d:\d\d\.\d{3} rtt_avg=\S+ rtt_max=\S+ rtt_min=\S+ sent=\d+ "
                                   r"received=\d+ lost=\d+ reordered=\d+ duplicated=\d+$")
        self.assertRegex(plain_lines[-1], r" final: rtt_avg=\S+ rtt_max=\S+ rtt_min=\S+ sent=\d+ ")

        full_lines = full_pretty.stdout().splitlines()
        for line in full_lines[:-1]:  # nothing was lost, so no per-port lines
            self.assertRegex(line, r"^\d\d:\d\d:\d\d\.\d{3} rtt_avg=\S+ rtt_max=\S+ rtt_min=\S+ rtt_p50=\S+ "
                                   r"rtt_p99=\S+ jitter=\S+ sent=\d+ received=\d+ lost=\d+ reordered=\d+ "
                                   r"duplicated=\d+$")
        self.assertRegex(full_lines[-1], r" final: rtt_avg=\S+ rtt_max=\S+ rtt_min=\S+ rtt_p50=\S+ rtt_p99=\S+ "
                                         r"jitter=\S+ sent=\d+ ")

        records = full_json.json_records()
        self.assertEqual(records[-1]["event"], "final")
        for r in records:
            self.assertEqual(set(r), DEFAULT_KEYS | DISTRIBUTION_KEYS | {"sessions"})
            ports = [s["port"] for s in r["sessions"]]
            self.assertEqual(ports, list(range(base, base + 3)))
            for s in r["sessions"]:
                self.assertEqual(set(s), (DEFAULT_KEYS | DISTRIBUTION_KEYS | {"port", "session", "local_port"})
                                 - {"event", "timestamp", "uptime_ms"})
            for k in COUNTERS:
                self.assertEqual(sum(s[k] for s in r["sessions"]), r[k], k)
            with_samples = [s for s in r["sessions"] if s["rtt_max_ns"]]
            if with_samples:
                self.assertEqual(max(s["rtt_max_ns"] for s in with_samples), r["rtt_max_ns"])
                self.assertEqual(min(s["rtt_min_ns"] for s in with_samples), r["rtt_min_ns"])


class TwoNamespaces(NamespaceTestCase):
    """A server namespace (10.78.0.1) and a client namespace joined by veth."""

    SERVER_IP = "10.78.0.1"
    BASE = 9000

    def setUp(self):
        super().setUp()
        self.ns_s, self.ns_c = self.topo.add("srv"), self.topo.add("cli")
        self.topo.link(self.ns_s, self.SERVER_IP + "/24", self.ns_c, "10.78.0.2/24", "qs", "qc")

    def start_pair(self, sessions, client_args):
        srv = self.topo.track(NsProc(self.ns_s, [
            "--server", "--key", str(KEY), "--base-port", str(self.BASE), "--num-sessions", str(sessions),
            "--output", "json", self.SERVER_IP]))
        last = f"{self.SERVER_IP}:{self.BASE + sessions - 1} "
        wait_until(lambda: last in self.ns_s.run("ss", "-u", "-a", "-n", "-H").stdout, 10, "server ports bound")
        cli = self.topo.track(NsProc(self.ns_c, [
            "--key", str(KEY), "--base-port", str(self.BASE), "--num-sessions", str(sessions), *client_args,
            "--output", "json", self.SERVER_IP]))
        return srv, cli


class PerPort(TwoNamespaces):
    def test_one_dropped_port_shows_on_that_port_alone(self):
        base, sessions, rate, capacity = self.BASE, 4, 100, 128
        bad = base + 2
        self.ns_s.nft("table inet qbdrop {\n  counter dropped {}\n  chain in {\n"
                      "    type filter hook input priority 0; policy accept;\n"
                      f'    udp dport {bad} counter name "dropped" drop\n  }}\n}}\n')
        srv, cli = self.start_pair(sessions, ["--rate", str(rate), "--timeout", "1", "--per-session"])
        # Well past one ring's worth, so the dropped port's losses are counted.
        cli.wait_for(lambda p: len(p.json_records()) >= 3, timeout=20, what="three records")
        self.assertEqual(cli.interrupt(), 0)
        self.assertEqual(srv.interrupt(), 0)
        final = cli.final()
        by_port = {s["port"]: s for s in final["sessions"]}
        self.assertEqual(sorted(by_port), list(range(base, base + sessions)))
        dropped = self.ns_s.counters()["dropped"]
        self.assertEqual(by_port[bad]["sent"], dropped)
        self.assertEqual(by_port[bad]["received"], 0)
        # Lost when the slot is reused: all but the last ring's worth.
        self.assertEqual(by_port[bad]["lost"], by_port[bad]["sent"] - capacity)
        for port, s in by_port.items():
            if port != bad:
                self.assertEqual(s["lost"], 0, port)
                self.assertGreater(s["received"], 0, port)
        self.assertEqual(final["lost"], by_port[bad]["lost"])


class TrafficClass(TwoNamespaces):
    def test_dscp_is_carried_both_ways(self):
        sessions = 2
        ports = f"{self.BASE}-{self.BASE + sessions - 1}"
        # Every datagram counted once by its class where it enters each side.
        for ns, direction, name in ((self.ns_s, "dport", "requests"), (self.ns_c, "sport", "echoes")):
            ns.nft(f"table inet qbclass {{\n  counter {name}_ef {{}}\n  counter {name}_other {{}}\n"
                   "  chain in {\n    type filter hook input priority 0; policy accept;\n"
                   f'    udp {direction} {ports} ip dscp ef counter name "{name}_ef"\n'
                   f'    udp {direction} {ports} ip dscp != ef counter name "{name}_other"\n  }}\n}}\n')
        srv, cli = self.start_pair(sessions, ["--rate", "50", "--dscp", "46"])
        cli.wait_for(lambda p: len(p.json_records()) >= 2, timeout=15, what="two records")
        self.assertEqual(cli.interrupt(), 0)
        time.sleep(0.2)
        self.assertEqual(srv.interrupt(), 0)
        final = cli.final()
        server_final = srv.final()
        s_counts, c_counts = self.ns_s.counters(), self.ns_c.counters()
        self.assertEqual(s_counts["requests_other"], 0)
        self.assertEqual(c_counts["echoes_other"], 0)
        # All requests (Tracers and probes) arrived as EF, and so did every echo.
        self.assertEqual(s_counts["requests_ef"], server_final["packets_received"])
        self.assertEqual(c_counts["echoes_ef"], server_final["packets_sent"])
        self.assertGreaterEqual(c_counts["echoes_ef"], final["received"])
        self.assertGreater(final["received"], 50)


if __name__ == "__main__":
    unittest.main()
