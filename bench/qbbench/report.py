"""The report: targets with their verdicts, and the Markdown rendering."""

import os

from .programs import PREV, TOOL
from .scenarios import fleet
from .scenarios.idle import HOPS_ROW, OPTIONS_ROW, RECORD_OPTIONS

from .scenarios.zeroloss import C_PAIR
from .scenarios.zeroloss import verdict_text as zl_verdict


def verdict(ok):
    return "n/a" if ok is None else ("PASS" if ok else "MISS")


def runtime_targets(res):
    """The targets of the runtime change, each from figures of this run: the
    tool against the C floors and against the previous runtime."""
    t = []
    if "rate" in res:
        sc = res["rate"].get("4x10000")
        if sc:
            q, c, p = (sc["median"].get(k) or {} for k in (TOOL, "C floor", PREV))
            # The wire rate: one instrument for every program.
            qe, ce, pe = (m.get("capture_err_pct") for m in (q, c, p))
            if qe is not None and ce is not None:
                applies = abs(ce) <= 1
                t.append(("send rate 4x10000 (wire) within 1 % of asked, whenever the C floor is",
                          f"{qe:+.2f} % (C floor {ce:+.2f} %, previous runtime {pct_text(pe)})",
                          "within 1 %" if applies else "n/a: C floor off by more than 1 %",
                          abs(qe) <= 1 if applies else None))
        sc = res["rate"].get("1x100000")
        if sc:
            q, c, p = (sc["median"].get(k) or {} for k in (TOOL, "C floor", PREV))
            qr, cr, pr = (m.get("capture_rate") for m in (q, c, p))
            if qr and cr:
                t.append(("send rate 1x100000 (wire) vs the C floor's achieved rate",
                          f"{qr / cr:.3f}x ({qr:,.0f} vs {cr:,.0f}/s; previous runtime "
                          f"{'-' if not pr else f'{pr / cr:.3f}x'})", ">= 0.95x", qr / cr >= 0.95))
    if "rtt" in res:
        r = res["rtt"]
        dmin, davg = r.get("tools_min_minus_c_ns", {}), r.get("tools_avg_minus_c_ns", {})
        for tool in r.get("tools", []):
            if tool == PREV or dmin.get(tool) is None:
                continue
            name = "RTT 1x1000/s" + ("" if tool == TOOL else tool[len(TOOL):])
            prev_min, prev_avg = dmin.get(PREV), davg.get(PREV)
            t.append((f"{name} min − C ping-pong min", f"{sd(dmin[tool])} µs (previous runtime {sd(prev_min)})",
                      "<= +1 µs", dmin[tool] <= 1000))
            t.append((f"{name} avg − C ping-pong avg", f"{sd(davg[tool])} µs (previous runtime {sd(prev_avg)})",
                      "<= +3 µs", davg[tool] <= 3000))
    if "zeroloss" in res:
        z = res["zeroloss"]["median"]
        q, c, p = (z[k]["zero_loss_rate"] for k in (TOOL, C_PAIR, PREV))
        t.append(("zero-loss rate, tool client + server vs C floor + blocking C",
                  f"{q:,.0f} vs {c:,.0f}/s (previous runtime {p:,.0f})", ">= the C pair", q >= c))
    if "idle" in res:
        i = res["idle"]
        t.append(("idle CPU 32x32, client vs C floor", f"{i['ratio_client_vs_c']:.2f}x (previous runtime "
                  f"{i['ratio_prev_client_vs_c']:.2f}x)", "<= 1.0x", i["ratio_client_vs_c"] <= 1.0))
        t.append(("idle CPU 32x32, client vs previous runtime", f"{i['ratio_client_vs_prev']:.2f}x", "<= 1.0x",
                  i["ratio_client_vs_prev"] <= 1.0))
    if "server" in res:
        s = res["server"]
        t.append(("server flood echo rate vs blocking C", f"{s['ratio_vs_c_blocking']:.2f}x (previous runtime "
                  f"{s['ratio_prev_vs_c_blocking']:.2f}x)", ">= 2x", s["ratio_vs_c_blocking"] >= 2))
        t.append(("server flood echo rate vs previous runtime", f"{s['ratio_vs_prev']:.2f}x", ">= 1.0x",
                  s["ratio_vs_prev"] >= 1.0))
    return t


def build_targets(res):
    return runtime_targets(res) + standing_targets(res) + fleet_targets(res)


def drops_text(runs):
    """The sockets' receive-queue drops, when there were any."""
    srv, cli = (sum(x.get(k) or 0 for x in runs) for k in ("socket_drops_server", "socket_drops_client"))
    return f" (receive queues dropped: server {srv}, client {cli})" if srv or cli else ""


def wire_target(name, runs, final_key):
    """A row from the wire capture: no grid point skipped, the records'
    sent equal to the sends on the wire; n/a when the capture dropped."""
    skipped = sum(x["wire_ticks_skipped"] for x in runs)
    flows = sum(x["wire_flows"] for x in runs)
    drops = sum(x.get("capture_drops") or 0 for x in runs)
    off = max(abs(x[final_key]) for x in runs)
    text = f"{skipped} ticks skipped in {flows:,} sessions; final sent off by {off} ({len(runs)} runs)"
    if drops:
        return (name, text + f"; the capture dropped {drops}", "0 and 0", None)
    return (name, text, "0 and 0", skipped == 0 and off == 0 and flows > 0)


def fleet_targets(res):
    """The fleet mode's goals, from the fleet scenario of this run."""
    if "fleet" not in res:
        return []
    f = res["fleet"]
    t = []
    fm, sm = f["median"][fleet.FLEET], f["median"][fleet.SINGLE]
    r = f["ratio_cpu_fleet_vs_single"]
    t.append((f"fleet CPU, {fleet.COST_TARGETS} x {fleet.COST_SESSIONS} x {fleet.COST_RATE}/s vs 1 x "
              f"{fleet.SINGLE_SESSIONS} x {fleet.SINGLE_RATE}/s", f"{r:.2f}x ({fm['client_cpu_s_per_min']:.3f} vs "
              f"{sm['client_cpu_s_per_min']:.3f} s/min)", "<= 1.2x", r <= 1.2))
    rss = fm["rss_kib"] / 1024
    t.append((f"fleet RSS, {fleet.COST_TARGETS} targets", f"{rss:.1f} MiB", "<= 64 MiB", rss <= 64))
    cpus = f["cpus"]
    t.append((f"fleet threads, {fleet.COST_TARGETS} targets", f"{fm['threads']:.0f}", f"<= {cpus + 3} "
              f"(processors + 3)", fm["threads"] <= cpus + 3))
    for row, label in ((fleet.FLEET, "fleet"), (fleet.SINGLE, "ordinary client")):
        runs = f["runs"][row]
        off = sum(x.get("targets_off", 0) for x in runs)
        lost = sum(x.get("final_lost", 0) + x.get("lost_periodic", 0) for x in runs)
        t.append((f"{label}: sent = sessions x rate x time between records, for every target, and nothing lost",
                  f"{off} targets off, {lost} lost{drops_text(runs)} ({len(runs)} runs)", "0 and 0",
                  off == 0 and lost == 0))
    cr, rr = f["ratio_cpu_fleet_vs_separate"], f["ratio_rss_fleet_vs_separate"]
    t.append((f"fleet CPU vs {fleet.COST_TARGETS} client processes' sum", f"{cr:.3f}x", "<= 0.5x", cr <= 0.5))
    t.append((f"fleet RSS vs {fleet.COST_TARGETS} client processes' sum", f"{rr:.3f}x (PSS "
              f"{f['ratio_pss_fleet_vs_separate']:.3f}x)", "<= 0.1x", rr <= 0.1))
    st = f["startup"]
    up = [x["all_first_record_s"] for x in st]
    up_med = None if None in up else sorted(up)[len(up) // 2]
    t.append((f"{fleet.STARTUP_TARGETS} targets x {fleet.STARTUP_SESSIONS} x {fleet.STARTUP_RATE}/s: start "
              "until every target's first record", "not all up" if up_med is None else f"{up_med:.1f} s",
              "< 10 s", up_med is not None and up_med < 10))
    t.append(wire_target(f"{fleet.STARTUP_TARGETS} targets: no session skips a tick on the wire, and each "
                         "target's final sent = its sends on the wire", st, "wire_sent_minus_final_sent"))
    off = sum(x["targets_off"] for x in st)
    lost = sum(x["final_lost"] + x["lost_periodic"] for x in st)
    t.append((f"{fleet.STARTUP_TARGETS} targets: sent = sessions x rate x time between records from each "
              "target's third record on (records); nothing lost", f"{off} targets off, {lost} lost{drops_text(st)} ({len(st)} runs)",
              "0 and 0",
              off == 0 and lost == 0))
    rl = f["reload"]
    t.append(wire_target(f"reload {fleet.RELOAD_TARGETS} + {fleet.RELOAD_ADDED}: no session skips a tick on the "
                         "wire; every kept session's final sent = its ticks elapsed", rl, "final_sent_minus_ticks_max"))
    iv, ex = sum(x["intervals"] for x in rl), sum(x["intervals_exact"] for x in rl)
    unlike = sum(x["intervals_unlike_wire"] for x in rl)
    lost = sum(x["all_final_lost"] + x["all_lost_periodic"] for x in rl)
    late = max((x["record_spread_ms_max_near_reload"] or 0) for x in rl)
    t.append((f"reload: every kept session's sent grows by exactly rate x interval in each interval within "
              f"{f['reload_side_s']} s of it (records, --per-session)",
              f"{ex:,}/{iv:,} intervals; a tick's records spread over up to {late:.0f} ms there",
              "all", iv > 0 and ex == iv))
    t.append((f"reload: every kept session's counters undisturbed: sent in each interval = its sends on the wire "
              "between the two records; nothing lost",
              f"{unlike} intervals unlike the wire of {iv:,}; {lost} lost{drops_text(rl)}",
              "0 and 0", iv > 0 and unlike == 0 and lost == 0))
    add = [x["added_first_record_after_reload_s"] for x in rl]
    t.append((f"reload: the {fleet.RELOAD_ADDED} new targets print records",
              "not all" if None in add else f"all, {max(add):.1f} s after SIGHUP at the latest", "all",
              None not in add))
    return t


def standing_targets(res):
    t = []
    if "idle" in res:
        i = res["idle"]
        t.append(("idle CPU, client vs C floor", f"{i['ratio_client_vs_c']:.2f}x", "<= 1.3x", i["ratio_client_vs_c"] <= 1.3))
        t.append(("idle CPU, server vs blocking C echo", f"{i['ratio_server_vs_c']:.2f}x", "<= 1.3x",
                  i["ratio_server_vs_c"] <= 1.3))
        t.append(("idle CPU, server vs epoll C echo (stricter)", f"{i['ratio_server_vs_c_epoll']:.2f}x", "<= 1.3x",
                  i["ratio_server_vs_c_epoll"] <= 1.3))
        q = i["median"][TOOL]
        for who in ("client", "server"):
            v = q[f"{who}_rss_kib"] / 1024
            t.append((f"RSS at defaults, {who}", f"{v:.1f} MiB", "<= 8 MiB", v <= 8))
        if "ratio_client_options_vs_plain" in i:
            o = i["ratio_client_options_vs_plain"]
            t.append((f"idle CPU, client with {' '.join(RECORD_OPTIONS)} vs without", f"{o:.3f}x", "<= 1.05x",
                      o <= 1.05))
            v = i["median"][OPTIONS_ROW]["client_rss_kib"] / 1024
            t.append((f"RSS, client with {' '.join(RECORD_OPTIONS)}", f"{v:.1f} MiB", "<= 8 MiB", v <= 8))
        if "ratio_client_hops_vs_plain" in i:
            h = i["ratio_client_hops_vs_plain"]
            t.append(("idle CPU, client with --hops vs without", f"{h:.3f}x", "<= 1.05x", h <= 1.05))
        if "together" in i:
            g = i["together"]
            o, h = g["ratio_client_options_vs_plain"], g["ratio_client_hops_vs_plain"]
            t.append((f"the same, pairs at once: {' '.join(RECORD_OPTIONS)} vs without", f"{o:.3f}x", "<= 1.05x",
                      o <= 1.05))
            t.append(("the same, pairs at once: --hops vs without", f"{h:.3f}x", "<= 1.05x", h <= 1.05))
    if "rtt" in res:
        r = res["rtt"]
        t.append(("RTT min vs C floor", f"{r['min_minus_c_ns'] / 1e3:+.1f} µs", "<= +3 µs", r["min_minus_c_ns"] <= 3000))
        t.append(("RTT p50 (tool: avg) vs C floor p50", f"{r['avg_minus_c_p50_ns'] / 1e3:+.1f} µs", "<= +5 µs",
                  r["avg_minus_c_p50_ns"] <= 5000))
    if "rate" in res:
        for name, sc in res["rate"].items():
            m = sc["median"][TOOL]
            for k, label in (("client_err_pct", "client records"), ("capture_err_pct", "wire"),
                             ("server_err_pct", "server count")):
                if m.get(k) is not None:
                    t.append((f"send rate {name} ({label})", f"{m[k]:+.3f} %", "within 0.1 %", abs(m[k]) <= 0.1))
        m = res["rate"].get("32x32", {}).get("median", {}).get(TOOL)
        if m:
            t.append(("send lateness 32x32 mean (vs first-send grid)", f"{m['dev_mean_ns'] / 1e3:.1f} µs", "<= 20 µs",
                      m["dev_mean_ns"] <= 20000))
            t.append(("send lateness 32x32 p99 (vs first-send grid)", f"{m['dev_p99_ns'] / 1e3:.1f} µs", "<= 100 µs",
                      m["dev_p99_ns"] <= 100000))
            t.append(("send lateness 32x32 mean (vs least-late grid)", f"{m['late_mean_ns'] / 1e3:.1f} µs", "<= 20 µs",
                      m["late_mean_ns"] <= 20000))
            t.append(("send lateness 32x32 p99 (vs least-late grid)", f"{m['late_p99_ns'] / 1e3:.1f} µs", "<= 100 µs",
                      m["late_p99_ns"] <= 100000))
    if "zeroloss" in res:
        z = res["zeroloss"]["median"][TOOL]
        t.append(("zero-loss rate, client+server (asked and met)", f"{z['asked_and_met']:,}/s",
                  ">= 100,000/s", z["asked_and_met"] >= 100000))
        t.append(("zero-loss rate, client+server (carried)", f"{z['zero_loss_rate']:,.0f}/s",
                  ">= 100,000/s", z["zero_loss_rate"] >= 100000))
    if "server" in res:
        s = res["server"]
        t.append(("server echo rate vs blocking C", f"{s['ratio_vs_c_blocking']:.2f}x", ">= 0.9x",
                  s["ratio_vs_c_blocking"] >= 0.9))
        t.append(("server echoes per CPU-second vs blocking C", f"{s['ratio_per_cpu_vs_c_blocking']:.2f}x", ">= 0.9x",
                  s["ratio_per_cpu_vs_c_blocking"] >= 0.9))
    return t


def pct_text(x):
    return "-" if x is None else f"{x:+.2f} %"


def us(ns):
    return "-" if ns is None else f"{ns / 1e3:.1f}"


def sd(ns):
    """A signed difference in µs."""
    return "-" if ns is None else f"{ns / 1e3:+.1f}"


def render(res, meta):
    L = []
    L.append(f"# quillbarrow bench ({'quick' if meta['quick'] else 'full'} run)")
    L.append("")
    L.append(f"{meta['date']} · {meta['host']} · {meta['cpus']} CPUs · load avg at start {meta['load_start']} · "
             f"runs per point {meta['runs']} (medians; in the rate cases irtt "
             f"{meta['config'].get('rate_cmp_runs')}) · commit {meta['commit']} (the tool, from the working tree); "
             f"beside it {PREV} ({meta.get('prev_commit', '-')}) · set-up {meta.get('setup_seconds', 0):.0f} s, "
             f"measurements {meta.get('seconds', 0):.0f} s")
    sc = meta.get("syscall_cost") or {}
    if sc:
        L.append("")
        L.append(f"Yardstick at start: a bare system call {sc.get('getppid_ns', 0) / 1e3:.2f} µs, a recv that finds "
                 f"nothing {sc.get('recv_eagain_ns', 0) / 1e3:.2f} µs, a 32-byte UDP send plus its recv on loopback "
                 f"{sc.get('udp_send_plus_recv_ns', 0) / 1e3:.2f} µs (bench/c/syscall_cost.c).")
    L.append("")
    if "idle" in res:
        i = res["idle"]
        L.append("## 1. Idle cost at 32 sessions × 32 Tracers/s (1,024/s)")
        L.append("")
        L.append("| pair | client CPU s/min | server CPU s/min | client RSS / HWM MiB | server RSS / HWM MiB | threads c/s |")
        L.append("|---|---:|---:|---:|---:|---:|")
        for t, m in i["median"].items():
            L.append(f"| {t} | {m['client_cpu_s_per_min']:.3f} | {m['server_cpu_s_per_min']:.3f} | "
                     f"{m['client_rss_kib'] / 1024:.1f} / {m['client_hwm_kib'] / 1024:.1f} | "
                     f"{m['server_rss_kib'] / 1024:.1f} / {m['server_hwm_kib'] / 1024:.1f} | "
                     f"{m['client_threads']:.0f}/{m['server_threads']:.0f} |")
        L.append("")
        L.append(f"Ratios are medians of the per-round ratios. quillbarrow / C floor: client {i['ratio_client_vs_c']:.2f}×, server {i['ratio_server_vs_c']:.2f}×; "
                 f"quillbarrow / irtt: client {i['ratio_client_vs_irtt']:.2f}×, server {i['ratio_server_vs_irtt']:.2f}×. "
                 f"quillbarrow server / epoll C echo server: {i['ratio_server_vs_c_epoll']:.2f}×. "
                 "irtt runs one flow at 976,562 ns; the C floor is a one-thread epoll client with 32 sockets and a "
                 "blocking echo server with one thread per port (or, last row, a one-thread epoll echo server).")
        if i.get("ratio_client_vs_prev") is not None:
            L.append("")
            L.append(f"{TOOL} / {PREV}: client {i['ratio_client_vs_prev']:.2f}×, server "
                     f"{i['ratio_server_vs_prev']:.2f}× (the previous runtime / C floor: client "
                     f"{i['ratio_prev_client_vs_c']:.2f}×, server {i['ratio_prev_server_vs_c']:.2f}×).")
        if "together" in i:
            g = i["together"]
            rounds = lambda row: ", ".join(f"{v:.3f}" for v in g["rounds"][row])
            L.append("")
            L.append(f"The plain client, `{' '.join(RECORD_OPTIONS)}` and `--hops`, their three pairs running at once "
                     f"on separate ports ({g['window_s']} s windows; the rows above run one after another), client "
                     f"CPU against the plain client's: {' '.join(RECORD_OPTIONS)} "
                     f"{g['ratio_client_options_vs_plain']:.3f}× (per round {rounds(OPTIONS_ROW)}), --hops "
                     f"{g['ratio_client_hops_vs_plain']:.3f}× (per round {rounds(HOPS_ROW)}).")
        L.append("")
    if "rtt" in res:
        r = res["rtt"]
        L.append("## 2. Round trip at 1 × 1,000/s on loopback (µs)")
        L.append("")
        L.append("| client → server | min | p50 | avg | p99 |")
        L.append("|---|---:|---:|---:|---:|")
        for v, m in r["median"].items():
            L.append(f"| {v} | {us(m['rtt_min_ns'])} | {us(m['rtt_p50_ns'])} | {us(m['rtt_avg_ns'])} | {us(m['rtt_p99_ns'])} |")
        L.append("")
        L.append(f"The tool reports no percentile: its avg stands in for p50. quillbarrow − C floor: min "
                 f"{r['min_minus_c_ns'] / 1e3:+.1f} µs, avg − C p50 {r['avg_minus_c_p50_ns'] / 1e3:+.1f} µs, "
                 f"avg − C avg {r['avg_minus_c_avg_ns'] / 1e3:+.1f} µs.")
        if r.get("tools_min_minus_c_ns"):
            L.append("")
            L.append("Against the C ping-pong, min / avg (negative: lower than the ping-pong): " + "; ".join(
                f"{t} {sd(r['tools_min_minus_c_ns'][t])} / {sd(r['tools_avg_minus_c_ns'][t])} µs" for t in r["tools"]) + ".")
        L.append("")
    if "rate" in res:
        L.append(f"## 3. Rate accuracy and send-instant spread ({meta['config'].get('rate_secs')} s runs)")
        L.append("")
        L.append("| case | tool | asked/s | client/s (err %) | server/s (err %) | wire/s (err %) | sent/uptime (err %) | "
                 "dev p50 / p99 / max µs | lateness vs least-late send mean / p99 µs |")
        L.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")
        for name, sc in res["rate"].items():
            for tool, m in sc["median"].items():
                def cell(k, e):
                    return "-" if m.get(k) is None else f"{m[k]:,.1f} ({m[e]:+.3f})"
                L.append(f"| {name} | {tool} | {sc['asked']:,} | {cell('client_rate', 'client_err_pct')} | "
                         f"{cell('server_rate', 'server_err_pct')} | {cell('capture_rate', 'capture_err_pct')} | "
                         f"{cell('sent_over_uptime', 'uptime_err_pct')} | "
                         f"{us(m['dev_p50_ns'])} / {us(m['dev_p99_ns'])} / {us(m['dev_max_ns'])} | "
                         f"{us(m['late_mean_ns'])} / {us(m['late_p99_ns'])} |")
        L.append("")
        L.append("client/s: the tool's periodic records (Δsent/Δtimestamp) or irtt's packets_sent/duration; server/s: "
                 "the server's packets_received over the same window; wire/s: AF_PACKET capture on lo. Deviation: per "
                 "session the first send on the grid is the origin (the tool's very first Tracer leaves early by "
                 "P/(rate+1) on purpose and irtt's first packet is its handshake, so both are skipped), the k-th send "
                 "is due at origin + k·P. 'Lateness vs least-late send' re-anchors each session on its least-late "
                 "send, a lower bound of the true lateness.")
        L.append("")
    if "server" in res:
        s = res["server"]
        L.append(f"## 4. Server echo rate on one core ({s['ports']} ports, window {s['window']}, load generator on the other core)")
        L.append("")
        L.append("| server | echo rate /s | server CPU share | echoes per server CPU-second | lost |")
        L.append("|---|---:|---:|---:|---:|")
        for v, m in s["median"].items():
            L.append(f"| {v} | {m['echo_rate']:,.0f} | {m['server_cpu_share'] * 100:.0f} % | "
                     f"{m['echoes_per_cpu_s']:,.0f} | {m['lost']:.0f} |")
        L.append("")
        L.append(f"quillbarrow / blocking C: {s['ratio_vs_c_blocking']:.2f}× (per server CPU-second "
                 f"{s['ratio_per_cpu_vs_c_blocking']:.2f}×); / epoll C: {s['ratio_vs_c_epoll']:.2f}×. The machine is "
                 "shared, so the pinned core is not the server's alone: the per-CPU-second figure corrects for that.")
        if s.get("ratio_vs_prev") is not None:
            L.append("")
            L.append(f"{TOOL} / {PREV}: {s['ratio_vs_prev']:.2f}× (median of the per-round ratios); the previous "
                     f"runtime / blocking C: {s['ratio_prev_vs_c_blocking']:.2f}×.")
        L.append("")
    if "memory" in res:
        L.append("## 5. Memory with large rings (rate 32)")
        L.append("")
        L.append("| case | ring slots, virtual MiB | VmSize MiB | VmRSS MiB | RssAnon MiB |")
        L.append("|---|---:|---:|---:|---:|")
        for name, m in res["memory"].items():
            if name == "defaults":
                continue
            L.append(f"| {name} | {m['slot_bytes_virtual'] / 2**20:.0f} | {m['VmSize_kib'] / 1024:.0f} | "
                     f"{m['VmRSS_kib'] / 1024:.1f} | {(m['RssAnon_kib'] or 0) / 1024:.1f} |")
        L.append("")
        d = res["memory"].get("defaults")
        if d:
            top = list(d["rss_by_mapping_kib"].items())
            L.append(f"At defaults (32 × 32) the client's VmRSS of {d['VmRSS_kib'] / 1024:.1f} MiB is "
                     f"{(d['RssAnon_kib'] or 0) / 1024:.1f} MiB anonymous and {(d['RssFile_kib'] or 0) / 1024:.1f} MiB "
                     f"of mapped files across {len(top)} mappings; the largest: " +
                     ", ".join(f"{os.path.basename(k)} {v / 1024:.1f}" for k, v in top[:10]) + " MiB.")
            L.append("")
    if "zeroloss" in res:
        z = res["zeroloss"]
        L.append(f"## 6. Zero-loss rate, client and server together ({z['sessions']} sessions, one port range, "
                 f"{z['secs']} s steps, unpinned)")
        L.append("")
        L.append("| pair | zero-loss rate (sent) /s | highest asked and met /s | lowest asked with loss /s | "
                 "sender-bound | steps |")
        L.append("|---|---:|---:|---:|---|---:|")
        for p, m in z["median"].items():
            fail = "-" if m["lowest_failure"] is None else f"{m['lowest_failure']:,}"
            L.append(f"| {p} | {m['zero_loss_rate']:,.0f} | {m['asked_and_met']:,} | {fail} | "
                     f"{'yes' if m['sender_bound'] else 'no'} | {m['steps']} |")
        L.append("")
        L.append("| pair | asked/s | sent/s | lost | unanswered at the end | socket drops server / client | verdict |")
        L.append("|---|---:|---:|---:|---:|---:|---|")
        for p in z["pairs"]:
            for st in z["steps"][p]:
                L.append(f"| {p} | {st['asked']:,} | {st['rate'] or 0:,.0f} | {st['lost']} | {st['unanswered']} | "
                         f"{st['socket_drops'][0]} / {st['socket_drops'][1]} | {zl_verdict(st)} |")
        L.append("")
        L.append("Each pair doubles the rate asked from the start until a step loses Tracers, then bisects; the "
                 "zero-loss rate is the highest rate actually sent in a step without loss, and a client that sends "
                 "under 90 % of the rate asked without loss, and hardly more than at a lower ask, ends its search "
                 "(sender-bound). The tool's client stops without "
                 "waiting for the Tracers in flight, so its own lost and too-low counts must be 0, neither socket "
                 "queue may have dropped a datagram, and at most 10 ms of sending may be unanswered at its stop; the "
                 "C floor client waits for its echoes (bench/c/floor_client.c -g) and must have every one. It reads "
                 "one echo per wake-up and sends first when behind, so its own receive queue is where it loses.")
        L.append("")
    if "fleet" in res:
        L += fleet_section(res["fleet"])
    runtime, standing, fleet_t = runtime_targets(res), standing_targets(res), fleet_targets(res)
    if runtime or standing or fleet_t:
        L.append("## Targets")
        L.append("")
    for title, targets in (("Against the C floors and the previous runtime, in this run", runtime),
                           ("Standing targets", standing), ("Fleet mode (--targets), in this run", fleet_t)):
        if not targets:
            continue
        L.append(f"### {title}")
        L.append("")
        L.append("| figure | measured | target | verdict |")
        L.append("|---|---:|---:|---|")
        for name, val, tgt, ok in targets:
            L.append(f"| {name} | {val} | {tgt} | {verdict(ok)} |")
        L.append("")
    return "\n".join(L), runtime + standing + fleet_t


def fleet_section(f):
    L = ["## 7. Fleet mode: many targets from one process (servers bound to 0.0.0.0, targets 127.0.x.y)", ""]
    L.append("| row | client CPU s/min | server CPU s/min | RSS MiB | PSS MiB | threads | processes | "
             "intervals exact | targets off | sent − expected | lost | machine busy CPUs |")
    L.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for row, m in f["median"].items():
        L.append(f"| {row} | {m['client_cpu_s_per_min']:.3f} | {m['server_cpu_s_per_min']:.3f} | "
                 f"{m['rss_kib'] / 1024:.1f} | {m['pss_kib'] / 1024:.1f} | {m['threads']:.0f} | "
                 f"{m['processes']:.0f} | {m.get('intervals_exact', 0):,.0f}/{m.get('intervals', 0):,.0f} | "
                 f"{m.get('targets_off', 0):.0f} | {m.get('sent_minus_expected_total', 0):+.0f} | "
                 f"{m.get('final_lost', 0):.0f} | {m.get('machine_busy_cpus', 0):.2f} |")
    L.append("")
    L.append(f"Medians over the rounds; ratios are medians of the per-round ratios. Fleet / ordinary client CPU "
             f"{f['ratio_cpu_fleet_vs_single']:.2f}×; fleet / {fleet.COST_TARGETS} processes: CPU "
             f"{f['ratio_cpu_fleet_vs_separate']:.3f}×, RSS {f['ratio_rss_fleet_vs_separate']:.3f}× (PSS, which "
             f"counts the shared pages of the binary and its libraries once: "
             f"{f['ratio_pss_fleet_vs_separate']:.3f}×). The processes start "
             f"{f['stagger_ms']:.0f} ms apart. Intervals are counted from each target's third record (its "
             "sessions start within one period and each sends its first Tracer early); 'targets off': targets whose "
             "sent over them differs from sessions × rate × the time between the records' instants by more than one "
             "Tracer per session (the one whose grid point falls nearest either instant). 'Intervals exact': "
             "intervals in which a target's sent grew by exactly sessions × rate; a record's instant moves with the "
             "statistics task's lateness, so an interval may hold one Tracer more or less per session. "
             "'Sent − expected': summed over the targets; below zero, ticks the sessions skipped (a session woken "
             "later than one period sends at its next grid point). 'Machine busy CPUs': every processor's busy time "
             "over the window (everyone's, of this machine's 2 shared CPUs) per second of it.")
    L.append("")
    s, r = f["startup_median"], f["reload_median"]
    L.append(f"{fleet.STARTUP_TARGETS} targets × {fleet.STARTUP_SESSIONS} × {fleet.STARTUP_RATE}/s, -i 1: every "
             f"target's first record {s.get('all_first_record_s') or 0:.1f} s after the process's start (median "
             f"target {s.get('median_first_record_s') or 0:.1f} s); RSS {s['rss_kib'] / 1024:.1f} MiB, "
             f"{s['threads']:.0f} threads; on the wire {s['wire_ticks_skipped']:.0f} ticks skipped in "
             f"{s['wire_flows']:,.0f} sessions, sends on the wire − final sent {s['wire_sent_minus_final_sent']:+.0f}; "
             f"records: {s['intervals_exact']:,.0f}/{s['intervals']:,.0f} intervals exact, {s['targets_off']:.0f} "
             f"targets off their ticks, {s['final_lost']:.0f} lost (medians).")
    L.append("")
    L.append(f"Reload: {fleet.RELOAD_TARGETS} targets × {fleet.RELOAD_SESSIONS} × {fleet.RELOAD_RATE}/s "
             f"(--per-session, -i 1), the file replaced by one with {fleet.RELOAD_ADDED} more, then SIGHUP. Within "
             f"{f['reload_side_s']} s of it {r['kept_sessions_exact']:,.0f}/{r['kept_sessions']:,.0f} kept sessions "
             f"grew by exactly the rate in every interval ({r['intervals_exact']:,.0f}/{r['intervals']:,.0f} "
             f"intervals; before the reload {r['intervals_exact_before']:,.0f}/{r['intervals_before']:,.0f}, after it "
             f"{r['intervals_exact_after']:,.0f}/{r['intervals_after']:,.0f}), and {r['intervals_unlike_wire']:.0f} "
             "intervals differed from the session's sends on the "
             f"wire between the two records' instants. A tick's records (one per target, built one after another "
             f"on the control thread) spread over {r['record_spread_ms_median']:.0f} ms (median tick), up to "
             f"{r['record_spread_ms_max_near_reload'] or 0:.0f} ms around the reload: a Tracer sent between the "
             "tick and its target's record counts in the earlier interval. On the wire "
             f"{r['wire_ticks_skipped']:.0f} ticks skipped in "
             f"{r['wire_flows']:,.0f} sessions; a kept session's final sent − its ticks elapsed on the wire at most "
             f"{r['final_sent_minus_ticks_max']:.0f}; the new targets' records all out "
             f"{r.get('added_first_record_after_reload_s') or 0:.1f} s after the SIGHUP (medians). The wire is an "
             "AF_PACKET capture of lo (bench/c/lo_capture.c), one flow per session.")
    L.append("")
    return L
