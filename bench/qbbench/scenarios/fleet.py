"""Fleet mode: every target of a targets file measured from one process
(--targets FILE), against one server bound to 0.0.0.0 that answers on every
loopback address 127.0.x.y.

  cost     256 targets x 4 sessions x 8/s (8,192/s) in one fleet process, vs
           one ordinary client at 32 sessions x 256/s (the same Tracer rate)
           and vs 256 single-target client processes (one per target, the
           template-unit way); the rows rotate within a round.
  startup  2,000 targets x 2 sessions x 1/s: from the process's start until
           every target has printed its first record, then every target's
           sent over the run against its elapsed ticks.
  reload   1,000 targets x 2 sessions x 4/s, the file replaced (rename) by
           one with 100 more, then SIGHUP: every kept session's sent in each
           interval around the reload, and the new targets' first records.
"""

import bisect
import json
import os
import signal
import time

from .. import env
from ..capture import REC, capture
from ..env import PORT_FLEET, log, median
from ..proc import cpu_ns, mem_kib, parse_ts, udp_drops, wait_unbound
from ..programs import fleet_client, qb_client, qb_server

# One block of ports per case, so that a slow exit never meets the next start.
PORT_COST, PORT_STARTUP, PORT_RELOAD = PORT_FLEET, PORT_FLEET + 100, PORT_FLEET + 200
ANY = "0.0.0.0"
GROUP = 50  # targets per group of the file, each group with its own label
# Every case's server has this many ports: the targets' sessions spread over
# them, so that no one socket's receive queue holds a whole case's Tracers
# when the shared machine stalls the server for a moment.
SERVER_PORTS = 32

COST_TARGETS, COST_SESSIONS, COST_RATE = 256, 4, 8
SINGLE_SESSIONS, SINGLE_RATE = 32, 256  # one target, the same Tracers per second
STARTUP_TARGETS, STARTUP_SESSIONS, STARTUP_RATE = 2000, 2, 1
RELOAD_TARGETS, RELOAD_ADDED, RELOAD_SESSIONS, RELOAD_RATE = 1000, 100, 2, 4

FLEET = f"fleet: 1 process, {COST_TARGETS} targets x {COST_SESSIONS} x {COST_RATE}/s"
SINGLE = f"ordinary client: 1 target x {SINGLE_SESSIONS} x {SINGLE_RATE}/s"
SEPARATE = f"{COST_TARGETS} client processes, 1 target x {COST_SESSIONS} x {COST_RATE}/s each"
ROWS = [FLEET, SINGLE, SEPARATE]


def hosts(n):
    """n distinct loopback addresses, 127.0.1.1 onwards (250 per /24)."""
    return [f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(n)]


def write_targets(path, targets):
    """The file in Prometheus' file-based discovery form, replaced at once
    (rename) so that the client never reads half of it."""
    groups = [{"targets": targets[i:i + GROUP], "labels": {"site": f"s{i // GROUP}"}}
              for i in range(0, len(targets), GROUP)]
    tmp = path + ".new"
    with open(tmp, "w") as f:
        json.dump(groups, f, indent=1)
    os.replace(tmp, path)


class Records:
    """A client's JSON records, read as its output grows."""

    def __init__(self, proc):
        self.proc, self.offset, self.rest = proc, 0, ""
        self.periodic, self.final = {}, {}  # target -> [record] / record
        self.first_seen = {}  # target -> wall ns when its first record was read

    def read(self):
        with open(self.proc.out_path) as f:
            f.seek(self.offset)
            chunk = f.read()
            self.offset = f.tell()
        lines = (self.rest + chunk).split("\n")
        self.rest = lines.pop()
        now = time.time_ns()
        for line in lines:
            if not line.startswith("{"):
                continue
            try:
                r = json.loads(line)
            except ValueError:
                continue
            t = r.get("target", "-")
            if r.get("event") == "final":
                self.final[t] = r
            elif r.get("event") == "stats":
                self.periodic.setdefault(t, []).append(r)
                self.first_seen.setdefault(t, now)
        return self

    def wait_for(self, targets, limit):
        """Until every one of `targets` has a record, or `limit` seconds."""
        end = time.time() + limit
        while True:
            self.read()
            if all(t in self.periodic for t in targets) or time.time() > end or not self.proc.alive():
                return all(t in self.periodic for t in targets)
            time.sleep(0.2)


def interval_steps(recs, key=lambda r: r["sent"]):
    """(whole intervals, increase) between consecutive records of one target."""
    out = []
    for a, b in zip(recs, recs[1:]):
        out.append((round((parse_ts(b["timestamp"]) - parse_ts(a["timestamp"])) / 1e9), key(b) - key(a)))
    return out


# A target's first records are left out of the tick count: its sessions start
# within one period of each other and each sends its first Tracer early (by
# design), so the count is steady from the third record on at any rate >= 1/s.
SETTLED = 2


def tally(rec, sessions, rate, interval=1):
    """Sent against the ticks elapsed, and loss, over every target's settled
    periodic records (its third to its last) and its final record. Between
    two records' instants each session sends rate x the time between them,
    give or take the one Tracer whose grid point falls nearest either
    instant; so a target is off its ticks when its sent differs from
    sessions x rate x that time by more than one per session. (A record
    comes late when the statistics task does: the interval is then longer.)"""
    per_tick = sessions * rate * interval
    steps = exact = late_records = 0
    off = []
    lost = 0
    # A record the statistics task prints after the interrupt has stopped the
    # sessions holds a part of an interval: the count ends before it.
    until = getattr(rec.proc, "stop_ns", None)
    for recs in rec.periodic.values():
        if until:
            recs = [r for r in recs if parse_ts(r["timestamp"]) < until]
        st = interval_steps(recs[SETTLED:])
        steps += len(st)
        exact += sum(1 for k, d in st if k == 1 and d == per_tick)
        late_records += sum(1 for k, _ in st if k != 1)
        if len(recs) > SETTLED + 1:
            span = (parse_ts(recs[-1]["timestamp"]) - parse_ts(recs[SETTLED]["timestamp"])) / 1e9
            off.append(recs[-1]["sent"] - recs[SETTLED]["sent"] - per_tick * span / interval)
        lost += recs[-1].get("lost", 0) - recs[0].get("lost", 0) if recs else 0
    fin = list(rec.final.values())
    sent = sum(r.get("sent", 0) for r in fin)
    received = sum(r.get("received", 0) for r in fin)
    return {"targets": len(rec.periodic), "finals": len(fin), "intervals": steps, "intervals_exact": exact,
            "records_late": late_records, "targets_off": sum(1 for x in off if abs(x) > sessions),
            "sent_minus_expected_max": round(max((abs(x) for x in off), default=0), 2),
            "sent_minus_expected_total": round(sum(off), 2), "lost_periodic": lost,
            "final_sent": sent, "final_received": received,
            "final_lost": sum(r.get("lost", 0) for r in fin),
            "final_unanswered": sent - received}


def session_sends(path, lo, hi):
    """The capture's Tracers by (client port, server port), as (instant,
    sequence) in order; the probe's (sequence 0), which may leave from the
    port a session takes afterwards, and the echoes are left out."""
    data = open(path, "rb").read()
    flows = {}
    for ts, sport, dport, _, seq in REC.iter_unpack(data[: len(data) // REC.size * REC.size]):
        if seq and not lo <= sport <= hi:
            flows.setdefault((sport, dport), []).append((ts, seq))
    return {k: sorted(v) for k, v in flows.items()}


def wire_ticks(path, lo, hi, rate):
    """Every session's sends on the wire: the grid points it skipped, counted
    from its second Tracer (the first leaves early by design) as the whole
    periods between sends beyond one, and its send instants by local port."""
    period = 1e9 / rate
    flows, skipped, skipping, times = 0, 0, 0, {}
    for (sport, _), sends in session_sends(path, lo, hi).items():
        ts = [t for t, _ in sends]
        times[sport] = ts
        if len(ts) < 3:
            continue  # a session stopped at once: no period to check
        flows += 1
        idx = [round((t - ts[1]) / period) for t in ts[1:]]
        missed = sum(b - a - 1 for a, b in zip(idx, idx[1:]) if b - a > 1)
        skipped += missed
        skipping += missed > 0
    return {"flows": flows, "ticks_skipped": skipped, "flows_skipping": skipping,
            "sends": {p: len(ts) for p, ts in times.items()}, "times": times}


def capture_result(cap):
    lines = cap.json_lines()
    return lines[-1] if lines else {}


def pss_kib(pid):
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return None


def machine_busy():
    """(busy, steal) jiffies of all processors so far, from /proc/stat."""
    f = [int(x) for x in open("/proc/stat").readline().split()[1:]]
    idle = f[3] + f[4]
    return sum(f[:8]) - idle, f[7]


def sample(pids):
    """CPU ns, then RSS, PSS (KiB) and threads summed over pids."""
    cpu = sum(cpu_ns(p) for p in pids)
    mem = [mem_kib(p) for p in pids]
    return cpu, {"rss_kib": sum(m.get("VmRSS", 0) for m in mem), "hwm_kib": sum(m.get("VmHWM", 0) for m in mem),
                 "pss_kib": sum(pss_kib(p) or 0 for p in pids), "threads": sum(m.get("Threads", 0) for m in mem)}


def stop_all(procs, wait=15):
    """SIGINT to every one first (each then stops on its own), then the waits."""
    stop_ns = time.time_ns()
    for p in procs:
        p.stop_ns = stop_ns
        if p.alive():
            try:
                p.p.send_signal(signal.SIGINT)
            except ProcessLookupError:
                pass
    end = time.time() + wait
    for p in procs:
        p.wait(max(1, end - time.time()))


def cost_row(row, cfg, path):
    warm, meas = cfg["fleet_warm"], cfg["fleet_meas"]
    targets = hosts(COST_TARGETS)
    stagger = cfg["fleet_stagger"]
    life = warm + meas + COST_TARGETS * stagger + 30
    srv = qb_server(SERVER_PORTS, life, base=PORT_COST, addr=ANY)
    if row == FLEET:
        clients = [fleet_client(path, COST_SESSIONS, COST_RATE, life, base=PORT_COST)]
        named = targets
    elif row == SINGLE:
        clients = [qb_client(SINGLE_SESSIONS, SINGLE_RATE, life, base=PORT_COST)]
        named = ["-"]
    else:
        # Staggered as a unit manager would start them, not all in one burst.
        clients = []
        for h in targets:
            clients.append(qb_client(COST_SESSIONS, COST_RATE, life, base=PORT_COST, addr=h))
            time.sleep(stagger)
        named = ["-"]
    recs = [Records(c) for c in clients]
    started = all(r.wait_for(named, 30) for r in recs)
    time.sleep(warm)
    pids = [c.pid for c in clients]
    c0, s0, t0, b0 = sample(pids)[0], cpu_ns(srv.pid), time.monotonic(), machine_busy()
    time.sleep(meas)
    c1, mem = sample(pids)
    s1, t1, b1 = cpu_ns(srv.pid), time.monotonic(), machine_busy()
    drops = udp_drops(PORT_COST, PORT_COST + SERVER_PORTS - 1)
    stop_all(clients)
    srv.stop()
    sessions, rate = (SINGLE_SESSIONS, SINGLE_RATE) if row == SINGLE else (COST_SESSIONS, COST_RATE)
    counts = {}
    for r in recs:
        t = tally(r.read(), sessions, rate)
        for k, v in t.items():
            if v is None:
                continue
            counts[k] = max(counts.get(k, 0), v) if k == "sent_minus_expected_max" else counts.get(k, 0) + v
    if row == SEPARATE:
        counts["targets"] = sum(1 for r in recs if r.periodic)
    el = t1 - t0
    # The whole machine's busy processors over the window (all processes,
    # the bench's own and everyone else's), and the time the host took.
    hz = os.sysconf("SC_CLK_TCK")
    out = {"client_cpu_s_per_min": (c1 - c0) / 1e9 * 60 / el, "server_cpu_s_per_min": (s1 - s0) / 1e9 * 60 / el,
           "machine_busy_cpus": (b1[0] - b0[0]) / hz / el, "machine_steal_cpus": (b1[1] - b0[1]) / hz / el,
           "processes": len(clients), "all_started": started, **mem, **counts,
           "socket_drops_server": drops[0], "socket_drops_client": drops[1]}
    wait_unbound([PORT_COST + i for i in range(SERVER_PORTS)])
    return out


def startup_case(cfg, path):
    targets = hosts(STARTUP_TARGETS)
    write_targets(path, targets)
    run_secs = cfg["fleet_run"]
    life = run_secs + 60
    srv = qb_server(SERVER_PORTS, life, base=PORT_STARTUP, addr=ANY)
    cap, cap_path = capture(PORT_STARTUP, PORT_STARTUP + SERVER_PORTS - 1, life, f"fleet-startup-{time.time_ns()}")
    t_start = time.time_ns()
    cli = fleet_client(path, STARTUP_SESSIONS, STARTUP_RATE, life, extra=("--interval", 1), base=PORT_STARTUP)
    rec = Records(cli)
    all_up = rec.wait_for(targets, 40)
    time.sleep(run_secs)
    c, mem = sample([cli.pid])
    drops = udp_drops(PORT_STARTUP, PORT_STARTUP + SERVER_PORTS - 1)
    stop_all([cli])
    srv.stop()
    time.sleep(0.5)
    cap.stop()
    rec.read()
    firsts = [parse_ts(v[0]["timestamp"]) - t_start for v in rec.periodic.values()]
    wire = wire_ticks(cap_path, PORT_STARTUP, PORT_STARTUP + SERVER_PORTS - 1, STARTUP_RATE)
    t = tally(rec, STARTUP_SESSIONS, STARTUP_RATE)
    out = {"all_first_record_s": max(firsts) / 1e9 if all_up else None,
           "median_first_record_s": median(firsts) / 1e9 if firsts else None,
           "cpu_s": c / 1e9, **mem, **t, "wire_flows": wire["flows"], "wire_ticks_skipped": wire["ticks_skipped"],
           "wire_flows_skipping": wire["flows_skipping"], "wire_sent": sum(wire["sends"].values()),
           "wire_sent_minus_final_sent": sum(wire["sends"].values()) - t["final_sent"],
           "capture_drops": capture_result(cap).get("drops"), "socket_drops_server": drops[0],
           "socket_drops_client": drops[1]}
    wait_unbound([PORT_STARTUP + i for i in range(SERVER_PORTS)])
    return out


def session_sent(r):
    """Sent per session of a --per-session record, by the session's local port."""
    return {s["local_port"]: s["sent"] for s in r.get("sessions", [])}


# A record reads a session's counter a moment before or after it takes its
# timestamp, on a thread the shared machine may stall for milliseconds
# between the two.
NEAR_NS = 5_000_000


def reload_case(cfg, path):
    before, after = cfg["fleet_reload_side"], cfg["fleet_reload_side"]
    targets = hosts(RELOAD_TARGETS + RELOAD_ADDED)
    kept, added = targets[:RELOAD_TARGETS], targets[RELOAD_TARGETS:]
    write_targets(path, kept)
    life = before + after + 90
    srv = qb_server(SERVER_PORTS, life, base=PORT_RELOAD, addr=ANY)
    cap, cap_path = capture(PORT_RELOAD, PORT_RELOAD + SERVER_PORTS - 1, life, f"fleet-reload-{time.time_ns()}")
    cli = fleet_client(path, RELOAD_SESSIONS, RELOAD_RATE, life, extra=("--interval", 1, "--per-session"),
                       base=PORT_RELOAD)
    rec = Records(cli)
    kept_up = rec.wait_for(kept, 40)
    time.sleep(before + 1)
    write_targets(path, targets)
    t_reload = time.time_ns()
    os.kill(cli.pid, signal.SIGHUP)
    added_up = rec.wait_for(added, 30)
    t_added = max(rec.first_seen.get(t, 0) for t in added)
    time.sleep(after + 1)
    drops = udp_drops(PORT_RELOAD, PORT_RELOAD + SERVER_PORTS - 1)
    stop_all([cli])
    srv.stop()
    time.sleep(0.5)
    cap.stop()
    rec.read()
    wire = wire_ticks(cap_path, PORT_RELOAD, PORT_RELOAD + SERVER_PORTS - 1, RELOAD_RATE)
    period_ns = 1_000_000_000 // RELOAD_RATE
    # Every kept session, every interval within `before`/`after` seconds of
    # the reload: its sent must grow by the rate exactly, and by as many
    # Tracers as the session put on the wire between the two records'
    # instants (a Tracer within NEAR of a record's instant may fall either
    # side of the counter's reading).
    lo, hi = t_reload - before * 1_000_000_000, t_reload + after * 1_000_000_000
    intervals = exact = sessions = clean = unlike_wire = 0
    split = {"before": [0, 0], "after": [0, 0]}  # [intervals, exact] ending before / after the reload
    examples = []
    for t in kept:
        recs = [r for r in rec.periodic.get(t, []) if lo <= parse_ts(r["timestamp"]) <= hi]
        by_port = {}
        for a, b in zip(recs, recs[1:]):
            ta, tb = parse_ts(a["timestamp"]), parse_ts(b["timestamp"])
            k = round((tb - ta) / 1e9)
            sa, sb = session_sent(a), session_sent(b)
            for port, sent in sb.items():
                grew = sent - sa.get(port, 0)
                ts = wire["times"].get(port, [])
                on_wire = bisect.bisect_right(ts, tb) - bisect.bisect_right(ts, ta)
                near = any(abs(x - ta) < NEAR_NS or abs(x - tb) < NEAR_NS
                           for x in ts[max(0, bisect.bisect_left(ts, ta - NEAR_NS)):
                                       bisect.bisect_right(ts, ta + NEAR_NS)] +
                           ts[max(0, bisect.bisect_left(ts, tb - NEAR_NS)):bisect.bisect_right(ts, tb + NEAR_NS)])
                by_port.setdefault(port, []).append((grew - RELOAD_RATE * k, grew != on_wire and not near))
                side = split["before" if tb < t_reload else "after"]
                side[0] += 1
                side[1] += grew == RELOAD_RATE * k
        for port, ds in by_port.items():
            sessions += 1
            intervals += len(ds)
            exact += sum(1 for d, _ in ds if d == 0)
            clean += all(d == 0 for d, _ in ds)
            unlike_wire += sum(1 for _, u in ds if u)
            if any(d for d, _ in ds) and len(examples) < 5:
                examples.append({"target": t, "local_port": port, "sent_minus_rate": [d for d, _ in ds]})
    # How late the statistics tick's records come: per tick, the last
    # record's instant after the first's, before and after the reload.
    ticks = {}
    t_first = min(parse_ts(v[0]["timestamp"]) for v in rec.periodic.values())
    for recs in rec.periodic.values():
        for r in recs:
            ts = parse_ts(r["timestamp"])
            ticks.setdefault(round((ts - t_first) / 1e9), []).append(ts)
    spread = {k: (max(v) - min(v)) / 1e6 for k, v in ticks.items() if len(v) > 1}
    near_reload = [v for k, v in spread.items() if lo <= t_first + k * 1e9 <= hi]
    # The whole run of every kept session: its final sent against its ticks
    # elapsed on the wire (the early first Tracer, then one per period from
    # the second send to the last).
    final_off = final_vs_wire = 0
    for t in kept:
        for port, sent in session_sent(rec.final.get(t, {})).items():
            ts = wire["times"].get(port, [])
            ticks = round((ts[-1] - ts[1]) / period_ns) + 2 if len(ts) > 1 else len(ts)
            final_off = max(final_off, abs(sent - ticks))
            final_vs_wire = max(final_vs_wire, abs(sent - len(ts)))
    log_lines = [ln for ln in cli.stderr().splitlines() if "targets reloaded" in ln]
    out = {"kept_running_before": kept_up, "added_running": added_up,
           "added_first_record_after_reload_s": (t_added - t_reload) / 1e9 if added_up else None,
           "kept_sessions": sessions, "kept_sessions_exact": clean, "intervals": intervals,
           "intervals_exact": exact, "intervals_unlike_wire": unlike_wire,
           "intervals_before": split["before"][0], "intervals_exact_before": split["before"][1],
           "intervals_after": split["after"][0], "intervals_exact_after": split["after"][1],
           "record_spread_ms_median": median(list(spread.values())),
           "record_spread_ms_max_near_reload": max(near_reload, default=None),
           "final_sent_minus_ticks_max": final_off, "examples": examples,
           "wire_flows": wire["flows"], "wire_ticks_skipped": wire["ticks_skipped"],
           "wire_flows_skipping": wire["flows_skipping"], "final_sent_vs_wire_max": final_vs_wire,
           "capture_drops": capture_result(cap).get("drops"), "socket_drops_server": drops[0],
           "socket_drops_client": drops[1],
           "reload_log": [ln[-80:] for ln in log_lines],
           "finals": len(rec.final), **{f"all_{k}": v for k, v in tally(rec, RELOAD_SESSIONS, RELOAD_RATE).items()
                                        if k in ("lost_periodic", "final_lost", "final_unanswered")}}
    wait_unbound([PORT_RELOAD + i for i in range(SERVER_PORTS)])
    return out


def run(cfg):
    log(f"== fleet: {COST_TARGETS} targets x {COST_SESSIONS} x {COST_RATE}/s in one process vs one client and vs "
        f"{COST_TARGETS} processes; {STARTUP_TARGETS} targets' start; reload {RELOAD_TARGETS} + {RELOAD_ADDED}")
    path = os.path.join(env.TMP, "fleet-targets.json")
    rows = {k: [] for k in ROWS}
    startup, reload = [], []
    for r in range(cfg["runs"]):
        k = r % len(ROWS)
        write_targets(path, hosts(COST_TARGETS))
        for row in ROWS[k:] + ROWS[:k]:
            m = cost_row(row, cfg, path)
            rows[row].append(m)
            log(f"  run {r + 1} {row:52s} client {m['client_cpu_s_per_min']:.3f} s/min (machine busy "
                f"{m['machine_busy_cpus']:.2f} CPUs) rss "
                f"{m['rss_kib'] / 1024:.1f} MiB pss {m['pss_kib'] / 1024:.1f} MiB threads {m['threads']} "
                f"sent-expected max {m.get('sent_minus_expected_max')} total {m.get('sent_minus_expected_total')} "
                f"lost {m.get('final_lost')}")
        s = startup_case(cfg, path)
        startup.append(s)
        log(f"  run {r + 1} startup {STARTUP_TARGETS}: all first records at {s['all_first_record_s']} s, "
            f"{s['targets_off']} targets off their ticks, lost {s['final_lost']}")
        ld = reload_case(cfg, path)
        reload.append(ld)
        log(f"  run {r + 1} reload: {ld['kept_sessions_exact']}/{ld['kept_sessions']} kept sessions exact, "
            f"{ld['intervals_exact']}/{ld['intervals']} intervals, new ones up after "
            f"{ld['added_first_record_after_reload_s']} s; {ld['reload_log']}")
    numeric = lambda v: isinstance(v, (int, float)) and not isinstance(v, bool)  # noqa: E731
    med = {t: {k: median([x.get(k) for x in v]) for k in v[0] if numeric(v[0][k])} for t, v in rows.items()}

    def ratio(key, a, b):
        return median([x[key] / y[key] for x, y in zip(rows[a], rows[b]) if y[key]])

    return {"runs": rows, "median": med, "startup": startup, "reload": reload,
            "startup_median": {k: median([x.get(k) for x in startup]) for k in startup[0] if numeric(startup[0][k])},
            "reload_median": {k: median([x.get(k) for x in reload]) for k in reload[0] if numeric(reload[0][k])},
            "ratio_cpu_fleet_vs_single": ratio("client_cpu_s_per_min", FLEET, SINGLE),
            "ratio_cpu_fleet_vs_separate": ratio("client_cpu_s_per_min", FLEET, SEPARATE),
            "ratio_rss_fleet_vs_separate": ratio("rss_kib", FLEET, SEPARATE),
            "ratio_pss_fleet_vs_separate": ratio("pss_kib", FLEET, SEPARATE),
            "cpus": os.cpu_count(), "stagger_ms": cfg["fleet_stagger"] * 1000,
            "reload_side_s": cfg["fleet_reload_side"]}
