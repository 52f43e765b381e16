"""The fleet agent: one client process measuring every target of a targets
file. Loopback gives many addresses (127.0.0.0/8), so one server bound to
0.0.0.0 serves the targets 127.0.1.1, 127.0.1.2, ...; loss is checked
exactly in network namespaces, one per server, against nft counters."""

import json
import os
import resource
import signal
import tempfile
import time
import unittest

from netns import NamespaceTestCase, NsProc, wait_until
from qbtest import Proc, free_udp_ports, run
from test_metrics import Exposition, free_tcp_port, scrape, wait_endpoint

KEY = 4343
SESSIONS = 2
RATE = 20


def write_atomically(path, groups):
    """Replaces the file by a rename, as configuration tools do."""
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write(groups if isinstance(groups, str) else json.dumps(groups))
    os.replace(tmp, path)


def on_grid(records):
    """Whether the records' totals (since the target started) follow its
    uptime at the sessions' rate: a counter reset or a stopped session shows
    as a deficit. Not more than a send period ahead (the sessions start
    within one after the probe's answer); behind by at most a fifth, as ticks
    a busy test machine skips (the bench measures that they are not)."""
    expected = [SESSIONS * RATE * r["uptime_ms"] / 1000 for r in records]
    return all(0.8 * e - 2 * SESSIONS <= r["sent"] <= e + 2 * SESSIONS for r, e in zip(records, expected))


def by_target(records, event="stats"):
    out = {}
    for r in records:
        if r.get("event") == event:
            out.setdefault(r["target"], []).append(r)
    return out


class LoopbackFleet(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = os.path.join(self.dir.name, "targets.json")
        self.base = free_udp_ports(SESSIONS)
        self.procs = []
        self.addCleanup(self.close_procs)

    def close_procs(self):
        for p in self.procs:
            p.kill()
            p.out.close()
            p.err.close()

    def proc(self, args, **kw):
        p = Proc(args, **kw)
        self.procs.append(p)
        return p

    def start_server(self):
        srv = self.proc(["--server", "--key", str(KEY), "--base-port", str(self.base),
                         "--num-sessions", str(SESSIONS), "--output", "json", "0.0.0.0"])
        srv.wait_stderr("Starting server")
        time.sleep(0.3)
        return srv

    def start_fleet(self, *extra):
        return self.proc(["--key", str(KEY), "--base-port", str(self.base), "--num-sessions", str(SESSIONS),
                          "--rate", str(RATE), "--output", "json", "--targets", self.path] + list(extra))

    def wait_records(self, cli, target, count, timeout=10):
        cli.wait_for(lambda p: len(by_target(p.json_records()).get(target, [])) >= count, timeout,
                     f"{count} records of {target}")

    def stop(self, proc):
        self.assertEqual(proc.interrupt(), 0, proc.stderr()[-3000:])

    def test_each_target_has_its_records_and_labelled_series_and_a_dead_one_delays_none(self):
        dead_port = free_udp_ports(1)
        write_atomically(self.path, [
            {"targets": ["127.0.1.1", f"127.0.1.2:{self.base}"], "labels": {"site": "fra", "rack": "r1"}},
            {"targets": [f"127.0.1.3:{dead_port}"], "labels": {"site": "ams"}},
        ])
        srv = self.start_server()
        mport = free_tcp_port()
        cli = self.start_fleet("--metrics-listen", f"127.0.0.1:{mport}")
        wait_endpoint(cli, mport)
        started = time.monotonic()
        for t in ("127.0.1.1", f"127.0.1.2:{self.base}"):
            self.wait_records(cli, t, 3)
        # The first records come one interval after the start: the dead
        # target's probing held nobody up.
        self.assertLess(time.monotonic() - started, 6)

        m = Exposition(scrape(mport))
        live = [dict(target="127.0.1.1", site="fra", rack="r1"),
                dict(target=f"127.0.1.2:{self.base}", site="fra", rack="r1")]
        dead = dict(target=f"127.0.1.3:{dead_port}", site="ams")
        for labels in live:
            self.assertEqual(m.get("quillbarrow_client_probe_up", **labels), 1)
            self.assertGreater(m.get("quillbarrow_client_tracers_sent_total", **labels), 0)
        self.assertEqual(m.get("quillbarrow_client_probe_up", **dead), 0)
        self.assertGreaterEqual(m.get("quillbarrow_client_probes_sent_total", **dead), 2)
        self.assertEqual(m.get("quillbarrow_client_tracers_sent_total", **dead), 0)
        self.assertEqual(m.get("quillbarrow_build_info", version=m.body.split('version="')[1].split('"')[0]), 1)

        self.stop(cli)
        self.stop(srv)
        recs = cli.json_records()
        periodic, finals = by_target(recs), by_target(recs, "final")
        self.assertEqual(set(periodic), {"127.0.1.1", f"127.0.1.2:{self.base}"}, "no record of the dead target")
        self.assertEqual(set(finals), set(periodic), "one final record per measured target")
        for target, rs in periodic.items():
            self.assertEqual(len(finals[target]), 1)
            self.assertTrue(all(r["labels"] == {"site": "fra", "rack": "r1"} for r in rs + finals[target]))
            self.assertTrue(on_grid(rs + finals[target]), [(r["uptime_ms"], r["sent"]) for r in rs])
            fin = finals[target][0]
            self.assertEqual(fin["lost"], 0)
            self.assertLessEqual(fin["received"], fin["sent"])

    def test_pretty_lines_begin_with_their_target(self):
        write_atomically(self.path, [{"targets": ["127.0.1.1", "127.0.1.2"]}])
        srv = self.start_server()
        cli = self.proc(["--key", str(KEY), "--base-port", str(self.base), "--num-sessions", str(SESSIONS),
                         "--rate", str(RATE), "--targets", self.path])
        cli.wait_for(lambda p: p.stdout().count("\n") >= 4, 10, "four pretty lines")
        self.stop(cli)
        self.stop(srv)
        lines = cli.stdout().splitlines()
        self.assertTrue(all(line.split(" ", 1)[0] in ("127.0.1.1", "127.0.1.2") for line in lines), lines)
        finals = [line for line in lines if " final: " in line]
        self.assertEqual(sorted(line.split(" ", 1)[0] for line in finals), ["127.0.1.1", "127.0.1.2"])

    def test_reload_keeps_adds_and_removes_targets_and_an_unusable_file_keeps_the_running_set(self):
        a, b, c = "127.0.1.1", "127.0.1.2", "127.0.1.3"
        write_atomically(self.path, [{"targets": [a, b], "labels": {"site": "one"}}])
        srv = self.start_server()
        cli = self.start_fleet()
        self.wait_records(cli, b, 2)

        # On change of the file, without a signal.
        write_atomically(self.path, [{"targets": [b], "labels": {"site": "one"}}, {"targets": [c]}])
        cli.wait_stderr("targets reloaded: 1 kept, 1 added, 1 removed", timeout=5)
        self.wait_records(cli, c, 2)
        self.assertEqual(len(by_target(cli.json_records(), "final").get(a, [])), 1, "the removed target's final")

        # An unusable file on SIGHUP: logged, and the running set goes on.
        write_atomically(self.path, '[{"targets": ["127.0.1.4"]')
        seen_b = len(by_target(cli.json_records())[b])
        cli.p.send_signal(signal.SIGHUP)
        cli.wait_stderr("targets not reloaded: targets file", timeout=5)
        self.wait_records(cli, b, seen_b + 2)
        self.wait_records(cli, c, len(by_target(cli.json_records())[c]) + 1)
        self.assertIn("invalid JSON at line 1 column", cli.stderr())

        # SIGHUP with the file as it is: everything kept.
        write_atomically(self.path, [{"targets": [b], "labels": {"site": "one"}}, {"targets": [c]}])
        cli.wait_stderr("targets reloaded: 2 kept, 0 added, 0 removed", timeout=5)
        self.stop(cli)
        self.stop(srv)

        recs = cli.json_records()
        periodic, finals = by_target(recs), by_target(recs, "final")
        self.assertEqual({t: len(f) for t, f in finals.items()}, {a: 1, b: 1, c: 1})
        self.assertNotIn("127.0.1.4", periodic)
        # The kept target never stopped: its totals and uptime ran on through
        # both reloads, on its sessions' send grids.
        kept = periodic[b]
        self.assertGreaterEqual(len(kept), 6)
        uptimes = [r["uptime_ms"] for r in kept]
        self.assertEqual(uptimes, sorted(uptimes))
        for t in (a, b, c):
            self.assertTrue(on_grid(periodic[t] + finals[t]), [(r["uptime_ms"], r["sent"]) for r in periodic[t]])
            self.assertEqual(finals[t][0]["lost"], 0)
        self.assertEqual(periodic[c][0]["labels"], {})
        self.assertEqual(finals[a][0]["labels"], {"site": "one"})

    def test_open_files_limit_too_small_for_the_list_is_a_clear_error(self):
        many = [f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(2000)]
        write_atomically(self.path, [{"targets": many}])

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

        p = Proc(["--key", str(KEY), "--base-port", str(self.base), "--num-sessions", str(SESSIONS),
                  "--targets", self.path], preexec_fn=low_limit)
        self.procs.append(p)
        status = p.p.wait(timeout=20)
        self.assertEqual(status, 1, p.stderr())
        self.assertIn(f"Error: 2000 targets × {SESSIONS} sessions need ", p.stderr())
        self.assertIn("the open-files limit is 256", p.stderr())

        # The same list as a reload of a running fleet: refused, the two
        # running targets go on.
        write_atomically(self.path, [{"targets": many[:2]}])
        srv = self.start_server()
        cli = self.proc(["--key", str(KEY), "--base-port", str(self.base), "--num-sessions", str(SESSIONS),
                         "--rate", str(RATE), "--output", "json", "--targets", self.path], preexec_fn=low_limit)
        self.wait_records(cli, many[1], 1)
        write_atomically(self.path, [{"targets": many}])
        cli.wait_stderr("targets not reloaded: 2000 targets", timeout=5)
        self.assertIn("the open-files limit is 256", cli.stderr())
        self.wait_records(cli, many[1], len(by_target(cli.json_records())[many[1]]) + 2)
        self.stop(cli)
        self.stop(srv)
        self.assertEqual(set(by_target(cli.json_records(), "final")), set(many[:2]))

    def test_unusable_command_lines_and_files_are_usage_errors(self):
        write_atomically(self.path, [{"targets": ["127.0.1.1"]}])
        broken = os.path.join(self.dir.name, "broken.json")
        with open(broken, "w") as f:
            f.write('[{"targets": ["127.0.1.1"],\n  "labels": {"__x": "y"}}]')
        syntax = os.path.join(self.dir.name, "syntax.json")
        with open(syntax, "w") as f:
            f.write('[{"targets": ["127.0.1.1"]\n  "labels": {}}]')
        missing = os.path.join(self.dir.name, "missing.json")
        cases = [
            (["--targets", self.path, "127.0.0.1"], "--targets excludes TARGET ('127.0.0.1')"),
            (["--server", "--targets", self.path], "--targets is a client option"),
            (["--targets", missing], f"targets file '{missing}': "),
            (["--targets", broken], f"targets file '{broken}': group 1 label \"__x\""),
            (["--targets", syntax], f"targets file '{syntax}': invalid JSON at line 2 column"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                status, out, err = run(["--key", str(KEY)] + args)
                self.assertEqual(status, 2, err)
                self.assertIn(text, err)
                self.assertIn("Run with --help for more information.", err)
                self.assertEqual(out, "")


class SlowName(NamespaceTestCase):
    """A target whose name server never answers, in a namespace whose
    resolv.conf (which `ip netns exec` mounts from /etc/netns/NAME) names a
    server in a second namespace that drops every query."""

    def setUp(self):
        super().setUp()
        self.ns = self.topo.add("dns")
        silent = self.topo.add("ns")
        self.topo.link(self.ns, "10.78.9.1/24", silent, "10.78.9.9/24")
        silent.nft("table inet q {\n chain i {\n  type filter hook input priority 0; policy accept;\n"
                   "  th dport 53 drop\n }\n}\n")
        conf_dir = f"/etc/netns/{self.ns.name}"
        os.makedirs(conf_dir, exist_ok=True)
        self.addCleanup(lambda: __import__("shutil").rmtree(conf_dir, ignore_errors=True))
        with open(os.path.join(conf_dir, "resolv.conf"), "w") as f:
            f.write("nameserver 10.78.9.9\noptions timeout:3 attempts:2\n")

    def test_a_name_that_never_resolves_holds_up_no_other_target_and_no_tick(self):
        d = tempfile.mkdtemp()
        path = os.path.join(d, "targets.json")
        self.addCleanup(lambda: __import__("shutil").rmtree(d, ignore_errors=True))
        write_atomically(path, [{"targets": ["127.0.1.1", "slow.quillbarrow.test"]}])
        self.topo.track(NsProc(self.ns, ["--server", "--key", str(KEY), "--base-port", "9000",
                                         "--num-sessions", str(SESSIONS), "0.0.0.0"]))
        time.sleep(0.3)
        cli = self.topo.track(NsProc(self.ns, [
            "--key", str(KEY), "--base-port", "9000", "--num-sessions", str(SESSIONS), "--rate", str(RATE),
            "--output", "json", "--targets", path]))
        cli.wait_for(lambda p: len(by_target(p.json_records()).get("127.0.1.1", [])) >= 6, 12, "six records")
        self.assertEqual(cli.interrupt(), 0, cli.stderr()[-2000:])
        recs = by_target(cli.json_records())
        self.assertEqual(set(recs), {"127.0.1.1"})
        uptimes = [r["uptime_ms"] for r in recs["127.0.1.1"]]
        # One record a second from the first second on, while the lookup hangs.
        self.assertLess(uptimes[0], 1500, uptimes)
        self.assertTrue(all(950 < b - a < 1050 for a, b in zip(uptimes, uptimes[1:])), uptimes)
        self.assertTrue(on_grid(recs["127.0.1.1"]))


class LossyTarget(NamespaceTestCase):
    """One client namespace and two server namespaces, each reached over its
    own veth pair; the lossy one drops a share of the Tracers it receives.
    The run ends behind a gate as in the fault tests, so every count is
    exact: lost == dropped + gated - sessions × capacity, per target."""

    CAPACITY = 32  # timeout 1 s × 20/s, rounded up to a power of two
    BASE = 9000
    PORTS = f"{BASE}-{BASE + SESSIONS - 1}"
    LOSSY, CLEAN = "10.78.1.1", "10.78.2.1"

    def setUp(self):
        super().setUp()
        self.ns_c = self.topo.add("cli")
        self.servers = self.topo.servers_around(self.ns_c, (self.LOSSY, self.CLEAN))

    def gate_rules(self, drop_pct):
        drop = (f'    udp dport {self.PORTS} @th,64,64 != 0 numgen random mod 100 < {drop_pct} '
                f'counter name "dropped" drop\n') if drop_pct else ""
        return f"""
table inet qb {{
  counter dropped {{}}
  chain in {{
    type filter hook input priority 0; policy accept;
{drop}  }}
}}
"""

    def test_only_the_lossy_target_loses_and_exactly_what_its_path_dropped(self):
        for ip, ns in self.servers.items():
            ns.nft(self.gate_rules(10 if ip == self.LOSSY else 0))
            self.topo.track(NsProc(ns, ["--server", "--key", str(KEY), "--base-port", str(self.BASE),
                                        "--num-sessions", str(SESSIONS), ip]))
        self.ns_c.nft(f"""
table inet qb {{
  counter probes_lossy {{}}
  counter probes_clean {{}}
  counter req_lossy {{}}
  counter req_clean {{}}
  chain out {{
    type filter hook output priority 0; policy accept;
    ip daddr {self.LOSSY} udp dport {self.PORTS} @th,64,64 0 counter name "probes_lossy"
    ip daddr {self.CLEAN} udp dport {self.PORTS} @th,64,64 0 counter name "probes_clean"
    ip daddr {self.LOSSY} udp dport {self.PORTS} counter name "req_lossy"
    ip daddr {self.CLEAN} udp dport {self.PORTS} counter name "req_clean"
  }}
}}
""")
        path = os.path.join(tempfile.mkdtemp(), "targets.json")
        self.addCleanup(lambda: os.path.exists(path) and os.unlink(path))
        write_atomically(path, [{"targets": [self.LOSSY], "labels": {"path": "lossy"}},
                                {"targets": [self.CLEAN], "labels": {"path": "clean"}}])
        time.sleep(0.5)
        cli = self.topo.track(NsProc(self.ns_c, [
            "--key", str(KEY), "--base-port", str(self.BASE), "--num-sessions", str(SESSIONS),
            "--rate", str(RATE), "--timeout", "1", "--output", "json", "--targets", path]))
        cli.wait_for(lambda p: len(by_target(p.json_records())) == 2, 10, "records of both targets")
        time.sleep(3)
        # The gate: every further Tracer to either server is dropped where it
        # enters, until each session has lost more than a ring's worth.
        for ns in self.servers.values():
            ns.nft(f"""
table netdev gate {{
  counter gated_all {{}}
  chain ingress {{
    type filter hook ingress device "qs" priority -500; policy accept;
    udp dport {self.PORTS} counter name "gated_all" drop
  }}
}}
""")
        need = SESSIONS * (self.CAPACITY + 10)
        wait_until(lambda: all(ns.counters()["gated_all"] >= need for ns in self.servers.values()), 20,
                   "a gated ring's worth per session")
        # Counts after the gate has taken as much as each session's window.
        time.sleep(0.5)
        self.assertEqual(cli.interrupt(), 0, cli.stderr()[-2000:])
        finals = by_target(cli.json_records(), "final")
        c = self.ns_c.counters()
        for ip, name in ((self.LOSSY, "lossy"), (self.CLEAN, "clean")):
            s = self.servers[ip].counters()
            fin = finals[ip][0]
            self.assertEqual(fin["labels"], {"path": name})
            self.assertEqual(fin["sent"] + c[f"probes_{name}"], c[f"req_{name}"], name)
            self.assertEqual(fin["lost"], s["dropped"] + s["gated_all"] - SESSIONS * self.CAPACITY, (name, s, fin))
            if name == "lossy":
                self.assertGreater(s["dropped"], 0)
            else:
                self.assertEqual(s["dropped"], 0)
            for k in ("duplicated", "reordered", "too_low", "too_high"):
                self.assertEqual(fin[k], 0, (name, k))


if __name__ == "__main__":
    unittest.main()
