"""The real server on loopback ports: echoes, silence for bad datagrams,
counters in both record forms, the final record on SIGINT, set-up errors."""

import json
import os
import re
import resource
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from qbtest import BINARY, Proc, env_with, free_udp_ports, run, tracer, untracer

KEY = 0x1122334455667788


def udp_client(family=socket.AF_INET):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.settimeout(0.3)
    return s


def exchange(sock, data, addr):
    """Sends data; returns the answer or None when nothing came back."""
    sock.sendto(data, addr)
    try:
        reply, _ = sock.recvfrom(100)
        return reply
    except socket.timeout:
        return None


class ServerEndToEnd(unittest.TestCase):
    def start(self, *extra, host="127.0.0.1", sessions=4, env=None):
        self.base = free_udp_ports(sessions, "127.0.0.1" if host != "::1" else "127.0.0.1")
        args = ["--server", "--key", str(KEY), "--base-port", str(self.base),
                "--num-sessions", str(sessions)] + list(extra) + [host]
        srv = Proc(args, env=env)
        self.addCleanup(srv.kill)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        probe = udp_client(family)
        self.addCleanup(probe.close)
        # Serving once a valid Tracer is echoed.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if exchange(probe, tracer(1, KEY, 1), (host, self.base)) is not None:
                break
        else:
            self.fail("server never answered:\n" + srv.stderr())
        time.sleep(0.1)
        return srv

    def test_echoes_and_rejections(self):
        srv = self.start("--output", "json", "--interval", "1")
        last = self.base + 3
        s = udp_client()
        self.addCleanup(s.close)
        addr = ("127.0.0.1", self.base + 2)

        req = tracer(7, KEY, 0xDEADBEEF, 0)
        reply = exchange(s, req, addr)
        self.assertEqual(len(reply), 32)
        self.assertEqual(reply[:24], req[:24])
        self.assertEqual(reply[24:28], bytes([self.base >> 8, self.base & 0xFF, last >> 8, last & 0xFF]))
        self.assertEqual(reply[28:], bytes(4))

        # The port field is overwritten whatever the sender put there.
        reply = exchange(s, tracer(8, KEY, 5, 0xFFFFFFFFFFFFFFFF), addr)
        self.assertEqual(untracer(reply), (8, KEY, 5, (self.base << 48) | (last << 32)))

        # A longer datagram is read as its first 32 bytes; the echo is 32 bytes.
        reply = exchange(s, tracer(9, KEY, 6) + b"12345678", addr)
        self.assertEqual(untracer(reply)[:3], (9, KEY, 6))
        self.assertEqual(len(reply), 32)

        # Short, empty and wrong-key datagrams get silence.
        self.assertIsNone(exchange(s, tracer(1, KEY, 1)[:31], addr))
        self.assertIsNone(exchange(s, b"", addr))
        self.assertIsNone(exchange(s, tracer(1, KEY + 1, 1), addr))
        # A datagram shaped like an echo (a port range in the ports field) is
        # never answered: two servers, or two ports, would echo it forever.
        self.assertIsNone(exchange(s, tracer(1, KEY, 1, (1000 << 48) | (1003 << 32)), addr))

        srv.wait_for(lambda p: any(r["packets_received"] >= 8 for r in p.json_records()), what="a record")
        status = srv.interrupt()
        self.assertEqual(status, 0)
        records = srv.json_records()
        finals = [r for r in records if r["event"] == "final"]
        self.assertEqual(len(finals), 1)
        self.assertEqual(records[-1]["event"], "final")
        final = finals[0]
        # 1+ startup probes, 3 valid above, 4 rejected.
        probes = final["packets_sent"] - 3
        self.assertGreaterEqual(probes, 1)
        self.assertEqual(final["packets_received"], probes + 7)
        self.assertEqual((final["invalid_key"], final["decode_error"], final["recv_error"], final["send_error"]),
                         (2, 2, 0, 0))
        self.assertEqual(sorted(final), list(final))  # keys ascending
        self.assertEqual(set(final), {"decode_error", "event", "invalid_key", "packets_received", "packets_sent",
                                      "recv_error", "send_error", "timestamp", "uptime_ms"})
        self.assertRegex(final["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}\+00:00$")
        stats = [r for r in records if r["event"] == "stats"]
        self.assertTrue(stats)
        for a, b in zip(stats, stats[1:]):
            self.assertLessEqual(a["packets_received"], b["packets_received"])  # totals, not differences

    def test_pretty_records_show_interval_differences(self):
        srv = self.start("--tag", "edge1", env=env_with(TZ="UTC"))
        s = udp_client()
        self.addCleanup(s.close)
        for i in range(5):
            s.sendto(tracer(1, KEY + 1, i), ("127.0.0.1", self.base))
        srv.wait_for(lambda p: "invalid_key=5" in p.stdout(), what="invalid_key line")
        srv.wait_for(lambda p: re.search(r"\] packets_received=0 packets_sent=0\n", p.stdout()) is not None,
                     what="an idle interval")
        self.assertEqual(srv.interrupt(), 0)
        lines = srv.stdout().splitlines()
        line_re = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} \[edge1\] packets_received=\d+ packets_sent=\d+"
                             r"( invalid_key=\d+)?( decode_error=\d+)?( recv_error=\d+)?( send_error=\d+)?$")
        for line in lines[:-1]:
            self.assertRegex(line, line_re)
        # The five wrong-key datagrams fall in one interval, beside any echoes of the start-up probing.
        counted = [re.search(r"packets_received=(\d+) packets_sent=(\d+) invalid_key=5$", l) for l in lines]
        counted = [m for m in counted if m]
        self.assertEqual(len(counted), 1)
        self.assertEqual(int(counted[0].group(1)), int(counted[0].group(2)) + 5)
        self.assertRegex(lines[-1], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} final \[edge1\]: packets_received=\d+ "
                                    r"packets_sent=\d+ invalid_key=5 decode_error=0 recv_error=0 send_error=0$")

    def test_interrupt_before_traffic_prints_zero_totals(self):
        base = free_udp_ports(4)
        srv = Proc(["--server", "--key", "1", "--base-port", str(base), "--num-sessions", "4", "127.0.0.1"],
                   env=env_with(QUILLBARROW_LOG="quillbarrow::server=debug"))
        self.addCleanup(srv.kill)
        srv.wait_for(lambda p: p.stderr().count("Starting server loop") == 4, what="four sessions")
        time.sleep(0.2)
        self.assertEqual(srv.interrupt(), 0)
        out = srv.stdout().splitlines()
        self.assertEqual(len(out), 1)
        self.assertRegex(out[0], r" final: packets_received=0 packets_sent=0 invalid_key=0 decode_error=0 "
                                 r"recv_error=0 send_error=0$")
        err = srv.stderr()
        self.assertIn("Shutdown signal received, stopping server", err)
        self.assertIn(f'Starting server target="127.0.0.1" base_port={base} num_sessions=4', err)
        self.assertIn("Resolved target address resolved_ip=127.0.0.1", err)
        self.assertIn("Aggregator drained successfully", err)

    def test_key_from_a_key_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "key")
            with open(path, "w") as f:
                f.write(f"{KEY}\n")
            os.chmod(path, 0o600)
            base = free_udp_ports(1)
            srv = Proc(["--server", "--key-file", path, "--base-port", str(base), "--num-sessions", "1",
                        "--output", "json", "127.0.0.1"])
            self.addCleanup(srv.kill)
            srv.wait_stderr("Resolved target address")
            s = udp_client()
            self.addCleanup(s.close)
            reply = None
            for _ in range(20):  # the session may start a moment after the log line
                reply = exchange(s, tracer(9, KEY, 1), ("127.0.0.1", base))
                if reply:
                    break
            self.assertEqual(untracer(reply)[:3], (9, KEY, 1))
            self.assertIsNone(exchange(s, tracer(9, KEY + 1, 1), ("127.0.0.1", base)))
            self.assertEqual(srv.interrupt(), 0)
            final = srv.json_records()[-1]
            self.assertEqual(final["invalid_key"], 1)
            self.assertEqual(final["packets_sent"], final["packets_received"] - 1)

    def test_ipv6_loopback(self):
        srv = self.start("--output", "json", host="::1", sessions=2)
        s = udp_client(socket.AF_INET6)
        self.addCleanup(s.close)
        reply = exchange(s, tracer(3, KEY, 4), ("::1", self.base + 1))
        self.assertEqual(untracer(reply), (3, KEY, 4, (self.base << 48) | ((self.base + 1) << 32)))
        self.assertEqual(srv.interrupt(), 0)

    def test_setup_failures(self):
        base = free_udp_ports(4)
        blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        blocker.bind(("127.0.0.1", base + 2))
        self.addCleanup(blocker.close)
        status, out, err = run(["--server", "--key", "1", "--base-port", str(base), "--num-sessions", "4",
                                "127.0.0.1"])
        self.assertEqual((status, out), (1, ""))
        addr = f"127.0.0.1:{base + 2}"
        self.assertTrue(err.endswith(f"Error: failed to bind {addr}: Failed to bind {addr}: "
                                     "Address already in use (os error 98)\n"), err)

        status, _, err = run(["--server", "--key", "1", "--base-port", "65535", "--num-sessions", "1"])
        self.assertEqual(status, 1)
        self.assertTrue(err.endswith("Error: port range overflow: base_port 65535 + num_sessions 1 exceeds "
                                     "u16::MAX (65535)\n"))
        status, _, err = run(["--server", "--key", "1", "nonexistent.invalid"])
        self.assertEqual(status, 1)
        self.assertIn("Error: failed to resolve target 'nonexistent.invalid': ", err)

    @unittest.skipIf(os.environ.get("QB_SANITIZER"),
                     "the sanitizer runtimes need descriptors of their own (report files, symbolizer)")
    def test_descriptor_shortage_fails_at_a_clear_point(self):
        # From a descriptor limit too small for the runtime up to one that fits
        # a one-port server, the outcomes go: the runtime cannot be built
        # (status 101, before anything else), then the socket cannot be bound
        # (status 1), then the server runs and stops in order. Never a crash in
        # the middle of a run.
        base = free_udp_ports(1)
        args = ["--server", "--key", "1", "--base-port", str(base), "--num-sessions", "1", "--output", "json",
                "127.0.0.1"]
        outcomes = []
        for limit in range(4, 64):
            def limited(limit=limit):
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            p = subprocess.Popen([BINARY] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=env_with(), preexec_fn=limited)
            try:
                out, err = p.communicate(timeout=1.0)
            except subprocess.TimeoutExpired:
                p.send_signal(signal.SIGINT)
                out, err = p.communicate(timeout=10)
                self.assertEqual(p.returncode, 0, err)
                self.assertEqual(json.loads(out.splitlines()[-1])["event"], "final")
                outcomes.append("runs")
                break
            self.assertNotIn("fatal", err)
            if p.returncode == 101:
                self.assertTrue(err.startswith("Failed building the Runtime: "), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                outcomes.append("no runtime")
            else:
                self.assertEqual(p.returncode, 1, err)
                self.assertIn(f"Error: failed to bind 127.0.0.1:{base}: ", err)
                self.assertIn("Too many open files", err)
                outcomes.append("no socket")
        collapsed = [o for i, o in enumerate(outcomes) if i == 0 or outcomes[i - 1] != o]
        self.assertEqual(collapsed, ["no runtime", "no socket", "runs"], outcomes)


if __name__ == "__main__":
    unittest.main()
