"""Process control and measurement helpers: time-bounded children, their
CPU time, memory and sockets."""

import ctypes
import datetime as dt
import json
import os
import signal
import subprocess
import time

from . import env
from .env import log

LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Proc:
    """A child under `timeout -s INT -k 5 LIMIT`, optionally pinned."""

    _seq = 0
    started = []  # every Proc of this run, so that none outlives it

    def __init__(self, name, argv, limit, cpu=None):
        Proc._seq += 1
        self.name = name
        self.out_path = os.path.join(env.TMP, f"{Proc._seq:03d}-{name}.out")
        self.err_path = os.path.join(env.TMP, f"{Proc._seq:03d}-{name}.err")
        cmd = []
        if cpu is not None:
            cmd += ["taskset", "-c", str(cpu)]
        cmd += ["timeout", "-s", "INT", "-k", "5", str(int(limit))] + [str(a) for a in argv]
        self.cmd = cmd
        self.p = subprocess.Popen(cmd, stdout=open(self.out_path, "w"), stderr=open(self.err_path, "w"),
                                  stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        self._pid = None
        Proc.started.append(self)

    @property
    def pid(self):
        """The measured program itself: the child of `timeout`."""
        if self._pid:
            return self._pid
        path = f"/proc/{self.p.pid}/task/{self.p.pid}/children"
        for _ in range(200):
            try:
                kids = open(path).read().split()
                if kids:
                    self._pid = int(kids[0])
                    return self._pid
            except OSError:
                pass
            time.sleep(0.01)
        raise RuntimeError(f"{self.name}: no child process")

    def alive(self):
        return self.p.poll() is None

    def stop(self, wait=10):
        """SIGINT (timeout forwards it), then a bounded wait, then SIGKILL by pid."""
        if self.alive():
            try:
                self.p.send_signal(signal.SIGINT)
            except ProcessLookupError:
                pass
        return self.wait(wait)

    def wait(self, wait):
        try:
            self.p.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            log(f"  {self.name} did not stop in {wait}s, killing it")
            self.kill()
        return self.p.returncode

    def kill(self):
        """SIGKILL the program itself, then its `timeout`, by pid."""
        pids = []
        try:
            pids += [int(x) for x in open(f"/proc/{self.p.pid}/task/{self.p.pid}/children").read().split()]
        except OSError:
            pass
        for pid in set(pids + [self._pid, self.p.pid]):
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            log(f"  {self.name}: pid {self.p.pid} still there after SIGKILL")

    def stdout(self):
        return open(self.out_path).read()

    def stderr(self):
        return open(self.err_path).read()

    def json_lines(self):
        out = []
        for line in self.stdout().splitlines():
            line = line.strip()
            if line.startswith("{"):
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
        return out


def cpu_ns(pid):
    """CPU time of all threads of pid, in ns (schedstat: exact, not ticks)."""
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{t}/schedstat").read().split()[0])
        except (OSError, ValueError):
            pass
    return total


def mem_kib(pid):
    out = {}
    for line in open(f"/proc/{pid}/status"):
        k, _, v = line.partition(":")
        if k in ("VmRSS", "VmHWM", "VmSize", "RssAnon", "RssFile", "Threads"):
            out[k] = int(v.split()[0])
    return out


def udp_bound(port):
    for line in open("/proc/net/udp").read().splitlines()[1:]:
        local = line.split()[1]
        if int(local.split(":")[1], 16) == port:
            return True
    return False


def rss_by_mapping(pid):
    """Resident KiB per mapped file (anonymous memory under "[anon]")."""
    out, cur = {}, "[anon]"
    for line in open(f"/proc/{pid}/smaps"):
        f = line.split()
        if not f:
            continue
        if "-" in f[0] and not f[0].endswith(":"):
            cur = f[5] if len(f) > 5 else "[anon]"
        elif f[0] == "Rss:":
            out[cur] = out.get(cur, 0) + int(f[1])
    return dict(sorted(out.items(), key=lambda kv: -kv[1]))


def udp_drops(lo, hi):
    """Receive-queue drops of the live UDP sockets bound to ports lo..hi (the
    servers) and of those connected to them (the clients)."""
    srv = cli = 0
    for line in open("/proc/net/udp").read().splitlines()[1:]:
        f = line.split()
        lport, rport, drops = int(f[1].split(":")[1], 16), int(f[2].split(":")[1], 16), int(f[-1])
        if lo <= lport <= hi:
            srv += drops
        elif lo <= rport <= hi:
            cli += drops
    return srv, cli


def wait_bound(port, limit=10):
    end = time.time() + limit
    while time.time() < end:
        if udp_bound(port):
            return True
        time.sleep(0.05)
    raise RuntimeError(f"nothing bound on udp port {port}")


def wait_unbound(ports, limit=5):
    end = time.time() + limit
    while time.time() < end and any(udp_bound(p) for p in ports):
        time.sleep(0.05)


def parse_ts(s):
    """RFC 3339 with nine fractional digits -> ns since the epoch."""
    main, frac = s.split(".")
    digits = "".join(ch for ch in frac if ch.isdigit())[:9].ljust(9, "0")
    t = dt.datetime.strptime(main, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=dt.timezone.utc)
    return int(t.timestamp()) * 1_000_000_000 + int(digits)
