-- quillbarrow records in ClickHouse (written for 18.16, works on later versions).
--
-- One table holds the records of clients and servers alike: every counter of
-- either kind is a column, and a record fills the columns it carries (the
-- others stay 0). Give servers and clients distinct tags; the tag is how
-- the queries tell paths apart.
--
-- Collectors (every quillbarrow process) insert each record as one line of
-- text into ingest, a Buffer table that passes the lines on about once a
-- second, in blocks, to ingest_lines; the view ingest_records takes the
-- records' members out of each block and writes them to records_buffer,
-- never to records: that Buffer table gathers the rows of many hosts and
-- writes them to records in a few large blocks. (Inserting JSONEachRow into
-- records_buffer directly also works, but drops the labels: 18.16 cannot
-- read a JSON object into columns whose names it does not know.)
--
-- Apply with:  clickhouse-client --multiquery < schema.sql
-- (For rows spread over two servers, apply shards/schema.sql after it on
-- each; see docs/clickhouse.md.)

CREATE DATABASE IF NOT EXISTS quillbarrow;

CREATE TABLE IF NOT EXISTS quillbarrow.records
(
    -- common to both kinds
    event String,                        -- 'stats' or 'final'
    tag String,                          -- '' when the process has no --tag
    target String DEFAULT '',            -- a --targets run's target as written in its file, else ''
    label_names Array(String),           -- that target's labels, sorted by name ...
    label_values Array(String),          -- ... and their values, in the same order
    timestamp String,                    -- as sent: RFC 3339, nine fractional digits, +00:00
    uptime_ms UInt64,
    send_error UInt64,
    recv_error UInt64,

    -- client records: counters are totals since the client started;
    -- rtt_* describe the interval (stats) or the whole run (final)
    sent UInt64,
    received UInt64,
    lost UInt64,
    duplicated UInt64,
    reordered UInt64,
    too_low UInt64,
    too_high UInt64,
    icmp_port_unreachable UInt64,
    icmp_host_unreachable UInt64,
    icmp_network_unreachable UInt64,
    rtt_avg_ns UInt64,
    rtt_min_ns UInt64,
    rtt_max_ns UInt64,
    -- with --percentiles: the interval's (or, in the final record, the run's)
    -- percentiles and jitter; NULL in records without them, so no 0 passes
    -- for a measurement (a record with them holds 0 when nothing came back)
    rtt_p50_ns Nullable(UInt64),
    rtt_p90_ns Nullable(UInt64),
    rtt_p99_ns Nullable(UInt64),
    jitter_ns Nullable(UInt64),

    -- with --per-session: one element per session, in the record's order
    -- (server-port order); empty in records without sessions
    session_port Array(UInt16),
    session_id Array(UInt32),            -- the member "session": start order from 1
    session_local_port Array(UInt16),
    session_sent Array(UInt64),
    session_received Array(UInt64),
    session_lost Array(UInt64),
    session_duplicated Array(UInt64),
    session_reordered Array(UInt64),
    session_too_low Array(UInt64),
    session_too_high Array(UInt64),
    session_send_error Array(UInt64),
    session_recv_error Array(UInt64),
    session_icmp_port_unreachable Array(UInt64),
    session_icmp_host_unreachable Array(UInt64),
    session_icmp_network_unreachable Array(UInt64),
    session_rtt_avg_ns Array(UInt64),
    session_rtt_min_ns Array(UInt64),
    session_rtt_max_ns Array(UInt64),
    session_rtt_p50_ns Array(Nullable(UInt64)),   -- NULL elements without --percentiles
    session_rtt_p90_ns Array(Nullable(UInt64)),
    session_rtt_p99_ns Array(Nullable(UInt64)),
    session_jitter_ns Array(Nullable(UInt64)),

    -- server records: totals since the server started
    packets_received UInt64,
    packets_sent UInt64,
    invalid_key UInt64,
    decode_error UInt64,

    -- derived on insert; a timestamp that cannot be parsed takes the insert time
    -- (DateTime has whole seconds: time_ns keeps the fraction)
    time DateTime MATERIALIZED ifNull(parseDateTimeBestEffortOrNull(timestamp), now()),
    time_ns UInt32 MATERIALIZED toUInt32OrZero(substring(timestamp, 21, 9))
)
ENGINE = MergeTree
PARTITION BY toYYYYMMDD(time)
ORDER BY (tag, target, time, time_ns);

-- Buffer(database, table, layers, min_time, max_time, min_rows, max_rows, min_bytes, max_bytes):
-- each of the 16 layers is written to records when all three minimums are
-- reached (5 s, 10,000 rows, 10 MB) or any maximum (60 s, 1,000,000 rows,
-- 100 MB). At 1,000 hosts posting one record per second that is about 16
-- inserts a minute instead of 60,000. Rows still in the buffer are visible to
-- queries on records_buffer, and are lost if the server is killed (a clean
-- shutdown flushes them).
--
-- The buffer stores the plain columns only and computes time and time_ns on
-- read (ALIAS); records computes and stores them when the buffer writes to it.
CREATE TABLE IF NOT EXISTS quillbarrow.records_buffer
(
    event String,
    tag String,
    target String DEFAULT '',
    label_names Array(String),
    label_values Array(String),
    timestamp String,
    uptime_ms UInt64,
    send_error UInt64,
    recv_error UInt64,
    sent UInt64,
    received UInt64,
    lost UInt64,
    duplicated UInt64,
    reordered UInt64,
    too_low UInt64,
    too_high UInt64,
    icmp_port_unreachable UInt64,
    icmp_host_unreachable UInt64,
    icmp_network_unreachable UInt64,
    rtt_avg_ns UInt64,
    rtt_min_ns UInt64,
    rtt_max_ns UInt64,
    rtt_p50_ns Nullable(UInt64),
    rtt_p90_ns Nullable(UInt64),
    rtt_p99_ns Nullable(UInt64),
    jitter_ns Nullable(UInt64),
    session_port Array(UInt16),
    session_id Array(UInt32),
    session_local_port Array(UInt16),
    session_sent Array(UInt64),
    session_received Array(UInt64),
    session_lost Array(UInt64),
    session_duplicated Array(UInt64),
    session_reordered Array(UInt64),
    session_too_low Array(UInt64),
    session_too_high Array(UInt64),
    session_send_error Array(UInt64),
    session_recv_error Array(UInt64),
    session_icmp_port_unreachable Array(UInt64),
    session_icmp_host_unreachable Array(UInt64),
    session_icmp_network_unreachable Array(UInt64),
    session_rtt_avg_ns Array(UInt64),
    session_rtt_min_ns Array(UInt64),
    session_rtt_max_ns Array(UInt64),
    session_rtt_p50_ns Array(Nullable(UInt64)),
    session_rtt_p90_ns Array(Nullable(UInt64)),
    session_rtt_p99_ns Array(Nullable(UInt64)),
    session_jitter_ns Array(Nullable(UInt64)),
    packets_received UInt64,
    packets_sent UInt64,
    invalid_key UInt64,
    decode_error UInt64,
    -- computed on read, so queries on the buffer see fresh rows with their time
    time DateTime ALIAS ifNull(parseDateTimeBestEffortOrNull(timestamp), now()),
    time_ns UInt32 ALIAS toUInt32OrZero(substring(timestamp, 21, 9))
)
ENGINE = Buffer(quillbarrow, records, 16, 5, 60, 10000, 1000000, 10000000, 100000000);

-- The records as they leave the ingest buffer: one JSON record per line. The
-- Null engine keeps nothing: the view below receives every block.
CREATE TABLE IF NOT EXISTS quillbarrow.ingest_lines
(
    line String
)
ENGINE = Null;

-- Takes each record's members out of its line and inserts them into
-- records_buffer. A member the record lacks gives '' or 0, so the records of
-- servers and of single-target clients land as they always did (target '',
-- no labels); a member the table does not know is ignored.
--
-- The labels object ({"name": "value", ...}, string values only) is cut out
-- first: a label may be called "event" or "sent", and visitParam* takes the
-- first key of that name it finds. Its pairs become the two arrays; each
-- value is unescaped by reading it back as a JSON string. Every pattern
-- reads JSON strings whole ("(?:[^"\\]|\\.)*"), so quotes, braces or commas
-- inside a value cannot shift them. (18.16 has no JSONExtract*, and its
-- visitParamExtractRaw loses count on a brace or an escaped backslash inside
-- a string.)
--
-- The sessions array (--per-session) is cut out next: its objects repeat the
-- record's counters, and "too_high" or "too_low" of the first session come
-- before the record's own in the text. Its objects hold numbers only, so
-- [^]] and [^}] find their ends; each member becomes one array. The
-- percentiles (--percentiles) are NULL when the record lacks them.
CREATE MATERIALIZED VIEW IF NOT EXISTS quillbarrow.ingest_records TO quillbarrow.records_buffer AS
WITH
    extract(line, '"labels":(\\{(?:"(?:[^"\\\\]|\\\\.)*":"(?:[^"\\\\]|\\\\.)*",?)*\\})') AS labels,
    replaceRegexpOne(line, '"labels":\\{(?:"(?:[^"\\\\]|\\\\.)*":"(?:[^"\\\\]|\\\\.)*",?)*\\}', '"labels":{}') AS no_labels,
    extractAll(extract(no_labels, '"sessions":(\\[[^\\]]*\\])'), '\\{[^}]*\\}') AS sessions,
    replaceRegexpOne(no_labels, '"sessions":\\[[^\\]]*\\]', '"sessions":[]') AS rest
SELECT
    visitParamExtractString(rest, 'event') AS event,
    visitParamExtractString(rest, 'tag') AS tag,
    visitParamExtractString(rest, 'target') AS target,
    extractAll(labels, '"((?:[^"\\\\]|\\\\.)*)":"(?:[^"\\\\]|\\\\.)*"') AS label_names,
    arrayMap(v -> visitParamExtractString(concat('{"v":"', v, '"}'), 'v'),
             extractAll(labels, '"(?:[^"\\\\]|\\\\.)*":"((?:[^"\\\\]|\\\\.)*)"')) AS label_values,
    visitParamExtractString(rest, 'timestamp') AS timestamp,
    visitParamExtractUInt(rest, 'uptime_ms') AS uptime_ms,
    visitParamExtractUInt(rest, 'send_error') AS send_error,
    visitParamExtractUInt(rest, 'recv_error') AS recv_error,
    visitParamExtractUInt(rest, 'sent') AS sent,
    visitParamExtractUInt(rest, 'received') AS received,
    visitParamExtractUInt(rest, 'lost') AS lost,
    visitParamExtractUInt(rest, 'duplicated') AS duplicated,
    visitParamExtractUInt(rest, 'reordered') AS reordered,
    visitParamExtractUInt(rest, 'too_low') AS too_low,
    visitParamExtractUInt(rest, 'too_high') AS too_high,
    visitParamExtractUInt(rest, 'icmp_port_unreachable') AS icmp_port_unreachable,
    visitParamExtractUInt(rest, 'icmp_host_unreachable') AS icmp_host_unreachable,
    visitParamExtractUInt(rest, 'icmp_network_unreachable') AS icmp_network_unreachable,
    visitParamExtractUInt(rest, 'rtt_avg_ns') AS rtt_avg_ns,
    visitParamExtractUInt(rest, 'rtt_min_ns') AS rtt_min_ns,
    visitParamExtractUInt(rest, 'rtt_max_ns') AS rtt_max_ns,
    if(visitParamHas(rest, 'rtt_p50_ns'), visitParamExtractUInt(rest, 'rtt_p50_ns'), NULL) AS rtt_p50_ns,
    if(visitParamHas(rest, 'rtt_p90_ns'), visitParamExtractUInt(rest, 'rtt_p90_ns'), NULL) AS rtt_p90_ns,
    if(visitParamHas(rest, 'rtt_p99_ns'), visitParamExtractUInt(rest, 'rtt_p99_ns'), NULL) AS rtt_p99_ns,
    if(visitParamHas(rest, 'jitter_ns'), visitParamExtractUInt(rest, 'jitter_ns'), NULL) AS jitter_ns,
    arrayMap(s -> toUInt16(visitParamExtractUInt(s, 'port')), sessions) AS session_port,
    arrayMap(s -> toUInt32(visitParamExtractUInt(s, 'session')), sessions) AS session_id,
    arrayMap(s -> toUInt16(visitParamExtractUInt(s, 'local_port')), sessions) AS session_local_port,
    arrayMap(s -> visitParamExtractUInt(s, 'sent'), sessions) AS session_sent,
    arrayMap(s -> visitParamExtractUInt(s, 'received'), sessions) AS session_received,
    arrayMap(s -> visitParamExtractUInt(s, 'lost'), sessions) AS session_lost,
    arrayMap(s -> visitParamExtractUInt(s, 'duplicated'), sessions) AS session_duplicated,
    arrayMap(s -> visitParamExtractUInt(s, 'reordered'), sessions) AS session_reordered,
    arrayMap(s -> visitParamExtractUInt(s, 'too_low'), sessions) AS session_too_low,
    arrayMap(s -> visitParamExtractUInt(s, 'too_high'), sessions) AS session_too_high,
    arrayMap(s -> visitParamExtractUInt(s, 'send_error'), sessions) AS session_send_error,
    arrayMap(s -> visitParamExtractUInt(s, 'recv_error'), sessions) AS session_recv_error,
    arrayMap(s -> visitParamExtractUInt(s, 'icmp_port_unreachable'), sessions) AS session_icmp_port_unreachable,
    arrayMap(s -> visitParamExtractUInt(s, 'icmp_host_unreachable'), sessions) AS session_icmp_host_unreachable,
    arrayMap(s -> visitParamExtractUInt(s, 'icmp_network_unreachable'), sessions) AS session_icmp_network_unreachable,
    arrayMap(s -> visitParamExtractUInt(s, 'rtt_avg_ns'), sessions) AS session_rtt_avg_ns,
    arrayMap(s -> visitParamExtractUInt(s, 'rtt_min_ns'), sessions) AS session_rtt_min_ns,
    arrayMap(s -> visitParamExtractUInt(s, 'rtt_max_ns'), sessions) AS session_rtt_max_ns,
    arrayMap(s -> if(visitParamHas(s, 'rtt_p50_ns'), visitParamExtractUInt(s, 'rtt_p50_ns'), NULL), sessions) AS session_rtt_p50_ns,
    arrayMap(s -> if(visitParamHas(s, 'rtt_p90_ns'), visitParamExtractUInt(s, 'rtt_p90_ns'), NULL), sessions) AS session_rtt_p90_ns,
    arrayMap(s -> if(visitParamHas(s, 'rtt_p99_ns'), visitParamExtractUInt(s, 'rtt_p99_ns'), NULL), sessions) AS session_rtt_p99_ns,
    arrayMap(s -> if(visitParamHas(s, 'jitter_ns'), visitParamExtractUInt(s, 'jitter_ns'), NULL), sessions) AS session_jitter_ns,
    visitParamExtractUInt(rest, 'packets_received') AS packets_received,
    visitParamExtractUInt(rest, 'packets_sent') AS packets_sent,
    visitParamExtractUInt(rest, 'invalid_key') AS invalid_key,
    visitParamExtractUInt(rest, 'decode_error') AS decode_error
FROM quillbarrow.ingest_lines;

-- Where the collectors post: each record one line, read as CSV with a
-- delimiter no JSON text holds raw (byte 0x01; the URL in collector.json sets
-- it), so the line is one String, unchanged. The view costs about as much per
-- insert as per block, so this buffer hands the lines on in blocks: each of
-- its 4 layers is passed to ingest_lines 1 s after its first line (or at
-- 100,000 lines). A row reaches records_buffer, and the queries, that much
-- later; lines still here are lost if the server is killed (a clean shutdown
-- flushes them).
CREATE TABLE IF NOT EXISTS quillbarrow.ingest
(
    line String
)
ENGINE = Buffer(quillbarrow, ingest_lines, 4, 1, 2, 1, 100000, 1, 100000000);
