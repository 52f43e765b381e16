"""Hostile traffic on loopback: while a real client measures a real server,
a bounded flood of malformed and foreign datagrams hits every server port
and the client's own session sockets. Nothing may crash or grow, the server
must count the flood exactly, and the client's measurement must not move,
except by the forgeries that were deliberately made valid.

Datagrams for the client's connected sockets must come from the server's
address and port, or the kernel never hands them to the session; they are
sent through a raw socket with that source. The valid forgeries need the
session's payload, read off the wire with a packet socket on lo. Both need
root, and so does the private namespace the test runs in: its own lo, and an
nft gate at the end that makes the client's counts exact (see test_faults)."""

import os
import random
import re
import socket
import struct
import sys
import time
import unittest

import netns
from netns import NsProc, Topology, wait_until
from qbtest import env_with

KEY = 0x5EED5EED
SESSIONS = 4
RATE = 200
CAPACITY = 256  # timeout 1 s x 200/s, rounded up to a power of two
BASE = 9000
SERVER_PORTS = list(range(BASE, BASE + SESSIONS))
HUGE = [2**64 - 1, 2**63, 2**40 + 7]


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def udp_sockets(pid):
    """{inode: (local port, remote port, drops)} of the UDP sockets the process holds."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(int(link[8:-1]))
    found = {}
    with open(f"/proc/{pid}/net/udp") as f:
        next(f)
        for line in f:
            cols = line.split()
            if int(cols[9]) in inodes:
                found[int(cols[9])] = (int(cols[1].split(":")[1], 16), int(cols[2].split(":")[1], 16),
                                       int(cols[12]))
    return found


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


class Spoofer:
    """Sends UDP datagrams with a chosen source port on 127.0.0.1."""

    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)

    def send(self, sport, dport, data):
        udp = struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data  # checksum 0: none (IPv4)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton("127.0.0.1"), socket.inet_aton("127.0.0.1"))
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        self.s.sendto(ip + udp, ("127.0.0.1", 0))

    def close(self):
        self.s.close()


class Sniffer:
    """Reads the sessions' own Tracers off lo."""

    def __init__(self):
        self.s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
        self.s.bind(("lo", 0x0800))
        self.s.settimeout(0.2)

    def sessions(self, client_ports, server_ports, timeout=3.0):
        """{client port: (payload, highest sequence seen)}"""
        try:
            return self._read(self.s, client_ports, server_ports, timeout)
        finally:
            self.s.close()

    @staticmethod
    def _read(s, client_ports, server_ports, timeout):
        seen = {}
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and (len(seen) < len(client_ports)
                                               or min(q for _, q in seen.values()) < 100):
            try:
                pkt = s.recv(2048)
            except socket.timeout:
                continue
            ihl = (pkt[0] & 15) * 4
            if pkt[9] != socket.IPPROTO_UDP or len(pkt) < ihl + 8 + 32:
                continue
            sport, dport = struct.unpack("!HH", pkt[ihl:ihl + 4])
            if sport in client_ports and dport in server_ports:
                seq, key, payload, _ = struct.unpack(">QQQQ", pkt[ihl + 8:ihl + 40])
                if key == KEY:
                    seen[sport] = (payload, max(seq, seen.get(sport, (0, 0))[1]))
        return seen


class Flood:
    """The bounded flood and the exact tally of what it sent."""

    def __init__(self, rng, server_ports, client_socks):
        self.rng = rng
        self.server_ports = server_ports
        self.client_socks = client_socks  # [(client port, server port it is connected to)]
        self.tally = {"short": 0, "wrong_key": 0, "foreign": 0, "client_short": 0, "client_wrong_key": 0,
                      "client_foreign": 0, "client_unspoofed": 0}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.spoofer = Spoofer()

    def datagram(self):
        """One hostile datagram and its kind: lengths 0 to 100, random keys,
        the valid key with a foreign payload and odd sequence numbers."""
        r = self.rng
        kind = r.choice(["short", "wrong_key", "foreign"])
        if kind == "short":
            return kind, r.randbytes(r.randint(0, 31))
        tail = r.randbytes(r.randint(0, 68))
        seq = r.choice([0, r.choice(HUGE), 7, r.randint(1, 5000)])
        if kind == "wrong_key":
            key = r.getrandbits(64)
            while key == KEY:
                key = r.getrandbits(64)
            return kind, struct.pack(">QQQQ", seq, key, r.getrandbits(64), r.getrandbits(64)) + tail
        return kind, struct.pack(">QQQQ", seq, KEY, r.getrandbits(64), r.getrandbits(64)) + tail

    def run(self, total, seconds, batch=100):
        rounds = total // batch
        start = time.monotonic()
        for i in range(rounds):
            for _ in range(batch):
                kind, data = self.datagram()
                if self.rng.random() < 0.6:
                    self.sock.sendto(data, ("127.0.0.1", self.rng.choice(self.server_ports)))
                    self.tally[kind] += 1
                else:
                    cport, sport = self.rng.choice(self.client_socks)
                    if self.rng.random() < 0.8:
                        self.spoofer.send(sport, cport, data)
                        self.tally["client_" + kind] += 1
                    else:  # not from the connected peer: the kernel drops it
                        self.sock.sendto(data, ("127.0.0.1", cport))
                        self.tally["client_unspoofed"] += 1
            # Paced so that no socket buffer overflows; bounded in count and time.
            delay = start + (i + 1) * seconds / rounds - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        return self.tally

    def close(self):
        self.sock.close()
        self.spoofer.close()


class HostileTraffic(unittest.TestCase):
    def setUp(self):
        reason = netns.unavailable_reason()
        if reason:
            self.skipTest(reason)  # raw and packet sockets and the gate need root too
        self.topo = Topology()
        self.addCleanup(self.topo.close)
        self.ns = self.topo.add("lo")
        names = [f"gate_{p}" for p in SERVER_PORTS]
        self.ns.nft("table inet qb {\n" + "".join(f"  counter {n} {{}}\n" for n in names) +
                    "  chain in {\n    type filter hook input priority 0; policy accept;\n  }\n}\n")

    def close_gate(self):
        """Drops every further Tracer to the server and returns once each session
        has lost more than a ring's worth: from then on every echo has arrived and
        every earlier unanswered Tracer is counted lost (see test_faults)."""
        self.ns.nft("".join(f'add rule inet qb in udp dport {p} counter name "gate_{p}" drop\n'
                            for p in SERVER_PORTS))
        wait_until(lambda: min(self.ns.counters()[f"gate_{p}"] for p in SERVER_PORTS) >= CAPACITY + 10,
                   20, "a ring's worth of gated Tracers per session")

    def test_flood_changes_nothing_but_the_server_s_rejection_counters(self):
        rng = random.Random(20240613)
        srv = self.topo.track(NsProc(self.ns, [
            "--server", "--key", str(KEY), "--base-port", str(BASE), "--num-sessions", str(SESSIONS),
            "--recv-buffer", str(4 << 20), "--output", "json", "127.0.0.1"]))
        wait_until(lambda: all(f"127.0.0.1:{p} " in self.ns.run("ss", "-u", "-a", "-n", "-H").stdout
                               for p in SERVER_PORTS), 10, "server ports bound")
        # The client's DEBUG lines tell what reached its sessions and was refused.
        cli = self.topo.track(NsProc(self.ns, [
            "--key", str(KEY), "--base-port", str(BASE), "--num-sessions", str(SESSIONS), "--rate", str(RATE),
            "--recv-buffer", str(4 << 20), "--output", "json", "127.0.0.1"],
            env=env_with(QUILLBARROW_LOG="info,quillbarrow::client=debug")))
        cli.wait_for(lambda p: len(p.json_records()) >= 1, what="the first record")

        socks = udp_sockets(cli.p.pid)
        client_socks = [(lp, rp) for lp, rp, _ in socks.values() if rp in SERVER_PORTS]
        self.assertEqual(len(client_socks), SESSIONS, socks)
        rss_before = {p.p.pid: vm_rss_kib(p.p.pid) for p in (srv, cli)}

        with self.ns.entered():
            flood = Flood(rng, SERVER_PORTS, client_socks)
            sniffer = Sniffer()
        self.addCleanup(flood.close)
        # Deliberate valid forgeries with each session's own payload: sequence 0
        # (too low), far beyond anything sent (too high) and one already echoed
        # 50 Tracers ago, well inside the ring (a duplicate).
        forged = {"too_low": 0, "too_high": 0, "duplicated": 0}
        sessions = sniffer.sessions({lp for lp, _ in client_socks}, set(SERVER_PORTS))
        self.assertEqual(len(sessions), SESSIONS)
        for lp, rp in client_socks:
            payload, high = sessions[lp]
            for seq, verdict in ((0, "too_low"), (2**62, "too_high"), (high - 50, "duplicated")):
                for _ in range(3):
                    flood.spoofer.send(rp, lp, struct.pack(">QQQQ", seq, KEY, payload, 0))
                    forged[verdict] += 1
        tally = flood.run(total=20000, seconds=3.0)

        time.sleep(0.3)
        self.assertIsNone(srv.p.poll(), "server still running")
        self.assertIsNone(cli.p.poll(), "client still running")
        rss_after = {p.p.pid: vm_rss_kib(p.p.pid) for p in (srv, cli)}
        self.close_gate()
        # Datagrams the kernel dropped for full socket buffers (normally none):
        # the only traffic that nobody can be asked to count.
        server_drops = sum(d for _, _, d in udp_sockets(srv.p.pid).values())
        client_drops = sum(d for _, rp, d in udp_sockets(cli.p.pid).values() if rp in SERVER_PORTS)
        self.assertEqual(cli.interrupt(), 0)
        self.assertEqual(srv.interrupt(), 0)
        final, server = cli.final(), srv.final()
        gated = sum(self.ns.counters()[f"gate_{p}"] for p in SERVER_PORTS)
        probes = cli.stderr().count("Probe sent 32 bytes")

        # ASan's allocator does not keep resident memory flat the way the
        # system's does; the bound only means something in a plain build.
        for pid, before in ({} if os.environ.get("QB_SANITIZER") else rss_before).items():
            self.assertLess(rss_after[pid] - before, 1024, f"VmRSS of {pid} grew from {before} to "
                                                           f"{rss_after[pid]} KiB under the flood")
        # The server: every datagram accounted for, the flood's rejects exactly.
        flood_to_server = tally["short"] + tally["wrong_key"] + tally["foreign"]
        self.assertEqual(server["packets_received"],
                         server["packets_sent"] + server["invalid_key"] + server["decode_error"]
                         + server["send_error"])
        self.assertEqual((server["recv_error"], server["send_error"]), (0, 0))
        self.assertEqual(server["packets_received"] + server_drops,
                         final["sent"] - gated + probes + flood_to_server)
        self.assertTrue(tally["short"] - server_drops <= server["decode_error"] <= tally["short"])
        self.assertTrue(tally["wrong_key"] - server_drops <= server["invalid_key"] <= tally["wrong_key"])
        legit_and_foreign = final["sent"] - gated + probes + tally["foreign"]
        self.assertTrue(legit_and_foreign - server_drops <= server["packets_sent"] <= legit_and_foreign)
        # The client: every spoofed datagram reached a session and was refused
        # there without a trace but a DEBUG line; only the valid forgeries counted.
        err = cli.stderr()
        refused = (err.count("decode error: buffer too small, expected at least 32 bytes"),
                   len(re.findall(r"Session \d+ invalid key \d+ received", err)),
                   len(re.findall(r"Session \d+ invalid payload", err)))
        spoofed = (tally["client_short"], tally["client_wrong_key"], tally["client_foreign"])
        self.assertTrue(all(s - client_drops <= r <= s for r, s in zip(refused, spoofed)), (refused, spoofed))
        self.assertGreater(tally["client_foreign"], 1000)
        for k in ("too_low", "too_high", "duplicated"):
            self.assertEqual(final[k], forged[k], k)
        for k in ("reordered", "send_error", "recv_error", "icmp_port_unreachable",
                  "icmp_host_unreachable", "icmp_network_unreachable"):
            self.assertEqual(final[k], 0, k)
        # Every Tracer that got past the gate was answered and counted once...
        unanswered = final["sent"] - gated - (final["received"] - forged["duplicated"])
        self.assertTrue(0 <= unanswered <= client_drops, f"{unanswered} echoes missing")
        # ...and only the gated ones beyond each session's window are lost.
        self.assertEqual(final["lost"], gated - SESSIONS * CAPACITY + unanswered)
        self.assertGreater(final["sent"] - gated, SESSIONS * RATE * 3)
        sys.stderr.write(f"\n[hostile] flood={tally} forged={forged} sent={final['sent']} "
                         f"received={final['received']} lost={final['lost']} gated={gated} "
                         f"drops={server_drops}/{client_drops} server={ {k: v for k, v in server.items() if k not in ('event', 'timestamp', 'uptime_ms')} } "
                         f"rss_before={rss_before} rss_after={rss_after}\n")


if __name__ == "__main__":
    unittest.main()
