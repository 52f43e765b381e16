"""Resident memory at defaults and with large rings."""

import os
import time

from ..env import PORT_QB, log
from ..proc import mem_kib, rss_by_mapping, wait_unbound
from ..programs import qb_client, qb_server


def run(cfg):
    log("== memory: ring capacity 2^20 x 32 sessions, 2^24 x 1 session")
    out = {}
    # Where the resident memory at defaults sits.
    life = cfg["mem_secs"] + 20
    srv = qb_server(32, life)
    cli = qb_client(32, 32, life)
    time.sleep(cfg["mem_secs"])
    m, maps = mem_kib(cli.pid), rss_by_mapping(cli.pid)
    cli.stop()
    srv.stop()
    out["defaults"] = {"VmRSS_kib": m["VmRSS"], "RssAnon_kib": m.get("RssAnon"), "RssFile_kib": m.get("RssFile"),
                       "rss_by_mapping_kib": maps}
    log(f"  defaults: VmRSS {m['VmRSS'] / 1024:.1f} MiB = anon {m.get('RssAnon', 0) / 1024:.1f} + files "
        f"{m.get('RssFile', 0) / 1024:.1f} MiB; top: " +
        ", ".join(f"{os.path.basename(k)} {v}" for k, v in list(maps.items())[:6]))
    wait_unbound([PORT_QB])
    for name, n, timeout in (("32 x 2^20", 32, 32768), ("1 x 2^24", 1, 524288)):
        life = cfg["mem_secs"] + 20
        srv = qb_server(n, life)
        cli = qb_client(n, 32, life, extra=("--timeout", timeout))
        time.sleep(cfg["mem_secs"])
        m = mem_kib(cli.pid)
        cli.stop()
        srv.stop()
        slots_bytes = 24 * n * (32 * timeout)
        out[name] = {"sessions": n, "capacity": 32 * timeout, "slot_bytes_virtual": slots_bytes,
                     "VmRSS_kib": m["VmRSS"], "VmHWM_kib": m["VmHWM"], "VmSize_kib": m["VmSize"],
                     "RssAnon_kib": m.get("RssAnon")}
        log(f"  {name}: slots {slots_bytes / 2**20:.0f} MiB virtual, VmSize {m['VmSize'] / 1024:.0f} MiB, "
            f"VmRSS {m['VmRSS'] / 1024:.1f} MiB (anon {m.get('RssAnon', 0) / 1024:.1f} MiB)")
        wait_unbound([PORT_QB])
    return out
