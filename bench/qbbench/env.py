"""Paths, ports and the small helpers every part of the bench shares."""

import os
import statistics
import sys

# Everything but TMP, which is reassigned: read it as env.TMP.
__all__ = ["ROOT", "BENCH", "BUILD", "CBIN", "RESULTS", "QB", "KEY", "ADDR", "PORT_QB", "PORT_C", "PORT_IRTT",
           "PORT_SOCKPERF", "PORT_FLEET", "PREV_COMMIT", "PREV_DEFAULT", "PREV_SRC", "PREV_BUILD", "QB_PREV", "log", "median"]

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCH = os.path.join(ROOT, "bench")
BUILD = os.path.join(ROOT, "build-bench")
CBIN = os.path.join(BUILD, "bench-c")
RESULTS = os.path.join(BENCH, "results")
# Per-run scratch (git-ignored). Proc reads it when it starts a process, so a
# script of its own (bench/depth, bench/metrics) points it elsewhere first.
TMP = os.path.join(RESULTS, "tmp", "run")
QB = os.path.join(BUILD, "quillbarrow")
# The last commit of the Asio runtime, built from a clean export so that its
# figures stand next to the current build's in every run. QB_BENCH_PREV names
# another commit to stand beside the working tree (a step's own "before").
PREV_DEFAULT = "a14d177"
PREV_COMMIT = os.environ.get("QB_BENCH_PREV") or PREV_DEFAULT
PREV_SRC = os.path.join(BUILD, "prev-src")
PREV_BUILD = os.path.join(BUILD, "prev")
QB_PREV = os.path.join(PREV_BUILD, "quillbarrow")
KEY = 4242
ADDR = "127.0.0.1"
# Ports below the ephemeral range, one block per program so that a slow exit
# never collides with the next start.
PORT_QB = 19000
PORT_C = 19200
PORT_IRTT = 19500
PORT_SOCKPERF = 19600
# The fleet scenario's servers, bound to 0.0.0.0: one block per case, clear of
# the blocks above, of bench/depth's and bench/metrics' and of the ephemeral
# range that the clients' sockets take their ports from.
PORT_FLEET = 29400


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None
