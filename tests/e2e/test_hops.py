"""Hop localisation (--hops) on a path with two equal-cost branches, one of
which loses, built from network namespaces:

    client --- r ---- a ---- m --- server
                \\--- b ----/

r spreads flows over a and b by their 5-tuple (fib_multipath_hash_policy 3,
fields 0x37), so each session's flow takes one branch; m answers the client
through a. b's forward chain drops 30 % of what it forwards to the server
(Tracers and probes alike; a probe whose TTL ends at b is answered by b and
never reaches that chain). nft counters on a and b name each port's branch
and count what b dropped and passed.

From the client the hops are r (TTL 1), a or b (2), m (3), the server (4).
Every flow through b must name m (TTL 3) as where answers fall off, with its
answers from TTL 3 on equal to the probes b forwarded for it; every flow
through a names no loss. The Tracer counts stay exact: the run ends behind a
gate at r (every further Tracer and probe dropped, counted per port), so

    lost == dropped at b + gated - capacity        (per session)
"""

import os
import time
import unittest

import netns
from netns import NamespaceTestCase, NsProc, Topology, wait_until

KEY = 8080
BASE = 9000
SESSIONS = 8
RATE = 20
CAPACITY = 32  # 1 s x 20/s, rounded up to a power of two
PORTS = f"{BASE}-{BASE + SESSIONS - 1}"
IS_PROBE = "@th,64,1 1"   # the probe bit: the sequence word's highest
IS_TRACER = "@th,64,1 0 @th,64,64 != 0"  # not the start's probe of the port range either


class Branches:
    """The topology for one address family."""

    def __init__(self, topo, v6):
        self.v6 = v6
        self.topo = topo
        fam = "ip6" if v6 else "ip"
        self.fam = fam
        net = (lambda n, h: f"fd80:{n}::{h}") if v6 else (lambda n, h: f"10.80.{n}.{h}")
        plen = "/64" if v6 else "/24"
        self.net = net
        names = ["cli", "r", "a", "b", "m", "srv"]
        self.ns = {n: topo.add(n) for n in names}
        links = [("cli", "r", 1), ("r", "a", 2), ("r", "b", 3), ("a", "m", 4), ("b", "m", 5), ("m", "srv", 6)]
        self.dev = {}
        for left, right, n in links:
            dl, dr = f"to{right}", f"to{left}"
            netns._ip("link", "add", dl, "netns", self.ns[left].name, "type", "veth", "peer", "name", dr,
                      "netns", self.ns[right].name)
            for side, dev, host in ((left, dl, 1 if left != "cli" else 2), (right, dr, 2 if left != "cli" else 1)):
                args = ["addr", "add", net(n, host) + plen, "dev", dev] + (["nodad"] if v6 else [])
                self.ns[side].ip(*args)
                self.ns[side].ip("link", "set", dev, "up")
            self.dev[(left, right)] = dl
        # cli: 1.2 | r: 1.1, 2.1, 3.1 | a: 2.2, 4.1 | b: 3.2, 5.1 | m: 4.2, 5.2, 6.1 | srv: 6.2
        self.server = net(6, 2)
        self.r_addr, self.a_addr, self.b_addr = net(1, 1), net(2, 2), net(3, 2)
        # m answers IPv4 from its address towards the client, IPv6 from the
        # one the probe came in on.
        self.m_addrs = {net(4, 2), net(5, 2)}
        six = ["-6"] if v6 else []
        pfx = lambda n: (f"fd80:{n}::/64" if v6 else f"10.80.{n}.0/24")
        for name in ("r", "a", "b", "m"):
            if v6:
                self.ns[name].sysctl(net__ipv6__conf__all__forwarding=1)
            else:
                self.ns[name].sysctl(net__ipv4__ip_forward=1)
        self.ns["cli"].ip(*six, "route", "add", "default", "via", net(1, 1))
        self.ns["srv"].ip(*six, "route", "add", "default", "via", net(6, 1))
        hash_sysctl = ("net.ipv6.fib_multipath_hash_policy", "net.ipv6.fib_multipath_hash_fields") if v6 else \
            ("net.ipv4.fib_multipath_hash_policy", "net.ipv4.fib_multipath_hash_fields")
        self.ns["r"].run("sysctl", "-q", "-w", f"{hash_sysctl[0]}=3")
        self.ns["r"].run("sysctl", "-q", "-w", f"{hash_sysctl[1]}=0x37")
        for dst in (6,):
            self.ns["r"].ip(*six, "route", "add", pfx(dst), "nexthop", "via", net(2, 2), "nexthop", "via", net(3, 2))
        for name, up, down in (("a", net(4, 2), net(2, 1)), ("b", net(5, 2), net(3, 1))):
            self.ns[name].ip(*six, "route", "add", pfx(6), "via", up)
            self.ns[name].ip(*six, "route", "add", pfx(1), "via", down)
        self.ns["m"].ip(*six, "route", "add", pfx(1), "via", net(4, 1))
        self.ns["m"].ip(*six, "route", "add", pfx(2), "via", net(4, 1))
        self.ns["m"].ip(*six, "route", "add", pfx(3), "via", net(5, 1))

    def raise_icmp_limits(self):
        for name in ("r", "a", "b", "m"):
            if self.v6:
                self.ns[name].run("sysctl", "-q", "-w", "net.ipv6.icmp.ratelimit=0")
            # (Topology already exempts IPv4 ICMP from the limiters.)

    def default_icmp_limits(self):
        for name in ("r", "a", "b", "m"):
            self.ns[name].run("sysctl", "-q", "-w", "net.ipv4.icmp_ratemask=6168")
            self.ns[name].run("sysctl", "-q", "-w", "net.ipv6.icmp.ratelimit=1000")

    def load_rules(self, drop_pct):
        fam, srv = self.fam, self.server
        per_port = lambda prefix: "".join(f"  counter {prefix}_{p} {{}}\n" for p in range(BASE, BASE + SESSIONS))
        for name in ("a", "b"):
            drop = (f'    {fam} daddr {srv} udp dport {PORTS} numgen random mod 100 < {drop_pct} '
                    f'udp dport vmap {{ ' + ", ".join(f'{p} : jump drop_{p}' for p in range(BASE, BASE + SESSIONS))
                    + " }\n") if name == "b" else ""
            drop_chains = "".join(
                f"  chain drop_{p} {{\n    {IS_PROBE} counter name \"pdrop_{p}\" drop\n"
                f"    @th,64,64 0 drop\n"  # the start's probe of the port range
                f"    counter name \"tdrop_{p}\" drop\n  }}\n"
                for p in range(BASE, BASE + SESSIONS)) if name == "b" else ""
            count = "".join(
                f'    {fam} daddr {srv} udp dport {p} {IS_PROBE} counter name "ppass_{p}"\n'
                f'    {fam} daddr {srv} udp dport {p} {IS_TRACER} counter name "tpass_{p}"\n'
                for p in range(BASE, BASE + SESSIONS))
            self.ns[name].nft(f"""
table inet qb {{
{per_port("ppass")}{per_port("tpass")}{per_port("pdrop")}{per_port("tdrop")}{drop_chains}  chain through {{
    type filter hook forward priority 0; policy accept;
{drop}{count}  }}
}}
""")

    def close_gate(self):
        """Drops every further Tracer and probe that r would forward, one
        counter per port, until each session has lost more than its ring."""
        fam, srv = self.fam, self.server
        names = [f"gate_{p}" for p in range(BASE, BASE + SESSIONS)]
        self.ns["r"].nft("table inet gate {\n" + "".join(f"  counter {n} {{}}\n" for n in names) +
                         "  chain through {\n    type filter hook forward priority -10; policy accept;\n" +
                         "".join(f'    {fam} daddr {srv} udp dport {p} {IS_TRACER} counter name "gate_{p}" drop\n'
                                 f'    {fam} daddr {srv} udp dport {p} drop\n'
                                 for p in range(BASE, BASE + SESSIONS)) + "  }\n}\n")
        wait_until(lambda: min(self.ns["r"].counters()[n] for n in names) >= CAPACITY + 10, 30,
                   "a gated ring's worth per session")


class HopLocalisation(NamespaceTestCase):
    def setUp(self):
        super().setUp()

    def run_case(self, v6, raised, measure_s, hop_rate):
        br = Branches(self.topo, v6)
        (br.raise_icmp_limits if raised else br.default_icmp_limits)()
        br.load_rules(30)
        self.topo.track(NsProc(br.ns["srv"], ["--server", "--key", str(KEY), "--base-port", str(BASE),
                                              "--num-sessions", str(SESSIONS), br.server]))
        wait_until(lambda: f":{BASE + SESSIONS - 1} " in br.ns["srv"].run("ss", "-u", "-a", "-n", "-H").stdout, 10,
                   "server bound")
        cli = self.topo.track(NsProc(br.ns["cli"], [
            "--key", str(KEY), "--base-port", str(BASE), "--num-sessions", str(SESSIONS), "--rate", str(RATE),
            "--timeout", "1", "--output", "json", "--hops", "--hop-rate", str(hop_rate), br.server]))
        cli.wait_stderr("Probe response ports", timeout=15)
        time.sleep(measure_s)
        # The verdicts as the path left them: the gate below drops probes
        # too (so none is still on its way at the end), which every session
        # would otherwise see as loss at its first hop.
        before_gate = {s["port"]: s for s in cli.json_records()[-1]["sessions"]}
        br.close_gate()
        time.sleep(1.5)  # the last answers are in
        self.assertEqual(cli.interrupt(), 0, cli.stderr()[-2000:])
        final = cli.final()
        a, b = br.ns["a"].counters(), br.ns["b"].counters()
        sessions = final["sessions"]
        self.assertEqual(len(sessions), SESSIONS)
        through_b = 0
        for s in sessions:
            p = s["port"]
            via_b = b[f"tpass_{p}"] + b[f"tdrop_{p}"] > 0
            via_a = a[f"tpass_{p}"] > 0
            self.assertNotEqual(via_a, via_b, f"port {p} took one branch")
            hops = {h["ttl"]: h for h in s["hops"]}
            self.assertEqual(hops[1]["address"], br.r_addr)
            self.assertEqual(hops[2]["address"], br.b_addr if via_b else br.a_addr)
            # From TTL 3 on, every answer is a probe that got past the branch.
            later = sum(h["answered"] for t, h in hops.items() if t >= 3)
            forwarded = (b if via_b else a)[f"ppass_{p}"]
            self.assertEqual(later, forwarded, (p, s["hops"]))
            # Tracer counts stay exact beside the probes.
            gated = br.ns["r"].counters()[f"gate_{p}"]
            dropped = b[f"tdrop_{p}"] if via_b else 0
            self.assertEqual(s["lost"], dropped + gated - CAPACITY, (p, s))
            self.assertEqual(s["sent"], (b if via_b else a)[f"tpass_{p}"] + dropped + gated, (p, s))
            seen = before_gate[p]
            if via_b:
                through_b += 1
                self.assertGreater(b[f"pdrop_{p}"], 0)
                self.assertIsNotNone(seen["loss_at"], (p, seen["hops"]))
                self.assertEqual((seen["loss_at"]["from"], seen["loss_at"]["to"]), (3, 3), (p, seen["hops"]))
                self.assertGreaterEqual(seen["loss_at"]["z"], 3)
                self.assertIn(hops[3]["address"], br.m_addrs)
            else:
                self.assertIsNone(seen["loss_at"], (p, seen["hops"]))
            if raised:
                self.assertFalse(any(h.get("rate_limited") for h in seen["hops"]), seen["hops"])
        self.assertGreater(through_b, 0, "some flow hashed through b")
        self.assertLess(through_b, SESSIONS, "some flow hashed through a")
        return final

    @unittest.skipIf(os.environ.get("QB_SANITIZER"),
                     "minutes of waiting for rate-limited routers: the plain build runs it, the sanitizer builds run "
                     "the same code in the tests above")
    def test_default_icmp_limits_and_pacing_reach_the_same_verdicts_in_300_s(self):
        """Routers answer about one probe a second here; the default pacing
        asks no more of them. Both families at once, each in its own
        namespaces; every record on the way must name no wrong hop (a
        rate-limiting one included), and the verdicts must be complete
        within 300 s."""
        runs = []
        for v6 in (False, True):
            topo = Topology()
            self.addCleanup(topo.close)
            br = Branches(topo, v6)
            br.default_icmp_limits()
            br.load_rules(30)
            topo.track(NsProc(br.ns["srv"], ["--server", "--key", str(KEY), "--base-port", str(BASE),
                                             "--num-sessions", str(SESSIONS), br.server]))
            runs.append((br, topo))
        time.sleep(1)
        clients = []
        for br, topo in runs:
            clients.append(topo.track(NsProc(br.ns["cli"], [
                "--key", str(KEY), "--base-port", str(BASE), "--num-sessions", str(SESSIONS), "--rate", str(RATE),
                "--output", "json", "--hops", br.server])))
        started = time.monotonic()
        done = [None, None]
        lossy = [0, 0]  # flows through b, per family
        while time.monotonic() - started < 300 and None in done:
            time.sleep(5)
            for k, ((br, _), cli) in enumerate(zip(runs, clients)):
                records = cli.json_records()
                if not records or done[k] is not None:
                    continue
                b = br.ns["b"].counters()
                complete = True
                lossy[k] = 0
                for sess in records[-1]["sessions"]:
                    p = sess["port"]
                    via_b = b[f"tpass_{p}"] + b[f"tdrop_{p}"] > 0
                    at = sess["loss_at"]
                    where = None if at is None else (at["from"], at["to"])
                    # Never a wrong hop, at any time: nothing on a clean
                    # flow; on a lossy one nothing yet, or hop 3, or a
                    # range (while answers are few) that holds it.
                    lossy[k] += via_b
                    if via_b:
                        self.assertTrue(where is None or where[0] <= 3 <= where[1], (br.fam, p, sess["hops"]))
                    else:
                        self.assertIsNone(where, (br.fam, p, sess["hops"]))
                    complete &= (where == (3, 3)) if via_b else True
                if complete:
                    done[k] = time.monotonic() - started
        for cli in clients:
            self.assertEqual(cli.interrupt(), 0)
        self.assertNotIn(None, done, f"verdicts complete after {done} s")
        print(f"\n[hops, default limits] verdicts complete after {done[0]:.0f} s (IPv4, {lossy[0]} of {SESSIONS} "
              f"flows through b), {done[1]:.0f} s (IPv6, {lossy[1]} of {SESSIONS})")

    def test_ipv4_flows_through_the_lossy_branch_name_the_hop_after_it(self):
        self.run_case(v6=False, raised=True, measure_s=20, hop_rate=25)

    def test_ipv6_flows_through_the_lossy_branch_name_the_hop_after_it(self):
        self.run_case(v6=True, raised=True, measure_s=20, hop_rate=25)


if __name__ == "__main__":
    unittest.main()
