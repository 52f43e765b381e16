"""A scripted echo peer for client tests: it stands in for a server on
loopback ports and answers Tracers as a script says (drop, duplicate,
reorder, wrong key, foreign payload, chosen port range), logging what it did
so tests compare the client's counters with this ground truth."""

import select
import socket
import struct
import threading


class EchoPeer:
    def __init__(self, ports, host="127.0.0.1", first=None, last=None, script=None):
        """ports: ports to listen on. first/last: the range written into echoes
        (defaults to min/max of ports). script(seq, key, payload) returns a list of
        datagrams to send back (bytes), or None for the plain echo."""
        self.first = min(ports) if first is None else first
        self.last = max(ports) if last is None else last
        self.script = script
        self.lock = threading.Lock()
        self.received = []  # (port, seq, key, payload)
        self.sent = 0
        self.stopped = threading.Event()
        self.socks = []
        for p in ports:
            s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((host, p))
            self.socks.append(s)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def echo_bytes(self, seq, key, payload):
        return struct.pack(">QQQQ", seq, key, payload, (self.first << 48) | (self.last << 32))

    def _run(self):
        while not self.stopped.is_set():
            ready, _, _ = select.select(self.socks, [], [], 0.05)
            for s in ready:
                try:
                    data, addr = s.recvfrom(100)
                except OSError:
                    continue
                if len(data) < 32:
                    continue
                seq, key, payload, _ = struct.unpack(">QQQQ", data[:32])
                with self.lock:
                    self.received.append((s.getsockname()[1], seq, key, payload))
                replies = self.script(seq, key, payload) if self.script else None
                if replies is None:
                    replies = [self.echo_bytes(seq, key, payload)]
                for r in replies:
                    s.sendto(r, addr)
                    with self.lock:
                        self.sent += 1

    def snapshot(self):
        with self.lock:
            return list(self.received), self.sent

    def close(self):
        self.stopped.set()
        self.thread.join()
        for s in self.socks:
            s.close()
