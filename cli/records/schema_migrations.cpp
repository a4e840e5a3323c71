#include "cli/records/schema_migrations.h"

#include <array>

namespace tolvane::records {

namespace {

// 1: the records, the stations' presence, the messages that could not be stored, and the
// views the plant's questions use (docs/factory.md).
constexpr const char* kFirst = R"SQL(
CREATE TABLE records (
    record_id  text PRIMARY KEY,
    station    text NOT NULL,
    unit_id    text NOT NULL,
    event      text NOT NULL,
    event_time timestamptz NOT NULL,
    port       text,
    body       jsonb NOT NULL,
    stored_at  timestamptz NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX records_unit ON records (unit_id);
CREATE INDEX records_station_time ON records (station, event_time);
CREATE INDEX records_usb_serial ON records ((body->>'usb_serial')) WHERE body->>'usb_serial' IS NOT NULL;

CREATE TABLE station_presence (
    station text NOT NULL,
    run     text NOT NULL,
    state   text NOT NULL,
    since   timestamptz NOT NULL,
    body    jsonb NOT NULL,
    seen_at timestamptz NOT NULL DEFAULT clock_timestamp(),
    PRIMARY KEY (station, run, state)
);

CREATE TABLE rejected_messages (
    id      bigserial PRIMARY KEY,
    topic   text NOT NULL,
    payload bytea NOT NULL,
    reason  text NOT NULL,
    seen_at timestamptz NOT NULL DEFAULT clock_timestamp()
);

CREATE VIEW units AS
SELECT r.unit_id,
       r.station,
       r.port,
       s.event_time AS started_at,
       r.event_time AS finished_at,
       coalesce(r.body->>'usb_serial', d.body->>'usb_serial') AS usb_serial,
       coalesce(r.body->>'location', d.body->>'location') AS location,
       (d.body->>'variant')::integer AS variant,
       s.body->>'file' AS package_file,
       s.body->>'sha256' AS package_sha256,
       s.body->>'signed_version' AS release,
       (r.body->>'code')::integer AS code,
       r.body->>'text' AS result_text,
       r.body->>'cause' AS cause,
       (r.body->>'seconds')::numeric AS seconds,
       r.record_id AS result_record_id,
       r.stored_at
  FROM records r
  LEFT JOIN records s ON s.unit_id = r.unit_id AND s.event = 'start'
  LEFT JOIN records d ON d.unit_id = r.unit_id AND d.event = 'device'
 WHERE r.event = 'result';

CREATE VIEW station_yield_hourly AS
SELECT station,
       date_trunc('hour', finished_at) AS hour,
       count(*) AS units,
       count(*) FILTER (WHERE code = 0) AS passed,
       round(100.0 * count(*) FILTER (WHERE code = 0) / count(*), 1) AS yield_percent
  FROM units
 WHERE code NOT IN (130, 143)
 GROUP BY station, date_trunc('hour', finished_at);

CREATE VIEW station_offline_events AS
SELECT station, run, since AS online_since, seen_at AS offline_at, body->>'reason' AS reason
  FROM station_presence
 WHERE state = 'offline';

CREATE VIEW stations_now AS
SELECT DISTINCT ON (station) station, state, run, since, seen_at, body->>'version' AS version
  FROM station_presence
 ORDER BY station, seen_at DESC, state DESC;
)SQL";

constexpr std::array kMigrations{
    Migration{1, "records, presence, rejected messages, units and the plant's views", kFirst},
};

}  // namespace

std::span<const Migration> SchemaMigrations() { return kMigrations; }

}  // namespace tolvane::records
