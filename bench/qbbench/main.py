"""bench/run's entry: options, the run loop and the result files."""

import argparse
import datetime as dt
import json
import os
import platform
import subprocess
import sys
import time

from . import env
from .build import ensure_tools
from .env import CBIN, RESULTS, ROOT, log
from .proc import Proc
from .report import render
from .scenarios import fleet, idle, memory, rate, rtt, server, zeroloss

SCENARIOS = (("idle", idle.run), ("rtt", rtt.run), ("rate", rate.run), ("server", server.run),
             ("memory", memory.run), ("zeroloss", zeroloss.run), ("fleet", fleet.run))
ALL = {name for name, _ in SCENARIOS}
# Scenarios that run the tool alone, without the previous runtime's build.
WITHOUT_PREV = {"fleet"}


def main(doc):
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="~4-minute smoke version: one run, short loads")
    ap.add_argument("--only", default=",".join(name for name, _ in SCENARIOS), help="comma-separated scenarios")
    ap.add_argument("--runs", type=int, help="runs per point (default 3, quick 1)")
    ap.add_argument("--no-build", action="store_true", help="do not rebuild the tool")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench/run needs root (AF_PACKET capture, large socket buffers)")
    os.makedirs(env.TMP, exist_ok=True)
    for f in os.listdir(env.TMP):  # scratch of the previous run
        os.unlink(os.path.join(env.TMP, f))
    only = set(args.only.split(","))
    setup_started = time.time()
    ensure_tools(not args.no_build, prev=bool(only - WITHOUT_PREV))
    setup_seconds = round(time.time() - setup_started, 1)

    if args.quick:
        cfg = dict(runs=1, idle_warm=2, idle_meas=5, rtt_secs=3, rate_secs=5, rate_cmp_runs=1, srv_secs=3,
                   zl_secs=2, zl_start=25_000, zl_steps=4, zl_cap=800_000, mem_secs=2,
                   fleet_warm=2, fleet_meas=5, fleet_stagger=0.02, fleet_run=5, fleet_reload_side=3)
    else:
        # Sized so that a run with both builds in place stays under fifteen
        # minutes: irtt gets fewer runs of the 8 s rate cases than the rest.
        cfg = dict(runs=3, idle_warm=2, idle_meas=6, rtt_secs=4, rate_secs=8, rate_cmp_runs=1, srv_secs=4,
                   zl_secs=3, zl_start=25_000, zl_steps=8, zl_cap=800_000, mem_secs=4,
                   fleet_warm=3, fleet_meas=10, fleet_stagger=0.02, fleet_run=10, fleet_reload_side=4)
    if args.runs:
        cfg["runs"] = args.runs
    started = time.time()
    meta = {"date": dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"), "host": platform.node(),
            "cpus": os.cpu_count(), "load_start": open("/proc/loadavg").read().split()[0], "quick": args.quick,
            "runs": cfg["runs"], "config": cfg, "setup_seconds": setup_seconds,
            "commit": subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                     text=True).stdout.strip(),
            "kernel": platform.release(),
            "prev_commit": subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", env.PREV_COMMIT],
                                          capture_output=True, text=True).stdout.strip(),
            # The yardstick: on a VM with PTI a system call costs microseconds.
            "syscall_cost": json.loads(subprocess.run([os.path.join(CBIN, "syscall_cost")], capture_output=True,
                                                      text=True, timeout=60).stdout or "{}")}
    res = {}
    try:
        for name, fn in SCENARIOS:
            if name in only:
                t0 = time.time()
                res[name] = fn(cfg)
                log(f"  ({name}: {time.time() - t0:.0f} s)")
    finally:
        for p in Proc.started:
            if p.alive():
                log(f"  {p.name} (pid {p.p.pid}) still running at the end, killing it")
                p.kill()
        meta["seconds"] = round(time.time() - started, 1)
        meta["load_end"] = open("/proc/loadavg").read().split()[0]
        text, targets = render(res, meta)
        base = "quick" if args.quick else "latest"
        outdir = RESULTS
        if args.quick or only != ALL or args.runs:
            # Smoke and partial runs never replace the committed figures.
            outdir = os.path.dirname(env.TMP)
            base += "" if only == ALL else "-partial"
        res_json = {"meta": meta, "results": res,
                    "targets": [{"figure": a, "measured": b, "target": c, "pass": d} for a, b, c, d in targets]}
        with open(os.path.join(outdir, f"{base}.json"), "w") as f:
            json.dump(res_json, f, indent=1, default=str)
        with open(os.path.join(outdir, f"{base}.md"), "w") as f:
            f.write(text + "\n")
        print(text)
        log(f"wrote {os.path.relpath(outdir, ROOT)}/{base}.json and {base}.md in {meta['seconds']} s")
