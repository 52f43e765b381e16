"""A server bound to the wildcard address on a host whose service address
sits on `lo` and is reached through a veth: every echo must leave from the
address its Tracer was sent to, or the client's connected sockets drop it.

    client ns  qc 10.79.1.2 / fd79:1::2  --veth--  qs 10.79.1.1 / fd79:1::1  server ns
               routes to the service addresses     lo 10.79.9.1/32, fd79:9::1/128
               via qs

The route back to the client goes out of qs, whose own address is what the
kernel picks as the source of an echo that names none. nft counters in the
client namespace sort every echo by its source address and class. The
server's veth also holds two link-local addresses, the one the route picks
and the one a Tracer is sent to.

Exact counts: when enough records are out, a rule in the client's output hook
drops every further request (the client's send fails, so it is not counted
sent) with one counter per port; once every port has been refused and the
last echoes have had time to arrive, received == sent holds exactly."""

import socket
import time
import unittest

from netns import NamespaceTestCase, NsProc, wait_until
from qbtest import tracer, untracer

KEY = 6
BASE = 47300
SESSIONS = 2
PORTS = f"{BASE}-{BASE + SESSIONS - 1}"
SERVICE4, SERVICE6 = "10.79.9.1", "fd79:9::1"
LINK_LOCAL = "fe80::79:1"  # one of the server's two link-local addresses on qs
# Every Tracer marked EF: its echo must carry both the class and the source.
DSCP = ["--dscp", "46"]


def client_rules(source_match, dscp_match):
    gates = "".join(f"  counter gate_{p} {{}}\n" for p in range(BASE, BASE + SESSIONS))
    gate = "".join(f'add rule inet qb out udp dport {p} counter name "gate_{p}" drop\n'
                   for p in range(BASE, BASE + SESSIONS))
    return f"""
table inet qb {{
  counter probe_echo {{}}
  counter echo {{}}
  counter stray {{}}
{gates}  chain in {{
    type filter hook input priority 0; policy accept;
    udp sport {PORTS} {source_match} {dscp_match} @th,64,64 0 counter name "probe_echo" accept
    udp sport {PORTS} {source_match} {dscp_match} counter name "echo" accept
    udp sport {PORTS} counter name "stray"
  }}
  chain out {{
    type filter hook output priority 0; policy accept;
  }}
}}
""", gate


class ServiceAddressOnLoopback(NamespaceTestCase):
    def setUp(self):
        super().setUp()
        self.ns_s, self.ns_c = self.topo.add("srv"), self.topo.add("cli")
        for ns in (self.ns_s, self.ns_c):
            ns.sysctl(net__ipv6__conf__all__accept_dad=0, net__ipv6__conf__default__accept_dad=0,
                      net__ipv6__bindv6only=0)
        self.topo.link(self.ns_s, "10.79.1.1/24", self.ns_c, "10.79.1.2/24", "qs", "qc")
        self.ns_s.ip("addr", "add", "fd79:1::1/64", "dev", "qs", "nodad")
        self.ns_c.ip("addr", "add", "fd79:1::2/64", "dev", "qc", "nodad")
        # The client's link-local address nearer (in prefix) to another of the
        # server's: the route's pick for an answer is not LINK_LOCAL.
        for ns, dev, addrs in ((self.ns_s, "qs", (LINK_LOCAL + "/64", "fe80::1/128")),
                               (self.ns_c, "qc", ("fe80::2/64",))):
            ns.ip("-6", "addr", "flush", "dev", dev, "scope", "link")
            for addr in addrs:
                ns.ip("addr", "add", addr, "dev", dev, "nodad")
        self.ns_s.ip("addr", "add", SERVICE4 + "/32", "dev", "lo")
        self.ns_s.ip("addr", "add", SERVICE6 + "/128", "dev", "lo", "nodad")
        self.ns_c.ip("route", "add", SERVICE4 + "/32", "via", "10.79.1.1")
        self.ns_c.ip("-6", "route", "add", SERVICE6 + "/128", "via", "fd79:1::1")

    def start_server(self, bind):
        srv = self.topo.track(NsProc(self.ns_s, [
            "--server", "--key", str(KEY), "--base-port", str(BASE), "--num-sessions", str(SESSIONS),
            "--output", "json", bind]))
        last = f":{BASE + SESSIONS - 1} "
        wait_until(lambda: last in self.ns_s.run("ss", "-u", "-a", "-n", "-H").stdout, 10, "server ports bound")
        return srv

    def run_pair(self, bind, target, client_ns):
        """Server bound to `bind`, client in `client_ns` against `target`;
        returns (client final, server final, client-side counters)."""
        v6 = ":" in target
        source = f"ip6 saddr {target}" if v6 else f"ip saddr {target}"
        dscp = "ip6 dscp ef" if v6 else "ip dscp ef"
        table, gate = client_rules(source, dscp)
        client_ns.nft(table)
        srv = self.start_server(bind)
        cli = self.topo.track(NsProc(client_ns, [
            "--key", str(KEY), "--base-port", str(BASE), "--num-sessions", str(SESSIONS), "--rate", "100",
            *DSCP, "--output", "json", target]))
        try:
            try:
                cli.wait_stderr("Probe response ports", timeout=8)
            except AssertionError:
                self.fail(f"the probe got no answer; echoes seen by the client: {client_ns.counters()}")
            cli.wait_for(lambda p: len(p.json_records()) >= 2, timeout=15, what="two records")
            client_ns.nft(gate)
            names = [f"gate_{p}" for p in range(BASE, BASE + SESSIONS)]
            wait_until(lambda: min(client_ns.counters()[n] for n in names) >= 2, 10, "every port refused")
            time.sleep(0.2)  # the last echoes arrive
            self.assertEqual(cli.interrupt(), 0, cli.stderr()[-2000:])
            self.assertEqual(srv.interrupt(), 0, srv.stderr()[-2000:])
            counts = client_ns.counters()
        finally:
            # The next case binds the same ports and loads the same table.
            cli.kill()
            srv.kill()
            client_ns.run("nft", "delete", "table", "inet", "qb", check=False)
        return cli.final(), srv.final(), counts

    def test_echoes_leave_from_the_address_the_tracer_was_sent_to(self):
        cases = [
            # (server bind, client target, client namespace)
            ("0.0.0.0", SERVICE4, "cli"),
            ("::", SERVICE6, "cli"),
            ("::", SERVICE4, "cli"),  # IPv4 on a dual-stack socket
            ("0.0.0.0", "127.0.0.1", "srv"),  # loopback as before
            ("::", "::1", "srv"),
        ]
        for bind, target, where in cases:
            with self.subTest(bind=bind, target=target):
                client_ns = self.ns_c if where == "cli" else self.ns_s
                final, server, counts = self.run_pair(bind, target, client_ns)
                self.assertEqual(counts["stray"], 0, counts)
                self.assertGreaterEqual(counts["probe_echo"], 1, counts)
                # Every echo the server sent arrived from the target, in class EF...
                self.assertEqual(counts["echo"] + counts["probe_echo"], server["packets_sent"], (counts, server))
                self.assertEqual(server["packets_sent"], server["packets_received"], server)
                # ...and the client took every one of them.
                self.assertGreater(final["sent"], 100, final)
                self.assertEqual(final["received"], final["sent"], final)
                self.assertEqual(final["received"], counts["echo"], (final, counts))
                self.assertEqual(final["lost"], 0, final)
                self.assertEqual(final["recv_error"], 0, final)

    def test_link_local_tracers_are_answered_on_their_link(self):
        """The client cannot name a link-local target, so a plain socket sends
        to one of the server's two link-local addresses, not the one the route
        picks: each echo leaves from it, on the link it came from."""
        srv = self.start_server("::")
        sent = 0
        # From the client's link-local address, and from its global one (the
        # echo's destination then names no link, its source must).
        for source in ("fe80::2", "fd79:1::2"):
            with self.ns_c.entered():
                sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
                link = socket.if_nametoindex("qc")
            self.addCleanup(sock.close)
            sock.settimeout(2)
            sock.bind((source, 0, 0, link))
            sock.connect((LINK_LOCAL, BASE + 1, 0, link))  # takes datagrams from there alone
            for seq in range(1, 11):
                sock.send(tracer(seq, KEY, 7000 + seq))
                try:
                    echo = untracer(sock.recv(64))
                except TimeoutError:
                    self.fail(f"no echo from {LINK_LOCAL} to {source}")
                self.assertEqual(echo[:3], (seq, KEY, 7000 + seq))
                self.assertEqual(echo[3], (BASE << 48) | ((BASE + SESSIONS - 1) << 32))
                sent += 1
        self.assertEqual(srv.interrupt(), 0, srv.stderr()[-2000:])
        server = srv.final()
        self.assertEqual((server["packets_received"], server["packets_sent"], server["send_error"]), (sent, sent, 0))


if __name__ == "__main__":
    unittest.main()
