"""The real client and server on real network paths between private network
namespaces, with faults injected by nftables, routes and an impairment relay.
Every figure of the client's final record is checked against ground truth
that does not come from the client: nft counters, the relay's own log and
the server's final record.

How counts are made exact. The ring only calls a Tracer lost once its slot
is reused, and Tracers still unanswered at the interrupt are neither lost
nor received. So each run ends with a gate: a rule where requests enter the
server's (or the relay's) namespace that drops every further request, with
one counter per port (one port per session). Once every port's gate has dropped more than the ring's
capacity, every session's last `capacity` Tracers are unanswered and every
earlier Tracer has either been answered (all answers arrived long ago) or
been counted lost. Only then is the client interrupted. Hence, exactly:

    sent + probes             == requests leaving the client namespace
    received + uncounted      == echoes entering the client namespace
                                 (uncounted: probe echoes, echoes too late for the ring)
    lost                      == sent - (received - duplicated) - sessions * capacity

Echo loss is injected at the client's input and request loss at the
server's input: a drop in a sender's own output hook is not network loss,
the sender's sendto fails with EPERM (see the far-side test)."""

import errno
import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from netns import NamespaceTestCase, NsProc, wait_until

KEY = 4242
BASE = 9000
SESSIONS = 4
RATE = 100
CAPACITY = 128  # timeout 1 s x 100/s, rounded up to a power of two
PORTS = f"{BASE}-{BASE + SESSIONS - 1}"
SERVER_IP, CLIENT_IP = "10.77.0.1", "10.77.0.2"
# Tracer fields as seen by nft: `sequence` is the first 64 bits after the UDP header.
IS_PROBE = "@th,64,64 0"
NOT_PROBE = "@th,64,64 != 0"
# Counters that no fault moves unless the test says so.
QUIET = ["duplicated", "reordered", "too_low", "too_high", "send_error", "recv_error",
         "icmp_port_unreachable", "icmp_host_unreachable", "icmp_network_unreachable"]


def named(counters):
    return "".join(f"  counter {n} {{}}\n" for n in counters)


def client_rules(extra_in="", counters=()):
    return f"""
table inet qb {{
{named(counters)}  counter probe_out {{}}
  counter req_out {{}}
  counter echo_in {{}}
  counter icmp_port_in {{}}
  counter icmp_any_in {{}}
  chain out {{
    type filter hook output priority 0; policy accept;
    udp dport {PORTS} {IS_PROBE} counter name "probe_out"
    udp dport {PORTS} counter name "req_out"
  }}
  chain in {{
    type filter hook input priority 0; policy accept;
{extra_in}
    udp sport {PORTS} counter name "echo_in"
    icmp type destination-unreachable icmp code port-unreachable counter name "icmp_port_in"
    icmp type destination-unreachable counter name "icmp_any_in"
  }}
}}
"""


def server_rules(extra_in="", extra_out="", counters=()):
    return f"""
table inet qb {{
{named(counters)}  counter req_in {{}}
  counter echo_out {{}}
  chain in {{
    type filter hook input priority 0; policy accept;
{extra_in}
    udp dport {PORTS} counter name "req_in"
  }}
  chain out {{
    type filter hook output priority 0; policy accept;
{extra_out}
    udp sport {PORTS} counter name "echo_out"
  }}
}}
"""


# What the client does with each socket error (by errno name).
COUNTER_OF_ERRNO = {"ECONNREFUSED": "icmp_port_unreachable", "ECONNRESET": "icmp_port_unreachable",
                    "EHOSTUNREACH": "icmp_host_unreachable", "ENETUNREACH": "icmp_network_unreachable"}

ERRNO_PROBE = r"""
import errno, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.connect((sys.argv[1], int(sys.argv[2])))
except OSError as e:  # the route lookup of connect fails as a send would
    print(errno.errorcode[e.errno], "-")
    sys.exit(0)
s.setblocking(False)
seen = []
for op in ("send", "recv"):
    try:
        s.send(b"x" * 32) if op == "send" else s.recv(64)
        seen.append("-")
    except BlockingIOError:
        seen.append("-")
    except OSError as e:
        seen.append(errno.errorcode[e.errno])
    time.sleep(0.05)
print(" ".join(seen))
"""


def observed_errors(ns, ip, port):
    """(send errno, recv errno) that a plain connected UDP socket in ns sees
    for one datagram to ip:port right now; "-" where the call succeeded."""
    return tuple(ns.run(sys.executable, "-c", ERRNO_PROBE, ip, str(port)).stdout.split())


def binomial_ok(hits, trials, pct):
    """hits/trials agrees with a pct% coin within 5 standard deviations."""
    p = pct / 100
    sd = math.sqrt(trials * p * (1 - p))
    return abs(hits - trials * p) <= 5 * sd + 1


class NamespacePath(NamespaceTestCase):
    """Client namespace and server namespace joined by one veth pair."""

    server_ip = SERVER_IP
    gate_dev = "qs"

    def setUp(self):
        super().setUp()
        self.ns_s = self.topo.add("srv")
        self.ns_c = self.topo.add("cli")
        self.gate_ns = self.ns_s
        self.build()

    def build(self):
        self.topo.link(self.ns_s, SERVER_IP + "/24", self.ns_c, CLIENT_IP + "/24", "qs", "qc")

    # -- processes --------------------------------------------------------

    def start_server(self):
        srv = self.topo.track(NsProc(self.ns_s, [
            "--server", "--key", str(KEY), "--base-port", str(BASE), "--num-sessions", str(SESSIONS),
            "--output", "json", self.server_ip]))
        wait_until(lambda: self._listening(), 10, "server ports bound")
        return srv

    def _listening(self):
        out = self.ns_s.run("ss", "-u", "-a", "-n", "-H").stdout
        return all(f"{self.server_ip}:{p} " in out for p in range(BASE, BASE + SESSIONS))

    def start_client(self, target=None):
        cli = self.topo.track(NsProc(self.ns_c, [
            "--key", str(KEY), "--base-port", str(BASE), "--num-sessions", str(SESSIONS),
            "--rate", str(RATE), "--timeout", "1", "--output", "json", target or self.server_ip]))
        cli.wait_stderr("Probe response ports", timeout=10)
        return cli

    def stop(self, proc):
        self.assertEqual(proc.interrupt(), 0, proc.stderr()[-2000:])
        return proc.final()

    # -- the gate -----------------------------------------------------------

    def close_gate(self):
        """Drops every further request where it enters the server (or relay)
        namespace (netdev ingress, ahead of every other rule), one counter per
        port, and returns once each session has lost more than a ring's worth
        plus 10 Tracers (100 ms) for echoes still on their way."""
        names = [f"gate_{p}" for p in range(BASE, BASE + SESSIONS)]
        self.gate_ns.nft(
            "table netdev qbgate {\n" + named(names) + "  chain ingress {\n"
            f'    type filter hook ingress device "{self.gate_dev}" priority -500; policy accept;\n' +
            "".join(f'    udp dport {p} counter name "gate_{p}" drop\n' for p in range(BASE, BASE + SESSIONS)) +
            "  }\n}\n")
        need = CAPACITY + 10
        wait_until(lambda: min(self.gate_ns.counters()[n] for n in names) >= need,
                   20, f"{need} gated Tracers per session")

    def gated(self, counters):
        return sum(counters[f"gate_{p}"] for p in range(BASE, BASE + SESSIONS))

    # -- the identities ---------------------------------------------------------

    def check_client_identities(self, final, c, uncounted):
        """The three identities of the module docstring, from the client
        namespace's counters c; `uncounted` is the number of arriving echoes
        that no session may count as received (probe echoes, too-late ones)."""
        probes = c["probe_out"]
        self.assertGreaterEqual(probes, 1)
        self.assertEqual(final["sent"] + probes, c["req_out"], "every successful send left the namespace")
        self.assertEqual(final["received"] + uncounted, c["echo_in"], "each arriving echo counted once")
        self.assertEqual(final["lost"], final["sent"] - (final["received"] - final["duplicated"])
                         - SESSIONS * CAPACITY, "unanswered Tracers outside the window are lost")

    def assert_quiet(self, final, *moved):
        for k in QUIET:
            if k not in moved:
                self.assertEqual(final[k], 0, k)

    def report(self, name, **figures):
        sys.stderr.write(f"\n[{name}] " + " ".join(f"{k}={v}" for k, v in figures.items()) + "\n")


class LossAndDuplication(NamespacePath):
    def test_random_loss_in_each_direction_is_counted_exactly(self):
        req_pct, echo_pct = 10, 5
        self.ns_s.nft(server_rules(
            f'    udp dport {PORTS} {NOT_PROBE} numgen random mod 100 < {req_pct} counter name "req_drop" drop',
            counters=["req_drop"]))
        self.ns_c.nft(client_rules(
            f'    udp sport {PORTS} {NOT_PROBE} numgen random mod 100 < {echo_pct} counter name "echo_drop" drop',
            counters=["echo_drop"]))
        srv = self.start_server()
        cli = self.start_client()
        time.sleep(3)
        self.close_gate()
        final = self.stop(cli)
        server = self.stop(srv)
        c, s = self.ns_c.counters(), self.ns_s.counters()
        gated = self.gated(s)

        self.check_client_identities(final, c, uncounted=c["probe_out"])
        self.assertEqual(cli.stderr().count("Probe sent 32 bytes"), c["probe_out"])
        # The server saw exactly what the network let through, and answered all of it.
        self.assertEqual(c["req_out"], gated + s["req_drop"] + s["req_in"])
        self.assertEqual(server["packets_received"], s["req_in"])
        self.assertEqual(server["packets_sent"], s["req_in"])
        self.assertEqual(s["echo_out"], server["packets_sent"])
        self.assertEqual(s["echo_out"], c["echo_drop"] + c["echo_in"])
        for k in ("invalid_key", "decode_error", "recv_error", "send_error"):
            self.assertEqual(server[k], 0, k)
        self.assert_quiet(final)
        # Both drop rules behaved like the coins they were set to be.
        self.assertTrue(binomial_ok(s["req_drop"], s["req_drop"] + s["req_in"] - c["probe_out"], req_pct), s)
        self.assertTrue(binomial_ok(c["echo_drop"], s["echo_out"] - c["probe_out"], echo_pct), c)
        self.assertGreater(s["req_drop"], 0)
        self.assertGreater(c["echo_drop"], 0)
        # Dropped before the gate = lost; the gate's own drops beyond the window too.
        self.assertEqual(final["lost"], s["req_drop"] + c["echo_drop"] + gated - SESSIONS * CAPACITY)
        self.report("loss", req_pct=req_pct, echo_pct=echo_pct, sent=final["sent"], req_drop=s["req_drop"],
                    echo_drop=c["echo_drop"], gated=gated, lost=final["lost"], received=final["received"],
                    echo_in=c["echo_in"])

    def test_duplicated_requests_give_exactly_one_duplicate_echo_each(self):
        # `dup to DEVICE` in a netdev ingress chain transmits the copy out of
        # that device. To have the copy arrive in the server namespace, it goes
        # out of qx0 and comes back in on its veth peer qx1, which carries the
        # MAC address of qs so the stack takes the copy as addressed to itself.
        dup_pct = 10
        self.ns_s.ip("link", "add", "qx0", "type", "veth", "peer", "name", "qx1")
        mac = self.ns_s.run("cat", "/sys/class/net/qs/address").stdout.strip()
        self.ns_s.ip("link", "set", "qx1", "address", mac)
        for dev in ("qx0", "qx1"):
            self.ns_s.ip("link", "set", dev, "up")
        self.ns_s.nft(server_rules())
        self.ns_s.nft(f"""
table netdev qbdup {{
  counter dup_copies {{}}
  chain ingress {{
    type filter hook ingress device "qs" priority 0; policy accept;
    udp dport {PORTS} {NOT_PROBE} numgen random mod 100 < {dup_pct} counter name "dup_copies" dup to "qx0"
  }}
}}
""")
        self.ns_c.nft(client_rules())
        srv = self.start_server()
        cli = self.start_client()
        time.sleep(2.5)
        self.close_gate()
        final = self.stop(cli)
        server = self.stop(srv)
        c, s = self.ns_c.counters(), self.ns_s.counters()
        gated = self.gated(s)

        self.check_client_identities(final, c, uncounted=c["probe_out"])
        self.assertGreater(s["dup_copies"], 0)
        self.assertTrue(binomial_ok(s["dup_copies"], c["req_out"] - gated - c["probe_out"], dup_pct), s)
        self.assertEqual(s["req_in"], c["req_out"] - gated + s["dup_copies"], "originals and copies arrived")
        self.assertEqual(server["packets_received"], s["req_in"])
        self.assertEqual(server["packets_sent"], s["req_in"])
        self.assertEqual(c["echo_in"], s["echo_out"])
        self.assertEqual(final["duplicated"], s["dup_copies"])
        self.assertEqual(final["lost"], gated - SESSIONS * CAPACITY)
        self.assert_quiet(final, "duplicated")
        self.report("dup", dup_pct=dup_pct, sent=final["sent"], dup_copies=s["dup_copies"],
                    duplicated=final["duplicated"], received=final["received"], echo_in=c["echo_in"],
                    lost=final["lost"], gated=gated)


class Unreachable(NamespacePath):
    def test_killed_server_raises_port_unreachable_and_a_restarted_one_is_measured_again(self):
        self.ns_s.nft(server_rules(
            extra_out='    icmp type destination-unreachable icmp code port-unreachable counter name "icmp_port_out"',
            counters=["icmp_port_out"]))
        self.ns_c.nft(client_rules())
        srv1 = self.start_server()
        cli = self.start_client()
        time.sleep(1.5)
        srv1.p.send_signal(signal.SIGKILL)  # no final record: nft counts its echoes
        srv1.p.wait(timeout=10)
        down_at = time.monotonic()
        echoes_of_first = self.ns_s.counters()["echo_out"]
        # A record taken well after the kill: every echo of the first server is in.
        time.sleep(0.3)
        seen = len(cli.json_records())
        cli.wait_for(lambda p: len(p.json_records()) > seen, timeout=5, what="a record while the server is down")
        while_down = cli.json_records()[-1]
        time.sleep(max(0.0, 1.5 - (time.monotonic() - down_at)))
        downtime = time.monotonic() - down_at
        srv2 = self.start_server()
        time.sleep(1.5)
        self.close_gate()
        final = self.stop(cli)
        second = self.stop(srv2)
        c, s = self.ns_c.counters(), self.ns_s.counters()
        gated = self.gated(s)

        self.check_client_identities(final, c, uncounted=c["probe_out"])
        self.assertEqual(c["echo_in"], s["echo_out"])
        self.assertEqual(s["echo_out"], echoes_of_first + second["packets_sent"])
        self.assertEqual(while_down["received"] + c["probe_out"], echoes_of_first)
        self.assertGreater(second["packets_sent"], 0)
        self.assertEqual(final["received"] - while_down["received"], second["packets_sent"],
                         "the sessions went on and counted every echo of the new server")
        # With ICMP rate limits off in the server namespace every request to the
        # closed ports was answered by port unreachable, and the client counted each.
        self.assertGreater(c["icmp_port_in"], SESSIONS * RATE * downtime / 2)
        self.assertEqual(c["icmp_port_in"], s["icmp_port_out"])
        self.assertEqual(final["icmp_port_unreachable"], c["icmp_port_in"])
        self.assertEqual(c["req_out"] - gated, s["req_in"])
        # Requests still queued in the killed server's sockets were answered and
        # counted by nobody; how many depends only on scheduling.
        unanswered = s["req_in"] - s["icmp_port_out"] - second["packets_received"] - echoes_of_first
        self.assertGreaterEqual(unanswered, 0)
        self.assert_quiet(final, "icmp_port_unreachable")
        self.report("server-down", downtime_s=round(downtime, 2), icmp_port_in=c["icmp_port_in"],
                    icmp_port_unreachable=final["icmp_port_unreachable"], first_echoes=echoes_of_first,
                    second_echoes=second["packets_sent"], unanswered_at_kill=unanswered,
                    received=final["received"], lost=final["lost"])

    # Routes in the client namespace make the send itself fail. Seen on Linux 6.x:
    #   unreachable -> EHOSTUNREACH (icmp_host_unreachable)
    #   prohibit    -> EACCES       (send_error: not one of the unreachable codes)
    #   blackhole   -> EINVAL       (send_error)
    #   throw       -> ENETUNREACH  (icmp_network_unreachable)
    #   no route    -> ENETUNREACH  (icmp_network_unreachable)
    # The expectations come from what a plain socket sees on the running kernel.
    ROUTES = [("unreachable", ["route", "add", "unreachable", SERVER_IP + "/32"]),
              ("prohibit", ["route", "add", "prohibit", SERVER_IP + "/32"]),
              ("blackhole", ["route", "add", "blackhole", SERVER_IP + "/32"]),
              ("throw", ["route", "add", "throw", SERVER_IP + "/32"]),
              ("no route", ["route", "del", "10.77.0.0/24", "dev", "qc"])]
    UNDO = {"no route": ["route", "add", "10.77.0.0/24", "dev", "qc"]}

    def test_route_types_in_the_client_namespace_move_the_counter_of_their_error(self):
        self.ns_c.nft(client_rules())
        srv = self.start_server()
        expected, errors = {}, {}
        for name, cmd in self.ROUTES:
            self.ns_c.ip(*cmd)
            send_err, _ = observed_errors(self.ns_c, SERVER_IP, 9100)
            self.ns_c.ip(*self.UNDO.get(name, ["route", "del", SERVER_IP + "/32"]))
            self.assertNotEqual(send_err, "-", f"{name}: the send should fail")
            errors[name] = send_err
            expected[name] = COUNTER_OF_ERRNO.get(send_err, "send_error")

        cli = self.start_client()
        time.sleep(0.5)
        low, high = {}, {}
        for name, cmd in self.ROUTES:
            start = time.monotonic()
            self.ns_c.ip(*cmd)
            time.sleep(0.5)
            self.ns_c.ip(*self.UNDO.get(name, ["route", "del", SERVER_IP + "/32"]))
            ticks = SESSIONS * RATE * (time.monotonic() - start)
            # Each tick of each session fails once; a busy machine may skip ticks.
            low[expected[name]] = low.get(expected[name], 0) + ticks / 3
            high[expected[name]] = high.get(expected[name], 0) + ticks + 2 * SESSIONS
            time.sleep(0.3)
        self.close_gate()
        final = self.stop(cli)
        server = self.stop(srv)
        c, s = self.ns_c.counters(), self.ns_s.counters()

        for counter in QUIET:
            if counter in low:
                self.assertTrue(low[counter] <= final[counter] <= high[counter],
                                f"{counter}={final[counter]} outside [{low[counter]:.0f}, {high[counter]:.0f}]")
            else:
                self.assertEqual(final[counter], 0, counter)
        # A failed send is not a sent Tracer: nothing was lost to the outages.
        self.check_client_identities(final, c, uncounted=c["probe_out"])
        self.assertEqual(final["lost"], self.gated(s) - SESSIONS * CAPACITY)
        self.assertEqual(server["packets_sent"], c["echo_in"])
        for name, err in errors.items():
            if expected[name] == "send_error":
                self.assertIn(f"send error: {os.strerror(getattr(errno, err))}", cli.stderr())
        self.report("routes", **errors, **{k: final[k] for k in low}, sent=final["sent"], lost=final["lost"])

    # ICMP errors from the far side reach the client's socket only when Linux
    # treats them as hard errors on a connected UDP socket (without IP_RECVERR):
    #   port-unreachable (code 3)  -> ECONNREFUSED  icmp_port_unreachable
    #   admin-prohibited (code 13) -> EHOSTUNREACH  icmp_host_unreachable
    #   host-prohibited (code 10)  -> EHOSTUNREACH  icmp_host_unreachable
    #   net-prohibited (code 9)    -> ENETUNREACH   icmp_network_unreachable
    #   prot-unreachable (code 2)  -> ENOPROTOOPT   recv_error (or send_error)
    #   host-unreachable (code 1), net-unreachable (code 0): soft errors, not reported
    # As with routes, the expectations come from a plain socket on the running kernel.
    REJECTS = ["port-unreachable", "admin-prohibited", "host-prohibited", "net-prohibited",
               "prot-unreachable", "host-unreachable", "net-unreachable"]

    def test_icmp_errors_from_the_far_side_and_refused_echoes(self):
        names = [f"rej_{i}" for i in range(len(self.REJECTS))]
        self.ns_s.nft(server_rules())
        self.ns_s.nft("table inet qbphase {\n" + named(names + ["echo_refused", "probe_rej"]) +
                      "  chain in {\n    type filter hook input priority -10; policy accept;\n  }\n"
                      "  chain out {\n    type filter hook output priority -10; policy accept;\n  }\n}\n")
        self.ns_c.nft(client_rules())
        expected = {}
        for kind in self.REJECTS:
            self.ns_s.nft("flush chain inet qbphase in\n"
                          f'add rule inet qbphase in udp dport 9100 counter name "probe_rej" reject with icmp type {kind}\n')
            _, recv_err = observed_errors(self.ns_c, SERVER_IP, 9100)
            expected[kind] = None if recv_err == "-" else COUNTER_OF_ERRNO.get(recv_err, "other")
        self.assertEqual(expected["port-unreachable"], "icmp_port_unreachable")

        srv = self.start_server()
        cli = self.start_client()
        time.sleep(0.5)
        phases = [(f'add rule inet qbphase in udp dport {PORTS} {NOT_PROBE} counter name "{n}" '
                   f"reject with icmp type {kind}") for n, kind in zip(names, self.REJECTS)]
        # A drop in the server's own output hook: its sendto fails with EPERM.
        phases.append(f'add rule inet qbphase out udp sport {PORTS} {NOT_PROBE} counter name "echo_refused" drop')
        for rule in phases:
            self.ns_s.nft(f"flush chain inet qbphase in\nflush chain inet qbphase out\n{rule}\n")
            time.sleep(0.4)
        self.ns_s.nft("flush chain inet qbphase in\nflush chain inet qbphase out\n")
        time.sleep(0.2)
        self.close_gate()
        final = self.stop(cli)
        server = self.stop(srv)
        c, s = self.ns_c.counters(), self.ns_s.counters()
        rejected = {kind: s[n] for n, kind in zip(names, self.REJECTS)}

        truth = {}
        for kind, counter in expected.items():
            self.assertGreater(rejected[kind], 0, kind)
            if counter:
                truth[counter] = truth.get(counter, 0) + rejected[kind]
        self.assertEqual(c["icmp_any_in"], sum(rejected.values()) + s["probe_rej"], "every ICMP error arrived")
        for counter in ("icmp_port_unreachable", "icmp_host_unreachable", "icmp_network_unreachable"):
            self.assertEqual(final[counter], truth.get(counter, 0), counter)
        self.assertEqual(final["send_error"] + final["recv_error"], truth.get("other", 0))
        self.assertEqual(final["duplicated"] + final["reordered"] + final["too_low"] + final["too_high"], 0)
        self.check_client_identities(final, c, uncounted=c["probe_out"])
        # The server counted each refused echo as a send error, and only those.
        self.assertGreater(s["echo_refused"], 0)
        self.assertEqual(server["send_error"], s["echo_refused"])
        self.assertEqual(server["packets_received"], s["req_in"])
        self.assertEqual(server["packets_received"], server["packets_sent"] + server["send_error"])
        self.assertEqual(server["packets_sent"], c["echo_in"])
        self.assertEqual(c["req_out"] - self.gated(s), s["req_in"] + sum(rejected.values()))
        self.assertIn("Operation not permitted", srv.stderr())
        self.report("far-side", **rejected, echo_refused=s["echo_refused"], server_send_error=server["send_error"],
                    **{k: final[k] for k in QUIET})


class DelayJitterReorderViaRelay(NamespacePath):
    """client 10.77.1.2 -> relay 10.77.1.1 | relay 10.77.2.1 -> server 10.77.2.2,
    the relay in a namespace of its own."""

    server_ip = "10.77.2.2"
    relay_ip = "10.77.1.1"
    gate_dev = "qr1"

    def build(self):
        self.ns_r = self.topo.add("rly")
        self.topo.link(self.ns_s, self.server_ip + "/24", self.ns_r, "10.77.2.1/24", "qs", "qr2")
        self.topo.link(self.ns_r, self.relay_ip + "/24", self.ns_c, "10.77.1.2/24", "qr1", "qc")
        self.gate_ns = self.ns_r

    def test_relay_delays_reorders_duplicates_and_holds_past_the_window(self):
        # Held echoes are overtaken by one, two or three others (10 ms apart).
        delay_ms, jitter_ms, reorder_ms = 5, 4, (12, 35)
        log = os.path.join(tempfile.mkdtemp(), "relay.json")
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        relay = self.topo.track(self.ns_r.popen(
            [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "impair_relay.py"),
             "--listen", self.relay_ip, "--upstream", self.server_ip, "--ports", PORTS, "--log", log,
             "--delay-ms", str(delay_ms), "--jitter-ms", str(jitter_ms), "--reorder-every", "7",
             "--reorder-ms", str(reorder_ms[0]), "--reorder-ms-max", str(reorder_ms[1]), "--dup-every", "11", "--late-every", "50",
             "--late-after", str(CAPACITY + 4), "--drop-every", "23"],
            stdout=subprocess.PIPE, text=True))
        self.assertEqual(relay.stdout.readline().strip(), "relay ready")
        self.ns_c.nft(client_rules())
        srv = self.start_server()
        cli = self.start_client(self.relay_ip)
        time.sleep(3.5)
        self.close_gate()
        final = self.stop(cli)
        server = self.stop(srv)
        relay.send_signal(signal.SIGTERM)
        self.assertEqual(relay.wait(timeout=10), 0)
        with open(log) as f:
            r = json.load(f)
        c = self.ns_c.counters()
        gated = self.gated(self.ns_r.counters())

        self.check_client_identities(final, c, uncounted=r["probe_echoes"] + r["late_released"])
        self.assertEqual(r["flows"], SESSIONS + 1, "one flow per session and the probe's")
        self.assertEqual(r["requests_in"] + r["probes"], c["req_out"] - gated)
        self.assertEqual(server["packets_received"], r["requests_forwarded"] + r["probes"])
        self.assertEqual(server["packets_sent"], r["echoes_in"] + r["probe_echoes"])
        self.assertEqual(c["echo_in"], r["echoes_out"] + r["probe_echoes"])
        self.assertEqual(r["held_at_exit"], 0)
        # Each impairment shows up once, in its own counter, and nowhere else.
        self.assertGreater(r["dup_copies"], 0)
        self.assertEqual(final["duplicated"], r["dup_copies"])
        self.assertGreaterEqual(r["reordered"], r["reorder_held"] // 2)
        self.assertEqual(final["reordered"], r["reordered"])
        self.assertGreater(r["late_released"], 0)
        self.assertEqual(final["too_low"], r["late_released"])
        self.assertEqual(final["received"], r["first_copies"] + r["dup_copies"])
        self.assertEqual(final["lost"], r["requests_dropped"] + r["late_held"] + gated - SESSIONS * CAPACITY)
        self.assert_quiet(final, "duplicated", "reordered", "too_low")
        # Round trips enclose the relay's residence of the same Tracers (it is
        # stamped from the kernel's arrival time to just before the echo's
        # send). Two clocks are compared, the client's calibrated time-stamp
        # counter and the relay's CLOCK_REALTIME: 100 ppm and 2 us for that.
        def at_least(client_ns, relay_ns):
            self.assertGreaterEqual(client_ns, relay_ns - 2_000 - relay_ns // 10_000)

        relay_avg = r["residence_sum_ns"] // r["residence_count"]
        self.assertGreaterEqual(r["residence_min_ns"], delay_ms * 1_000_000)
        at_least(final["rtt_min_ns"], r["residence_min_ns"])
        at_least(final["rtt_max_ns"], r["residence_max_ns"])
        at_least(final["rtt_avg_ns"], relay_avg)
        # Only the client's own scheduling separates the two; a scale error
        # (microseconds taken for nanoseconds) would be far outside this.
        self.assertLess(final["rtt_avg_ns"], relay_avg + 500_000_000)
        self.report("relay", sent=final["sent"], dropped=r["requests_dropped"], reorder_held=r["reorder_held"],
                    relay_reordered=r["reordered"], reordered=final["reordered"], dup_copies=r["dup_copies"],
                    duplicated=final["duplicated"], late_held=r["late_held"], late_released=r["late_released"],
                    too_low=final["too_low"], lost=final["lost"], gated=gated,
                    relay_avg_ms=relay_avg / 1e6, rtt_avg_ms=final["rtt_avg_ns"] / 1e6,
                    relay_min_ms=r["residence_min_ns"] / 1e6, rtt_min_ms=final["rtt_min_ns"] / 1e6)


if __name__ == "__main__":
    unittest.main()
