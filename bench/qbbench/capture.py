"""Send instants on the wire: the AF_PACKET capture of lo (bench/c/lo_capture.c)
and the spread of each flow's sends around its grid."""

import os
import struct
import time

from . import env
from .env import CBIN
from .proc import Proc

REC = struct.Struct("<QHHIQ")


def read_capture(path):
    data = open(path, "rb").read()
    flows = {}
    for ts, sport, dport, length, first in REC.iter_unpack(data[: len(data) // REC.size * REC.size]):
        flows.setdefault((sport, dport), []).append(ts)
    return flows


def pcts(xs):
    xs = sorted(xs)
    n = len(xs)
    if not n:
        return {}
    at = lambda p: xs[min(n - 1, int(p / 100 * n))]
    return {"mean": sum(xs) / n, "p50": at(50), "p99": at(99), "max": xs[-1], "n": n}


def grid_stats(flows, period_ns, lo, hi):
    """Per flow: drop the first send (the tool's first Tracer leaves early by
    design, irtt's is its handshake) and the last (irtt's close); the first
    remaining send is the origin, the k-th is due at origin + k x period.
    Returns the deviations in ns, also re-anchored on the least-late send
    of each flow (a lower bound on the true lateness), and the summed rate."""
    devs, floor_devs, rate, packets, nflows = [], [], 0.0, 0, 0
    for (sport, dport), ts in flows.items():
        if lo <= sport <= hi or len(ts) < 12:
            continue  # echoes, probe, stray
        ts = sorted(ts)[1:-1]
        nflows += 1
        packets += len(ts)
        rate += (len(ts) - 1) / ((ts[-1] - ts[0]) / 1e9)
        d = [t - (ts[0] + k * period_ns) for k, t in enumerate(ts)][1:]
        devs += d
        m = min(d + [0])
        floor_devs += [x - m for x in d]
    return {"flows": nflows, "packets": packets, "rate": rate, "dev_ns": pcts(devs), "late_vs_floor_ns": pcts(floor_devs)}


def capture(lo, hi, secs, tag):
    path = os.path.join(env.TMP, f"cap-{tag}.bin")
    p = Proc("lo-capture", [os.path.join(CBIN, "lo_capture"), "-o", path, "-l", lo, "-h", hi, "-d", secs],
             secs + 10)
    end = time.time() + 5
    while "ready" not in p.stderr() and time.time() < end:
        time.sleep(0.02)
    return p, path
