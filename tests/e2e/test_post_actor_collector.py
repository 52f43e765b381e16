"""The test collector itself, as other end-to-end tests use it in-process."""

import json
import ssl
import time
import unittest
import urllib.error
import urllib.request

from collector import Collector


def post(url, body, headers=None, context=None, timeout=5):
    request = urllib.request.Request(url, data=body, headers=headers or {}, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=timeout, context=context) as response:
            return response.status, dict(response.headers), response.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


class CollectorTest(unittest.TestCase):
    def test_answers_from_its_script_and_records_every_request(self):
        script = [
            {"status": 404, "body": "no such collector\n"},
            {"status": 503, "retry_after": "7", "repeat": 2},
            {"status": 200, "body_hex": "ff00"},
        ]
        with Collector(script=script) as c:
            answers = [post(c.url, f"r{i}".encode(), {"X-Test": str(i)}) for i in range(5)]
            self.assertEqual([a[0] for a in answers], [404, 503, 503, 200, 200])
            self.assertEqual(answers[0][2], b"no such collector\n")
            self.assertEqual(answers[1][1]["Retry-After"], "7")
            self.assertEqual(answers[3][2], b"\xff\x00")

            requests = c.wait_for_requests(5, timeout=5)
            self.assertEqual([r["body"] for r in requests], [f"r{i}" for i in range(5)])
            self.assertEqual([c.header(r, "x-test") for r in requests], [str(i) for i in range(5)])
            self.assertTrue(all(r["method"] == "POST" and r["path"] == "/collect" for r in requests))

    def test_timed_item_answers_every_request_for_its_seconds_then_the_next(self):
        with Collector(script=[{"status": 500, "for_secs": 1}, {"status": 201}]) as c:
            first = [post(c.url, b"early")[0] for _ in range(3)]
            time.sleep(1.2)
            later = [post(c.url, b"late")[0] for _ in range(2)]
            self.assertEqual(first, [500, 500, 500])
            self.assertEqual(later, [201, 200])
            self.assertEqual([r["status"] for r in c.requests()], [500, 500, 500, 201, 200])

    def test_control_endpoint_resets_and_extends_the_script(self):
        with Collector(script=[{"status": 500}]) as c:
            control = json.dumps({"reset": True, "script": [{"status": 418}]}).encode()
            self.assertEqual(post(c.base_url + "/_control", control)[0], 204)
            self.assertEqual(post(c.url, b"x")[0], 418)
            with urllib.request.urlopen(c.base_url + "/_requests", timeout=5) as response:
                recorded = json.loads(response.read())
            self.assertEqual([r["body"] for r in recorded], ["x"])

    def test_stall_delays_the_answer_past_a_client_time_limit(self):
        with Collector(script=[{"stall": 2}]) as c:
            start = time.monotonic()
            with self.assertRaises(OSError):  # timeouts are OSErrors (possibly wrapped in URLError)
                post(c.url, b"slow", timeout=0.5)
            self.assertLess(time.monotonic() - start, 1.5)
            self.assertEqual(len(c.wait_for_requests(1)), 1)

    def test_tls_certificate_is_trusted_only_when_named_explicitly(self):
        with Collector(tls=True) as c:
            self.assertTrue(c.url.startswith("https://127.0.0.1:"))
            with self.assertRaises(urllib.error.URLError):
                post(c.url, b"untrusted", context=ssl.create_default_context())
            trusted = ssl.create_default_context(cafile=c.cert_file)
            self.assertEqual(post(c.url, b"trusted", context=trusted)[0], 200)
            self.assertEqual([r["body"] for r in c.wait_for_requests(1)], ["trusted"])


if __name__ == "__main__":
    unittest.main()
