#!/usr/bin/env python3
"""Measures how many one-record inserts per second a ClickHouse server takes
through the recipe's ingest view and Buffer table, as many quillbarrow
processes post them: THREADS posters, each on its own keep-alive connection,
each POSTing one record of a --targets run at a time (target and two labels;
the URL of collector.json, Basic auth as user quillbarrow) for SECONDS, then
stopping. Prints the accepted inserts per second, failures and latency
percentiles as one JSON line. --direct posts JSONEachRow straight into
records_buffer instead, as configurations before the ingest view did.

Give --url once per server to post to several (the two-shard layout of
shards/): the threads are dealt to them in turn, as a fleet split between
collector configurations would post.

    bench_insert.py --url http://127.0.0.1:8123 [--url http://...] --password SECRET [--threads 32] [--seconds 10] [--direct]

The schema (schema.sql) must be applied and the quillbarrow user present.
Rows are tagged "bench-<thread>"; remove them afterwards with
    ALTER TABLE quillbarrow.records DELETE WHERE tag LIKE 'bench-%'
"""

import argparse
import base64
import datetime
import http.client
import json
import threading
import time
import urllib.parse

# What collector.json's URL sets, and what earlier configurations set.
INGEST = {"query": "INSERT INTO quillbarrow.ingest FORMAT CSV", "format_csv_delimiter": "\x01"}
DIRECT = {"query": "INSERT INTO quillbarrow.records_buffer FORMAT JSONEachRow", "input_format_skip_unknown_fields": 1}


def record(tag, n):
    now = datetime.datetime.now(datetime.timezone.utc)
    return json.dumps({
        "duplicated": 0, "event": "stats", "labels": {"rack": f"r{n % 4}", "site": "fra"}, "icmp_host_unreachable": 0, "icmp_network_unreachable": 0,
        "icmp_port_unreachable": 0, "lost": n // 100, "received": 32 * n - n // 100, "recv_error": 0,
        "reordered": 0, "rtt_avg_ns": 1_250_000, "rtt_max_ns": 3_020_000, "rtt_min_ns": 812_400,
        "send_error": 0, "sent": 32 * n, "tag": tag, "target": "server1.example.net:9000",
        "timestamp": now.strftime("%Y-%m-%dT%H:%M:%S.%f") + "000+00:00", "too_high": 0, "too_low": 0,
        "uptime_ms": n * 1000}, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode() + b"\n"


def poster(index, url, auth, deadline, results, settings):
    parts = urllib.parse.urlsplit(url)
    path = "/?" + urllib.parse.urlencode(settings)
    headers = {"Content-Type": "application/json", "Authorization": auth}
    ok = failed = 0
    latencies = []
    conn = http.client.HTTPConnection(parts.hostname, parts.port or 8123, timeout=10)
    n = 0
    while time.monotonic() < deadline:
        n += 1
        start = time.monotonic()
        try:
            conn.request("POST", path, body=record(f"bench-{index}", n), headers=headers)
            resp = conn.getresponse()
            resp.read()
            if 200 <= resp.status < 300:
                ok += 1
            else:
                failed += 1
        except (OSError, http.client.HTTPException):
            failed += 1
            conn.close()
            conn = http.client.HTTPConnection(parts.hostname, parts.port or 8123, timeout=10)
        latencies.append(time.monotonic() - start)
    conn.close()
    results[index] = (ok, failed, latencies)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--url", required=True, action="append",
                    help="ClickHouse HTTP interface, e.g. http://127.0.0.1:8123; repeat for several servers")
    ap.add_argument("--password", required=True, help="password of the user quillbarrow")
    ap.add_argument("--threads", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--direct", action="store_true", help="JSONEachRow into records_buffer, not the ingest view")
    a = ap.parse_args()
    if not 1 <= a.threads <= 1024 or not 0 < a.seconds <= 600:
        ap.error("threads must be 1..1024 and seconds 0..600")
    auth = "Basic " + base64.b64encode(f"quillbarrow:{a.password}".encode()).decode()
    results = {}
    start = time.monotonic()
    deadline = start + a.seconds
    settings = DIRECT if a.direct else INGEST
    threads = [threading.Thread(target=poster, args=(i, a.url[i % len(a.url)], auth, deadline, results, settings))
               for i in range(a.threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=a.seconds + 30)
    elapsed = time.monotonic() - start
    ok = sum(r[0] for r in results.values())
    failed = sum(r[1] for r in results.values())
    lat = sorted(x for r in results.values() for x in r[2])
    pct = lambda q: round(1000 * lat[min(len(lat) - 1, int(q * len(lat)))], 2) if lat else None
    print(json.dumps({"path": "direct" if a.direct else "ingest", "servers": len(a.url), "threads": a.threads, "seconds": round(elapsed, 2), "inserts": ok, "failed": failed,
                      "inserts_per_s": round(ok / elapsed, 1), "latency_ms_p50": pct(0.5),
                      "latency_ms_p99": pct(0.99), "latency_ms_max": pct(1.0) if lat else None}))


if __name__ == "__main__":
    main()
