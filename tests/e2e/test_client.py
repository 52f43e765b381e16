"""The real client on loopback: against the real server (counts agree),
against a scripted echo peer (exact counters for drops, duplicates,
reordering, foreign echoes; round trips across a stop of the client), with
nothing listening, and the probe."""

import os
import re
import signal
import struct
import threading
import time
import unittest

from echo_peer import EchoPeer
from qbtest import Proc, env_with, free_udp_ports

KEY = 77


def final_record(proc):
    finals = [r for r in proc.json_records() if r["event"] == "final"]
    assert len(finals) == 1, proc.stdout()
    return finals[0]


class ClientAgainstServer(unittest.TestCase):
    def run_pair(self, ports, server_args, client_args, signo=signal.SIGINT):
        """Server on `ports` fresh ports and a client, both until the client's
        second record, then interrupted (by `signo`); returns the client, its
        final record and the server's final record."""
        base = free_udp_ports(ports)
        srv = Proc(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", str(ports),
                    *server_args, "--output", "json", "127.0.0.1"])
        self.addCleanup(srv.kill)
        time.sleep(0.3)
        cli = Proc(["--key", str(KEY), "--base-port", str(base), *client_args, "--output", "json", "127.0.0.1"])
        self.addCleanup(cli.kill)
        cli.wait_for(lambda p: len(p.json_records()) >= 2, what="two records")
        self.assertEqual(cli.interrupt(signo=signo), 0)
        self.assertEqual(srv.interrupt(signo=signo), 0)
        server_final = [r for r in srv.json_records() if r["event"] == "final"][0]
        return cli, base, final_record(cli), server_final

    def test_counts_agree_with_the_real_server(self):
        cli, base, final, server_final = self.run_pair(4, [], ["--num-sessions", "8", "--rate", "100",
                                                              "--tag", "e2e"])

        self.assertGreater(final["sent"], 8 * 100)
        # Echoes still in flight at the interrupt are neither received nor lost.
        self.assertLessEqual(final["sent"] - final["received"], 8)
        for k in ["lost", "duplicated", "reordered", "too_low", "too_high", "send_error", "recv_error",
                  "icmp_port_unreachable", "icmp_host_unreachable", "icmp_network_unreachable"]:
            self.assertEqual(final[k], 0, k)
        self.assertEqual(final["tag"], "e2e")
        self.assertGreater(final["rtt_min_ns"], 0)
        self.assertLessEqual(final["rtt_min_ns"], final["rtt_avg_ns"])
        self.assertLessEqual(final["rtt_avg_ns"], final["rtt_max_ns"])
        # Everything the server echoed was a Tracer of this client (plus the probe).
        self.assertEqual(server_final["packets_sent"], server_final["packets_received"])
        self.assertGreaterEqual(server_final["packets_sent"], final["received"] + 1)
        self.assertEqual(sorted(final), list(final))
        self.assertEqual(set(final), {"duplicated", "event", "icmp_host_unreachable", "icmp_network_unreachable",
                                      "icmp_port_unreachable", "lost", "received", "recv_error", "reordered",
                                      "rtt_avg_ns", "rtt_max_ns", "rtt_min_ns", "send_error", "sent", "tag",
                                      "timestamp", "too_high", "too_low", "uptime_ms"})
        err = cli.stderr()
        self.assertIn(f"Probe response ports {base} to {base + 3}", err)
        self.assertIn("ringbuffer mode: modulo (capacity=100)", err)
        # --output json puts the log lines in JSON form too.
        self.assertIn('"message":"Starting client","target":"127.0.0.1","base_port":%d,"num_sessions":8,'
                      '"interval":1,"rate":100,"no_probe":false,"tag":"Some(\\"e2e\\")"' % base, err)

    def test_sigterm_ends_both_modes_like_the_interrupt(self):
        # What a service manager sends: the final record is printed, status 0.
        cli, _, final, server_final = self.run_pair(2, [], ["--num-sessions", "2", "--rate", "50"],
                                                    signo=signal.SIGTERM)
        self.assertGreater(final["sent"], 2 * 50)
        self.assertLessEqual(final["sent"] - final["received"], 2)
        self.assertGreaterEqual(server_final["packets_sent"], final["received"])
        self.assertIn("Shutdown signal received, stopping sessions", cli.stderr())

    def test_short_periods_keep_to_the_grid_and_stop_on_interrupt(self):
        # At 20,000/s (50 µs) the sessions wait for their ticks without the
        # timer; they must still never send ahead of the grid, count every
        # echo once, and stop at the interrupt.
        rate = 20_000
        cli, _, final, server_final = self.run_pair(2, ["--recv-buffer", "4194304"],
                                                  ["--num-sessions", "2", "--rate", str(rate), "--timeout", "5"])

        self.assertGreater(final["sent"], 0)
        self.assertLessEqual(final["sent"], 2 * (rate * final["uptime_ms"] // 1000 + 1))
        for k in ["duplicated", "reordered", "too_low", "too_high", "send_error", "recv_error",
                  "icmp_port_unreachable"]:
            self.assertEqual(final[k], 0, k)
        # Each Tracer is received, lost, or still unresolved in a ring.
        self.assertLessEqual(final["received"] + final["lost"], final["sent"])
        self.assertLessEqual(final["received"], server_final["packets_sent"])
        probes = cli.stderr().count("Probe sent 32 bytes")
        self.assertGreaterEqual(probes, 1)
        self.assertLessEqual(server_final["packets_received"], final["sent"] + probes)


class ClientAgainstScriptedPeer(unittest.TestCase):
    def test_exact_counters_for_a_misbehaving_path(self):
        port = free_udp_ports(1)
        held = {}

        def script(seq, key, payload):
            def echo(s, k=key, p=payload):
                return struct.pack(">QQQQ", s, k, p, 0)
            if seq > 100:
                return []                      # silence: everything later is lost
            if seq % 10 == 3:
                return []                      # dropped
            if seq % 10 == 5:
                return [echo(seq), echo(seq)]  # duplicated
            if seq == 20:
                held[20] = echo(20)            # held back, sent after 21
                return []
            if seq == 21:
                return [echo(21), held.pop(20)]
            if seq == 30:
                return [echo(30, k=key + 1)]   # wrong key: ignored, so lost
            if seq == 31:
                return [echo(31, p=payload ^ 1)]  # another session's payload: ignored
            if seq == 40:
                return [echo(40), echo(100000)]   # plus one never sent: too high
            if seq == 41:
                return [echo(41), echo(0), b"x" * 20]  # plus sequence 0 (too low) and a short datagram
            return None

        peer = EchoPeer([port], script=script)
        self.addCleanup(peer.close)
        cli = Proc(["--key", str(KEY), "--no-probe", "--base-port", str(port), "--num-sessions", "1",
                    "--rate", "200", "--output", "json", "127.0.0.1"],
                   env=env_with(QUILLBARROW_LOG="debug"))
        self.addCleanup(cli.kill)
        # Run until the ring (256 slots) has wrapped well past sequence 100.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and max((r[1] for r in peer.snapshot()[0]), default=0) < 450:
            time.sleep(0.05)
        self.assertEqual(cli.interrupt(), 0)
        final = final_record(cli)

        echoed = [s for s in range(1, 101) if s % 10 != 3 and s not in (30, 31)]
        self.assertEqual(final["received"], len(echoed) + 10)
        self.assertEqual(final["duplicated"], 10)
        self.assertEqual(final["reordered"], 1)
        self.assertEqual(final["too_high"], 1)
        self.assertEqual(final["too_low"], 1)
        # A slot is counted lost when it is reused, 256 sequences later.
        self.assertEqual(final["lost"], (final["sent"] - 256) - len(echoed))
        err = cli.stderr()
        self.assertIn('"message":"ringbuffer capacity rounded up to next power of two for optimal performance",'
                      '"requested_capacity":200,"effective_capacity":256},"target":"quillbarrow::ringbuffer"', err)
        self.assertIn("invalid key %d received" % (KEY + 1), err)
        self.assertIn("invalid payload", err)
        self.assertIn("decode error: buffer too small, expected at least 32 bytes", err)

    def test_probe_learns_the_range_and_sessions_rotate(self):
        ports = free_udp_ports(3)
        peer = EchoPeer([ports, ports + 1, ports + 2])
        self.addCleanup(peer.close)
        cli = Proc(["--key", str(KEY), "--base-port", str(ports), "--num-sessions", "4", "--rate", "20",
                    "--output", "json", "127.0.0.1"], env=env_with(QUILLBARROW_LOG="debug"))
        self.addCleanup(cli.kill)
        cli.wait_for(lambda p: len(p.json_records()) >= 1, what="a record")
        self.assertEqual(cli.interrupt(), 0)
        err = cli.stderr()
        self.assertIn(f"Probe response ports {ports} to {ports + 2}", err)
        targets = re.findall(r'"message":"Starting session","target_addr":"127\.0\.0\.1:(\d+)"', err)
        self.assertEqual(len(targets), 4)
        rotation = [int(t) for t in targets]
        for a, b in zip(rotation, rotation[1:]):
            self.assertEqual(b, ports if a == ports + 2 else a + 1)
        received, _ = peer.snapshot()
        probes = [r for r in received if r[1] == 0]
        self.assertGreaterEqual(len(probes), 1)
        self.assertEqual({r[0] for r in probes}, {ports})
        self.assertEqual({r[0] for r in received if r[1] > 0}, {ports, ports + 1, ports + 2})

    def test_probe_rejects_foreign_echoes_and_keeps_resending(self):
        port = free_udp_ports(1)

        def script(seq, key, payload):
            return [struct.pack(">QQQQ", seq, key + 1, payload, 0), struct.pack(">QQQQ", seq, key, payload + 1, 0),
                    b"short"]
        peer = EchoPeer([port], script=script)
        self.addCleanup(peer.close)
        cli = Proc(["--key", str(KEY), "--base-port", str(port), "127.0.0.1"])
        self.addCleanup(cli.kill)
        cli.wait_for(lambda p: p.stderr().count("Probe sent 32 bytes") >= 2, timeout=5, what="a resend")
        cli.kill()
        err = cli.stderr()
        self.assertIn(f"Probe sent 32 bytes target_addr=127.0.0.1:{port}", err)
        self.assertIn("Invalid key in probe response", err)
        self.assertIn("Invalid payload in probe response", err)
        self.assertIn("Probe decode error: buffer too small, expected at least 32 bytes", err)
        self.assertNotIn("Probe response ports", err)


class ClientStoppedAndContinued(unittest.TestCase):
    def test_echoes_queued_during_a_stop_keep_their_round_trip(self):
        # A peer that answers after 40 ms, a client at 20/s stopped (SIGSTOP)
        # as a Tracer reaches the peer and continued 1.6 s later: the echo
        # waits in the client's socket all that time. The kernel stamped it on
        # arrival, so its round trip is the peer's 40 ms, not the stop.
        port = free_udp_ports(1)
        stopped = threading.Event()
        pid = []

        def script(seq, key, payload):
            if seq == 10 and not stopped.is_set():
                os.kill(pid[0], signal.SIGSTOP)
                stopped.set()
            return None

        peer = EchoPeer([port], script=script, delay=0.040)
        self.addCleanup(peer.close)
        cli = Proc(["--key", str(KEY), "--no-probe", "--base-port", str(port), "--num-sessions", "1",
                    "--rate", "20", "--output", "json", "127.0.0.1"], env=env_with(QUILLBARROW_LOG="debug"))
        pid.append(cli.p.pid)
        self.addCleanup(cli.kill)
        self.assertTrue(stopped.wait(10), "the peer saw no tenth Tracer")
        time.sleep(1.6)
        os.kill(cli.p.pid, signal.SIGCONT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and max((r[1] for r in peer.snapshot()[0]), default=0) < 20:
            time.sleep(0.05)
        self.assertEqual(cli.interrupt(), 0)
        final = final_record(cli)

        held = dict(peer.held_times())
        self.assertGreaterEqual(min(held.values()), 0.040)
        # Every echo came back (one may still be on its way at the interrupt).
        self.assertEqual(final["lost"], 0)
        self.assertLessEqual(final["sent"] - final["received"], 1)
        self.assertGreaterEqual(final["rtt_min_ns"], 40_000_000)
        # The longest round trip is the longest the peer held a Tracer, plus the
        # loopback both ways and the client's send: a few milliseconds at most.
        self.assertLessEqual(final["rtt_max_ns"], max(held.values()) * 1e9 + 3_000_000)
        self.assertNotIn("kernel receive stamp unusable", cli.stderr())


class ClientWithoutServer(unittest.TestCase):
    def test_port_unreachable_is_counted(self):
        port = free_udp_ports(1)
        cli = Proc(["--key", str(KEY), "--no-probe", "--base-port", str(port), "--num-sessions", "1",
                    "--rate", "50", "--output", "json", "127.0.0.1"], env=env_with(QUILLBARROW_LOG="debug"))
        self.addCleanup(cli.kill)
        cli.wait_for(lambda p: any(r["icmp_port_unreachable"] > 3 for r in p.json_records()), what="unreachable")
        self.assertEqual(cli.interrupt(), 0)
        final = final_record(cli)
        self.assertEqual(final["received"], 0)
        self.assertGreater(final["icmp_port_unreachable"], 3)
        self.assertIn("port unreachable on recv: Connection refused (os error 111)", cli.stderr())
        # Every successful send took the next sequence: the ring never asserted.
        self.assertNotIn("panicked", cli.stderr())

    def test_probe_against_nothing_logs_refusals(self):
        port = free_udp_ports(1)
        cli = Proc(["--key", str(KEY), "--base-port", str(port), "127.0.0.1"])
        self.addCleanup(cli.kill)
        cli.wait_for(lambda p: "Probe receive error: Connection refused (os error 111)" in p.stderr(),
                     timeout=5, what="refusal")

    def test_interrupt_right_after_start_prints_one_final_record(self):
        port = free_udp_ports(1)
        cli = Proc(["--key", str(KEY), "--no-probe", "--base-port", str(port), "--num-sessions", "32",
                    "127.0.0.1"], env=env_with(QUILLBARROW_LOG="quillbarrow::client=debug", TZ="UTC"))
        self.addCleanup(cli.kill)
        cli.wait_for(lambda p: p.stderr().count("Starting session") == 32, what="sessions")
        time.sleep(0.1)
        self.assertEqual(cli.interrupt(), 0)
        lines = cli.stdout().splitlines()
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} final: rtt_avg=0 rtt_max=0 rtt_min=0 "
                                   r"sent=\d+ received=0 lost=0 reordered=0 duplicated=0 too_low=0 too_high=0 "
                                   r"send_error=\d+ recv_error=\d+ icmp_port_unreachable=\d+ "
                                   r"icmp_host_unreachable=0 icmp_network_unreachable=0$")
        self.assertEqual(cli.stderr().count("Session task was cancelled"), 32)


if __name__ == "__main__":
    unittest.main()
