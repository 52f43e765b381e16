"""Shared helpers for the end-to-end tests: run the real binary, start and
stop servers and clients on loopback, read their records."""

import json
import os
import signal
import socket
import struct
import subprocess
import tempfile
import time

BINARY = os.environ.get("QB_BINARY") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "quillbarrow")


def env_with(**extra):
    env = dict(os.environ)
    env.pop("QUILLBARROW_LOG", None)
    env["NO_COLOR"] = "1"
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run(args, env=None, timeout=20):
    """Runs the binary to completion; returns (status, stdout, stderr)."""
    p = subprocess.run([BINARY] + list(args), capture_output=True, text=True,
                       env=env or env_with(), timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def free_udp_ports(count, host="127.0.0.1"):
    """A base port whose `count` consecutive UDP ports are free right now."""
    for _ in range(200):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, 0))
        base = s.getsockname()[1]
        s.close()
        if base + count > 65000:
            continue
        socks = []
        try:
            for p in range(base, base + count):
                t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(t)
                t.bind((host, p))
            return base
        except OSError:
            continue
        finally:
            for t in socks:
                t.close()
    raise RuntimeError("no free port range")


class Proc:
    """A running quillbarrow process with its output captured to files."""

    def __init__(self, args, env=None, **popen):
        self.out = tempfile.TemporaryFile(mode="w+")
        self.err = tempfile.TemporaryFile(mode="w+")
        self.p = subprocess.Popen([BINARY] + list(args), stdout=self.out, stderr=self.err,
                                  env=env or env_with(), **popen)

    def stdout(self):
        self.out.seek(0)
        return self.out.read()

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def wait_for(self, predicate, timeout=10.0, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self):
                return
            if self.p.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}; status={self.p.poll()}\n"
                             f"stdout:\n{self.stdout()}\nstderr:\n{self.stderr()}")

    def wait_stderr(self, text, timeout=10.0):
        self.wait_for(lambda s: text in s.stderr(), timeout, repr(text))

    def interrupt(self, timeout=15.0, signo=signal.SIGINT):
        """Sends SIGINT (or `signo`) and waits for the exit; returns the status."""
        if self.p.poll() is None:
            self.p.send_signal(signo)
        return self.p.wait(timeout=timeout)

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()

    def json_records(self):
        return [json.loads(line) for line in self.stdout().splitlines() if line.startswith("{")]


def tracer(sequence, key, payload, ports=0):
    return struct.pack(">QQQQ", sequence, key, payload, ports)


def untracer(data):
    return struct.unpack(">QQQQ", data[:32])
