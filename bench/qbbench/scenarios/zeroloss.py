"""Zero-loss rate: the highest aggregate rate a client and server pair carries
for a few seconds without losing a Tracer, on loopback, found by a bounded
search (doubling from a start rate until a step fails, then bisection).

A step passes when nothing is lost; the rate it ran at is the rate the client
actually sent, which can fall short of the rate asked. A pair's zero-loss rate
is the highest rate sent in a passing step. A client that sends under 90 % of
the rate asked without loss, and hardly more than at a lower ask, is the limit
itself, so its search stops there.
The pairs take their steps in turn, the first of a round rotating, so that the
machine's load falls on all of them alike.
"""

import time

from ..env import PORT_C, PORT_QB, log
from ..proc import udp_drops, wait_unbound
from ..programs import (BUILDS, PREV, TOOL, c_server, final_record, floor_client, periodic, qb_client, qb_server,
                        rate_from_records)

C_PAIR = "C floor client + blocking C echo"
PAIRS = [TOOL, PREV, C_PAIR]
SESSIONS = 4
# The C client waits this long for the echoes in flight once it has sent.
C_GRACE_MS = 300


def tool_step(qb, total, secs):
    n = SESSIONS
    life = secs + 20
    srv = qb_server(n, life, qb=qb)
    cli = qb_client(n, total // n, life, qb=qb)
    time.sleep(secs + 1.0)  # the probe and the start spacing come first
    drops = udp_drops(PORT_QB, PORT_QB + n - 1)
    cli.stop()
    srv.stop()
    fin = final_record(cli) or {}
    crate, _ = rate_from_records(periodic(cli), "sent")
    unanswered = (fin.get("sent") or 0) - (fin.get("received") or 0)
    # The client ends without waiting for the Tracers still in flight, and a
    # loss that recent is not in its counts yet. On loopback a Tracer is lost
    # only in a full socket queue, so: no drop in either queue, and no more
    # unanswered at the stop than 10 ms of sending (a loaded guest's round trip).
    allowance = max(8, total // 100)
    return {"rate": crate, "sent": fin.get("sent"), "received": fin.get("received"), "lost": fin.get("lost"),
            "too_low": fin.get("too_low"), "unanswered": unanswered, "socket_drops": drops,
            "zero_loss": bool(fin) and fin.get("lost") == 0 and fin.get("too_low") == 0 and drops == (0, 0)
            and unanswered <= allowance}


def c_step(total, secs):
    n = SESSIONS
    life = secs + 20
    srv = c_server(n, life)
    cli = floor_client(n, total // n, secs, life, extra=("-g", C_GRACE_MS))
    time.sleep(secs)
    drops = udp_drops(PORT_C, PORT_C + n - 1)
    cli.wait(life)
    srv.stop()
    fin = cli.json_lines()[-1] if cli.json_lines() else {}
    return {"rate": fin.get("rate"), "sent": fin.get("sent"), "received": fin.get("received"),
            "lost": fin.get("unanswered"), "too_low": None, "unanswered": fin.get("unanswered"), "socket_drops": drops,
            "zero_loss": bool(fin) and fin.get("unanswered") == 0}


def verdict_text(st):
    if not st["pass"]:
        return "loss" if not st["zero_loss"] else "no rate figure"
    return "ok" if st["rate_ok"] else ("no loss, sender-bound" if st["sender_bound"] else "no loss, rate short")


class Search:
    """Doubling from `start` until a step fails, then bisection between the
    highest pass and the lowest failure, to `resolution` of the failure."""

    def __init__(self, start, cap, resolution):
        self.next, self.cap, self.resolution = start, cap, resolution
        self.passed, self.failed, self.done = 0, None, False

    def record(self, asked, ok, sender_bound=False):
        if ok:
            self.passed = max(self.passed, asked)
        else:
            self.failed = asked if self.failed is None else min(self.failed, asked)
        if sender_bound:
            self.done = True
        elif self.failed is None:
            self.done = asked >= self.cap
            self.next = min(2 * asked, self.cap)
        elif self.failed - self.passed <= max(1000, self.resolution * self.failed):
            self.done = True
        else:
            self.next = (self.passed + self.failed) // 2 // 1000 * 1000


def run(cfg):
    secs = cfg["zl_secs"]
    log(f"== zero-loss rate: {SESSIONS} sessions, {secs} s steps, at most {cfg['zl_steps']} steps per pair")
    searches = {p: Search(cfg["zl_start"], cfg["zl_cap"], 0.05) for p in PAIRS}
    steps = {p: [] for p in PAIRS}
    for i in range(cfg["zl_steps"]):
        k = i % len(PAIRS)
        for pair in PAIRS[k:] + PAIRS[:k]:
            s = searches[pair]
            if s.done:
                continue
            asked = s.next
            st = c_step(asked, secs) if pair == C_PAIR else tool_step(BUILDS[pair], asked, secs)
            st["asked"] = asked
            st["rate_ok"] = st["rate"] is not None and st["rate"] >= 0.99 * asked
            st["pass"] = st["zero_loss"] and st["rate"] is not None
            # Short of the rate asked, and about what a lower ask sent: asking
            # more no longer sends more. Far less than a lower ask sent is a
            # hiccup of the machine, not a limit, and the search goes on.
            lower = max([x["rate"] for x in steps[pair] if x["pass"] and x["asked"] < asked], default=None)
            st["sender_bound"] = (st["pass"] and st["rate"] < 0.9 * asked and lower is not None
                                  and 0.9 * lower <= st["rate"] <= 1.1 * lower)
            s.record(asked, st["pass"], st["sender_bound"])
            steps[pair].append(st)
            log(f"  {pair:36s} asked {asked:7d}/s sent {st['rate'] or 0:9.0f}/s lost {st['lost']} unanswered "
                f"{st['unanswered']} socket drops {st['socket_drops'][0]}/{st['socket_drops'][1]} -> "
                f"{verdict_text(st)}")
            wait_unbound([PORT_QB, PORT_C])
        if all(s.done for s in searches.values()):
            break
    out = {"sessions": SESSIONS, "secs": secs, "steps": steps, "pairs": PAIRS, "median": {}}
    for p in PAIRS:
        ok = [st for st in steps[p] if st["pass"]]
        out["median"][p] = {
            "zero_loss_rate": max([st["rate"] for st in ok], default=0),
            # The highest rate asked that was also sent within 1 %.
            "asked_and_met": max([st["asked"] for st in ok if st["rate_ok"]], default=0),
            "lowest_failure": searches[p].failed,
            "sender_bound": any(st["sender_bound"] for st in ok),
            "steps": len(steps[p]),
        }
    return out
