"""Round trip at 1 x 1,000/s against sockperf, a C ping-pong and cross pairs."""

import os
import time

from ..env import ADDR, CBIN, KEY, PORT_C, PORT_QB, PORT_SOCKPERF, log, median
from ..proc import Proc, wait_bound, wait_unbound
from ..programs import BUILDS, PREV, TOOL, c_server, final_record, has_option, qb_client, qb_server

# RTT from the clock read after the wake-up instead of the kernel's receive
# stamp: a row of its own wherever the build has the option.
NO_KTS = "--no-kernel-timestamps"
NO_KTS_ROW = f"{TOOL} {NO_KTS}"


def sockperf_run(secs, life):
    srv = Proc("sockperf-server", ["sockperf", "server", "-i", ADDR, "-p", PORT_SOCKPERF], life)
    wait_bound(PORT_SOCKPERF)
    cli = Proc("sockperf-client", ["sockperf", "under-load", "-i", ADDR, "-p", PORT_SOCKPERF, "--mps", 1000,
                                   "-t", secs, "-m", 32, "--reply-every", 1, "--full-rtt"], life)
    cli.wait(life)
    srv.stop()
    res = {}
    for line in (cli.stdout() + cli.stderr()).splitlines():
        line = line.replace("\x1b[0m", "").replace("\x1b[2;35m", "")
        if "<MIN> observation" in line:
            res["rtt_min_ns"] = float(line.split("=")[-1]) * 1000
        elif "percentile 50.000" in line:
            res["rtt_p50_ns"] = float(line.split("=")[-1]) * 1000
        elif "percentile 99.000" in line:
            res["rtt_p99_ns"] = float(line.split("=")[-1]) * 1000
        elif "avg-rtt=" in line:
            res["rtt_avg_ns"] = float(line.split("avg-rtt=")[1].split()[0]) * 1000
    return res


def pingpong(port, secs, life):
    p = Proc("c-pingpong", [os.path.join(CBIN, "pingpong"), "-a", ADDR, "-p", port, "-r", 1000, "-d", secs,
                            "-k", KEY], life)
    p.wait(life)
    recs = p.json_lines()
    return recs[-1] if recs else {}


def run(cfg):
    log("== rtt: 1 session x 1,000/s")
    secs = cfg["rtt_secs"]
    life = secs + 20
    tools = [TOOL, PREV] + ([NO_KTS_ROW] if has_option(BUILDS[TOOL], NO_KTS) else [])
    variants = tools + ["C ping-pong", "sockperf", "qb client -> C server", "C ping-pong -> qb server"]
    rows = {k: [] for k in variants}
    for r in range(cfg["runs"]):
        # The tool's rows rotate every round, as in the idle scenario.
        k = r % len(tools)
        for v in tools[k:] + tools[:k] + variants[len(tools):]:
            if v in tools or v == "qb client -> C server":
                qb = BUILDS.get(v, BUILDS[TOOL])
                if v in tools:
                    srv, base = qb_server(1, life, qb=qb), PORT_QB
                else:
                    srv, base = c_server(1, life), PORT_C
                cli = qb_client(1, 1000, life, base=base, qb=qb, extra=(NO_KTS,) if v == NO_KTS_ROW else ())
                time.sleep(secs + 1.0)  # about one period of start spacing plus the probe
                cli.stop()
                srv.stop()
                fin = final_record(cli) or {}
                row = {"rtt_min_ns": fin.get("rtt_min_ns"), "rtt_avg_ns": fin.get("rtt_avg_ns"),
                       "rtt_max_ns": fin.get("rtt_max_ns"), "sent": fin.get("sent"), "received": fin.get("received")}
            elif v == "C ping-pong":
                srv = c_server(1, life)
                row = pingpong(PORT_C, secs, life)
                srv.stop()
            elif v == "C ping-pong -> qb server":
                srv = qb_server(1, life)
                row = pingpong(PORT_QB, secs, life)
                srv.stop()
            else:
                row = sockperf_run(secs, life)
            rows[v].append(row)
            fmt = lambda k: f"{row[k] / 1000:.1f}" if row.get(k) is not None else "-"
            log(f"  run {r + 1} {v:36s} min {fmt('rtt_min_ns')} p50 {fmt('rtt_p50_ns')} avg {fmt('rtt_avg_ns')} µs")
            wait_unbound([PORT_QB, PORT_C, PORT_SOCKPERF])
    keys = ("rtt_min_ns", "rtt_p50_ns", "rtt_avg_ns", "rtt_p99_ns")
    med = {v: {k: median([x.get(k) for x in rows[v]]) for k in keys} for v in variants}
    q, c = med[TOOL], med["C ping-pong"]

    def minus_c(key, ckey=None):
        return {t: med[t][key] - c[ckey or key] if None not in (med[t][key], c[ckey or key]) else None
                for t in tools}

    return {"runs": rows, "median": med, "tools": tools,
            "min_minus_c_ns": q["rtt_min_ns"] - c["rtt_min_ns"],
            "avg_minus_c_p50_ns": q["rtt_avg_ns"] - c["rtt_p50_ns"],
            "avg_minus_c_avg_ns": q["rtt_avg_ns"] - c["rtt_avg_ns"],
            # Signed, per row of the tool: below the ping-pong is negative.
            "tools_min_minus_c_ns": minus_c("rtt_min_ns"),
            "tools_avg_minus_c_ns": minus_c("rtt_avg_ns")}
