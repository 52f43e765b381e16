"""Both modes posting their records to a real HTTP collector on loopback:
every record in order with the final one last, the credentials and headers
on each request, and a full queue that drops records without delaying the
printed ones."""

import base64
import json
import os
import signal
import tempfile
import time
import unittest

from collector import Collector
from echo_peer import EchoPeer
from qbtest import Proc, free_udp_ports


def without_time(records):
    return [{k: v for k, v in r.items() if k not in ("timestamp", "uptime_ms")} for r in records]


class Posting(unittest.TestCase):
    def config(self, url, **extra):
        cfg = {"url": url, "auth_secret": "s3cret", "headers": {"X-Quillbarrow-Source": "e2e"},
               "initial_sleep_ms": 50, "max_sleep_ms": 200}
        cfg.update(extra)
        f = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        json.dump(cfg, f)
        f.close()
        self.addCleanup(os.unlink, f.name)
        return f.name

    def test_server_posts_every_record_then_the_final_one(self):
        with Collector() as c:
            base = free_udp_ports(2)
            srv = Proc(["--server", "--key", "1", "--base-port", str(base), "--num-sessions", "2",
                        "--config", self.config(c.url), "--tag", "edge1", "--output", "json", "127.0.0.1"])
            self.addCleanup(srv.kill)
            c.wait_for_requests(2, timeout=10)
            self.assertEqual(srv.interrupt(), 0)
            printed = srv.json_records()
            # The process waits until the actor has delivered everything, so
            # the collector has every record, the final one last.
            requests = c.requests()
            bodies = [json.loads(r["body"]) for r in requests]
            self.assertEqual(without_time(bodies), without_time(printed))
            self.assertEqual(bodies[:-1], printed[:-1])  # periodic records exactly as printed
            self.assertEqual(bodies[-1]["event"], "final")
            for b in bodies:
                self.assertEqual(b["tag"], "edge1")
            expected_auth = "Basic " + base64.b64encode(b"quillbarrow:s3cret").decode()
            for r in requests:
                self.assertEqual(r["method"], "POST")
                self.assertEqual(c.header(r, "authorization"), expected_auth)
                self.assertEqual(c.header(r, "content-type"), "application/json")
                self.assertEqual(c.header(r, "x-quillbarrow-source"), "e2e")
            self.assertNotIn("s3cret", srv.stderr())

    def test_client_final_record_reaches_the_collector(self):
        port = free_udp_ports(1)
        peer = EchoPeer([port])
        self.addCleanup(peer.close)
        with Collector() as c:
            cli = Proc(["--key", "1", "--no-probe", "--base-port", str(port), "--num-sessions", "1",
                        "--config", self.config(c.url), "--tag", "t", "--output", "json", "127.0.0.1"])
            self.addCleanup(cli.kill)
            cli.wait_for(lambda p: len(p.json_records()) >= 2, timeout=10, what="two records")
            self.assertEqual(cli.interrupt(), 0)
            bodies = [json.loads(r["body"]) for r in c.requests()]
            printed = cli.json_records()
            self.assertEqual(without_time(bodies), without_time(printed))
            self.assertEqual(bodies[-1]["event"], "final")
            self.assertGreater(bodies[-1]["sent"], 0)

    def test_a_silent_collector_delays_the_exit_by_the_bound_only(self):
        # The collector never answers in time: the run waits for the request
        # time limit (2 s here) and exits 0 with records undelivered; a second
        # signal ends the wait at once.
        for second_signal in (False, True):
            with self.subTest(second_signal=second_signal), Collector(script=[{"stall": 30, "repeat": 50}]) as c:
                base = free_udp_ports(1)
                srv = Proc(["--server", "--key", "1", "--base-port", str(base), "--num-sessions", "1",
                            "--config", self.config(c.url, timeout_secs=2 if not second_signal else 10),
                            "--tag", "t", "--output", "json", "127.0.0.1"])
                self.addCleanup(srv.kill)
                srv.wait_for(lambda p: len(p.json_records()) >= 1, timeout=10, what="a record")
                started = time.monotonic()
                srv.p.send_signal(signal.SIGINT)
                if second_signal:
                    srv.wait_stderr("Shutdown signal received")
                    time.sleep(0.3)
                    srv.p.send_signal(signal.SIGINT)
                status = srv.p.wait(timeout=15)
                took = time.monotonic() - started
                self.assertEqual(status, 0)
                self.assertEqual(srv.json_records()[-1]["event"], "final")
                if second_signal:
                    self.assertLess(took, 2.0)
                    self.assertIn("second shutdown signal: not waiting for the collector", srv.stderr())
                else:
                    self.assertGreaterEqual(took, 1.9)
                    self.assertLess(took, 4.0)
                    self.assertIn("collector did not take every record within 2s; dropping the rest",
                                  srv.stderr())

    def test_client_with_a_full_queue_keeps_printing(self):
        port = free_udp_ports(1)
        peer = EchoPeer([port])
        self.addCleanup(peer.close)
        # The collector answers nothing for a while: the actor holds one record
        # in flight, the queue holds one more, the rest is dropped.
        with Collector(script=[{"stall": 4}]) as c:
            cli = Proc(["--key", "1", "--no-probe", "--base-port", str(port), "--num-sessions", "1",
                        "--config", self.config(c.url, max_queue_size=1, timeout_secs=10), "--tag", "t",
                        "--output", "json", "127.0.0.1"])
            self.addCleanup(cli.kill)
            cli.wait_for(lambda p: len(p.json_records()) >= 4, timeout=10, what="four records")
            self.assertEqual(cli.interrupt(), 0)
            printed = cli.json_records()
            self.assertEqual([r["event"] for r in printed][-1], "final")
            self.assertEqual(sum(1 for r in printed if r["event"] == "final"), 1)
            dropped = cli.stderr().count("post queue full, dropping snapshot\n")
            self.assertGreaterEqual(dropped, 2)
            # Every periodic record is either queued (at most two) or reported dropped.
            self.assertEqual(dropped + 2, len(printed) - 1)

    def test_final_record_takes_the_place_of_the_oldest_when_the_queue_is_full(self):
        # The collector fails for 3 s from the first post: the first record is
        # in flight, the one queued behind it fills the queue (size 1), later
        # ones are dropped. The stop comes while the queue is full: the final
        # record replaces the queued one and reaches the collector.
        with Collector(script=[{"status": 500, "for_secs": 3}]) as c:
            base = free_udp_ports(1)
            srv = Proc(["--server", "--key", "1", "--base-port", str(base), "--num-sessions", "1",
                        "--config", self.config(c.url, max_queue_size=1, timeout_secs=10),
                        "--tag", "t", "--output", "json", "127.0.0.1"])
            self.addCleanup(srv.kill)
            srv.wait_stderr("post queue full, dropping snapshot\n")
            stopped_at = time.time()
            self.assertEqual(srv.interrupt(), 0)

            requests = c.requests()
            # The stop came while the collector still failed, with the queue full.
            self.assertTrue(all(r["status"] == 500 for r in requests if r["time"] < stopped_at), requests)
            printed = srv.json_records()
            self.assertEqual([r["event"] for r in printed].count("final"), 1)
            self.assertEqual(printed[-1]["event"], "final")
            delivered = [json.loads(r["body"]) for r in requests if r["status"] == 200]
            # The record in flight, then the final one; the record that waited
            # behind it was dropped for the final one.
            self.assertEqual(len(delivered), 2, delivered)
            self.assertEqual(delivered[0], printed[0])
            self.assertEqual(without_time(delivered[1:]), without_time(printed[-1:]))
            self.assertNotIn(printed[1], [json.loads(r["body"]) for r in requests])
            warnings = [line for line in srv.stderr().splitlines()
                        if "post queue full, dropping 1 oldest snapshot to queue the final record" in line]
            self.assertEqual(len(warnings), 1, srv.stderr())
            self.assertIn("WARN", warnings[0])


if __name__ == "__main__":
    unittest.main()
