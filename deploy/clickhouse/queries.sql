-- Queries over quillbarrow.records_buffer (which also reads quillbarrow.records,
-- so rows not yet flushed are included; in the two-shard layout of shards/
-- it is the Distributed table over every shard, and the same queries read
-- them all, on any server). Each query starts with a "-- query:"
-- line naming it; run one with
--   clickhouse-client --multiquery < queries.sql          (all of them), or
--   copy the statement you need.
--
-- Client counters (sent, lost, ...) are totals since the client started. The
-- queries difference consecutive records of one path, ordered by timestamp; a
-- path is a tag and a target (the target is '' except in the records of a
-- --targets run, which measures many targets under one tag):
--   * a record whose uptime_ms or counter went down starts a new run, so its
--     whole total is the difference (a restarted client);
--   * the first record in the window counts its whole total only when its run
--     started inside the window (time - uptime_ms is within it), otherwise 0.
-- This needs one client process per path, and tags that servers do not share.
-- Round-trip members (rtt_*_ns) of "stats" records describe their interval;
-- those of the "final" record the whole run, so RTT queries skip it.

-- query: loss_per_minute
-- Loss ratio per path and minute over the last hour.
SELECT
    tag,
    target,
    toStartOfMinute(d.1) AS minute,
    sum(d.2) AS sent,
    sum(d.3) AS lost,
    round(if(sent = 0, 0, lost / sent), 6) AS loss_ratio
FROM
(
    SELECT
        tag,
        target,
        arrayJoin(arrayMap(i -> (
            r[i].5,
            if(i = 1,
               if(toUInt64(r[1].5) * 1000 >= toUInt64(now() - 3600) * 1000 + r[1].2, r[1].3, 0),
               if(r[i].2 < r[i - 1].2 OR r[i].3 < r[i - 1].3, r[i].3, toUInt64(r[i].3 - r[i - 1].3))),
            if(i = 1,
               if(toUInt64(r[1].5) * 1000 >= toUInt64(now() - 3600) * 1000 + r[1].2, r[1].4, 0),
               if(r[i].2 < r[i - 1].2 OR r[i].4 < r[i - 1].4, r[i].4, toUInt64(r[i].4 - r[i - 1].4)))
        ), arrayEnumerate(r))) AS d
    FROM
    (
        SELECT tag, target, arraySort(groupArray((timestamp, uptime_ms, sent, lost, time))) AS r
        FROM quillbarrow.records_buffer
        WHERE time >= now() - 3600 AND packets_received = 0 AND packets_sent = 0
        GROUP BY tag, target
    )
)
GROUP BY tag, target, minute
-- A server record without traffic yet holds no counter a client record
-- lacks; a minute in which nothing was sent has no loss to show.
HAVING sent > 0
ORDER BY tag, target, minute;

-- query: rtt_per_minute
-- Round trip per path and minute over the last hour, in milliseconds: the
-- smallest interval minimum, the mean and 95th percentile of the interval
-- averages, the largest interval maximum.
SELECT
    tag,
    target,
    toStartOfMinute(time) AS minute,
    round(min(rtt_min_ns) / 1e6, 3) AS rtt_min_ms,
    round(avg(rtt_avg_ns) / 1e6, 3) AS rtt_avg_ms,
    round(quantile(0.95)(rtt_avg_ns) / 1e6, 3) AS rtt_avg_p95_ms,
    round(max(rtt_max_ns) / 1e6, 3) AS rtt_max_ms,
    count() AS intervals
FROM quillbarrow.records_buffer
WHERE time >= now() - 3600 AND event = 'stats' AND rtt_max_ns > 0
GROUP BY tag, target, minute
ORDER BY tag, target, minute;

-- query: worst_paths_now
-- The 20 worst paths of the last 5 minutes: highest loss first, then the
-- highest mean round trip. last_seen shows paths that stopped reporting,
-- labels the target's labels as name=value pairs.
SELECT
    tag,
    target,
    any(labels) AS labels,
    sum(d.2) AS sent,
    sum(d.3) AS lost,
    round(if(sent = 0, 0, lost / sent), 6) AS loss_ratio,
    any(rtt.2) AS rtt_avg_ms,
    any(rtt.3) AS rtt_max_ms,
    max(d.1) AS last_seen
FROM
(
    SELECT
        tag,
        target,
        arrayJoin(arrayMap(i -> (
            r[i].5,
            if(i = 1,
               if(toUInt64(r[1].5) * 1000 >= toUInt64(now() - 300) * 1000 + r[1].2, r[1].3, 0),
               if(r[i].2 < r[i - 1].2 OR r[i].3 < r[i - 1].3, r[i].3, toUInt64(r[i].3 - r[i - 1].3))),
            if(i = 1,
               if(toUInt64(r[1].5) * 1000 >= toUInt64(now() - 300) * 1000 + r[1].2, r[1].4, 0),
               if(r[i].2 < r[i - 1].2 OR r[i].4 < r[i - 1].4, r[i].4, toUInt64(r[i].4 - r[i - 1].4)))
        ), arrayEnumerate(r))) AS d,
        labels,
        rtt
    FROM
    (
        SELECT
            tag,
            target,
            arrayStringConcat(arrayMap((n, v) -> concat(n, '=', v), any(label_names), any(label_values)), ',') AS labels,
            arraySort(groupArray((timestamp, uptime_ms, sent, lost, time))) AS r,
            (tag,
             round(avgIf(rtt_avg_ns, event = 'stats' AND rtt_max_ns > 0) / 1e6, 3),
             round(maxIf(rtt_max_ns, event = 'stats') / 1e6, 3)) AS rtt
        FROM quillbarrow.records_buffer
        WHERE time >= now() - 300 AND packets_received = 0 AND packets_sent = 0
        GROUP BY tag, target
    )
)
GROUP BY tag, target
ORDER BY loss_ratio DESC, rtt_avg_ms DESC
LIMIT 20;

-- query: rtt_percentiles_per_minute
-- Round-trip percentiles per path and minute over the last hour, in
-- milliseconds, from the records of clients run with --percentiles (the
-- others have NULL there and are left out, as are intervals without echoes):
-- the median of the intervals' p50, the largest interval p90 and p99 (a
-- minute's own p99 lies at most that high), the mean jitter.
SELECT
    tag,
    target,
    toStartOfMinute(time) AS minute,
    round(median(assumeNotNull(rtt_p50_ns)) / 1e6, 3) AS rtt_p50_ms,
    round(max(assumeNotNull(rtt_p90_ns)) / 1e6, 3) AS rtt_p90_max_ms,
    round(max(assumeNotNull(rtt_p99_ns)) / 1e6, 3) AS rtt_p99_max_ms,
    round(avg(assumeNotNull(jitter_ns)) / 1e6, 3) AS jitter_ms,
    count() AS intervals
FROM quillbarrow.records_buffer
WHERE time >= now() - 3600 AND event = 'stats' AND rtt_p99_ns IS NOT NULL AND rtt_max_ns > 0
GROUP BY tag, target, minute
ORDER BY tag, target, minute;

-- query: worst_port_now
-- The worst server port of each path over the last 5 minutes, from the
-- records of clients run with --per-session: each session's totals are
-- differenced as the path's are above (a session is a port and its session
-- number), summed per port, and the port with the highest loss ratio is
-- shown (the most lost, then the lowest port, among equals) with the mean
-- of its interval round trips, beside the number of ports and the path's
-- loss ratio: one bad equal-cost path shows as one lossy port among clean
-- ones.
SELECT
    tag,
    target,
    p[1].3 AS worst_port,
    p[1].4 AS sent,
    p[1].2 AS lost,
    p[1].1 AS loss_ratio,
    p[1].5 AS rtt_avg_ms,
    length(p) AS ports,
    round(if(all_sent = 0, 0, all_lost / all_sent), 6) AS path_loss_ratio
FROM
(
    SELECT
        tag,
        target,
        arraySort(x -> (-x.1, -toInt64(x.2), x.3), groupArray((loss_ratio, lost, port, sent, rtt_avg_ms))) AS p,
        sum(sent) AS all_sent,
        sum(lost) AS all_lost
    FROM
    (
        SELECT
            tag,
            target,
            port,
            sum(d.2) AS sent,
            sum(d.3) AS lost,
            round(if(sent = 0, 0, lost / sent), 6) AS loss_ratio,
            round(sum(d.4) / greatest(sum(d.5), 1) / 1e6, 3) AS rtt_avg_ms
        FROM
        (
            SELECT
                tag,
                target,
                port,
                arrayJoin(arrayMap(i -> (
                    r[i].5,
                    if(i = 1,
                       if(toUInt64(r[1].5) * 1000 >= toUInt64(now() - 300) * 1000 + r[1].2, r[1].3, 0),
                       if(r[i].2 < r[i - 1].2 OR r[i].3 < r[i - 1].3, r[i].3, toUInt64(r[i].3 - r[i - 1].3))),
                    if(i = 1,
                       if(toUInt64(r[1].5) * 1000 >= toUInt64(now() - 300) * 1000 + r[1].2, r[1].4, 0),
                       if(r[i].2 < r[i - 1].2 OR r[i].4 < r[i - 1].4, r[i].4, toUInt64(r[i].4 - r[i - 1].4))),
                    -- the interval's mean round trip, from stats records with echoes
                    if(r[i].7 = 'stats', r[i].6, 0),
                    if(r[i].7 = 'stats' AND r[i].6 > 0, 1, 0)
                ), arrayEnumerate(r))) AS d
            FROM
            (
                SELECT
                    tag,
                    target,
                    port,
                    session,
                    arraySort(groupArray((timestamp, uptime_ms, s_sent, s_lost, time, s_rtt_avg_ns, event))) AS r
                FROM quillbarrow.records_buffer
                ARRAY JOIN
                    session_port AS port,
                    session_id AS session,
                    session_sent AS s_sent,
                    session_lost AS s_lost,
                    session_rtt_avg_ns AS s_rtt_avg_ns
                WHERE time >= now() - 300
                GROUP BY tag, target, port, session
            )
        )
        GROUP BY tag, target, port
    )
    GROUP BY tag, target
)
WHERE sent > 0
ORDER BY loss_ratio DESC, rtt_avg_ms DESC, tag, target;
