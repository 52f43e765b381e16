"""A scripted echo peer for client tests: it stands in for a server on
loopback ports and answers Tracers as a script says (drop, duplicate,
reorder, wrong key, foreign payload, chosen port range), after a delay if
asked, logging what it did so tests compare the client's counters with this
ground truth."""

import heapq
import select
import socket
import struct
import threading
import time


SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def arrival_ns(ancdata):
    """The kernel's receive stamp (wall clock, ns) of a datagram, or now."""
    for level, kind, data in ancdata:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
            sec, nsec = struct.unpack("qq", data[:16])
            return sec * 1_000_000_000 + nsec
    return time.time_ns()


class EchoPeer:
    def __init__(self, ports, host="127.0.0.1", first=None, last=None, script=None, delay=0.0):
        """ports: ports to listen on. first/last: the range written into echoes
        (defaults to min/max of ports). script(seq, key, payload) returns a list of
        datagrams to send back (bytes), or None for the plain echo. delay: seconds
        each reply is held before it is sent."""
        self.first = min(ports) if first is None else first
        self.last = max(ports) if last is None else last
        self.script = script
        self.delay = delay
        self.lock = threading.Lock()
        self.received = []  # (port, seq, key, payload)
        self.sent = 0
        # (seq, seconds from the Tracer's arrival, as the kernel stamped it, to its reply's send)
        self.held = []
        self._pending = []  # heap of (due, order, seq, stamp_ns, sock, data, addr)
        self.stopped = threading.Event()
        self.socks = []
        for p in ports:
            s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            s.bind((host, p))
            self.socks.append(s)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def echo_bytes(self, seq, key, payload):
        return struct.pack(">QQQQ", seq, key, payload, (self.first << 48) | (self.last << 32))

    def _send(self, seq, stamp_ns, s, data, addr):
        s.sendto(data, addr)
        sent_ns = time.time_ns()
        with self.lock:
            self.sent += 1
            self.held.append((seq, (sent_ns - stamp_ns) / 1e9))

    def _run(self):
        order = 0
        while not self.stopped.is_set():
            wait = 0.05
            if self._pending:
                wait = min(wait, max(0.0, self._pending[0][0] - time.monotonic()))
            ready, _, _ = select.select(self.socks, [], [], wait)
            for s in ready:
                try:
                    data, ancdata, _, addr = s.recvmsg(100, socket.CMSG_SPACE(16))
                except OSError:
                    continue
                stamp_ns = arrival_ns(ancdata)
                # The reply is due `delay` after the Tracer's arrival, however late this thread woke.
                due = time.monotonic() - max(0, time.time_ns() - stamp_ns) / 1e9 + self.delay
                if len(data) < 32:
                    continue
                seq, key, payload, _ = struct.unpack(">QQQQ", data[:32])
                with self.lock:
                    self.received.append((s.getsockname()[1], seq, key, payload))
                replies = self.script(seq, key, payload) if self.script else None
                if replies is None:
                    replies = [self.echo_bytes(seq, key, payload)]
                for r in replies:
                    if self.delay > 0:
                        order += 1
                        heapq.heappush(self._pending, (due, order, seq, stamp_ns, s, r, addr))
                    else:
                        self._send(seq, stamp_ns, s, r, addr)
            while self._pending and self._pending[0][0] <= time.monotonic():
                _, _, seq, stamp_ns, s, r, addr = heapq.heappop(self._pending)
                self._send(seq, stamp_ns, s, r, addr)

    def snapshot(self):
        with self.lock:
            return list(self.received), self.sent

    def held_times(self):
        with self.lock:
            return list(self.held)

    def close(self):
        self.stopped.set()
        self.thread.join()
        for s in self.socks:
            s.close()
