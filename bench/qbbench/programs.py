"""Starting the programs under test: the tool, the C baselines and irtt, and
reading the tool's records."""

import os

import subprocess

from .env import ADDR, CBIN, KEY, PORT_C, PORT_IRTT, PORT_QB, PREV_COMMIT, PREV_DEFAULT, QB, QB_PREV
from .proc import Proc, parse_ts, wait_bound

# The two builds of the tool, by the label of their rows.
TOOL = "quillbarrow"
PREV = ("quillbarrow, previous runtime (Asio)" if PREV_COMMIT == PREV_DEFAULT
        else f"quillbarrow at {PREV_COMMIT}")
BUILDS = {TOOL: QB, PREV: QB_PREV}


def has_option(binary, option):
    """Whether the build lists `option` in its --help."""
    try:
        out = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return option in out.stdout + out.stderr


def qb_server(n, limit, cpu=None, base=PORT_QB, qb=QB, addr=ADDR):
    p = Proc("qb-server" if qb == QB else "qb-prev-server", [qb, "--server", "--key", KEY, "--base-port", base, "--num-sessions", n,
                           "--output", "json", addr], limit, cpu)
    wait_bound(base + n - 1)
    return p


def qb_client(n, rate, limit, extra=(), cpu=None, base=PORT_QB, qb=QB, addr=ADDR):
    return Proc("qb-client" if qb == QB else "qb-prev-client", [qb, "--key", KEY, "--base-port", base, "--num-sessions", n, "--rate", rate,
                              "--output", "json", *extra, addr], limit, cpu)


def fleet_client(targets_file, n, rate, limit, extra=(), base=PORT_QB):
    """One client process measuring every target of a targets file."""
    return Proc("qb-fleet", [QB, "--key", KEY, "--base-port", base, "--num-sessions", n, "--rate", rate,
                             "--output", "json", *extra, "--targets", targets_file], limit)


def c_server(n, limit, mode="threads", cpu=None, base=PORT_C):
    p = Proc(f"c-echo-{mode}", [os.path.join(CBIN, "echo_server"), "-a", ADDR, "-p", base, "-n", n, "-k", KEY,
                                 "-m", mode, "-t", int(limit) + 10], limit, cpu)
    wait_bound(base + n - 1)
    return p


def floor_client(n, rate, secs, limit, extra=(), base=PORT_C):
    """The paced C client (bench/c/floor_client.c); ends by itself after secs."""
    return Proc("c-floor-client", [os.path.join(CBIN, "floor_client"), "-a", ADDR, "-p", base, "-n", n, "-r", rate,
                                   "-d", secs, "-k", KEY, *extra], limit)


def irtt_server(limit):
    p = Proc("irtt-server", ["irtt", "server", "-b", f"{ADDR}:{PORT_IRTT}", "-i", "0"], limit)
    wait_bound(PORT_IRTT)
    return p


def irtt_client(interval, secs, limit, out=None):
    argv = ["irtt", "client", "-i", interval, "-d", f"{secs}s", "-Q", "--wait=200ms"]
    if out:
        argv += ["-o", out]
    return Proc("irtt-client", argv + [f"{ADDR}:{PORT_IRTT}"], limit)


def final_record(proc):
    recs = [r for r in proc.json_lines() if r.get("event") == "final"]
    return recs[-1] if recs else None


def periodic(proc):
    return [r for r in proc.json_lines() if r.get("event") == "stats"]


def rate_from_records(recs, key):
    if len(recs) < 2:
        return None, None
    a, b = recs[0], recs[-1]
    return (b[key] - a[key]) / ((parse_ts(b["timestamp"]) - parse_ts(a["timestamp"])) / 1e9), (parse_ts(a["timestamp"]), parse_ts(b["timestamp"]))
