"""Rate accuracy and the spread of send instants at 32x32, 4x10,000 and 1x100,000."""

import json
import os
import time

from .. import env
from ..capture import capture, grid_stats, read_capture
from ..env import PORT_C, PORT_IRTT, PORT_QB, log, median
from ..proc import cpu_ns, parse_ts, wait_unbound
from ..programs import (BUILDS, PREV, TOOL, c_server, final_record, floor_client, irtt_client, irtt_server, periodic,
                        qb_client, qb_server, rate_from_records)


def run(cfg):
    log("== rate: sent/s and send-instant spread")
    secs = cfg["rate_secs"]
    cases = [(32, 32), (4, 10_000), (1, 100_000)]
    out = {}
    for n, rate in cases:
        name = f"{n}x{rate}"
        period = 1_000_000_000 // rate
        # The previous runtime where the runtime decides the rate (the
        # 32 x 32 tails are the timer's, the same in both).
        tools = [TOOL, PREV] if rate > 32 else [TOOL]
        rows = {k: [] for k in tools + ["irtt", "C floor"]}
        for r in range(cfg["runs"]):
            k = r % len(tools)  # the tool's rows alternate from round to round
            for tool in tools[k:] + tools[:k] + ["irtt", "C floor"]:
                # The C floor is what the targets compare with: every run;
                # irtt, far off and slow to run, rate_cmp_runs of them.
                if tool == "irtt" and r >= cfg["rate_cmp_runs"]:
                    continue
                life = secs + 25
                if tool in tools:
                    tag = "qb" if tool == TOOL else "qb-prev"
                    srv = qb_server(n, life, qb=BUILDS[tool])
                    cap, path = capture(PORT_QB, PORT_QB + n - 1, secs + 6, f"{name}-{tag}-{r}")
                    cli = qb_client(n, rate, life, qb=BUILDS[tool])
                    time.sleep(secs + 1.5)
                    ccpu = cpu_ns(cli.pid)
                    cli.stop()
                    srv.stop()
                    cap.stop()
                    recs = periodic(cli)
                    crate, win = rate_from_records(recs, "sent")
                    srecs = [x for x in periodic(srv) if win and win[0] <= parse_ts(x["timestamp"]) <= win[1]]
                    srate, _ = rate_from_records(srecs, "packets_received")
                    fin = final_record(cli) or {}
                    sent_uptime = fin["sent"] / (fin["uptime_ms"] / 1000) if fin.get("uptime_ms") else None
                    g = grid_stats(read_capture(path), period, PORT_QB, PORT_QB + n - 1)
                    row = {"client_rate": crate, "server_rate": srate, "sent_over_uptime": sent_uptime,
                           "capture_rate": g["rate"], "grid": g, "lost": fin.get("lost"),
                           "sent": fin.get("sent"), "received": fin.get("received"),
                           "client_cpu_s": ccpu / 1e9, "capture": cap.json_lines()[-1] if cap.json_lines() else None}
                elif tool == "C floor":
                    srv = c_server(n, life)
                    cap, path = capture(PORT_C, PORT_C + n - 1, secs + 6, f"{name}-c-{r}")
                    cli = floor_client(n, rate, secs, life)
                    cli.wait(life)
                    srv.stop()
                    cap.stop()
                    fin = cli.json_lines()[-1] if cli.json_lines() else {}
                    g = grid_stats(read_capture(path), period, PORT_C, PORT_C + n - 1)
                    row = {"client_rate": fin.get("rate"), "server_rate": None, "capture_rate": g["rate"],
                           "grid": g, "sent": fin.get("sent"), "received": fin.get("received"),
                           "capture": cap.json_lines()[-1] if cap.json_lines() else None}
                else:
                    srv = irtt_server(life)
                    cap, path = capture(PORT_IRTT, PORT_IRTT, secs + 8, f"{name}-irtt")
                    outs = [os.path.join(env.TMP, f"irtt-{name}-{r}-{i}.json") for i in range(n)]
                    clis = [irtt_client(f"{period}ns", secs, life, out=o) for o in outs]
                    for c in clis:
                        c.wait(life)
                    srv.stop()
                    cap.stop()
                    sent = srvd = dur = 0
                    for o in outs:
                        try:
                            st = json.load(open(o))["stats"]
                            sent += st["packets_sent"]
                            srvd += st["server_packets_received"]
                            dur = max(dur, st["duration"])
                        except (OSError, ValueError, KeyError):
                            pass
                    g = grid_stats(read_capture(path), period, PORT_IRTT, PORT_IRTT)
                    row = {"client_rate": sent / (dur / 1e9) if dur else None,
                           "server_rate": srvd / (dur / 1e9) if dur else None,
                           "capture_rate": g["rate"], "grid": g, "sent": sent,
                           "capture": cap.json_lines()[-1] if cap.json_lines() else None}
                rows[tool].append(row)
                gd, gf = row["grid"]["dev_ns"], row["grid"]["late_vs_floor_ns"]
                log(f"  {name} run {r + 1} {tool:36s} asked {n * rate} client {row['client_rate'] or 0:.1f}/s "
                    f"server {row['server_rate'] or 0:.1f}/s wire {row['capture_rate']:.1f}/s  "
                    f"dev p50 {gd.get('p50', 0) / 1e3:.1f} p99 {gd.get('p99', 0) / 1e3:.1f} "
                    f"max {gd.get('max', 0) / 1e3:.1f} µs; late-vs-floor mean {gf.get('mean', 0) / 1e3:.1f} "
                    f"p99 {gf.get('p99', 0) / 1e3:.1f} µs")
                wait_unbound([PORT_QB, PORT_IRTT, PORT_C])
        med = {}
        for tool, rs in rows.items():
            m = {k: median([x.get(k) for x in rs]) for k in ("client_rate", "server_rate", "capture_rate",
                                                              "sent_over_uptime")}
            for k in ("mean", "p50", "p99", "max"):
                m[f"dev_{k}_ns"] = median([x["grid"]["dev_ns"].get(k) for x in rs])
                m[f"late_{k}_ns"] = median([x["grid"]["late_vs_floor_ns"].get(k) for x in rs])
            asked = n * rate
            for k in ("client_rate", "server_rate", "capture_rate", "sent_over_uptime"):
                if m.get(k) is not None:
                    m[k.replace("rate", "err_pct").replace("sent_over_uptime", "uptime_err_pct")] = \
                        (m[k] - asked) / asked * 100
            med[tool] = m
        out[name] = {"asked": n * rate, "runs": rows, "median": med}
    return out
