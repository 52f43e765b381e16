-- quillbarrow records in ClickHouse (written for 18.16, works on later versions).
--
-- One table holds the records of clients and servers alike: every counter of
-- either kind is a column, and a record fills the columns it carries (the
-- others stay 0). Give servers and clients distinct tags; the tag is how
-- the queries tell paths apart.
--
-- Collectors (every quillbarrow process) insert into records_buffer, never
-- into records: the Buffer table gathers the one-row inserts of many hosts
-- and writes them to records in a few large blocks.
--
-- Apply with:  clickhouse-client --multiquery < schema.sql

CREATE DATABASE IF NOT EXISTS quillbarrow;

CREATE TABLE IF NOT EXISTS quillbarrow.records
(
    -- common to both kinds
    event String,                        -- 'stats' or 'final'
    tag String,                          -- '' when the process has no --tag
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
ORDER BY (tag, time, time_ns);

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
    packets_received UInt64,
    packets_sent UInt64,
    invalid_key UInt64,
    decode_error UInt64,
    -- computed on read, so queries on the buffer see fresh rows with their time
    time DateTime ALIAS ifNull(parseDateTimeBestEffortOrNull(timestamp), now()),
    time_ns UInt32 ALIAS toUInt32OrZero(substring(timestamp, 21, 9))
)
ENGINE = Buffer(quillbarrow, records, 16, 5, 60, 10000, 1000000, 10000000, 100000000);
