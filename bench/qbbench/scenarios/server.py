"""Server echo rate on one pinned core, and the highest zero-loss rate of the
tool's client and server together."""

import os
import time

from ..env import ADDR, CBIN, KEY, PORT_C, PORT_QB, log, median
from ..proc import Proc, cpu_ns, udp_drops, wait_unbound
from ..programs import BUILDS, PREV, TOOL, c_server, final_record, periodic, qb_client, qb_server, rate_from_records


def run(cfg):
    log("== server: echo rate on one pinned core (server CPU 0, load generator CPU 1)")
    secs, ports, window = cfg["srv_secs"], 4, 256
    life = secs + 20
    tools = [TOOL, PREV]
    servers = tools + ["C blocking (thread/port)", "C epoll (1 thread)"]
    rows = {s: [] for s in servers}
    for r in range(cfg["runs"]):
        k = r % len(tools)  # the two builds alternate from round to round
        for s in tools[k:] + tools[:k] + servers[len(tools):]:
            if s in tools:
                srv, base = qb_server(ports, life, cpu=0, qb=BUILDS[s]), PORT_QB
            elif s.startswith("C blocking"):
                srv, base = c_server(ports, life, "threads", cpu=0), PORT_C
            else:
                srv, base = c_server(ports, life, "epoll", cpu=0), PORT_C
            s0 = cpu_ns(srv.pid)
            lg = Proc("loadgen", [os.path.join(CBIN, "loadgen"), "-a", ADDR, "-p", base, "-n", ports, "-k", KEY,
                                  "-d", secs, "-w", window], life, cpu=1)
            lg.wait(life)
            s1 = cpu_ns(srv.pid)
            srv.stop()
            res = lg.json_lines()[-1] if lg.json_lines() else {}
            res["server_cpu_share"] = (s1 - s0) / 1e9 / (secs + 0.3)
            rows[s].append(res)
            log(f"  run {r + 1} {s:36s} echo {res.get('echo_rate', 0):10.0f}/s lost {res.get('lost')} "
                f"server cpu {res['server_cpu_share'] * 100:.0f}%")
            wait_unbound([PORT_QB, PORT_C])
    for s in servers:
        for x in rows[s]:
            share = x.get("server_cpu_share") or 0
            x["echoes_per_cpu_s"] = x.get("echo_rate", 0) / share if share > 0 else None
    med = {s: {"echo_rate": median([x.get("echo_rate") for x in rows[s]]),
               "echoes_per_cpu_s": median([x.get("echoes_per_cpu_s") for x in rows[s]]),
               "server_cpu_share": median([x.get("server_cpu_share") for x in rows[s]]),
               "lost": median([x.get("lost") for x in rows[s]])} for s in servers}
    result = {"ports": ports, "window": window, "runs": rows, "median": med,
              "ratio_vs_c_blocking": med[TOOL]["echo_rate"] / med["C blocking (thread/port)"]["echo_rate"],
              "ratio_vs_c_epoll": med[TOOL]["echo_rate"] / med["C epoll (1 thread)"]["echo_rate"],
              "ratio_per_cpu_vs_c_blocking": med[TOOL]["echoes_per_cpu_s"]
              / med["C blocking (thread/port)"]["echoes_per_cpu_s"],
              "ratio_prev_vs_c_blocking": med[PREV]["echo_rate"] / med["C blocking (thread/port)"]["echo_rate"],
              # Per round: the two builds ran back to back on the same load.
              "ratio_vs_prev": median([a.get("echo_rate", 0) / b["echo_rate"] for a, b in zip(rows[TOOL], rows[PREV])
                                       if b.get("echo_rate")])}

    log("== server: highest zero-loss rate, tool client + tool server together (unpinned)")
    ramp = []
    n = 4
    for total in cfg["ramp"]:
        rate = total // n
        life = cfg["ramp_secs"] + 20
        srv = qb_server(n, life)
        cli = qb_client(n, rate, life)
        time.sleep(cfg["ramp_secs"] + 1.0)
        drops = udp_drops(PORT_QB, PORT_QB + n - 1)
        cli.stop()
        srv.stop()
        fin = final_record(cli) or {}
        crate, win = rate_from_records(periodic(cli), "sent")
        sfin = final_record(srv) or {}
        step = {"asked": total, "sessions": n, "client_rate": crate, "lost": fin.get("lost"),
                "too_low": fin.get("too_low"), "sent": fin.get("sent"), "received": fin.get("received"),
                "server_received": sfin.get("packets_received"), "server_socket_drops": drops[0],
                "client_socket_drops": drops[1]}
        unanswered = (step["sent"] or 0) - (step["received"] or 0)
        # At the stop the last round trip's worth of Tracers is still in flight.
        inflight_allowance = max(8, total // 1000)
        step["unanswered"] = unanswered
        step["zero_loss"] = (step["lost"] == 0 and step["too_low"] == 0 and unanswered <= inflight_allowance)
        step["rate_ok"] = crate is not None and crate >= 0.999 * total
        step["pass"] = step["zero_loss"] and step["rate_ok"]
        ramp.append(step)
        log(f"  asked {total}/s ({n}x{rate}) sent {crate or 0:.0f}/s lost {step['lost']} unanswered {unanswered} "
            f"socket drops server {drops[0]} client {drops[1]} "
            f"-> {'ok' if step['pass'] else ('rate short' if step['zero_loss'] else 'LOSS')}")
        wait_unbound([PORT_QB])
        if not step["zero_loss"]:
            break  # a rate that is merely short still tells how much gets through; loss ends the ramp
    result["ramp"] = ramp
    # The highest rate asked and delivered within 0.1 % without loss, and the
    # highest rate actually carried without loss whatever was asked.
    result["highest_zero_loss_rate"] = max([s["asked"] for s in ramp if s["pass"]], default=0)
    result["highest_zero_loss_carried"] = max([s["client_rate"] or 0 for s in ramp if s["zero_loss"]], default=0)
    return result
