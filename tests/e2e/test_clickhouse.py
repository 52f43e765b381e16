"""The ClickHouse recipe (deploy/clickhouse) against a real ClickHouse server
started here on loopback: the schema applies, a server and a client of the
tool post through the recipe's collector configuration and user, every
record they printed lands in the table exactly once, the records of a
--targets run land with their target and labels, and the recipe's queries
give the loss and round trips of each path the records show."""

import base64
import datetime
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import qbtest
from qbtest import Proc, free_udp_ports

HERE = os.path.dirname(os.path.abspath(__file__))
RECIPE = os.path.join(HERE, "..", "..", "deploy", "clickhouse")
SERVER_BIN = shutil.which("clickhouse-server") or "/usr/sbin/clickhouse-server"
CLIENT_BIN = shutil.which("clickhouse-client") or "/usr/bin/clickhouse-client"
HAVE_CLICKHOUSE = os.access(SERVER_BIN, os.X_OK) and os.access(CLIENT_BIN, os.X_OK)
KEY = 5150
DROP_EVERY = 10

CLIENT_KEYS = ["sent", "received", "lost", "duplicated", "reordered", "too_low", "too_high",
               "icmp_port_unreachable", "icmp_host_unreachable", "icmp_network_unreachable",
               "rtt_avg_ns", "rtt_min_ns", "rtt_max_ns"]
SERVER_KEYS = ["packets_received", "packets_sent", "invalid_key", "decode_error"]
COMMON_KEYS = ["event", "tag", "timestamp", "uptime_ms", "send_error", "recv_error"]
PERCENTILE_KEYS = ["rtt_p50_ns", "rtt_p90_ns", "rtt_p99_ns", "jitter_ns"]
# The members of a --per-session record's session objects, and their columns.
SESSION_COLUMNS = {"port": "session_port", "session": "session_id", "local_port": "session_local_port",
                   **{k: "session_" + k for k in CLIENT_KEYS + ["send_error", "recv_error"]}}

# A client run with --percentiles --per-session through the relay (which
# drops requests, so sessions lose), and records posted by hand (dated
# before the queries' windows) with what the tool rarely shows: counters the
# sessions hold differently from the record (a first session with "too_high"
# 0 before a record's 3 in the text), percentiles of 0 (nothing came back)
# beside absent ones.
DEEP_TAG = "ch-deep"
FIXTURE_TAG = "ch-fixture"


def fixture_records():
    session = lambda port, n, too_high, extra: {**{k: 0 for k in CLIENT_KEYS + ["send_error", "recv_error"]},
                                                "port": port, "session": n, "local_port": 40000 + n,
                                                "sent": 10 * n, "received": 10 * n - too_high,
                                                "too_high": too_high, "too_low": n - 1, **extra}
    base = {**{k: 0 for k in COMMON_KEYS + CLIENT_KEYS}, "event": "stats", "tag": FIXTURE_TAG}
    return [
        {**base, "timestamp": "2025-01-31T09:00:01.000000001+00:00", "uptime_ms": 1000, "sent": 30,
         "received": 27, "too_high": 3, "too_low": 1, "rtt_p50_ns": 0, "rtt_p90_ns": 0, "rtt_p99_ns": 0, "jitter_ns": 0,
         "sessions": [session(9000, 1, 0, {"rtt_p50_ns": 0, "rtt_p90_ns": 0, "rtt_p99_ns": 0, "jitter_ns": 0}),
                      session(9001, 2, 3, {"rtt_p50_ns": 7, "rtt_p90_ns": 8, "rtt_p99_ns": 9, "jitter_ns": 1})]},
        {**base, "timestamp": "2025-01-31T09:00:02.000000002+00:00", "uptime_ms": 2000, "sent": 30,
         "received": 27, "too_high": 3, "too_low": 1,
         "sessions": [session(9000, 1, 0, {}), session(9001, 2, 3, {})]},
        {**base, "timestamp": "2025-01-31T09:00:03.000000003+00:00", "uptime_ms": 3000, "sent": 5,
         "rtt_p50_ns": 12, "rtt_p90_ns": 13, "rtt_p99_ns": 14, "jitter_ns": 2},
    ]


def post_lines(url, secret, records):
    """Posts records as the tool posts one: compact JSON (sorted members,
    UTF-8), one line, as user quillbarrow."""
    for record in records:
        body = json.dumps(record, sort_keys=True, ensure_ascii=False, separators=(",", ":")) + "\n"
        req = urllib.request.Request(url, data=body.encode(), method="POST")
        req.add_header("Authorization", "Basic " + base64.b64encode(f"quillbarrow:{secret}".encode()).decode())
        with urllib.request.urlopen(req, timeout=30) as r:
            assert r.status == 200, r.read()


def as_row(record):
    """What the table holds for a record: its members, 0 in the columns of
    the other kind, NULL for absent percentiles, the labels and the sessions
    as parallel arrays."""
    row = {k: 0 for k in CLIENT_KEYS + SERVER_KEYS}
    row.update({k: None for k in PERCENTILE_KEYS})
    row.update(record)
    row.setdefault("tag", "")
    row.setdefault("target", "")
    row.update(label_names=sorted(record.get("labels", {})),
               label_values=[v for _, v in sorted(record.get("labels", {}).items())])
    row.pop("labels", None)
    sessions = row.pop("sessions", [])
    for member, column in SESSION_COLUMNS.items():
        row[column] = [s[member] for s in sessions]
    for member in PERCENTILE_KEYS:
        row["session_" + member] = [s.get(member) for s in sessions]
    return row

# Records of a --targets run under one tag: (target, labels, [(sent, lost), ...]),
# the last pair being the final record's. The labels carry what could
# mislead the ingest view: label names equal to record members, and values
# with quotes, braces, commas, a backslash, a tab and non-ASCII text.
AGENT_TAG = "ch-agent"
# The same, from the tool itself (when it has --targets): a target through
# the relay and one straight to the server, the latter with labels that need
# escaping in JSON.
FLEET_TAG = "ch-fleet"
FLEET_LABELS = {"note": 'say "hi", {x} \\ é', "site": "fra"}
AGENT_TARGETS = [
    ("10.0.0.1", {"rack": "r1", "site": "fra"}, [(100, 0), (200, 2), (300, 5), (330, 5)]),
    ("[2001:db8::1]:9000", {"event": "x", "note": 'a "quoted", {braced} \\ value\té', "sent": "7"},
     [(100, 1), (200, 1), (300, 4), (320, 6)]),
    ("probe.example.net:9100", {}, [(50, 0), (100, 0), (150, 0), (160, 0)]),
]


def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


CONFIG_XML = """<?xml version="1.0"?>
<yandex>
  <logger><level>information</level><log>{dir}/log/server.log</log>
    <errorlog>{dir}/log/server.err.log</errorlog><console>0</console></logger>
  <listen_host>127.0.0.1</listen_host>
  <http_port>{http}</http_port>
  <tcp_port>{tcp}</tcp_port>
  <path>{dir}/data/</path>
  <tmp_path>{dir}/tmp/</tmp_path>
  <user_files_path>{dir}/user_files/</user_files_path>
  <format_schema_path>{dir}/format_schemas/</format_schema_path>
  <users_config>{dir}/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <timezone>UTC</timezone>
  <mark_cache_size>67108864</mark_cache_size>
  <uncompressed_cache_size>67108864</uncompressed_cache_size>
  <max_concurrent_queries>50</max_concurrent_queries>
</yandex>
"""

# The administrator ("default", with its own password) applies the schema;
# the recipe's users.d file adds the user the tool posts as.
USERS_XML = """<?xml version="1.0"?>
<yandex>
  <profiles><default><max_memory_usage>2000000000</max_memory_usage></default></profiles>
  <users>
    <default>
      <password_sha256_hex>{admin_sha}</password_sha256_hex>
      <networks><ip>127.0.0.1</ip></networks>
      <profile>default</profile><quota>default</quota>
    </default>
  </users>
  <quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</errors>
    <result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</execution_time>
  </interval></default></quotas>
</yandex>
"""


class ClickHouse:
    """A throwaway clickhouse-server in a temporary directory, on 127.0.0.1
    only, with free ports; stopped by its process id."""

    def __init__(self, post_password, ports=None, files=None):
        """ports: (http, tcp), else free ones; files: {path under the
        server's directory (config.d/x.xml, users.d/y.xml): text}, written
        before it starts."""
        self.dir = tempfile.mkdtemp(prefix="qb-clickhouse-")
        self.admin_password = secrets.token_hex(12)
        self.http, self.tcp = ports or (free_tcp_port(), free_tcp_port())
        for sub in ("log", "data", "tmp", "user_files", "format_schemas", "users.d", "config.d"):
            os.makedirs(os.path.join(self.dir, sub))
        for name, text in (files or {}).items():
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        with open(os.path.join(self.dir, "config.xml"), "w") as f:
            f.write(CONFIG_XML.format(dir=self.dir, http=self.http, tcp=self.tcp))
        with open(os.path.join(self.dir, "users.xml"), "w") as f:
            f.write(USERS_XML.format(admin_sha=hashlib.sha256(self.admin_password.encode()).hexdigest()))
        with open(os.path.join(RECIPE, "users.d", "quillbarrow.xml")) as f:
            user = f.read()
        self.user_template = user
        with open(os.path.join(self.dir, "users.d", "quillbarrow.xml"), "w") as f:
            f.write(user.replace("REPLACE-WITH-SHA256-OF-THE-SECRET",
                                 hashlib.sha256(post_password.encode()).hexdigest()))
        self.out = open(os.path.join(self.dir, "log", "stdout"), "w")
        self.p = subprocess.Popen([SERVER_BIN, "--config-file=" + os.path.join(self.dir, "config.xml")],
                                  stdout=self.out, stderr=subprocess.STDOUT, cwd=self.dir)
        self.url = f"http://127.0.0.1:{self.http}"
        deadline = time.monotonic() + 60
        while True:
            try:
                with urllib.request.urlopen(self.url + "/ping", timeout=2) as r:
                    if r.read() == b"Ok.\n":
                        break
            except OSError:
                pass
            if self.p.poll() is not None or time.monotonic() > deadline:
                log = self.log()
                self.stop()
                raise RuntimeError(f"clickhouse-server did not start (status {self.p.poll()}):\n{log}")
            time.sleep(0.2)

    def log(self):
        parts = []
        for name in ("stdout", "server.err.log"):
            path = os.path.join(self.dir, "log", name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    parts.append(f.read()[-4000:])
        return "\n".join(parts)

    def query(self, sql, user="default", password=None, data=None, **settings):
        """Runs one statement over HTTP; returns the body text (raises on errors)."""
        password = self.admin_password if password is None else password
        params = dict(settings)
        if data is not None:
            params["query"] = sql
        req = urllib.request.Request(self.url + "/?" + urllib.parse.urlencode(params),
                                     data=(data if data is not None else sql).encode(), method="POST")
        req.add_header("Authorization", "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode())
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.read().decode()
        except urllib.error.HTTPError as e:
            raise AssertionError(f"ClickHouse answered {e.code}: {e.read().decode(errors='replace')}\n{sql}")

    def rows(self, sql):
        text = self.query(sql + " FORMAT JSONEachRow", output_format_json_quote_64bit_integers=0)
        return [json.loads(l) for l in text.splitlines() if l.strip()]

    def client(self, script):
        return subprocess.run([CLIENT_BIN, "--host", "127.0.0.1", "--port", str(self.tcp), "--user", "default",
                               "--password", self.admin_password, "--multiquery"],
                              input=script, capture_output=True, text=True, timeout=60)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def recipe_queries():
    with open(os.path.join(RECIPE, "queries.sql")) as f:
        text = f.read()
    return dict(re.findall(r"^-- query: (\w+)\n(.*?);\s*$", text, re.S | re.M))


@unittest.skipUnless(HAVE_CLICKHOUSE, "clickhouse-server and clickhouse-client are not installed")
class ClickHouseRecipe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.secret = secrets.token_urlsafe(18)
        cls.ch = ClickHouse(cls.secret)
        try:
            with open(os.path.join(RECIPE, "schema.sql")) as f:
                applied = cls.ch.client(f.read())
            if applied.returncode != 0:
                raise AssertionError("schema.sql failed: " + applied.stderr)
            cls.tmp = tempfile.mkdtemp()
            cls.config = os.path.join(cls.tmp, "collector.json")
            cls.post_agent_records()
            cls.run_tool()
        except BaseException:
            cls.ch.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.ch.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def recipe_config(cls):
        """The recipe's collector.json pointed at this server with the test's
        secret; everything else (path, query, settings) as shipped."""
        with open(os.path.join(RECIPE, "collector.json")) as f:
            cfg = json.load(f)
        url = urllib.parse.urlsplit(cfg["url"])
        cfg["url"] = urllib.parse.urlunsplit(("http", f"127.0.0.1:{cls.ch.http}", url.path, url.query, ""))
        cfg["auth_secret"] = cls.secret
        cfg["initial_sleep_ms"], cfg["max_sleep_ms"] = 100, 400
        return cfg, url

    @classmethod
    def agent_records(cls):
        """The records a --targets run prints for AGENT_TARGETS, one per
        target and second over the last few seconds, each a client record
        with the members "target" and "labels"."""
        start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=5)
        records = []
        for target, labels, totals in AGENT_TARGETS:
            for i, (sent, lost) in enumerate(totals):
                at = start + datetime.timedelta(seconds=i + 1)
                record = {k: 0 for k in COMMON_KEYS + CLIENT_KEYS}
                record.update(event="final" if i == len(totals) - 1 else "stats", tag=AGENT_TAG, target=target,
                              labels=labels, timestamp=at.strftime("%Y-%m-%dT%H:%M:%S.%f") + "123+00:00",
                              uptime_ms=1000 * (i + 1), sent=sent, received=sent - lost, lost=lost,
                              rtt_avg_ns=1_000_000 + 1000 * i, rtt_min_ns=900_000, rtt_max_ns=2_000_000 + i)
                records.append(record)
        return records

    @classmethod
    def post_agent_records(cls):
        """Posts the agent's records as the tool posts a record: the recipe's
        URL and user, one compact JSON line (sorted members, UTF-8) a request."""
        cfg, url = cls.recipe_config()
        cls.agent_posted = cls.agent_records()
        post_lines(cfg["url"], cls.secret, cls.agent_posted + fixture_records())

    @classmethod
    def run_tool(cls):
        """A server and a client (through the impairment relay, which drops
        every DROP_EVERY-th request) posting for about five seconds, then
        interrupted."""
        cfg, _ = cls.recipe_config()
        with open(cls.config, "w") as f:
            json.dump(cfg, f)
        base = free_udp_ports(2)
        srv = Proc(["--server", "--key", str(KEY), "--base-port", str(base), "--num-sessions", "2", "--output", "json",
                    "--config", cls.config, "--tag", "ch-server", "127.0.0.1"])
        relay = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "impair_relay.py"), "--listen", "127.0.0.3", "--upstream",
             "127.0.0.1", "--ports", f"{base}-{base + 1}", "--log", os.path.join(cls.tmp, "relay.json"),
             "--drop-every", str(DROP_EVERY)], stdout=subprocess.PIPE, text=True)
        cli = fleet = deep = None
        cls.fleet_records, cls.fleet_targets = None, [f"127.0.0.1:{base}", "127.0.0.3"]
        try:
            assert relay.stdout.readline().strip() == "relay ready"
            cli = Proc(["--key", str(KEY), "--base-port", str(base), "--num-sessions", "2", "--rate", "50",
                        "--output", "json", "--config", cls.config, "--tag", "ch-client", "127.0.0.3"])
            deep = Proc(["--key", str(KEY), "--base-port", str(base), "--num-sessions", "2", "--rate", "50",
                         "--percentiles", "--per-session", "--output", "json", "--config", cls.config,
                         "--tag", DEEP_TAG, "127.0.0.3"])
            if "--targets" in qbtest.run(["--help"])[1]:
                targets = os.path.join(cls.tmp, "targets.json")
                with open(targets, "w", encoding="utf-8") as f:
                    json.dump([{"targets": cls.fleet_targets[:1], "labels": FLEET_LABELS},
                               {"targets": cls.fleet_targets[1:]}], f, ensure_ascii=False)
                fleet = Proc(["--key", str(KEY), "--base-port", str(base), "--num-sessions", "2", "--rate", "50",
                              "--output", "json", "--config", cls.config, "--tag", FLEET_TAG, "--targets", targets])
            cli.wait_for(lambda p: len(p.json_records()) >= 5, timeout=20, what="five client records")
            deep.wait_for(lambda p: len(p.json_records()) >= 4, timeout=20, what="four records")
            assert deep.interrupt() == 0, deep.stderr()
            cls.deep_records, cls.deep_err = deep.json_records(), deep.stderr()
            if fleet:
                fleet.wait_for(lambda p: all(len([r for r in p.json_records() if r["target"] == t]) >= 4
                                             for t in cls.fleet_targets), timeout=20, what="four records a target")
                assert fleet.interrupt() == 0, fleet.stderr()
                cls.fleet_records, cls.fleet_err = fleet.json_records(), fleet.stderr()
            assert cli.interrupt() == 0, cli.stderr()
            assert srv.interrupt() == 0, srv.stderr()
            cls.client_records, cls.server_records = cli.json_records(), srv.json_records()
            cls.client_err, cls.server_err = cli.stderr(), srv.stderr()
        finally:
            for p in (cli, fleet, deep):
                if p:
                    p.kill()
            srv.kill()
            if relay.poll() is None:
                relay.terminate()
                relay.wait(timeout=10)
        cls.flush()

    @classmethod
    def flush(cls):
        """Flushes the ingest buffer through the view, then the records
        buffer into the MergeTree table."""
        cls.ch.query("OPTIMIZE TABLE quillbarrow.ingest")
        cls.ch.query("OPTIMIZE TABLE quillbarrow.records_buffer")

    def stored(self, table="quillbarrow.records"):
        return self.ch.rows(f"SELECT * FROM {table} ORDER BY tag, timestamp")

    as_row = staticmethod(as_row)

    def test_the_recipe_configuration_posts_to_the_ingest_table_with_the_recipe_user(self):
        _, url = self.recipe_config()
        query = urllib.parse.parse_qs(url.query)
        self.assertEqual(query["query"], ["INSERT INTO quillbarrow.ingest FORMAT CSV"])
        self.assertEqual(query["format_csv_delimiter"], ["\x01"])
        # The secret works as the posting user's password (Basic auth, user
        # quillbarrow), a wrong one is refused, the template holds no secret.
        self.assertEqual(self.ch.query("SELECT user FROM system.processes WHERE query LIKE '%whoami%'", user="quillbarrow",
                                       password=self.secret).strip(),
                         "quillbarrow")
        with self.assertRaisesRegex(AssertionError, "answered 401"):
            self.ch.query("SELECT 1", user="quillbarrow", password=self.secret + "x")
        self.assertIn("REPLACE-WITH-SHA256-OF-THE-SECRET", self.ch.user_template)
        # No post was refused or retried.
        for err in (self.client_err, self.server_err):
            self.assertNotIn("post permanent failure", err)
            self.assertNotIn("post error", err)
        # A member the table does not know yet is ignored, through the
        # recipe's URL and through the JSONEachRow insert of older
        # configurations, which keeps the target but cannot take the labels.
        # (The timestamps lie before the queries' windows and the tag is
        # filtered out below.)
        _, url = self.recipe_config()
        query = dict(urllib.parse.parse_qsl(url.query))
        sql = query.pop("query")
        self.ch.query(sql, user="quillbarrow", password=self.secret, **query,
                      data='{"a_new_counter":7,"event":"stats","tag":"future",'
                           '"timestamp":"2025-01-31T09:05:07.000000001+00:00","uptime_ms":5}\n')
        # The ingest buffer passes the line on by itself, about a second later.
        posted = time.monotonic()
        while not self.ch.rows("SELECT 1 FROM quillbarrow.records_buffer WHERE tag = 'future'"):
            self.assertLess(time.monotonic() - posted, 5, "the line did not leave the ingest buffer")
            time.sleep(0.1)
        self.ch.query("INSERT INTO quillbarrow.records_buffer FORMAT JSONEachRow",
                      user="quillbarrow", password=self.secret, input_format_skip_unknown_fields=1,
                      data='{"event":"stats","labels":{"site":"fra"},"tag":"future","target":"h:9000",'
                           '"timestamp":"2025-01-31T09:05:08.000000002+00:00","uptime_ms":6,"a_new_counter":7}\n')
        self.assertEqual(self.ch.rows("SELECT tag, target, label_names, uptime_ms, time, time_ns "
                                      "FROM quillbarrow.records_buffer WHERE tag = 'future' ORDER BY time"),
                         [{"tag": "future", "target": "", "label_names": [], "uptime_ms": 5,
                           "time": "2025-01-31 09:05:07", "time_ns": 1},
                          {"tag": "future", "target": "h:9000", "label_names": [], "uptime_ms": 6,
                           "time": "2025-01-31 09:05:08", "time_ns": 2}])

    def test_every_printed_record_is_stored_once(self):
        rows = [r for r in self.stored() if r["tag"] not in ("future", AGENT_TAG, FLEET_TAG, DEEP_TAG, FIXTURE_TAG)]
        stats = [self.as_row(r) for r in self.client_records + self.server_records if r["event"] == "stats"]
        self.assertGreaterEqual(len([r for r in stats if r["tag"] == "ch-client"]), 4)
        self.assertGreaterEqual(len([r for r in stats if r["tag"] == "ch-server"]), 4)
        stored_stats = [r for r in rows if r["event"] == "stats"]
        key = lambda r: (r["tag"], r["timestamp"])
        self.assertEqual(sorted(stored_stats, key=key), sorted(stats, key=key))
        # The derived columns: the day's partition and the time parsed from the timestamp.
        derived = self.ch.rows("SELECT timestamp, time, time_ns FROM quillbarrow.records")
        for d in derived:
            self.assertEqual(d["time"], d["timestamp"][:19].replace("T", " "))
            self.assertEqual(d["time_ns"], int(d["timestamp"][20:29]))
        partitions = self.ch.rows("SELECT DISTINCT partition FROM system.parts WHERE database = 'quillbarrow' "
                                  "AND table = 'records' AND active")
        self.assertEqual({p["partition"] for p in partitions},
                         {d["timestamp"][:10].replace("-", "") for d in derived})
        # Each final record (built again for posting, so its timestamp and
        # uptime may differ from the printed one) arrives too.
        # The run waits for the post actor to deliver the final record.
        for printed in (self.client_records[-1], self.server_records[-1]):
            self.assertEqual(printed["event"], "final")
            finals = [r for r in rows if r["event"] == "final" and r["tag"] == printed["tag"]]
            strip = lambda r: {k: v for k, v in r.items() if k not in ("timestamp", "uptime_ms")}
            self.assertEqual([strip(r) for r in finals], [strip(self.as_row(printed))], printed["tag"])

    def test_agent_records_land_with_their_target_and_labels(self):
        """Each record of a --targets run is one row: the target as written,
        the labels as two arrays sorted by name with their values unescaped,
        and every counter from the record, not from a label of that name."""
        rows = self.ch.rows(f"SELECT * FROM quillbarrow.records WHERE tag = '{AGENT_TAG}' ORDER BY target, timestamp")
        expected = sorted((self.as_row(r) for r in self.agent_posted), key=lambda r: (r["target"], r["timestamp"]))
        self.assertEqual(rows, expected)
        by_target = {r["target"]: r for r in rows}
        self.assertEqual(by_target["[2001:db8::1]:9000"]["label_values"], ["x", 'a "quoted", {braced} \\ value\té', "7"])
        self.assertEqual((by_target["[2001:db8::1]:9000"]["event"], by_target["[2001:db8::1]:9000"]["sent"]),
                         ("final", 320))
        # A label is found by name through the two arrays.
        sites = self.ch.rows(f"SELECT DISTINCT target, label_values[indexOf(label_names, 'site')] AS site "
                             f"FROM quillbarrow.records WHERE tag = '{AGENT_TAG}' ORDER BY target")
        self.assertEqual([(r["target"], r["site"]) for r in sites],
                         [("10.0.0.1", "fra"), ("[2001:db8::1]:9000", ""), ("probe.example.net:9100", "")])

    def test_percentiles_and_sessions_land_as_printed(self):
        """A --percentiles --per-session client's records are rows with the
        percentiles and one array element per session, equal to what it
        printed; the hand-made records keep a present 0 apart from an absent
        percentile (NULL) and the record's counters apart from its sessions'."""
        self.assertNotIn("post permanent failure", self.deep_err)
        rows = self.ch.rows(f"SELECT * FROM quillbarrow.records WHERE tag = '{DEEP_TAG}' ORDER BY timestamp")
        stats = [as_row(r) for r in self.deep_records if r["event"] == "stats"]
        self.assertGreaterEqual(len(stats), 3)
        self.assertEqual([r for r in rows if r["event"] == "stats"], stats)
        # The relay drops requests: some session lost, and every one answered.
        final = as_row(self.deep_records[-1])
        self.assertGreater(sum(final["session_lost"]), 0)
        self.assertTrue(all(final["session_received"]))
        self.assertTrue(all(v is not None for v in final["session_rtt_p99_ns"]))
        strip = lambda r: {k: v for k, v in r.items() if k not in ("timestamp", "uptime_ms")}
        self.assertEqual([strip(r) for r in rows if r["event"] == "final"], [strip(final)])
        # Hand-made records, and their types as the queries see them.
        rows = self.ch.rows(f"SELECT * FROM quillbarrow.records WHERE tag = '{FIXTURE_TAG}' ORDER BY timestamp")
        self.assertEqual(rows, [as_row(r) for r in fixture_records()])
        self.assertEqual([(r["too_high"], r["rtt_p50_ns"], r["session_rtt_p50_ns"]) for r in rows],
                         [(3, 0, [0, 7]), (3, None, [None, None]), (0, 12, [])])
        # Records without the options: NULL percentiles, no sessions.
        plain = self.ch.rows("SELECT countIf(rtt_p50_ns IS NULL AND jitter_ns IS NULL AND empty(session_port) "
                             "AND empty(session_rtt_p99_ns)) AS plain, count() AS n FROM quillbarrow.records "
                             "WHERE tag IN ('ch-client', 'ch-server')")[0]
        self.assertEqual(plain["plain"], plain["n"])
        self.assertGreater(plain["n"], 8)

    def test_a_targets_run_of_the_tool_lands_per_target(self):
        """The tool's own --targets run: every stats record it printed is a
        row with its target and labels, and each target's final record
        arrives once."""
        if self.fleet_records is None:
            self.skipTest("the binary has no --targets")
        self.assertNotIn("post permanent failure", self.fleet_err)
        rows = self.ch.rows(f"SELECT * FROM quillbarrow.records WHERE tag = '{FLEET_TAG}' ORDER BY target, timestamp")
        key = lambda r: (r["target"], r["timestamp"])
        stats = sorted((self.as_row(r) for r in self.fleet_records if r["event"] == "stats"), key=key)
        self.assertEqual([r for r in rows if r["event"] == "stats"], stats)
        self.assertEqual({(r["target"], tuple(r["label_names"]), tuple(r["label_values"])) for r in rows},
                         {(self.fleet_targets[0], tuple(sorted(FLEET_LABELS)),
                           tuple(v for _, v in sorted(FLEET_LABELS.items()))),
                          (self.fleet_targets[1], (), ())})
        strip = lambda r: {k: v for k, v in r.items() if k not in ("timestamp", "uptime_ms")}
        for target in self.fleet_targets:
            with self.subTest(target=target):
                printed = [self.as_row(r) for r in self.fleet_records if r["event"] == "final" and r["target"] == target]
                stored = [r for r in rows if r["event"] == "final" and r["target"] == target]
                self.assertEqual([strip(r) for r in stored], [strip(r) for r in printed])
                self.assertEqual(len(stored), 1)
                self.assertGreater(stored[0]["received"], 0)

    def test_the_queries_give_the_loss_and_round_trips_of_each_path(self):
        queries = recipe_queries()
        self.assertEqual(sorted(queries), ["loss_per_minute", "rtt_per_minute", "rtt_percentiles_per_minute",
                                           "worst_paths_now", "worst_port_now"])
        final = self.client_records[-1]
        self.assertGreater(final["lost"], 0)
        # The paths: the client (no target) and each target of the agent,
        # with the totals of its latest record; server rows are left out.
        latest = self.ch.rows("SELECT event, sent, lost FROM quillbarrow.records WHERE tag = 'ch-client' "
                              "ORDER BY timestamp DESC LIMIT 1")[0]
        self.assertGreater(latest["lost"], 0)
        # The latest stored record is the final one, so the queries give the
        # loss the final record shows.
        self.assertEqual((latest["event"], latest["sent"], latest["lost"]), ("final", final["sent"], final["lost"]))
        totals = {("ch-client", ""): (latest["sent"], latest["lost"]),
                  (DEEP_TAG, ""): (self.deep_records[-1]["sent"], self.deep_records[-1]["lost"])}
        totals.update({(AGENT_TAG, target): t[-1] for target, _, t in AGENT_TARGETS})
        if self.fleet_records is not None:
            for r in self.fleet_records:  # the latest record of each target: its final one
                totals[(FLEET_TAG, r["target"])] = (r["sent"], r["lost"])

        loss = self.ch.rows(queries["loss_per_minute"])
        summed = {}
        for r in loss:
            sent, lost = summed.get((r["tag"], r["target"]), (0, 0))
            summed[(r["tag"], r["target"])] = (sent + r["sent"], lost + r["lost"])
            self.assertAlmostEqual(r["loss_ratio"], round(r["lost"] / r["sent"], 6) if r["sent"] else 0)
        self.assertEqual(summed, totals)

        worst = self.ch.rows(queries["worst_paths_now"])
        self.assertEqual({(w["tag"], w["target"]): (w["sent"], w["lost"]) for w in worst}, totals)
        ratios = [w["loss_ratio"] for w in worst]
        self.assertEqual(ratios, sorted(ratios, reverse=True))
        for w in worst:
            sent, lost = totals[(w["tag"], w["target"])]
            self.assertAlmostEqual(w["loss_ratio"], round(lost / sent, 6))
        labels = {w["target"]: w["labels"] for w in worst if w["tag"] == AGENT_TAG}
        self.assertEqual(labels, {"10.0.0.1": "rack=r1,site=fra",
                                  "[2001:db8::1]:9000": 'event=x,note=a "quoted", {braced} \\ value\té,sent=7',
                                  "probe.example.net:9100": ""})

        rtt = self.ch.rows(queries["rtt_per_minute"])
        self.assertEqual({(r["tag"], r["target"]) for r in rtt}, set(totals))
        # Per path: every stats record with echoes is one interval, and the
        # extremes are the records' (the final record's round trips are left out).
        stats = {("ch-client", ""): [r for r in self.client_records if r["event"] == "stats" and r["rtt_max_ns"] > 0]}
        for r in self.agent_posted:
            if r["event"] == "stats":
                stats.setdefault((AGENT_TAG, r["target"]), []).append(r)
        for path, records in stats.items():
            with self.subTest(path=path):
                mine = [r for r in rtt if (r["tag"], r["target"]) == path]
                self.assertEqual(sum(r["intervals"] for r in mine), len(records))
                self.assertAlmostEqual(min(r["rtt_min_ms"] for r in mine),
                                       round(min(s["rtt_min_ns"] for s in records) / 1e6, 3))
                self.assertAlmostEqual(max(r["rtt_max_ms"] for r in mine),
                                       round(max(s["rtt_max_ns"] for s in records) / 1e6, 3))

    def test_the_percentile_and_port_queries_read_the_new_columns(self):
        queries = recipe_queries()
        stats = [r for r in self.deep_records if r["event"] == "stats" and r["rtt_max_ns"] > 0]
        # Only the records with percentiles count, and only with echoes.
        pct = self.ch.rows(queries["rtt_percentiles_per_minute"])
        self.assertEqual({(r["tag"], r["target"]) for r in pct}, {(DEEP_TAG, "")})
        self.assertEqual(sum(r["intervals"] for r in pct), len(stats))
        # (rounded to µs by ClickHouse and by Python, which may round a half the other way)
        self.assertAlmostEqual(max(r["rtt_p99_max_ms"] for r in pct), max(s["rtt_p99_ns"] for s in stats) / 1e6,
                               delta=0.0006)
        self.assertAlmostEqual(max(r["rtt_p90_max_ms"] for r in pct), max(s["rtt_p90_ns"] for s in stats) / 1e6,
                               delta=0.0006)
        if len(pct) == 1:
            # (rounded to µs on both sides, from sums in another order)
            self.assertAlmostEqual(pct[0]["jitter_ms"], sum(s["jitter_ns"] for s in stats) / len(stats) / 1e6, delta=0.0011)
        # The worst port: the highest loss ratio among the final record's
        # sessions (most lost, then lowest port among equals).
        final = self.deep_records[-1]
        ports = sorted(((s["lost"] / s["sent"], s["lost"], -s["port"], s) for s in final["sessions"]),
                       key=lambda x: x[:3], reverse=True)
        worst = ports[0][3]
        rows = self.ch.rows(queries["worst_port_now"])
        self.assertEqual(len(rows), 1, rows)
        row = rows[0]
        self.assertEqual((row["tag"], row["target"], row["worst_port"], row["sent"], row["lost"], row["ports"]),
                         (DEEP_TAG, "", worst["port"], worst["sent"], worst["lost"], 2))
        self.assertAlmostEqual(row["loss_ratio"], round(worst["lost"] / worst["sent"], 6))
        self.assertAlmostEqual(row["path_loss_ratio"], round(final["lost"] / final["sent"], 6))
        mine = [s["rtt_avg_ns"] for r in stats for s in r["sessions"] if s["port"] == worst["port"] and s["rtt_avg_ns"]]
        self.assertAlmostEqual(row["rtt_avg_ms"], sum(mine) / len(mine) / 1e6, delta=0.0011)


if __name__ == "__main__":
    unittest.main()
