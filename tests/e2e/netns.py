"""Network-namespace fixture for the fault tests: private namespaces joined
by veth pairs, nftables rules with named counters inside them, and processes
started inside them. Addresses live only inside these namespaces, so nothing
here touches the host's own network.

Everything created is removed by Topology.close(), which the tests register
with addCleanup right after creating the topology, so it runs on failure too.
Namespaces left behind by a test process that was killed carry its pid in
their name and are swept by the next run."""

import contextlib
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from qbtest import BINARY, Proc, env_with

PREFIX = "qbf"
CLONE_NEWNET = 0x40000000
_NAME_RE = re.compile(r"^%s-(\d+)-" % PREFIX)
_availability = None


def _ip(*args, check=True):
    return subprocess.run(["ip"] + list(args), capture_output=True, text=True, check=check, timeout=10)


def _die_with_parent():
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


_FEATURES = """
table inet t {
  counter n {}
  chain i {
    type filter hook input priority 0; policy accept;
    udp dport 9 @th,64,64 != 0 numgen random mod 100 < 1 counter name "n" drop
    udp dport 9 reject with icmp type admin-prohibited
  }
}
table netdev t {
  chain g {
    type filter hook ingress device "c0" priority 0; policy accept;
    udp dport 9 dup to "c1"
  }
}
"""


def unavailable_reason():
    """None when namespaces, veth and nftables can be used here, else why not."""
    global _availability
    if _availability is not None:
        return _availability or None
    if os.geteuid() != 0:
        _availability = "needs root for network namespaces"
    elif not shutil.which("ip") or not shutil.which("nft"):
        _availability = "needs iproute2 (ip) and nftables (nft)"
    else:
        # Every kernel feature the tests use, tried once in a throw-away namespace.
        name = f"{PREFIX}-{os.getpid()}-check"
        try:
            _ip("netns", "add", name)
            _ip("link", "add", "c0", "netns", name, "type", "veth", "peer", "name", "c1", "netns", name)
            p = subprocess.run(["ip", "netns", "exec", name, "nft", "-f", "-"], input=_FEATURES,
                               capture_output=True, text=True, timeout=10)
            _availability = "" if p.returncode == 0 else f"nftables lacks a feature: {p.stderr.strip()}"
        except (subprocess.CalledProcessError, OSError, subprocess.TimeoutExpired) as e:
            _availability = f"ip netns / veth unusable here: {getattr(e, 'stderr', '') or e}"
        finally:
            _ip("netns", "del", name, check=False)
    return _availability or None


def sweep_stale():
    """Removes namespaces of earlier test processes that no longer exist."""
    out = _ip("netns", "list", check=False).stdout
    for line in out.splitlines():
        name = line.split()[0] if line.split() else ""
        m = _NAME_RE.match(name)
        if m and int(m.group(1)) != os.getpid() and not os.path.exists(f"/proc/{m.group(1)}"):
            _ip("netns", "del", name, check=False)


class Netns:
    """One namespace: run commands in it, load nft rules, read counters."""

    def __init__(self, name):
        self.name = name

    def run(self, *cmd, check=True, input=None):
        p = subprocess.run(["ip", "netns", "exec", self.name] + list(cmd), capture_output=True,
                           text=True, input=input, timeout=20)
        if check and p.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)} in {self.name} failed: {p.stderr.strip()}")
        return p

    def ip(self, *args, check=True):
        return _ip("-n", self.name, *args, check=check)

    def sysctl(self, **settings):
        for k, v in settings.items():
            self.run("sysctl", "-q", "-w", f"{k.replace('__', '.')}={v}")

    def nft(self, script):
        self.run("nft", "-f", "-", input=script)

    def counters(self):
        """Packet counts of every named nft counter in this namespace."""
        data = json.loads(self.run("nft", "-j", "list", "counters").stdout)
        return {o["counter"]["name"]: o["counter"]["packets"]
                for o in data["nftables"] if "counter" in o}

    @contextlib.contextmanager
    def entered(self):
        """Runs the body with this thread inside the namespace, so that the
        sockets it creates belong there (they stay there afterwards)."""
        libc = ctypes.CDLL(None, use_errno=True)
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            if libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), f"setns into {self.name}")
            yield
        finally:
            if libc.setns(own, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
            os.close(own)
            os.close(target)

    def popen(self, argv, **kw):
        """A process inside the namespace. `ip netns exec` execs the command,
        so the returned pid is the command's own pid and signals reach it.
        It dies with the test process, should that be killed before cleanup."""
        return subprocess.Popen(["ip", "netns", "exec", self.name] + list(argv), preexec_fn=_die_with_parent, **kw)


class NsProc(Proc):
    """The quillbarrow binary running inside a namespace (Proc's helpers apply)."""

    def __init__(self, ns, args, env=None):
        self.out = tempfile.TemporaryFile(mode="w+")
        self.err = tempfile.TemporaryFile(mode="w+")
        self.p = ns.popen([BINARY] + list(args), stdout=self.out, stderr=self.err, env=env or env_with())

    def final(self):
        finals = [r for r in self.json_records() if r.get("event") == "final"]
        if len(finals) != 1:
            raise AssertionError(f"expected one final record, got {len(finals)}:\n{self.stdout()}\n"
                                 f"stderr:\n{self.stderr()[-3000:]}")
        return finals[0]


class Topology:
    """A set of namespaces named qbf-<pid>-<n>-<role>, joined by veth pairs."""

    _serial = 0

    def __init__(self):
        sweep_stale()
        Topology._serial += 1
        self.tag = f"{os.getpid()}-{Topology._serial}"
        self.namespaces = []
        self.procs = []

    def add(self, role):
        ns = Netns(f"{PREFIX}-{self.tag}-{role}")
        _ip("netns", "add", ns.name)
        self.namespaces.append(ns)
        ns.ip("link", "set", "lo", "up")
        # Duplicates re-enter through a second device and ICMP errors must be
        # sent for every packet: no reverse-path filter, no ICMP rate limit.
        ns.sysctl(net__ipv4__conf__all__rp_filter=0, net__ipv4__conf__default__rp_filter=0,
                  net__ipv4__icmp_ratemask=0)
        return ns

    def link(self, a, a_addr, b, b_addr, name_a="qa", name_b="qb"):
        """A veth pair between namespaces a and b with the given CIDR addresses.
        Device names only need to be unique inside their own namespace."""
        _ip("link", "add", name_a, "netns", a.name, "type", "veth", "peer", "name", name_b, "netns", b.name)
        for ns, dev, addr in ((a, name_a, a_addr), (b, name_b, b_addr)):
            ns.ip("addr", "add", addr, "dev", dev)
            ns.ip("link", "set", dev, "up")
        return name_a, name_b

    def servers_around(self, client, addresses):
        """A namespace per server address, each joined to `client` by a veth
        pair of its own: the server side takes the address (a /24), the
        client side host .2 of that /24. Returns {address: namespace}."""
        servers = {}
        for n, ip in enumerate(addresses, start=1):
            ns = self.add(f"s{n}")
            client_ip = ip.rsplit(".", 1)[0] + ".2/24"
            self.link(ns, ip + "/24", client, client_ip, "qs", f"qc{n}")
            servers[ip] = ns
        return servers

    def track(self, proc):
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in self.procs:
            p = proc.p if hasattr(proc, "p") else proc
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
            for f in (getattr(proc, "out", None), getattr(proc, "err", None), getattr(p, "stdout", None)):
                if f is not None:
                    f.close()
        for ns in reversed(self.namespaces):
            _ip("netns", "del", ns.name, check=False)  # removes its veth ends too
        self.namespaces = []


class NamespaceTestCase(unittest.TestCase):
    """A test in network namespaces of its own: skipped where they cannot be
    had; `self.topo` and all it holds are removed after the test, failure or
    not."""

    def setUp(self):
        reason = unavailable_reason()
        if reason:
            self.skipTest(reason)
        self.topo = Topology()
        self.addCleanup(self.topo.close)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def interrupt(popen, timeout=15):
    if popen.poll() is None:
        popen.send_signal(signal.SIGINT)
    return popen.wait(timeout=timeout)
