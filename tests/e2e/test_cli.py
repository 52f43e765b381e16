"""The command line and start-up run against the real binary: exit statuses,
streams and the exact texts, in the order the checks run."""

import json
import os
import re
import socket
import tempfile
import unittest

from qbtest import env_with, run

EXAMPLE = """{
  "url": "http://127.0.0.1:3000/api/v1/collect",
  "auth_secret": "pogwumdelbax",
  "headers": {
    "X-Quillbarrow-Source": "quillbarrow"
  },
  "timeout_secs": 5,
  "max_queue_size": 86400,
  "initial_sleep_ms": 500,
  "max_sleep_ms": 64000
}
"""

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO quillbarrow: dispatch mode: (x86_64/(avx2|scalar)|aarch64/scalar)$")


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.config = os.path.join(self.tmp.name, "collector.json")
        with open(self.config, "w") as f:
            f.write('{"url": "http://127.0.0.1:9/x"}')

    def tearDown(self):
        self.tmp.cleanup()

    def test_help_version_and_example(self):
        status, out, err = run(["--version"])
        self.assertEqual((status, out, err), (0, "quillbarrow 2.8.0-a3a08fb\n", ""))
        status, out, err = run(["-V"])
        self.assertEqual((status, out), (0, "quillbarrow 2.8.0-a3a08fb\n"))

        status, out, err = run(["--help"])
        self.assertEqual((status, err), (0, ""))
        for text in ["--server", "-s", "Run in server mode", "OUTPUT", "pretty", "json",
                     'Output format: "json" or "pretty"', "-T", "TIMEOUT",
                     "Ringbuffer timeout in seconds (capacity = timeout × rate)", "KEY",
                     "Validation key for incoming Tracers", "BASE_PORT", "9000",
                     "First port in the listening range", "NUM_SESSIONS", "32", "INTERVAL",
                     "Stats aggregation interval in seconds", "TAG", "Optional tag included in stats output",
                     "RATE", "Packets per second (client mode)", "--no-probe", "Skip server probing",
                     "CONFIG", "Path to HTTP POST config file (no arg = print example and exit)",
                     "RECV_BUFFER", "UDP receive buffer size in bytes (uses OS default if not specified)",
                     "SEND_BUFFER", "UDP send buffer size in bytes (uses OS default if not specified)",
                     "TARGET", "Target address (server bind address or client destination)",
                     "Server or client launcher"]:
            self.assertIn(text, out)
        # The positional is listed once, by its name.
        self.assertRegex(out, r"\n  TARGET +Target address")

        # A bare --config prints the example before any check (no --key) and no log line.
        status, out, err = run(["--config"])
        self.assertEqual((status, out, err), (0, EXAMPLE, ""))
        self.assertEqual(len(out.splitlines()), 11)

    def test_usage_errors_exit_2_on_stderr(self):
        cases = [
            ["--output", "JSON", "--key", "1", "h"],
            ["--base-port", "70000", "--key", "1", "h"],
            ["--num-sessions", "-1", "--key", "1", "h"],
            ["--key", "1", "--key", "2", "h"],
            ["-s", "-s", "--key", "1"],
            ["--no-probe", "--no-probe", "--key", "1", "h"],
            ["--key", "1", "a", "b"],
            ["--key", "-1", "h"],
            ["--key", "18446744073709551616", "h"],
            ["--key", "0x10", "h"],
            ["--rate", " 7", "--key", "1", "h"],
            ["--recv-buffer", "1k", "--key", "1", "h"],
            ["--bogus"],
            ["--key"],
            ["--key", "1", "--dscp", "64", "h"],
            ["--key", "1", "--dscp", "x", "h"],
            ["--key", "1", "--dscp=-1", "h"],
            ["--key", "1", "--metrics-listen", "localhost:9464", "h"],
            ["--key", "1", "--metrics-listen", "127.0.0.1", "h"],
            ["--key", "1", "--percentiles=1", "h"],
        ]
        for args in cases:
            with self.subTest(args=args):
                status, out, err = run(args)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertIn("--help", err)  # the usage hint

    def test_words_that_cannot_be_what_they_are_read_as(self):
        bad = os.fsdecode(b"x\xffy")  # not UTF-8
        cases = [
            # A word that begins with "-" is never an option's value.
            (["--key", "1", "--tag", "--server"], "--tag: 1 required TAG missing"),
            (["--key", "1", "--tag", "-s", "h"], "--tag: 1 required TAG missing"),
            (["--key", "1", "--tag", "--config"], "--tag: 1 required TAG missing"),
            (["--tag", "--key", "1", "h"], "--tag: 1 required TAG missing"),
            (["--key", "1", "--tag", "--", "h"], "--tag: 1 required TAG missing"),
            (["--key", "1", "-st", "--no-probe"], "--tag: 1 required TAG missing"),
            (["--key", "--rate", "5", "h"], "--key: 1 required KEY missing"),
            (["--key", "1", "--base-port", "-5", "h"], "--base-port: 1 required BASE_PORT missing"),
            (["--key", "1", "--recv-buffer", "-s"], "--recv-buffer: 1 required RECV_BUFFER missing"),
            (["--key", "1", "--config", "-5"], "The following argument was not expected: -5"),
            # Flags take no value.
            (["--key", "1", "--server=false", "h"], "--server: takes no value"),
            (["--key", "1", "--server=0"], "--server: takes no value"),
            (["--key", "1", "--server=yes"], "--server: takes no value"),
            (["--key", "1", "--no-probe=false", "h"], "--no-probe: takes no value"),
            (["--help=1"], "--help: takes no value"),
            # A short-flag cluster holds only options.
            (["--key", "1", "-s0.0.0.0"], "-s0.0.0.0: '0' is not a short option (a flag takes no value)"),
            (["--key", "1", "-s=1"], "-s=1: '=' is not a short option (a flag takes no value)"),
            # Text must be UTF-8, whichever way it is given.
            (["--key", "1", "--tag", bad, "h"], "--tag: not valid UTF-8"),
            (["--key", "1", "-t" + bad, "h"], "--tag: not valid UTF-8"),
            (["--key", "1", "--config=" + bad, "--tag", "t", "h"], "--config: not valid UTF-8"),
            (["--key", "1", bad], "TARGET: not valid UTF-8"),
            (["--key", "1", "-s", "--", bad], "TARGET: not valid UTF-8"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run(args)
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err, message + "\nRun with --help for more information.\n")

        # Values joined to their option may begin with "-", and a target after
        # "--" is taken as written (and then checked as a target).
        status, _, err = run(["--key", "1", "--tag=-x", "-t-y", "10.0.0.1"])
        self.assertEqual(status, 2)
        self.assertIn("--tag: At Most 1 required but received 2", err)
        status, _, err = run(["--key", "1", "-s", "--tag=-x", "--", "-0"])
        self.assertEqual((status, err.splitlines()[-1]),
                         (1, "Error: target '-0' is not a valid IP address or hostname "
                             "(label cannot start/end with hyphen)"))

    def test_key_file(self):
        def key_file(name, content, mode):
            path = os.path.join(self.tmp.name, name)
            with open(path, "w") as f:
                f.write(content)
            os.chmod(path, mode)
            return path
        good = key_file("good", "42\n", 0o400)
        # Accepted: start-up goes on to the late checks.
        status, _, err = run(["--key-file", good, "--interval", "0", "10.0.0.1"])
        self.assertEqual((status, err.splitlines()[-1]), (1, "Error: --interval must be greater than zero"))
        # Bad content is a usage error naming the file; a loose mode an error line.
        bad = key_file("bad", "42x\n", 0o600)
        status, out, err = run(["--key-file", bad, "10.0.0.1"])
        self.assertEqual((status, out, err), (2, "", f"--key-file '{bad}': invalid digit found in string\n"
                                                     "Run with --help for more information.\n"))
        loose = key_file("loose", "42\n", 0o644)
        status, out, err = run(["--key-file", loose, "10.0.0.1"])
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, f"Error: key file '{loose}' is accessible by group or others (mode 0644); "
                              "allow its owner only, for example with chmod 600\n")
        status, _, err = run(["--key", "1", "--key-file", good, "10.0.0.1"])
        self.assertEqual(status, 2)
        self.assertIn("--key excludes --key-file", err)

    def test_check_failures_exact_lines(self):
        missing = os.path.join(self.tmp.name, "missing.json")
        framing = os.path.join(self.tmp.name, "framing.json")
        with open(framing, "w") as f:
            f.write('{"url": "http://127.0.0.1:9/x",\n'
                    ' "headers": {"Content-Length": "5", "Transfer-Encoding": "chunked"}}')
        cases = [
            ([], "Error: --key is required"),
            (["--key", "1", "--config", "10.0.0.5"], "Error: --tag is required when --config is set"),
            (["--key", "1"], "Error: target address is required in client mode"),
            (["--key", "1", "a.b."], "Error: target 'a.b.' is not a valid IP address or hostname (invalid label)"),
            (["--key", "1", "-s", "my_host"],
             "Error: target 'my_host' is not a valid IP address or hostname (invalid characters)"),
            (["--key", "1", "--interval", "0", "10.0.0.1"], "Error: --interval must be greater than zero"),
            (["--key", "1", "--config", missing, "--tag", "t", "--interval", "0", "10.0.0.1"],
             f"Error: failed to read config '{missing}': No such file or directory (os error 2)"),
            (["--key", "1", "--config", framing, "--tag", "t", "10.0.0.1"],
             f"Error: failed to parse config '{framing}': header `Content-Length` is not allowed "
             "(message framing is set by quillbarrow) at line 2 column 29"),
            (["--key", "1", "--rate", "0", "--timeout", "0", "10.0.0.1"], "Error: --rate must be greater than zero"),
            (["--key", "1", "--timeout", "0", "10.0.0.1"], "Error: --timeout must be greater than zero"),
            (["--key", "1", "--num-sessions", "0", "10.0.0.1"], "Error: --num-sessions must be greater than zero"),
            (["--key", "1", "--base-port", "0", "10.0.0.1"], "Error: --base-port must be greater than zero"),
            (["--key", "1", "-s", "--num-sessions", "0", "--base-port", "0"],
             "Error: --num-sessions must be greater than zero"),
            (["--key", "1", "-s", "--base-port", "0"], "Error: --base-port must be greater than zero"),
            (["--key", "1", "--rate", "1000000001", "10.0.0.1"],
             "Error: --rate too high (1000000001), would produce zero packet interval"),
            (["--key", "1", "--timeout", "4", "--rate", "4194305", "10.0.0.1"],
             "Error: ringbuffer capacity too large (timeout=4 × rate=4194305 = 16777220 slots, max 2^24)"),
            (["--key", "1", "--timeout", "18446744073709551615", "--rate", "1000000000", "10.0.0.1"],
             "Error: ringbuffer capacity too large (timeout=18446744073709551615 × rate=1000000000 = "
             "18446744073709551615000000000 slots, max 2^24)"),
            (["--key", "1", "--config", self.config, "--tag", "", "10.0.0.1"],
             "Error: --tag validation failed: tag must not be empty"),
            (["--key", "1", "--config", self.config, "--tag", "a b", "--interval", "0", "10.0.0.1"],
             "Error: --interval must be greater than zero"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                status, out, err = run(args)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                lines = err.splitlines()
                self.assertEqual(lines[-1], line)
                # Only the start-up log line may come before it.
                for other in lines[:-1]:
                    self.assertRegex(other, LOG_LINE)

    def test_logging_is_installed_before_the_late_checks(self):
        status, _, err = run(["--key", "1", "--interval", "0", "10.0.0.1"])
        lines = err.splitlines()
        self.assertEqual(status, 1)
        self.assertEqual(len(lines), 2)
        self.assertRegex(lines[0], LOG_LINE)
        # An early failure comes before logging exists.
        status, _, err = run(["--key", "1"])
        self.assertEqual(err, "Error: target address is required in client mode\n")

    def test_log_filter_colour_and_json_form(self):
        args = ["--key", "1", "--interval", "0", "10.0.0.1"]
        _, _, err = run(args, env=env_with(QUILLBARROW_LOG=""))
        self.assertEqual(err, "Error: --interval must be greater than zero\n")
        _, _, err = run(args, env=env_with(QUILLBARROW_LOG="debug,bogus=loud"))
        self.assertRegex(err.splitlines()[0], LOG_LINE)
        _, _, err = run(args, env=env_with(QUILLBARROW_LOG="quillbarrow::client=debug"))
        self.assertEqual(err, "Error: --interval must be greater than zero\n")
        _, _, err = run(args, env=env_with(NO_COLOR=None))
        self.assertIn("\x1b[", err.splitlines()[0])
        _, _, err = run(args, env=env_with(NO_COLOR=""))
        self.assertIn("\x1b[", err.splitlines()[0])

        _, _, err = run(["--output", "json"] + args, env=env_with(NO_COLOR=None))
        first = err.splitlines()[0]
        self.assertNotIn("\x1b[", first)
        event = json.loads(first)
        self.assertEqual(list(event), ["timestamp", "level", "fields", "target"])
        self.assertEqual(event["level"], "INFO")
        self.assertEqual(event["target"], "quillbarrow")
        self.assertEqual(list(event["fields"]), ["message"])
        self.assertRegex(event["fields"]["message"], r"^dispatch mode: (x86_64/(avx2|scalar)|aarch64/scalar)$")
        self.assertRegex(event["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")

    def test_warnings_and_mode_only_checks_let_the_run_start(self):
        # The tag only warns without a collector, and the run starts with it:
        # the run's own port-range check is what stops it here.
        status, _, err = run(["--key", "1", "--tag", "a+b", "--no-probe", "--base-port", "65535",
                              "--num-sessions", "1", "127.0.0.1"])
        self.assertEqual(status, 1)
        lines = [l for l in err.splitlines() if not l.startswith("20")]
        self.assertEqual(lines, [
            "Warning: --tag may be rejected by collector: tag contains invalid character '+'; only [a-zA-Z0-9_-] allowed",
            "Error: port range overflow: base_port 65535 + num_sessions 1 exceeds u16::MAX (65535)"])
        # Rate and timeout are not checked in server mode; the target defaults to 0.0.0.0.
        status, _, err = run(["--server", "--key", "1", "--rate", "0", "--timeout", "0",
                              "--base-port", "65535", "--num-sessions", "1"])
        self.assertEqual(status, 1)
        self.assertIn('Starting server target="0.0.0.0" base_port=65535 num_sessions=1', err)
        self.assertTrue(err.endswith(
            "Error: port range overflow: base_port 65535 + num_sessions 1 exceeds u16::MAX (65535)\n"))


    def test_set_up_failures_of_the_runs_end_with_their_line_and_status(self):
        # Each failure travels back to start-up, which alone prints it and
        # ends the process: the line is the last one, the status is 1.
        held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(held.close)
        held.bind(("127.0.0.1", 0))
        held.listen()
        taken = f"127.0.0.1:{held.getsockname()[1]}"
        in_use = "Address already in use (os error 98)"
        # A connected UDP socket may not name a broadcast address: the connect
        # fails before anything is sent.
        denied = "Permission denied (os error 13)"
        cases = [
            (["--server", "--base-port", "9000", "--num-sessions", "1", "--metrics-listen", taken, "127.0.0.1"],
             f"Error: failed to serve metrics on {taken}: {in_use}"),
            (["--no-probe", "--metrics-listen", taken, "127.0.0.1"], f"Error: failed to serve metrics on {taken}: {in_use}"),
            (["nonexistent.invalid"], "Error: failed to resolve target 'nonexistent.invalid': "),
            (["--no-probe", "--base-port", "9000", "--num-sessions", "2", "255.255.255.255"],
             f"Error: session 1 failed to connect to 255.255.255.255:"),
            # The probe's connection failure is logged at ERROR where it
            # happens and not printed again.
            (["255.255.255.255"], f"ERROR quillbarrow::client: Probe connection error: {denied}"),
        ]
        for args, last in cases:
            with self.subTest(args=args):
                status, out, err = run(["--key", "1"] + args)
                self.assertEqual(status, 1, err)
                self.assertEqual(out, "")
                lines = err.splitlines()
                self.assertTrue(lines and last in lines[-1], err)
                self.assertEqual(sum(l.startswith("Error: ") for l in lines), 0 if "ERROR" in last else 1, err)
                if "failed to connect" in last:
                    self.assertTrue(lines[-1].endswith(denied), err)


if __name__ == "__main__":
    unittest.main()
