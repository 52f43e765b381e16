"""Test-only impairment relay for Tracers.

Clients talk to the relay's ports; for every client socket and port the relay
opens its own upstream socket to the real server's same port, forwards the
client's requests there and returns the server's echoes to the client, after
holding them as told:

  --delay-ms D --jitter-ms J   every echo waits D ms plus a uniform 0..J ms
  --reorder-every N --reorder-ms H [--reorder-ms-max H2]
                              echoes whose sequence is a multiple of N wait H ms more
                              (or a uniform H to H2 ms more)
  --dup-every N               echoes whose sequence is a multiple of N go out twice
  --late-every N --late-after K
                              echoes whose sequence s is 1 mod N are held until the
                              client has sent Tracer s + K (so they arrive after the
                              client's ring has given them up)
  --drop-every N              requests whose sequence is a multiple of N are dropped

Probe Tracers (sequence 0) pass untouched. SIGTERM or SIGINT writes the
counts as JSON to --log and ends the relay; late echoes never released by
then are counted as discarded.

The counts are the relay's own record of what it put on the wire towards the
clients, in the order it did so; `reordered` is the number of first copies of
in-time echoes that left after an echo with a higher sequence number of the
same flow, `residence_*` the time from a request's arrival in the relay's
socket (the kernel's receive timestamp, so time spent queued there counts)
to the first copy of its echo leaving."""

import argparse
import heapq
import itertools
import json
import random
import select
import signal
import socket
import struct
import time

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
TIMESPEC = struct.Struct("@qq")


class Flow:
    """One client socket talking to one relay port."""

    def __init__(self, listener, client, upstream):
        self.listener = listener
        self.client = client
        self.upstream = upstream
        self.arrived = {}      # sequence -> arrival time of its request (realtime ns)
        self.sent_high = 0     # highest sequence forwarded upstream
        self.delivered = set()
        self.delivered_high = 0
        self.late = []         # (release-at sequence, datagram, sequence)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--upstream", required=True)
    ap.add_argument("--ports", required=True, help="first-last")
    ap.add_argument("--log", required=True)
    ap.add_argument("--delay-ms", type=float, default=0)
    ap.add_argument("--jitter-ms", type=float, default=0)
    ap.add_argument("--reorder-every", type=int, default=0)
    ap.add_argument("--reorder-ms", type=float, default=0)
    ap.add_argument("--reorder-ms-max", type=float, default=None)
    ap.add_argument("--dup-every", type=int, default=0)
    ap.add_argument("--late-every", type=int, default=0)
    ap.add_argument("--late-after", type=int, default=0)
    ap.add_argument("--drop-every", type=int, default=0)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    first, last = (int(x) for x in a.ports.split("-"))

    counts = dict(requests_in=0, requests_forwarded=0, requests_dropped=0,
                  probes=0, probe_echoes=0, echoes_in=0, echoes_out=0, first_copies=0, dup_copies=0,
                  reorder_held=0, reordered=0, late_held=0, late_released=0, late_discarded=0,
                  residence_count=0, residence_sum_ns=0, residence_min_ns=0, residence_max_ns=0)
    state = {"stop": False}
    signal.signal(signal.SIGTERM, lambda *_: state.update(stop=True))
    signal.signal(signal.SIGINT, lambda *_: state.update(stop=True))

    listeners = {}
    for port in range(first, last + 1):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        s.bind((a.listen, port))
        s.setblocking(False)
        listeners[s.fileno()] = (s, port)
    flows = {}          # (client address, port) -> Flow
    by_upstream = {}    # upstream fileno -> Flow
    timers = []         # heap of (due, serial, action)
    serial = itertools.count()

    def seq_of(data):
        return struct.unpack(">Q", data[:8])[0] if len(data) >= 8 else None

    def deliver(flow, data, seq, late=False):
        """Puts one echo on the wire towards the client and books it."""
        departed = time.time_ns()  # before the send: the client may read it at once
        flow.listener.sendto(data, flow.client)
        counts["echoes_out"] += 1
        if late:
            counts["late_released"] += 1
            return
        if seq in flow.delivered:
            counts["dup_copies"] += 1
            return
        counts["first_copies"] += 1
        flow.delivered.add(seq)
        if seq < flow.delivered_high:
            counts["reordered"] += 1
        flow.delivered_high = max(flow.delivered_high, seq)
        arrived = flow.arrived.pop(seq, None)
        if arrived is not None:
            r = departed - arrived
            counts["residence_count"] += 1
            counts["residence_sum_ns"] += r
            counts["residence_min_ns"] = r if counts["residence_count"] == 1 else min(counts["residence_min_ns"], r)
            counts["residence_max_ns"] = max(counts["residence_max_ns"], r)

    def release_late(flow):
        keep = []
        for due_seq, data, seq in flow.late:
            if flow.sent_high >= due_seq:
                deliver(flow, data, seq, late=True)
            else:
                keep.append((due_seq, data, seq))
        flow.late = keep

    def on_request(ls, port):
        data, anc, _, client = ls.recvmsg(2048, socket.CMSG_SPACE(TIMESPEC.size))
        arrived = time.time_ns()
        for level, kind, value in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = TIMESPEC.unpack(value[:TIMESPEC.size])
                arrived = sec * 1_000_000_000 + nsec
        flow = flows.get((client, port))
        if flow is None:
            up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            up.connect((a.upstream, port))
            up.setblocking(False)
            flow = flows[(client, port)] = Flow(ls, client, up)
            by_upstream[up.fileno()] = flow
        seq = seq_of(data)
        if seq == 0:
            counts["probes"] += 1
            flow.upstream.send(data)
            return
        counts["requests_in"] += 1
        if a.drop_every and seq is not None and seq % a.drop_every == 0:
            counts["requests_dropped"] += 1
            return
        if seq is not None:
            flow.arrived[seq] = arrived
            flow.sent_high = max(flow.sent_high, seq)
        flow.upstream.send(data)
        counts["requests_forwarded"] += 1
        release_late(flow)

    def on_echo(flow):
        try:
            data = flow.upstream.recv(2048)
        except ConnectionRefusedError:
            return
        seq = seq_of(data)
        if seq == 0:
            counts["probe_echoes"] += 1
            flow.listener.sendto(data, flow.client)
            return
        counts["echoes_in"] += 1
        if a.late_every and seq is not None and seq % a.late_every == 1:
            counts["late_held"] += 1
            flow.arrived.pop(seq, None)
            flow.late.append((seq + a.late_after, data, seq))
            return
        hold = a.delay_ms + rng.uniform(0, a.jitter_ms)
        if a.reorder_every and seq is not None and seq % a.reorder_every == 0:
            counts["reorder_held"] += 1
            hold += rng.uniform(a.reorder_ms, a.reorder_ms_max) if a.reorder_ms_max else a.reorder_ms
        copies = 2 if a.dup_every and seq is not None and seq % a.dup_every == 0 else 1
        due = time.monotonic() + hold / 1000
        for _ in range(copies):
            heapq.heappush(timers, (due, next(serial), (flow, data, seq)))

    print("relay ready", flush=True)
    while not state["stop"]:
        now = time.monotonic()
        while timers and timers[0][0] <= now:
            _, _, (flow, data, seq) = heapq.heappop(timers)
            deliver(flow, data, seq)
        wait = 0.005 if not timers else max(0.0, min(0.005, timers[0][0] - time.monotonic()))
        fds = list(listeners) + list(by_upstream)
        try:
            ready, _, _ = select.select(fds, [], [], wait)
        except InterruptedError:
            continue
        for fd in ready:
            try:
                if fd in listeners:
                    on_request(*listeners[fd])
                else:
                    on_echo(by_upstream[fd])
            except BlockingIOError:
                pass

    counts["late_discarded"] = sum(len(f.late) for f in flows.values())
    counts["flows"] = len(flows)
    counts["held_at_exit"] = len(timers)
    with open(a.log, "w") as f:
        json.dump(counts, f)


if __name__ == "__main__":
    main()
