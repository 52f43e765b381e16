"""The two-shard layout of the ClickHouse recipe (deploy/clickhouse/shards)
against two real ClickHouse servers started here on loopback: two --targets
clients of the tool, each posting to one of the servers, measure a fleet
served by one quillbarrow server; through the Distributed table either
ClickHouse server returns every record exactly once, each path's rows lie on
the shard its tag and target hash to, whichever server they were posted to,
and the recipe's queries read both shards."""

import hashlib
import json
import os
import secrets
import shutil
import tempfile
import time
import unittest

from qbtest import Proc, free_udp_ports
from test_clickhouse import (HAVE_CLICKHOUSE, RECIPE, ClickHouse, as_row, free_tcp_port, recipe_queries)

SHARDS = os.path.join(RECIPE, "shards")
KEY = 5151
# Addresses the fleet's server answers on (it listens on 0.0.0.0; all of
# 127.0.0.0/8 is loopback). Each client takes three, chosen so that its
# paths hash to both shards: each ClickHouse server then keeps some of the
# rows posted to it and forwards the others.
POOL = [f"127.0.1.{i}" for i in range(1, 21)]
CLIENTS = [("shard-agent-a", {"site": "a"}, ["--percentiles", "--per-session"]),
           ("shard-agent-b", {"site": "b"}, [])]


def strip(row):
    """A final record is built again for posting: its timestamp and uptime
    may differ from the printed one."""
    return {k: v for k, v in row.items() if k not in ("timestamp", "uptime_ms")}


@unittest.skipUnless(HAVE_CLICKHOUSE, "clickhouse-server and clickhouse-client are not installed")
class ClickHouseShards(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.secret, shards_secret = secrets.token_urlsafe(18), secrets.token_urlsafe(18)
        ports = [(free_tcp_port(), free_tcp_port()) for _ in range(2)]
        with open(os.path.join(SHARDS, "config.d", "quillbarrow-shards.xml")) as f:
            cluster = f.read()
        for n, (_, tcp) in enumerate(ports, 1):
            cluster = cluster.replace(f"clickhouse{n}.example.net</host>\n          <port>9000",
                                      f"127.0.0.1</host>\n          <port>{tcp}")
        cluster = cluster.replace("REPLACE-WITH-THE-SHARDS-SECRET", shards_secret)
        with open(os.path.join(SHARDS, "users.d", "quillbarrow-shards.xml")) as f:
            user = f.read().replace("REPLACE-WITH-SHA256-OF-THE-SHARDS-SECRET",
                                    hashlib.sha256(shards_secret.encode()).hexdigest())
        files = {"config.d/quillbarrow-shards.xml": cluster, "users.d/quillbarrow-shards.xml": user}
        cls.ch = []
        cls.tmp = tempfile.mkdtemp()
        try:
            for p in ports:
                cls.ch.append(ClickHouse(cls.secret, ports=p, files=files))
            for ch in cls.ch:
                for schema in (os.path.join(RECIPE, "schema.sql"), os.path.join(SHARDS, "schema.sql")):
                    with open(schema) as f:
                        applied = ch.client(f.read())
                    if applied.returncode != 0:
                        raise AssertionError(f"{schema} failed: {applied.stderr}")
            cls.run_fleet()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for ch in cls.ch:
            ch.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def shard_of(cls, tag, target):
        """The shard (0 or 1) a path's rows belong to: the sharding key
        modulo the total weight of the two shards."""
        return int(cls.ch[0].query(f"SELECT cityHash64('{tag}', '{target}') % 2").strip())

    @classmethod
    def run_fleet(cls):
        """One quillbarrow server on 0.0.0.0 and two --targets clients, the
        first posting to ClickHouse server 0, the second to server 1, for a
        few seconds."""
        base = free_udp_ports(2)
        pool = [f"{a}:{base}" for a in POOL]
        cls.targets, procs = {}, []
        try:
            procs.append(Proc(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "2",
                               "--output", "json", "0.0.0.0"]))
            for n, (tag, labels, options) in enumerate(CLIENTS):
                # The first target hashing to each shard, then the next one left.
                picked = [next(t for t in pool if cls.shard_of(tag, t) == s) for s in (0, 1)]
                picked.append(next(t for t in pool if t not in picked))
                cls.targets[tag] = picked
                pool = [t for t in pool if t not in picked]
                targets = os.path.join(cls.tmp, f"{tag}.json")
                with open(targets, "w") as f:
                    json.dump([{"targets": picked, "labels": labels}], f)
                with open(os.path.join(RECIPE, "collector.json")) as f:
                    cfg = json.load(f)
                cfg["url"] = cfg["url"].replace("http://clickhouse.example.net:8123", cls.ch[n].url)
                cfg.update(auth_secret=cls.secret, initial_sleep_ms=100, max_sleep_ms=400)
                config = os.path.join(cls.tmp, f"{tag}-collector.json")
                with open(config, "w") as f:
                    json.dump(cfg, f)
                procs.append(Proc(["--key", str(KEY), "--num-sessions", "2", "--rate", "20", "--output", "json",
                                   "--config", config, "--tag", tag, "--targets", targets] + options))
            cls.printed, cls.errors = [], []
            for proc, (tag, _, _) in zip(procs[1:], CLIENTS):
                proc.wait_for(lambda p: all(len([r for r in p.json_records() if r["target"] == t]) >= 3
                                            for t in cls.targets[tag]), timeout=20, what="three records a target")
            for proc in procs[1:]:
                assert proc.interrupt() == 0, proc.stderr()
                cls.printed += proc.json_records()
                cls.errors.append(proc.stderr())
        finally:
            for proc in procs:
                proc.kill()
        # Pass the posted lines through the view at once; the rows bound for
        # the other server follow in the background, so wait for them.
        for ch in cls.ch:
            ch.query("OPTIMIZE TABLE quillbarrow.ingest")
        expected, deadline = len(cls.printed), time.monotonic() + 30
        while cls.count() < expected and time.monotonic() < deadline:
            time.sleep(0.2)

    @classmethod
    def count(cls):
        return min(int(ch.query("SELECT count() FROM quillbarrow.records_buffer").strip()) for ch in cls.ch)

    def test_either_server_returns_every_record_once(self):
        for err in self.errors:
            self.assertNotIn("post permanent failure", err)
            self.assertNotIn("post error", err)
        key = lambda r: (r["tag"], r["target"], r["timestamp"])
        stats = sorted((as_row(r) for r in self.printed if r["event"] == "stats"), key=key)
        finals = sorted((strip(as_row(r)) for r in self.printed if r["event"] == "final"),
                        key=lambda r: (r["tag"], r["target"]))
        self.assertEqual(len(finals), 6)
        self.assertGreaterEqual(len(stats), 18)
        for n, ch in enumerate(self.ch):
            with self.subTest(server=n):
                rows = ch.rows("SELECT * FROM quillbarrow.records_buffer ORDER BY tag, target, timestamp")
                self.assertEqual([r for r in rows if r["event"] == "stats"], stats)
                self.assertEqual([strip(r) for r in rows if r["event"] == "final"], finals)
        # The percentiles and sessions of the first client crossed to both
        # shards; the second client's rows have none.
        rows = self.ch[1].rows("SELECT tag, countIf(rtt_p99_ns IS NOT NULL AND length(session_port) = 2) AS deep, "
                               "countIf(rtt_p99_ns IS NULL AND empty(session_port)) AS plain "
                               "FROM quillbarrow.records_buffer GROUP BY tag ORDER BY tag")
        count = lambda tag: len([r for r in self.printed if r["tag"] == tag])
        self.assertEqual([(r["tag"], r["deep"], r["plain"]) for r in rows],
                         [("shard-agent-a", count("shard-agent-a"), 0), ("shard-agent-b", 0, count("shard-agent-b"))])

    def test_rows_lie_on_the_shard_of_their_path(self):
        """Each server's own table holds exactly the paths that hash to it,
        the ones posted to the other server included, every row once."""
        placed = {}
        for n, ch in enumerate(self.ch):
            for r in ch.rows("SELECT tag, target, count() AS n FROM quillbarrow.records_shard GROUP BY tag, target"):
                self.assertNotIn((r["tag"], r["target"]), placed, "a path on both shards")
                placed[(r["tag"], r["target"])] = (n, r["n"])
        printed = {}
        for r in self.printed:
            printed[(r["tag"], r["target"])] = printed.get((r["tag"], r["target"]), 0) + 1
        self.assertEqual({path: n for path, (_, n) in placed.items()}, printed)
        for (tag, target), (shard, _) in placed.items():
            self.assertEqual(shard, self.shard_of(tag, target), (tag, target))
        # Both clients' paths lie on both shards: each server forwarded rows.
        for tag, _, _ in CLIENTS:
            self.assertEqual({shard for (t, _), (shard, _) in placed.items() if t == tag}, {0, 1}, tag)

    def test_the_queries_read_both_shards(self):
        queries = recipe_queries()
        totals = {(r["tag"], r["target"]): (r["sent"], r["lost"]) for r in self.printed if r["event"] == "final"}
        for n, ch in enumerate(self.ch):
            with self.subTest(server=n):
                summed = {}
                for r in ch.rows(queries["loss_per_minute"]):
                    sent, lost = summed.get((r["tag"], r["target"]), (0, 0))
                    summed[(r["tag"], r["target"])] = (sent + r["sent"], lost + r["lost"])
                self.assertEqual(summed, totals)
                worst = ch.rows(queries["worst_port_now"])
                self.assertEqual(sorted((w["tag"], w["target"], w["ports"]) for w in worst),
                                 [("shard-agent-a", t, 2) for t in sorted(self.targets["shard-agent-a"])])
                pct = ch.rows(queries["rtt_percentiles_per_minute"])
                self.assertEqual({(r["tag"], r["target"]) for r in pct},
                                 {("shard-agent-a", t) for t in self.targets["shard-agent-a"]})


if __name__ == "__main__":
    unittest.main()
