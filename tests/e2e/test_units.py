"""The service side of the tool: the systemd units and their settings files,
the collector drop-in, the shell completions and the manual page.

By default the files of the source tree are tested with QB_BINARY. With
QB_UNIT_DIR set (for example to /lib/systemd/system) the installed package
is tested instead: units from that directory, settings from /etc, the
drop-in from /usr/share/doc/quillbarrow/examples, the completions from
/usr/share and the manual page that `man -w quillbarrow` finds.

The run tests start each unit's ExecStart= the way systemd would: specifiers
and variables expanded, the environment made of Environment= and
EnvironmentFile=, an unprivileged user, a credentials directory holding the
key, and the unit's KillSignal= to stop it."""

import gzip
import http.client
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import qbtest
from collector import Collector

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
INSTALLED = bool(os.environ.get("QB_UNIT_DIR"))
UNIT_DIR = os.environ.get("QB_UNIT_DIR") or os.path.join(ROOT, "systemd")
BINARY = os.path.abspath(qbtest.BINARY)

if INSTALLED:
    SERVER_SETTINGS = "/etc/default/quillbarrow-server"
    CLIENT_EXAMPLE = "/etc/quillbarrow/client.conf.example"
    AGENT_SETTINGS = "/etc/quillbarrow/agent.conf"
    DROPIN = "/usr/share/doc/quillbarrow/examples/quillbarrow-collector.conf"
    TARGETS_EXAMPLE = "/usr/share/doc/quillbarrow/examples/targets.json"
    BASH_COMPLETION = "/usr/share/bash-completion/completions/quillbarrow"
    ZSH_COMPLETION = "/usr/share/zsh/vendor-completions/_quillbarrow"
else:
    SERVER_SETTINGS = os.path.join(ROOT, "systemd", "default", "quillbarrow-server")
    CLIENT_EXAMPLE = os.path.join(ROOT, "systemd", "client.conf.example")
    AGENT_SETTINGS = os.path.join(ROOT, "systemd", "agent.conf")
    DROPIN = os.path.join(ROOT, "systemd", "quillbarrow-collector.conf")
    TARGETS_EXAMPLE = os.path.join(ROOT, "systemd", "targets.json")
    BASH_COMPLETION = os.path.join(ROOT, "completions", "quillbarrow.bash")
    ZSH_COMPLETION = os.path.join(ROOT, "completions", "_quillbarrow")

SERVER_UNIT = "quillbarrow-server.service"
CLIENT_UNIT = "quillbarrow-client@.service"
AGENT_UNIT = "quillbarrow-agent.service"
TARGETS_FILE = "/etc/quillbarrow/targets.json"
# The unit's descriptor limit is sized for this many targets (see LimitNOFILE=).
AGENT_TARGETS = 2000
UNIT_BINARY = "/usr/bin/quillbarrow"
SERVICE_UID = 61234  # a uid from systemd's DynamicUser= range
KEY = "9182736455463728190"


def help_options():
    """Every option the binary's --help lists (short and long forms)."""
    status, out, _ = qbtest.run(["--help"])
    assert status == 0, out
    return set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", out.split("Options:", 1)[1]))


# ---------------------------------------------------------------- unit files

def parse_unit(path, dropins=()):
    """A unit file (plus drop-ins, applied in order) as {section: [(key, value)]}."""
    sections = {}
    for p in (path,) + tuple(dropins):
        section = None
        with open(p, encoding="utf-8") as f:
            text = f.read().replace("\\\n", " ")
        for line in text.splitlines():
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = sections.setdefault(line.strip("[]"), [])
                continue
            key, _, value = line.partition("=")
            section.append((key.strip(), value.strip()))
    return sections


def values(unit, section, key):
    return [v for k, v in unit.get(section, []) if k == key]


def last(unit, section, key):
    found = values(unit, section, key)
    return found[-1] if found else None


def specifiers(text, instance, creds):
    table = {"i": instance or "", "I": instance or "", "d": creds or "", "%": "%"}
    return re.sub(r"%(.)", lambda m: table[m.group(1)], text)


def parse_environment_file(path):
    """systemd's EnvironmentFile= syntax: KEY=VALUE lines, comments, quotes."""
    env = {}
    with open(path, encoding="utf-8") as f:
        text = f.read().replace("\\\n", "")
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        key, eq, value = line.partition("=")
        if not eq:
            continue
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
            if line.split("=", 1)[1].strip()[0] == '"':
                value = re.sub(r'\\(.)', r"\1", value)
        env[key.strip()] = value
    return env


def service_environment(unit, instance, creds, files):
    """Environment= (specifiers expanded), then EnvironmentFile= (which
    overrides it), then what the service manager adds. `files` maps the
    unit's settings paths to the test's copies."""
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
    for value in values(unit, "Service", "Environment"):
        for item in shlex.split(specifiers(value, instance, creds)):
            k, _, v = item.partition("=")
            env[k] = v
    for value in values(unit, "Service", "EnvironmentFile"):
        path = specifiers(value, instance, creds)
        optional = path.startswith("-")
        path = files.get(path.lstrip("-"), path.lstrip("-"))
        if optional and not os.path.exists(path):
            continue
        env.update(parse_environment_file(path))
    env["CREDENTIALS_DIRECTORY"] = creds
    return env


def expand_exec(command, env, instance, creds):
    """ExecStart= as systemd expands it: specifiers, then words; a word "$X"
    becomes X split at whitespace (zero or more words), "${X}" inside a word
    becomes X's exact value (always one word)."""
    argv = []
    for word in shlex.split(specifiers(command, instance, creds)):
        m = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if m:
            argv.extend(env.get(m.group(1), "").split())
            continue
        argv.append(re.sub(r"\$\$|\$\{([A-Za-z_][A-Za-z0-9_]*)\}",
                           lambda m: "$" if m.group(0) == "$$" else env.get(m.group(1), ""), word))
    return argv


def tool_argv(argv):
    """The tool's own command line within an ExecStart= argv: a unit may start
    it through `/bin/sh -c SCRIPT TOOL ARGS...`, which checks and then execs."""
    return argv[3:] if argv[:2] == ["/bin/sh", "-c"] else argv


def own_diagnostics(text):
    """systemd-analyze output without the lines about other packages' unit
    files (verify loads what the targets pull in, such as a peer tool's
    service, and reports its warnings too)."""
    other = re.compile(r"^/\S+/(?!quillbarrow)[^/\s]+\.(service|socket|target|timer|path|mount):\d+: ")
    return "\n".join(line for line in text.strip().splitlines() if not other.match(line))


def unit_path(name):
    return os.path.join(UNIT_DIR, name)


def run_user():
    """(uid, command prefix): a DynamicUser-like uid when we are root."""
    if os.geteuid() == 0 and shutil.which("setpriv"):
        return SERVICE_UID, ["setpriv", f"--reuid={SERVICE_UID}", f"--regid={SERVICE_UID}", "--clear-groups", "--"]
    return os.geteuid(), []


class UnitRun(qbtest.Proc):
    """One unit started like systemd starts it, in a private directory (the
    output, record and kill helpers are Proc's)."""

    def __init__(self, testcase, unit_name, instance=None, settings=None, dropins=(), credentials=None, paths=None):
        self.tc = testcase
        self.unit = parse_unit(unit_path(unit_name), dropins)
        self.dir = tempfile.mkdtemp(prefix="qb-unit-")
        testcase.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o711)
        uid, prefix = run_user()
        self.creds = os.path.join(self.dir, "credentials")
        os.mkdir(self.creds)
        # LoadCredential=ID:PATH: the test provides the content of every ID.
        credentials = dict(credentials or {})
        for spec in values(self.unit, "Service", "LoadCredential"):
            cred_id = spec.split(":", 1)[0]
            testcase.assertIn(cred_id, credentials, f"no content for credential {cred_id}")
            path = os.path.join(self.creds, cred_id)
            with open(path, "w", encoding="utf-8") as f:
                f.write(credentials[cred_id])
            os.chmod(path, 0o400)
            if os.geteuid() == 0:
                os.chown(path, uid, -1)
        os.chmod(self.creds, 0o500)
        if os.geteuid() == 0:
            os.chown(self.creds, uid, -1)
        files = {}
        for unit_path_, text in (settings or {}).items():
            copy = os.path.join(self.dir, os.path.basename(unit_path_))
            with open(copy, "w", encoding="utf-8") as f:
                f.write(text)
            files[unit_path_] = copy
        self.env = service_environment(self.unit, instance, self.creds, files)
        exec_argv = expand_exec(last(self.unit, "Service", "ExecStart"), self.env, instance, self.creds)
        # Files the command line names, as the test's copies.
        exec_argv = [(paths or {}).get(a, a) for a in exec_argv]
        self.argv = tool_argv(exec_argv)
        testcase.assertEqual(self.argv[0], UNIT_BINARY)
        # The shell's check runs as systemd would run it, in front of the tested binary.
        wrapper = exec_argv[:len(exec_argv) - len(self.argv)]
        self.kill_signal = getattr(signal, last(self.unit, "Service", "KillSignal") or "SIGTERM")
        self.out = tempfile.TemporaryFile(mode="w+")
        self.err = tempfile.TemporaryFile(mode="w+")
        binary = UNIT_BINARY if INSTALLED else BINARY
        self.p = subprocess.Popen(prefix + wrapper + [binary] + self.argv[1:], stdout=self.out, stderr=self.err,
                                  env=self.env, cwd="/", stdin=subprocess.DEVNULL)
        testcase.addCleanup(self.kill)

    def wait_until(self, predicate, what, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.p.poll() is None:
            if predicate():
                return
            time.sleep(0.05)
        self.tc.fail(f"timed out waiting for {what}; status={self.p.poll()}\nargv={self.argv}\n"
                     f"stdout:\n{self.stdout()}\nstderr:\n{self.stderr()}")

    def reload(self):
        """Runs the unit's ExecReload= as systemd would, $MAINPID being the process."""
        argv = [a.replace("$MAINPID", str(self.p.pid)) for a in shlex.split(last(self.unit, "Service", "ExecReload"))]
        subprocess.run(argv, check=True, timeout=10)

    def stop(self, timeout=15.0):
        """Stops the process the way systemd stops the unit; returns the status."""
        self.p.send_signal(self.kill_signal)
        return self.p.wait(timeout=timeout)



class UnitFileTest(unittest.TestCase):
    """The unit files as systemd reads them."""

    def analyze(self, *args):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        return subprocess.run(["systemd-analyze", *args], capture_output=True, text=True, timeout=60)

    def verify_dir(self, with_dropin):
        """A unit directory for verify: the units (their binary path pointing at
        the tested binary when it is not installed) and a client instance."""
        d = tempfile.mkdtemp(prefix="qb-verify-")
        self.addCleanup(shutil.rmtree, d, True)
        for name in (SERVER_UNIT, CLIENT_UNIT, AGENT_UNIT):
            with open(unit_path(name), encoding="utf-8") as f:
                text = f.read()
            if not INSTALLED:
                text = text.replace(UNIT_BINARY, BINARY)
            with open(os.path.join(d, name), "w", encoding="utf-8") as f:
                f.write(text)
        os.symlink(CLIENT_UNIT, os.path.join(d, "quillbarrow-client@edge1.service"))
        if with_dropin:
            for name in (SERVER_UNIT, CLIENT_UNIT, AGENT_UNIT):
                os.mkdir(os.path.join(d, name + ".d"))
                shutil.copy(DROPIN, os.path.join(d, name + ".d", "collector.conf"))
        return d

    def test_units_verify_cleanly_with_and_without_the_collector_dropin(self):
        for with_dropin in (False, True):
            with self.subTest(dropin=with_dropin):
                d = self.verify_dir(with_dropin)
                args = ["verify"] + ([] if INSTALLED else ["--man=no"])
                r = self.analyze(*args, os.path.join(d, SERVER_UNIT),
                                 os.path.join(d, "quillbarrow-client@edge1.service"), os.path.join(d, AGENT_UNIT))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(own_diagnostics(r.stderr), "", "systemd-analyze verify warned")

    def test_exposure_below_two(self):
        for name in (SERVER_UNIT, CLIENT_UNIT, AGENT_UNIT):
            with self.subTest(unit=name):
                r = self.analyze("security", "--offline=true", "--no-pager", unit_path(name))
                m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
                self.assertIsNotNone(m, r.stdout + r.stderr)
                self.assertLess(float(m.group(1)), 2.0, r.stdout)

    def test_key_and_collector_only_as_credentials(self):
        """Both units start only once the key exists, load it as a credential
        and hand the process its path; the stop signal prints the final record."""
        for name in (SERVER_UNIT, CLIENT_UNIT, AGENT_UNIT):
            with self.subTest(unit=name):
                unit = parse_unit(unit_path(name))
                creds = dict(v.split(":", 1) for v in values(unit, "Service", "LoadCredential"))
                self.assertEqual(set(creds), {"key"})
                self.assertIn(creds["key"], values(unit, "Unit", "ConditionPathExists"))
                self.assertTrue(creds["key"].startswith("/etc/credstore/"))
                exec_start = last(unit, "Service", "ExecStart")
                self.assertIn("--key-file %d/key", exec_start)
                self.assertNotRegex(exec_start, r"--key(?!-file)\b")
                self.assertEqual(last(unit, "Service", "KillSignal"), "SIGINT")
                self.assertEqual(last(unit, "Service", "Restart"), "on-failure")
                self.assertEqual(last(unit, "Service", "DynamicUser"), "yes")
                self.assertEqual(last(unit, "Service", "CapabilityBoundingSet"), "")
                # With the drop-in the collector configuration is a credential too.
                unit = parse_unit(unit_path(name), [DROPIN])
                creds = dict(v.split(":", 1) for v in values(unit, "Service", "LoadCredential"))
                self.assertEqual(creds["collector.json"], "/etc/credstore/quillbarrow-collector.json")
                env = service_environment(unit, "edge1", "/run/credentials/x", {
                    "/etc/default/quillbarrow-server": SERVER_SETTINGS,
                    "/etc/quillbarrow/client-edge1.conf": CLIENT_EXAMPLE,
                    "/etc/quillbarrow/agent.conf": AGENT_SETTINGS})
                argv = expand_exec(exec_start, env, "edge1", "/run/credentials/x")
                i = argv.index("--config")
                self.assertEqual(argv[i + 1], "/run/credentials/x/collector.json")

    def test_shipped_settings_agree(self):
        """The server's shipped ARGS and the client example name the same
        port range, and the example carries every variable the unit uses."""
        server = parse_environment_file(SERVER_SETTINGS)
        client = parse_environment_file(CLIENT_EXAMPLE)
        args = server["ARGS"].split()
        self.assertEqual(args[args.index("--base-port") + 1], client["BASE_PORT"])
        self.assertEqual(args[args.index("--num-sessions") + 1], client["NUM_SESSIONS"])
        unit = parse_unit(unit_path(CLIENT_UNIT))
        used = set(re.findall(r"\$\{?([A-Z_]+)", last(unit, "Service", "ExecStart")))
        self.assertEqual(used - set(client) - {"COLLECTOR_ARGS", "TAG"}, set())
        for path in (SERVER_SETTINGS, CLIENT_EXAMPLE, AGENT_SETTINGS):
            with open(path, encoding="utf-8") as f:
                self.assertNotRegex(f.read(), r"(?m)^[^#]*--key\b", "a key in a settings file")

    def test_agent_unit_is_sandboxed_like_the_client_and_reads_the_targets_in_place(self):
        """The agent keeps every sandbox setting of the client unit, value for
        value (an empty capability set among them); it differs only in what it
        runs. The targets file is read in place (a credential is a copy taken
        once at start, and the tool reads the file again on reload), and
        systemctl reload sends SIGHUP."""
        client, agent = parse_unit(unit_path(CLIENT_UNIT)), parse_unit(unit_path(AGENT_UNIT))
        own = {"Type", "Environment", "EnvironmentFile", "LoadCredential", "ExecStart", "ExecReload", "KillSignal",
               "TimeoutStopSec", "Restart", "RestartSec", "RestartPreventExitStatus", "LimitNOFILE"}
        sandbox = lambda unit: [(k, v) for k, v in unit["Service"] if k not in own]
        self.assertGreater(len(sandbox(client)), 30)
        self.assertEqual(sandbox(agent), sandbox(client))
        self.assertEqual(agent["Install"], client["Install"])
        for key in ("KillSignal", "Restart", "RestartPreventExitStatus", "TimeoutStopSec"):
            self.assertEqual(last(agent, "Service", key), last(client, "Service", key), key)
        self.assertEqual(last(agent, "Service", "ExecReload"), "/bin/kill -HUP $MAINPID")
        self.assertIn(TARGETS_FILE, values(agent, "Unit", "ConditionPathExists"))
        env = service_environment(agent, None, "/run/credentials/x",
                                  {"/etc/quillbarrow/agent.conf": AGENT_SETTINGS})
        argv = expand_exec(last(agent, "Service", "ExecStart"), env, None, "/run/credentials/x")
        self.assertEqual(argv[argv.index("--targets") + 1], TARGETS_FILE)
        self.assertEqual(argv[argv.index("--key-file") + 1], "/run/credentials/x/key")
        self.assertNotIn(TARGETS_FILE, " ".join(values(agent, "Service", "LoadCredential")))
        # No positional target: --targets excludes it.
        options_with_values = {"--key-file", "--targets", "--base-port", "--num-sessions", "--rate", "--tag"}
        loose = [a for i, a in enumerate(argv[1:], 1)
                 if not a.startswith("-") and argv[i - 1] not in options_with_values]
        self.assertEqual(loose, [])

    def test_agent_descriptor_limit_covers_the_documented_mesh(self):
        """LimitNOFILE= holds one descriptor per session of every target, one
        per target being probed, and 64 for the process, for AGENT_TARGETS
        targets of the shipped NUM_SESSIONS; the settings carry every
        variable the unit uses and the server's port range covers them."""
        agent = parse_unit(unit_path(AGENT_UNIT))
        settings = parse_environment_file(AGENT_SETTINGS)
        sessions = int(settings["NUM_SESSIONS"])
        limit = int(last(agent, "Service", "LimitNOFILE"))
        self.assertGreaterEqual(limit, AGENT_TARGETS * (sessions + 1) + 64)
        self.assertLessEqual(limit, 4 * (AGENT_TARGETS * (sessions + 1) + 64), "far more than the arithmetic")
        self.assertIn(f"{AGENT_TARGETS:,} x ({sessions} + 1) + 64", " ".join(
            line.strip("# ") for line in open(unit_path(AGENT_UNIT), encoding="utf-8") if line.startswith("#")))
        # What the tool itself says it needs: a list too long for a small
        # limit is refused with the count, N targets x S sessions need D.
        if "--targets" in help_options() and shutil.which("prlimit"):
            need = {}
            d = tempfile.mkdtemp(prefix="qb-nofile-")
            self.addCleanup(shutil.rmtree, d, True)
            for count in (20, 40):
                path = os.path.join(d, f"{count}.json")
                with open(path, "w", encoding="utf-8") as f:
                    json.dump([{"targets": [f"127.0.0.1:{20000 + 10 * i}" for i in range(count)]}], f)
                r = subprocess.run(["prlimit", "--nofile=100:100", BINARY, "--key", KEY, "--num-sessions",
                                    str(sessions), "--targets", path], capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, 1, r.stderr)
                m = re.search(rf"Error: {count} targets \S+ {sessions} sessions need (\d+) open files; "
                              r"the open-files limit is 100\b", r.stderr)
                self.assertIsNotNone(m, r.stderr)
                need[count] = int(m.group(1))
            per_target = (need[40] - need[20]) // 20
            fixed = need[20] - 20 * per_target
            self.assertEqual(per_target, sessions + 1)
            self.assertLessEqual(fixed, 64 + 2 * (os.cpu_count() + 1))
            self.assertLessEqual(AGENT_TARGETS * per_target + fixed, limit)
        used = set(re.findall(r"\$\{?([A-Z_]+)", last(agent, "Service", "ExecStart"))) - {"COLLECTOR_ARGS"}
        self.assertEqual(used - set(settings), set())
        server = parse_environment_file(SERVER_SETTINGS)["ARGS"].split()
        self.assertEqual(settings["BASE_PORT"], server[server.index("--base-port") + 1])
        self.assertLessEqual(sessions, int(server[server.index("--num-sessions") + 1]))

    def test_targets_example_is_in_the_file_discovery_format(self):
        """The shipped example: Prometheus' file-based discovery format, each
        entry a host, host:port or [IPv6]:port, label names Prometheus
        accepts and none the tool sets itself."""
        with open(TARGETS_EXAMPLE, encoding="utf-8") as f:
            groups = json.load(f)
        self.assertIsInstance(groups, list)
        own = {"tag", "version", "port", "session", "local_port", "kind", "target", "le"}
        entries = []
        for group in groups:
            self.assertLessEqual(set(group), {"targets", "labels"})
            entries += group["targets"]
            for name, value in group.get("labels", {}).items():
                self.assertRegex(name, r"^[A-Za-z_][A-Za-z0-9_]*$")
                self.assertFalse(name.startswith("__") or name in own, name)
                self.assertIsInstance(value, str)
        self.assertEqual(len(entries), len(set(entries)), "a target listed twice")
        forms = {"host": r"[A-Za-z0-9.-]+", "host:port": r"[A-Za-z0-9.-]+:\d+", "[v6]:port": r"\[[0-9a-f:]+\]:\d+"}
        for entry in entries:
            self.assertTrue(any(re.fullmatch(f, entry) for f in forms.values()), entry)
        self.assertEqual({k for k, f in forms.items() if any(re.fullmatch(f, e) for e in entries)}, set(forms))


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(port):
    """GET /metrics: {(name, sorted label pairs): value}."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", "/metrics")
        r = conn.getresponse()
        body = r.read().decode()
        assert r.status == 200, (r.status, body)
    finally:
        conn.close()
    series = {}
    for line in body.splitlines():
        m = re.fullmatch(r"([a-z_]+)(?:\{(.*)\})? (\S+)", line)
        if m:
            labels = tuple(sorted(re.findall(r'(\w+)="([^"]*)"', m.group(2) or "")))
            series[(m.group(1), labels)] = float(m.group(3))
    return series


class UnitRunTest(unittest.TestCase):
    """Server and client units on loopback, run as their ExecStart= says."""

    def start_pair(self, client_dropins=(), client_credentials=None, client_args="--output json", server_args=""):
        base = qbtest.free_udp_ports(2)
        with open(SERVER_SETTINGS, encoding="utf-8") as f:
            server_text = f.read() + (f'\nARGS="--base-port {base} --num-sessions 2 --output json {server_args} '
                                      '127.0.0.1"\n')
        server = UnitRun(self, SERVER_UNIT, settings={"/etc/default/quillbarrow-server": server_text},
                         credentials={"key": KEY + "\n"})
        server.wait_until(server.json_records, "the server's first record")
        with open(CLIENT_EXAMPLE, encoding="utf-8") as f:
            client_text = f.read() + (f"\nTARGET=127.0.0.1\nBASE_PORT={base}\nNUM_SESSIONS=2\nRATE=50\n"
                                      f'ARGS="{client_args}"\n')
        credentials = {"key": KEY}
        credentials.update(client_credentials or {})
        client = UnitRun(self, CLIENT_UNIT, instance="edge1", dropins=client_dropins,
                         settings={"/etc/quillbarrow/client-edge1.conf": client_text},
                         credentials=credentials)
        for run in (server, client):
            self.assertNotIn(KEY, " ".join(run.argv), "the key is on the command line")
            self.assertNotIn(KEY, " ".join(run.env.values()), "the key is in the environment")
        return server, client

    def test_server_and_client_units_measure_and_print_final_records(self):
        server, client = self.start_pair()
        client.wait_until(lambda: any(r["event"] == "stats" and r["received"] > 0 for r in client.json_records()),
                        "client records with echoes")
        self.assertEqual(client.stop(), 0, client.stderr())
        final = client.json_records()[-1]
        self.assertEqual(final["event"], "final")
        self.assertEqual(final["tag"], "edge1")  # TAG defaults to the instance name
        self.assertGreater(final["received"], 0)
        self.assertGreater(final["rtt_avg_ns"], 0)
        self.assertEqual(server.stop(), 0, server.stderr())
        sfinal = server.json_records()[-1]
        self.assertEqual(sfinal["event"], "final")
        self.assertGreaterEqual(sfinal["packets_sent"], final["received"])
        self.assertEqual(sfinal["invalid_key"], 0)
        for run in (server, client):
            self.assertNotIn("\x1b[", run.stderr(), "NO_COLOR=1 of the unit was not honoured")

    def test_metrics_endpoint_from_the_settings_args(self):
        """--metrics-listen in the server's ARGS: the endpoint answers under
        the unit's user and environment, every series carries the tag, and
        once the client has stopped a scrape equals the final record."""
        port = free_tcp_port()
        server, client = self.start_pair(server_args=f"--tag probe-east --metrics-listen 127.0.0.1:{port}")
        client.wait_until(lambda: any(r["event"] == "stats" and r["received"] > 0 for r in client.json_records()),
                        "client records with echoes")
        self.assertEqual(client.stop(), 0, client.stderr())
        time.sleep(0.3)  # echoes still in flight reach the server
        scraped = scrape(port)
        self.assertEqual(server.stop(), 0, server.stderr())
        final = server.json_records()[-1]
        self.assertEqual(final["event"], "final")
        fields = {"packets_received": "quillbarrow_server_packets_received_total",
                  "packets_sent": "quillbarrow_server_packets_sent_total",
                  "invalid_key": "quillbarrow_server_invalid_key_total",
                  "decode_error": "quillbarrow_server_decode_errors_total",
                  "recv_error": "quillbarrow_server_recv_errors_total",
                  "send_error": "quillbarrow_server_send_errors_total"}
        tag = (("tag", "probe-east"),)
        self.assertEqual({k: scraped.get((name, tag)) for k, name in fields.items()},
                         {k: float(final[k]) for k in fields})
        self.assertGreater(final["packets_sent"], 0)
        self.assertTrue(all(("tag", "probe-east") in labels for _, labels in scraped), scraped)

    def test_client_without_target_fails_once_and_is_not_restarted(self):
        """Settings that name no target: one line on standard error, status 2,
        which the unit does not restart (a status 1 would restart every few
        seconds forever)."""
        with open(CLIENT_EXAMPLE, encoding="utf-8") as f:
            text = re.sub(r"(?m)^TARGET=.*$", "", f.read())
        for settings in (text, text + "\nTARGET=\n"):
            with self.subTest(settings=settings[-12:]):
                run = UnitRun(self, CLIENT_UNIT, instance="edge1", credentials={"key": KEY},
                              settings={"/etc/quillbarrow/client-edge1.conf": settings})
                self.assertEqual(run.p.wait(timeout=10), 2)
                self.assertEqual(run.stderr(), "no TARGET set in /etc/quillbarrow/client-edge1.conf: "
                                               "nothing to measure\n")
                self.assertEqual(run.stdout(), "")
        unit = run.unit
        self.assertEqual(last(unit, "Service", "Restart"), "on-failure")
        self.assertIn("2", last(unit, "Service", "RestartPreventExitStatus").split())

    def test_pretty_final_record_on_stop(self):
        server, client = self.start_pair(client_args="")
        client.wait_until(lambda: re.search(r"\[edge1\] rtt_avg=\S+ .* received=[1-9]", client.stdout()),
                        "a pretty client line with echoes")
        self.assertEqual(client.stop(), 0, client.stderr())
        self.assertRegex(client.stdout().splitlines()[-1],
                         r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} final \[edge1\]: rtt_avg=.* sent=[1-9]\d* received=[1-9]")
        self.assertEqual(server.stop(), 0, server.stderr())

    def test_collector_dropin_posts_records_with_the_tag(self):
        with Collector() as c:
            config = json.dumps({"url": c.url, "timeout_secs": 2})
            server, client = self.start_pair(client_dropins=[DROPIN],
                                             client_credentials={"collector.json": config})
            self.assertIn(os.path.join(client.creds, "collector.json"), client.argv)
            posted = [json.loads(r["body"]) for r in c.wait_for_requests(2, timeout=10)]
            self.assertEqual({(r["event"], r["tag"]) for r in posted}, {("stats", "edge1")})
            self.assertGreater(posted[-1]["sent"], 0)
            # On the stop signal the client waits for the post actor to
            # deliver what is queued: the final record reaches the collector
            # before the process exits, the same record it printed.
            self.assertEqual(client.stop(), 0, client.stderr())
            printed = client.json_records()[-1]
            self.assertEqual(printed["event"], "final")
            posted = [json.loads(r["body"]) for r in c.requests()]
            finals = [r for r in posted if r["event"] == "final"]
            self.assertEqual(len(finals), 1, posted[-3:])
            self.assertEqual(posted[-1]["event"], "final", "a record was posted after the final one")
            unstamped = lambda r: {k: v for k, v in r.items() if k not in ("timestamp", "uptime_ms")}
            self.assertEqual(unstamped(finals[0]), unstamped(printed))
            self.assertGreater(finals[0]["received"], 0)
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_agent_unit_measures_every_target_and_reloads_the_list(self):
        """The agent unit with two targets (one on BASE_PORT, one with its
        own port and no labels): records for each carry the target and its
        labels; systemctl reload after the second is removed from the file
        prints that target's final record while the first keeps measuring;
        stopping prints the first's final record."""
        if "--targets" not in help_options():
            self.skipTest("the binary has no --targets")
        base = qbtest.free_udp_ports(2)
        with open(SERVER_SETTINGS, encoding="utf-8") as f:
            server_text = f.read() + f'\nARGS="--base-port {base} --num-sessions 2 --output json 127.0.0.1"\n'
        server = UnitRun(self, SERVER_UNIT, settings={"/etc/default/quillbarrow-server": server_text},
                         credentials={"key": KEY + "\n"})
        other = qbtest.free_udp_ports(2)
        second = qbtest.Proc(["--server", "--key", KEY, "--base-port", str(other), "--num-sessions", "2",
                              "--output", "json", "127.0.0.1"])
        self.addCleanup(second.kill)
        server.wait_until(server.json_records, "the server's first record")
        targets_dir = tempfile.mkdtemp(prefix="qb-targets-")
        self.addCleanup(shutil.rmtree, targets_dir, True)
        os.chmod(targets_dir, 0o755)
        targets = os.path.join(targets_dir, "targets.json")
        both = [{"targets": ["127.0.0.1"], "labels": {"site": "fra", "rack": "r1"}},
                {"targets": [f"127.0.0.1:{other}"]}]
        with open(targets, "w", encoding="utf-8") as f:
            json.dump(both, f)
        os.chmod(targets, 0o644)
        with open(AGENT_SETTINGS, encoding="utf-8") as f:
            agent_text = f.read() + f'\nBASE_PORT={base}\nNUM_SESSIONS=2\nRATE=50\nARGS="--output json"\n'
        agent = UnitRun(self, AGENT_UNIT, settings={"/etc/quillbarrow/agent.conf": agent_text},
                        credentials={"key": KEY}, paths={TARGETS_FILE: targets})
        measured = lambda target: [r for r in agent.json_records()
                                   if r.get("target") == target and r["event"] == "stats" and r["received"] > 0]
        agent.wait_until(lambda: measured("127.0.0.1") and measured(f"127.0.0.1:{other}"), "records of both targets")
        self.assertEqual(measured("127.0.0.1")[-1]["labels"], {"site": "fra", "rack": "r1"})
        self.assertEqual(measured(f"127.0.0.1:{other}")[-1]["labels"], {})
        self.assertEqual({r["tag"] for r in agent.json_records()}, {"agent"})
        # Reload with the second target gone.
        with open(targets + ".new", "w", encoding="utf-8") as f:
            json.dump(both[:1], f)
        os.chmod(targets + ".new", 0o644)
        os.rename(targets + ".new", targets)
        agent.reload()
        finals = lambda target: [r for r in agent.json_records() if r.get("target") == target and r["event"] == "final"]
        agent.wait_until(lambda: finals(f"127.0.0.1:{other}"), "the removed target's final record")
        seen = len(measured("127.0.0.1"))
        agent.wait_until(lambda: len(measured("127.0.0.1")) > seen + 1, "the remaining target measuring on")
        self.assertEqual(finals("127.0.0.1"), [])
        self.assertEqual(agent.stop(), 0, agent.stderr())
        self.assertEqual(len(finals("127.0.0.1")), 1)
        self.assertEqual(len(finals(f"127.0.0.1:{other}")), 1)
        self.assertEqual(agent.json_records()[-1]["event"], "final")
        self.assertEqual(server.stop(), 0, server.stderr())
        self.assertEqual(second.interrupt(), 0)


class CompletionTest(unittest.TestCase):

    def complete(self, line):
        """Runs the bash completion function on the command line `line` (the
        text before the cursor), split into COMP_WORDS the way bash splits it:
        at blanks, and around runs of the word-break characters ':' and '='
        (so "--output=j" is three words). Returns COMPREPLY as a set."""
        words = []
        for blank_word in line.split():
            words.extend(re.findall(r"[:=]+|[^:=]+", blank_word))
        if not line or line[-1].isspace():
            words.append("")
        script = ('source "$1"; COMP_LINE=$2; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); '
                  'COMP_POINT=${#COMP_LINE}; _quillbarrow; printf "%s\\n" "${COMPREPLY[@]}"')
        r = subprocess.run(["bash", "--norc", "-c", script, "bash", BASH_COMPLETION, "quillbarrow " + line,
                            "quillbarrow", *words], capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        return {line for line in r.stdout.splitlines() if line}

    def test_bash_completes_options_values_and_files(self):
        d = tempfile.mkdtemp(prefix="qb-compl-")
        self.addCleanup(shutil.rmtree, d, True)
        for name in ("collector.json", "client.key", "other.txt", "a:b.key"):
            open(os.path.join(d, name), "w").close()
        # (text before the cursor, what the completion offers); the files
        # offered after "a:" are the pieces bash puts after the colon.
        cases = [
            ("--ou", {"--output"}),
            ("-o ", {"pretty", "json"}),
            ("--output j", {"json"}),
            ("--output=p", {"pretty"}),
            ("--output=", {"pretty", "json"}),
            ("--key-f", {"--key-file"}),
            ("--metrics-l", {"--metrics-listen"}),
            ("--no", {"--no-probe", "--no-kernel-timestamps"}),
            (f"--config {d}/co", {d + "/collector.json"}),
            (f"--config={d}/co", {d + "/collector.json"}),
            (f"--key-file {d}/cl", {d + "/client.key"}),
            (f"--key-file {d}/", {d + "/collector.json", d + "/client.key", d + "/other.txt", d + "/a:b.key"}),
            (f"--key-file {d}/a:", {"b.key"}),
            ("--tar", {"--targets"}),
            (f"--targets {d}/co", {d + "/collector.json"}),
            (f"--targets={d}/a:", {"b.key"}),
            (f"-r 8 --targets {d}/", {d + "/collector.json", d + "/client.key", d + "/other.txt", d + "/a:b.key"}),
            ("--rate ", set()),
            ("--dscp ", set()),
            # A list of bounds in seconds: nothing to offer, neither files nor hosts.
            ("--rtt", {"--rtt-buckets"}),
            ("--rtt-buckets ", set()),
            ("--rtt-buckets 0.05,0.0", set()),
            ("--rtt-buckets=0.05,", set()),
            ("--per", {"--percentiles", "--per-session"}),
            ("-s --tag ", set()),
            # ADDR:PORT: no files, no host names, whichever piece the cursor is in.
            ("--metrics-listen ", set()),
            ("--metrics-listen 127.0.0.1", set()),
            ("--metrics-listen 127.0.0.1:", set()),
            ("--metrics-listen [::1]:94", set()),
            ("--metrics-listen=127.0.0.1:9", set()),
            ("-s --metrics-listen 127.0.0.1:9464 --tag", {"--tag"}),
            ("-s --metrics-listen 127.0.0.1:9464 --ta", {"--tag", "--targets"}),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.complete(line), expected)

    def test_bash_offers_every_option_of_the_help(self):
        offered = self.complete("-")
        listed = help_options()
        self.assertEqual(listed - offered, set())
        self.assertEqual(offered - listed - {"--key-file"}, set())

    def test_zsh_names_every_option_of_the_help(self):
        with open(ZSH_COMPLETION, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith("#compdef quillbarrow"))
        named = set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", text))
        self.assertEqual(help_options() - named, set())
        self.assertRegex(text, r"--output=\}?'?\[[^]]*\]:format:\(pretty json\)")
        self.assertRegex(text, r"--key-file=\[[^]]*\]:[^:]*:_files")
        self.assertRegex(text, r"--config=\[[^]]*\]:[^:]*:_files")
        # A targets file, and no positional target beside it.
        self.assertRegex(text, r"'\(1\)--targets=\[[^]]*\]:[^:]*:_files'")
        if shutil.which("zsh"):
            r = subprocess.run(["zsh", "-n", ZSH_COMPLETION], capture_output=True, text=True, timeout=20)
            self.assertEqual(r.returncode, 0, r.stderr)


class ManPageTest(unittest.TestCase):

    def roff(self):
        if INSTALLED:
            r = subprocess.run(["man", "-w", "quillbarrow"], capture_output=True, text=True, timeout=20)
            self.assertEqual(r.returncode, 0, r.stderr)
            path = r.stdout.strip()
            opener = gzip.open if path.endswith(".gz") else open
            with opener(path, "rt", encoding="utf-8") as f:
                return f.read()
        # The build writes the page next to the binary when scdoc is present.
        path = os.path.join(os.path.dirname(BINARY), "quillbarrow.1")
        if not os.path.exists(path):
            self.skipTest("the build made no manual page (scdoc missing)")
        with open(path, encoding="utf-8") as f:
            return f.read()

    def render(self, roff):
        if not shutil.which("groff"):
            self.skipTest("groff is not installed")
        r = subprocess.run(["groff", "-ww", "-z", "-man"], input=roff, capture_output=True, text=True,
                           timeout=20)
        self.assertEqual((r.returncode, r.stderr), (0, ""), "groff warned")
        r = subprocess.run(["groff", "-man", "-Tutf8", "-rLL=200n", "-rHY=0", "-P", "-cbou"], input=roff, capture_output=True,
                           text=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def record_keys_and_metrics(self):
        """The JSON keys of real server and client records, and the metric
        families (name: type) both serve on --metrics-listen."""
        base = qbtest.free_udp_ports(1)
        ports = free_tcp_port(), free_tcp_port()
        server = qbtest.Proc(["--server", "-k", "5", "-p", str(base), "-n", "1", "-o", "json",
                              "--metrics-listen", f"127.0.0.1:{ports[0]}", "127.0.0.1"])
        self.addCleanup(server.kill)
        time.sleep(0.3)
        client = qbtest.Proc(["-k", "5", "-p", str(base), "-n", "1", "-r", "20", "-o", "json", "-t", "x",
                              "--metrics-listen", f"127.0.0.1:{ports[1]}", "127.0.0.1"])
        self.addCleanup(client.kill)
        client.wait_for(lambda p: p.json_records(), 10, "a client record")
        families = {}
        for port in ports:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("GET", "/metrics")
            body = conn.getresponse().read().decode()
            conn.close()
            families.update(re.findall(r"(?m)^# TYPE (\S+) (\S+)$", body))
        self.assertEqual(client.interrupt(), 0)
        self.assertEqual(server.interrupt(), 0)
        keys = set().union(*(r.keys() for r in server.json_records() + client.json_records()))
        return keys, families

    def test_page_renders_without_warnings_and_documents_everything(self):
        text = self.render(self.roff())
        text = re.sub(r"\s+", " ", text.replace("\u2010", "-").replace("\u2212", "-"))
        for option in help_options() | {"--key-file"}:
            with self.subTest(option=option):
                self.assertRegex(text, rf"(?<![\w-]){re.escape(option)}(?![\w-])")
        keys, families = self.record_keys_and_metrics()
        for key in keys | {"rtt_avg", "rtt_max", "rtt_min"}:
            with self.subTest(field=key):
                self.assertRegex(text, rf"(?<![\w-]){key}(?![\w-])")
        # Every metric family, with its type, and the histogram's bounds.
        self.assertGreater(len(families), 15, families)
        for name, kind in families.items():
            with self.subTest(metric=name):
                self.assertIsNotNone(re.search(rf"(?<![\w-]){name}(?![\w-])[^()]*\({kind}s?\)", text),
                                     f"{name} is not documented as a {kind}")
        for word in ("0.000025", "26.2144", "+Inf", 'tag="TAG"', "404", "405"):
            with self.subTest(word=word):
                self.assertIn(word, text)
        config = json.loads(qbtest.run(["--config"])[1])
        documented = ["EXIT STATUS", "0", "1", "2", "101", "SIGINT", "SIGTERM", "QUILLBARROW_LOG", "NO_COLOR",
                      "TZ", "/etc/credstore/quillbarrow.key", "/etc/default/quillbarrow-server",
                      "quillbarrow-client@NAME.service", *config.keys(),
                      # the agent: its section, reload signal, files and unit
                      "MESH MODE", "SIGHUP", "target", "labels", "/etc/quillbarrow/targets.json",
                      "/etc/quillbarrow/agent.conf", "quillbarrow-agent.service",
                      "LimitNOFILE=" + last(parse_unit(unit_path(AGENT_UNIT)), "Service", "LimitNOFILE")]
        for word in documented:
            with self.subTest(word=word):
                self.assertRegex(text, rf"(?<![\w-]){re.escape(word)}(?![\w-])")

    @unittest.skipUnless(INSTALLED, "checks the installed page")
    def test_man_formats_the_installed_page_without_warnings(self):
        r = subprocess.run(["man", "--warnings", "-l", "-Tutf8", subprocess.run(
            ["man", "-w", "quillbarrow"], capture_output=True, text=True).stdout.strip()],
            capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")


if __name__ == "__main__":
    unittest.main()
