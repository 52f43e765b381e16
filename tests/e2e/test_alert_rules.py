"""The Prometheus rules shipped in deploy/prometheus: promtool accepts them
and their unit tests pass; each of a table of plausible mistakes in a copy
of the rules makes those unit tests fail; and a real Prometheus loading them
next to a fleet agent raises the loss alert for the one target whose path
drops Tracers and the probe alert for the one whose server is missing, and
nothing for the clean one."""

import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from netns import NamespaceTestCase, NsProc
from promserver import PROMETHEUS, PROMTOOL, PromServer

DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy", "prometheus")
RULES = "quillbarrow.rules.yml"
UNIT_TESTS = os.path.join("tests", "quillbarrow.rules.test.yml")


def promtool(*args, cwd=DEPLOY):
    p = subprocess.run([PROMTOOL] + list(args), cwd=cwd, capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout + p.stderr


def read_rules():
    with open(os.path.join(DEPLOY, RULES)) as f:
        return f.read()


# (what goes wrong, text of the rules, its replacement, how often it occurs,
#  a name the failing unit test reports)
MISTAKES = [
    ("the per-target ratio summed by target merges clients on different hosts",
     "sum without (port, session, local_port)", "sum by (target)", 2, "QuillbarrowTargetLoss"),
    ("the per-port ratio keeps sessions sharing a port apart",
     "sum without (session, local_port)", "sum without (local_port)", 2,
     "target_port:quillbarrow_client_lost_per_sent:ratio_rate5m"),
    ("loss taken as sent - received, which duplicates hide",
     "sum without (session, local_port) (rate(quillbarrow_client_lost_total[5m]))",
     "sum without (session, local_port) (rate(quillbarrow_client_tracers_sent_total[5m])"
     " - rate(quillbarrow_client_echoes_received_total[5m]))", 1,
     "target_port:quillbarrow_client_lost_per_sent:ratio_rate5m"),
    ("the p99 summed by le merges the targets' histograms",
     "rate(quillbarrow_client_rtt_seconds_bucket[5m])", "sum by (le) (rate(quillbarrow_client_rtt_seconds_bucket[5m]))",
     1, "target:quillbarrow_client_rtt_seconds:p99_rate5m"),
    ("the loss threshold is not the one the alerts use",
     "expr: vector(0.01)", "expr: vector(0.1)", 1, "QuillbarrowTargetLoss"),
    ("the probe alert does not wait",
     "== 0\n        for: 2m", "== 0\n        for: 0s", 1, "QuillbarrowProbeDown"),
    ("the target loss alert does not wait",
     "scalar(quillbarrow:loss_alert_threshold:ratio)\n        for: 5m",
     "scalar(quillbarrow:loss_alert_threshold:ratio)\n        for: 0s", 1, "QuillbarrowTargetLoss"),
    ("the port alert ignores the other ports",
     "\n          and ignoring (port)\n", "\n          or ignoring (port)\n", 1, "QuillbarrowPortLoss"),
    ("the port alert wants every other port clean",
     "2 * count without (port)", "count without (port)", 1, "QuillbarrowPortLoss"),
    ("the port alert wants one other port clean",
     "count without (port) (target_port:quillbarrow_client_lost_per_sent:ratio_rate5m) - 1", "2", 1,
     "QuillbarrowPortLoss"),
    ("ports between the thresholds count as clean",
     "< scalar(quillbarrow:loss_clean_threshold:ratio)", "< scalar(quillbarrow:loss_alert_threshold:ratio)", 1,
     "QuillbarrowPortLoss"),
]


@unittest.skipUnless(os.access(PROMTOOL, os.X_OK), "Debian's prometheus package is not installed")
class Promtool(unittest.TestCase):
    def test_the_rules_pass_the_checker_and_their_unit_tests(self):
        status, out = promtool("check", "rules", RULES)
        self.assertEqual(status, 0, out)
        self.assertIn("SUCCESS: 8 rules found", out)
        status, out = promtool("test", "rules", UNIT_TESTS)
        self.assertEqual(status, 0, out)
        self.assertIn("SUCCESS", out)

    def test_each_mistake_in_the_rules_fails_their_unit_tests(self):
        rules = read_rules()
        for what, old, new, count, reported in MISTAKES:
            with self.subTest(what):
                self.assertEqual(rules.count(old), count, old)
                with tempfile.TemporaryDirectory() as copy:
                    os.mkdir(os.path.join(copy, "tests"))
                    shutil.copy(os.path.join(DEPLOY, UNIT_TESTS), os.path.join(copy, UNIT_TESTS))
                    with open(os.path.join(copy, RULES), "w") as f:
                        f.write(rules.replace(old, new))
                    # Still valid rules: the unit tests catch what they mean.
                    status, out = promtool("check", "rules", RULES, cwd=copy)
                    self.assertEqual(status, 0, out)
                    status, out = promtool("test", "rules", UNIT_TESTS, cwd=copy)
                    self.assertNotEqual(status, 0, out)
                    self.assertIn("FAILED", out)
                    self.assertIn(reported, out)


@unittest.skipUnless(os.access(PROMETHEUS, os.X_OK) and os.access(PROMTOOL, os.X_OK),
                     "Debian's prometheus package is not installed")
class AlertsFromARealRun(NamespaceTestCase):
    """A fleet agent in one namespace measures a lossy server and a clean one,
    each in a namespace of its own, and a port of the clean one where no
    server runs. Prometheus runs next to the agent, scrapes it every second
    and evaluates the shipped rules every second, with their `for:` waits
    cut to a few seconds."""

    KEY = 4545
    BASE = 9000
    SESSIONS = 2
    RATE = 20
    DROP_PCT = 20
    WAIT = "4s"
    LOSSY, CLEAN, DEAD = "10.79.1.1", "10.79.2.1", "10.79.2.1:9100"
    METRICS, API = 9465, 9090

    def setUp(self):
        super().setUp()
        self.ns_c = self.topo.add("cli")
        self.servers = self.topo.servers_around(self.ns_c, (self.LOSSY, self.CLEAN))
        self.dir = tempfile.mkdtemp(prefix="qb-alerts-")
        self.addCleanup(shutil.rmtree, self.dir)

    def quick_rules(self):
        """The shipped rules with every `for:` cut to WAIT."""
        rules, waits = re.subn(r"(?m)^(\s+for: )\S+$", r"\g<1>" + self.WAIT, read_rules())
        self.assertEqual(waits, 3)
        path = os.path.join(self.dir, RULES)
        with open(path, "w") as f:
            f.write(rules)
        return path

    def test_the_loss_alert_fires_for_the_lossy_target_alone_and_the_probe_alert_for_the_missing_server(self):
        ports = f"{self.BASE}-{self.BASE + self.SESSIONS - 1}"
        for ip, ns in self.servers.items():
            # Tracers (not the probe, whose sequence field is 0) are dropped
            # at random on the lossy server's way in; both count what passed.
            drop = (f'    udp dport {ports} @th,64,64 != 0 numgen random mod 100 < {self.DROP_PCT} '
                    f'counter name "dropped" drop\n') if ip == self.LOSSY else ""
            ns.nft(f"""
table inet qb {{
  counter dropped {{}}
  counter passed {{}}
  chain in {{
    type filter hook input priority 0; policy accept;
{drop}    udp dport {ports} @th,64,64 != 0 counter name "passed"
  }}
}}
""")
            self.topo.track(NsProc(ns, ["--server", "--key", str(self.KEY), "--base-port", str(self.BASE),
                                        "--num-sessions", str(self.SESSIONS), ip]))
        targets = os.path.join(self.dir, "targets.json")
        with open(targets, "w") as f:
            json.dump([{"targets": [self.LOSSY], "labels": {"path": "lossy"}},
                       {"targets": [self.CLEAN], "labels": {"path": "clean"}},
                       {"targets": [self.DEAD], "labels": {"path": "dead"}}], f)
        prom = PromServer(self.API, ["127.0.0.1:%d" % self.METRICS], rules=[self.quick_rules()], netns=self.ns_c)
        self.addCleanup(prom.stop)
        started = time.monotonic()
        cli = self.topo.track(NsProc(self.ns_c, [
            "--key", str(self.KEY), "--base-port", str(self.BASE), "--num-sessions", str(self.SESSIONS),
            "--rate", str(self.RATE), "--timeout", "1", "--per-session", "--output", "json",
            "--metrics-listen", "127.0.0.1:%d" % self.METRICS, "--targets", targets]))
        prom.wait_ready()

        def active():
            return {(a["labels"]["alertname"], a["labels"].get("target"), a["labels"].get("path"), a["state"])
                    for a in prom.alerts()}

        expected = {("QuillbarrowTargetLoss", self.LOSSY, "lossy", "firing"),
                    ("QuillbarrowProbeDown", self.DEAD, "dead", "firing")}
        seen = set()
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline and not expected <= seen:
            # No other alert fires meanwhile. (One may be pending for a moment
            # while the first losses of one port are counted and not yet those
            # of the other: that is what the waits are for.)
            seen = active()
            self.assertLessEqual({a for a in seen if a[3] == "firing"}, expected)
            time.sleep(0.5)
        # Nothing else fires or waits to fire.
        self.assertEqual(seen, expected, "agent stderr:\n%s\nprometheus:\n%s" % (cli.stderr()[-2000:], prom.logs()))
        fired_after = time.monotonic() - started

        # The recorded series behind them: a ratio near the drop rate on both
        # ports of the lossy target, none on the clean one, and none at all
        # for a target without sessions (its per-session series wait for the
        # probe's answer); a round trip for both live targets.
        def by_target(expr):
            return {(r["metric"].get("target"), r["metric"].get("port")): float(r["value"][1])
                    for r in prom.query(expr)}

        per_port = by_target("target_port:quillbarrow_client_lost_per_sent:ratio_rate5m")
        per_target = by_target("target:quillbarrow_client_lost_per_sent:ratio_rate5m")
        p99 = by_target("target:quillbarrow_client_rtt_seconds:p99_rate5m")
        ports_of = [str(self.BASE + i) for i in range(self.SESSIONS)]
        self.assertEqual(set(per_port), {(t, p) for t in (self.LOSSY, self.CLEAN) for p in ports_of})
        self.assertEqual(set(per_target), {(self.LOSSY, None), (self.CLEAN, None)})
        for port in ports_of:
            self.assertTrue(0.05 < per_port[(self.LOSSY, port)] < 0.45, per_port)
            self.assertEqual(per_port[(self.CLEAN, port)], 0.0, per_port)
        self.assertTrue(0.1 < per_target[(self.LOSSY, None)] < 0.35, per_target)
        self.assertEqual(per_target[(self.CLEAN, None)], 0.0)
        for t in (self.LOSSY, self.CLEAN):
            self.assertTrue(0 < p99[(t, None)] < 0.1, p99)
        self.assertTrue(math.isnan(p99[(self.DEAD, None)]), p99)

        lossy = self.servers[self.LOSSY].counters()
        measured = lossy["dropped"] / (lossy["dropped"] + lossy["passed"])
        self.assertTrue(0.1 < measured < 0.3, lossy)
        print(f"\nalerts fired {fired_after:.1f} s after the agent started; loss ratio of {self.LOSSY}: "
              f"recorded {per_target[(self.LOSSY, None)]:.3f}, dropped on its path {measured:.3f} "
              f"({lossy}); p99 {p99[(self.LOSSY, None)] * 1e3:.3f} ms / {p99[(self.CLEAN, None)] * 1e3:.3f} ms")
        self.assertEqual(cli.interrupt(), 0, cli.stderr()[-2000:])


if __name__ == "__main__":
    unittest.main()
