-- The two-shard layout: apply on EVERY server of the cluster "quillbarrow"
-- (config.d/quillbarrow-shards.xml), after ../schema.sql:
--
--   clickhouse-client --multiquery < deploy/clickhouse/schema.sql
--   clickhouse-client --multiquery < deploy/clickhouse/shards/schema.sql
--
-- Each server keeps its shard's rows in records, behind its own Buffer
-- table, renamed here to records_shard. In its place, records_buffer becomes
-- a Distributed table over the records_shard of every shard, so the two
-- things that named records_buffer now span the cluster, unchanged:
--   * the view ingest_records, which writes into records_buffer by name:
--     every server's view sends each row to the shard of its path (tag and
--     target), whichever server the record was posted to;
--   * queries.sql: a query on any server reads every shard (the rows still
--     in each shard's buffer included) and merges the results.
-- Rows bound for another server are written to disk here and sent in the
-- background a moment later (each block of the ingest buffer, about one a
-- second, makes one file per shard); when that server is down they wait on
-- disk and go when it is back.
--
-- Run once: a second run fails at the RENAME (records_shard exists).

RENAME TABLE quillbarrow.records_buffer TO quillbarrow.records_shard;

-- Distributed(cluster, database, table, sharding key): a path (tag and
-- target; servers and single-target clients have target '') always lands on
-- the same shard, so its rows stay together.
CREATE TABLE quillbarrow.records_buffer AS quillbarrow.records_shard
ENGINE = Distributed(quillbarrow, quillbarrow, records_shard, cityHash64(tag, target));
