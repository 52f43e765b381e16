"""Idle cost: CPU seconds per minute and RSS at 32 sessions x 32 Tracers/s."""

import time

from ..env import PORT_C, PORT_IRTT, PORT_QB, log, median
from ..proc import cpu_ns, mem_kib, wait_unbound
from ..programs import (BUILDS, PREV, TOOL, c_server, final_record, floor_client, irtt_client, irtt_server, qb_client,
                        qb_server)

# The opt-in record members, measured against the same client without them.
RECORD_OPTIONS = ("--percentiles", "--per-session")
OPTIONS_ROW = TOOL + " " + " ".join(RECORD_OPTIONS)
# Hop probes on every session's path (one probe a TTL a second for the client).
HOPS_ROW = TOOL + " --hops"


def run(cfg):
    log("== idle: 32 sessions x 32 Tracers/s (1,024/s)")
    warm, meas = cfg["idle_warm"], cfg["idle_meas"]
    life = warm + meas + 15
    tools = [TOOL, PREV, OPTIONS_ROW, HOPS_ROW]
    rows = {k: [] for k in tools + ["irtt", "C floor", "C floor, epoll echo"]}
    for r in range(cfg["runs"]):
        # The tool's rows rotate every round: which pair runs first moves this
        # guest's CPU figures by more than the options or the runtime do.
        k = r % len(tools)
        order = tools[k:] + tools[:k] + list(rows)[len(tools):]
        for tool in order:
            if tool in tools:
                srv = qb_server(32, life, qb=BUILDS.get(tool, BUILDS[TOOL]))
                extra = RECORD_OPTIONS if tool == OPTIONS_ROW else ("--hops",) if tool == HOPS_ROW else ()
                cli = qb_client(32, 32, life, extra=extra,
                                qb=BUILDS.get(tool, BUILDS[TOOL]))
            elif tool == "irtt":
                srv = irtt_server(life)
                # 1,024/s as one irtt flow: 976,562 ns between sends.
                cli = irtt_client("976562ns", warm + meas + 3, life)
            else:
                srv = c_server(32, life, "threads" if tool == "C floor" else "epoll")
                cli = floor_client(32, 32, warm + meas + 3, life)
            time.sleep(warm)
            c0, s0, t0 = cpu_ns(cli.pid), cpu_ns(srv.pid), time.monotonic()
            time.sleep(meas)
            c1, s1, t1 = cpu_ns(cli.pid), cpu_ns(srv.pid), time.monotonic()
            cm, sm = mem_kib(cli.pid), mem_kib(srv.pid)
            el = t1 - t0
            cli.stop()
            srv.stop()
            row = {
                "client_cpu_s_per_min": (c1 - c0) / 1e9 * 60 / el,
                "server_cpu_s_per_min": (s1 - s0) / 1e9 * 60 / el,
                "client_rss_kib": cm.get("VmRSS"), "client_hwm_kib": cm.get("VmHWM"),
                "server_rss_kib": sm.get("VmRSS"), "server_hwm_kib": sm.get("VmHWM"),
                "client_threads": cm.get("Threads"), "server_threads": sm.get("Threads"),
            }
            if tool in tools:
                fin = final_record(cli) or {}
                row["sent"], row["received"] = fin.get("sent"), fin.get("received")
            rows[tool].append(row)
            log(f"  run {r + 1} {tool:36s} client {row['client_cpu_s_per_min']:.3f} s/min "
                f"server {row['server_cpu_s_per_min']:.3f} s/min  rss {row['client_rss_kib']}/"
                f"{row['server_rss_kib']} KiB")
            wait_unbound([PORT_QB, PORT_C, PORT_IRTT])
    med = {t: {k: median([x[k] for x in v]) for k in v[0] if not isinstance(v[0][k], str)} for t, v in rows.items()}
    # Each round runs the pairs back to back, so the host's load is shared
    # within a round but not across rounds: ratios are taken per round and
    # their median reported.
    def ratio(side, other, of=TOOL):
        key = f"{side}_cpu_s_per_min"
        return median([a[key] / b[key] for a, b in zip(rows[of], rows[other]) if b[key]])

    together = side_by_side(cfg)
    options = median([a["client_cpu_s_per_min"] / b["client_cpu_s_per_min"]
                      for a, b in zip(rows[OPTIONS_ROW], rows[TOOL]) if b["client_cpu_s_per_min"]])
    hops = median([a["client_cpu_s_per_min"] / b["client_cpu_s_per_min"]
                   for a, b in zip(rows[HOPS_ROW], rows[TOOL]) if b["client_cpu_s_per_min"]])
    return {"runs": rows, "median": med,
            "ratio_client_options_vs_plain": options,
            "ratio_client_hops_vs_plain": hops,
            "together": together,
            "ratio_client_vs_c": ratio("client", "C floor"),
            "ratio_server_vs_c": ratio("server", "C floor"),
            "ratio_server_vs_c_epoll": ratio("server", "C floor, epoll echo"),
            "ratio_client_vs_irtt": ratio("client", "irtt"),
            "ratio_server_vs_irtt": ratio("server", "irtt"),
            "ratio_client_vs_prev": ratio("client", PREV),
            "ratio_server_vs_prev": ratio("server", PREV),
            "ratio_prev_client_vs_c": ratio("client", "C floor", of=PREV),
            "ratio_prev_server_vs_c": ratio("server", "C floor", of=PREV)}


def side_by_side(cfg):
    """The option rows against the plain client, all three pairs at once.

    Run one after another, two pairs' CPU figures differ by more than the
    options cost when this guest's speed changes between them; run at the
    same time (three pairs take about a tenth of one processor), they share
    every change. Each client's CPU over one window, ratios per round."""
    window = cfg["idle_meas"] * 3
    life = cfg["idle_warm"] + window + 15
    pairs = {TOOL: (), OPTIONS_ROW: RECORD_OPTIONS, HOPS_ROW: ("--hops",)}
    ratios = {OPTIONS_ROW: [], HOPS_ROW: []}
    for r in range(cfg["runs"]):
        procs = {}
        for k, (row, extra) in enumerate(pairs.items()):
            base = PORT_QB + 50 * k
            procs[row] = (qb_server(32, life, base=base), qb_client(32, 32, life, extra=extra, base=base))
        time.sleep(cfg["idle_warm"])
        before = {row: cpu_ns(c.pid) for row, (_, c) in procs.items()}
        time.sleep(window)
        spent = {row: cpu_ns(c.pid) - before[row] for row, (_, c) in procs.items()}
        for srv, cli in procs.values():
            cli.stop()
            srv.stop()
        for row in ratios:
            if spent[TOOL]:
                ratios[row].append(spent[row] / spent[TOOL])
        log(f"  together {r + 1}: client CPU vs plain: " +
            ", ".join(f"{row[len(TOOL) + 1:]} {v[-1]:.3f}" for row, v in ratios.items() if v))
        wait_unbound([PORT_QB, PORT_QB + 50, PORT_QB + 100])
    return {"window_s": window, "rounds": ratios,
            "ratio_client_options_vs_plain": median(ratios[OPTIONS_ROW]),
            "ratio_client_hops_vs_plain": median(ratios[HOPS_ROW])}
