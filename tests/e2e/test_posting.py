"""Both modes posting their records to a real HTTP collector on loopback:
every record in order with the final one last, the credentials and headers
on each request, and a full queue that drops records without delaying the
printed ones."""

import base64
import json
import os
import tempfile
import time
import unittest

from collector import Collector
from echo_peer import EchoPeer
from qbtest import Proc, free_udp_ports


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
            # The final record is handed to the actor, but the process does not
            # wait for its delivery: when it arrives, it is the last one.
            time.sleep(0.5)
            requests = c.requests()
            bodies = [json.loads(r["body"]) for r in requests]
            stats = [b for b in bodies if b["event"] == "stats"]
            self.assertGreaterEqual(len(stats), 2)
            # Periodic records are posted exactly as printed, in order.
            self.assertEqual(stats, [p for p in printed if p["event"] == "stats"][:len(stats)])
            finals = [i for i, b in enumerate(bodies) if b["event"] == "final"]
            self.assertIn(finals, ([], [len(bodies) - 1]))
            for b in bodies:
                self.assertEqual(b["tag"], "edge1")
            expected_auth = "Basic " + base64.b64encode(b"quillbarrow:s3cret").decode()
            for r in requests:
                self.assertEqual(r["method"], "POST")
                self.assertEqual(c.header(r, "authorization"), expected_auth)
                self.assertEqual(c.header(r, "content-type"), "application/json")
                self.assertEqual(c.header(r, "x-quillbarrow-source"), "e2e")
            self.assertNotIn("s3cret", srv.stderr())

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


if __name__ == "__main__":
    unittest.main()
