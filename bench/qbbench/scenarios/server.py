"""Server echo rate on one pinned core under a closed-loop load generator."""

import os

from ..env import ADDR, CBIN, KEY, PORT_C, PORT_QB, log, median
from ..proc import Proc, cpu_ns, wait_unbound
from ..programs import BUILDS, PREV, TOOL, c_server, qb_server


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

    return result
