// The records of the station, version 5. The same tables live in the
// station's SQLite file (records.db) and, for a whole line, in PostgreSQL.
// Times are ISO 8601 UTC with milliseconds ("2026-12-10T11:30:45.123Z").
// A later release raises kRecordsSchemaVersion and migrates older files
// (PRAGMA user_version in SQLite, the meta table in both).
#pragma once

#include <string_view>

namespace station {

inline constexpr int kRecordsSchemaVersion = 5;

inline constexpr std::string_view kRecordsSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runs (
  id       TEXT PRIMARY KEY,      -- one gateway's run: <batch>-<slot>
  batch    TEXT NOT NULL,         -- one `gwtest run` or one start on the page
  station  TEXT NOT NULL,
  started  TEXT NOT NULL,
  finished TEXT,                  -- NULL while running, or when the station died
  host     TEXT NOT NULL,
  port     INTEGER NOT NULL,
  label    TEXT NOT NULL DEFAULT '',
  model    TEXT NOT NULL DEFAULT '',
  mac      TEXT NOT NULL DEFAULT '',
  outcome  TEXT                   -- pass|fail|no-reply|connection-lost|unreachable|model-mismatch|stopped
                                  -- (and from version 3: duplicate|unchecked-line)
);
CREATE TABLE IF NOT EXISTS results (
  run_id          TEXT NOT NULL REFERENCES runs(id),
  station         TEXT NOT NULL,
  mac             TEXT NOT NULL DEFAULT '',
  code            INTEGER NOT NULL,
  name            TEXT NOT NULL,
  attempt         INTEGER NOT NULL,
  outcome         TEXT NOT NULL,  -- pass|fail|no-reply|connection-lost|skipped|not-run
  data_hex        TEXT NOT NULL DEFAULT '',
  data_text       TEXT NOT NULL DEFAULT '',
  hint            TEXT NOT NULL DEFAULT '',
  started         TEXT NOT NULL,
  duration_ms     INTEGER NOT NULL,
  operator_answer TEXT,           -- yes|no|auto-yes|unattended, NULL when no operator was needed
  operator_ms     INTEGER,
  PRIMARY KEY (run_id, code, attempt)
);
CREATE INDEX IF NOT EXISTS results_by_mac ON results(mac);
CREATE INDEX IF NOT EXISTS runs_by_mac ON runs(mac);
)sql";

// Version 2: the gang an operator test ran in (the gateways of a batch that
// were sent the test together and asked about in one question), the same id
// for all of them; NULL when the test ran alone, as every result of an
// older file did.
inline constexpr std::string_view kRecordsStepTo2 = R"sql(
ALTER TABLE results ADD COLUMN gang TEXT;
)sql";

// Version 3: what a run is traced to and what the line's profile judged.
// A run keeps the serial number on the unit's label, the id of the person
// at the station, the profile it was judged by (the SHA-256 of its bytes and
// its path as given) and the station software's version (git describe); a
// result keeps every limit the profile applied with the value it judged
// ("sysversion 2.3.6, want 2.3.7"; several parted by "; ") and whether it
// passed inside the marginal band. All empty (0) where nothing was known, as
// for every row of an older file. A run may now also end `duplicate` (its
// MAC or serial belongs to another unit) or `unchecked-line` (passed, the
// line's database was out of reach for the duplicate check).
// ("limit" is a keyword of SQL: always quoted.)
inline constexpr std::string_view kRecordsStepTo3 = R"sql(
ALTER TABLE runs ADD COLUMN serial TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN operator_id TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN profile_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN profile_path TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN station_version TEXT NOT NULL DEFAULT '';
ALTER TABLE results ADD COLUMN "limit" TEXT NOT NULL DEFAULT '';
ALTER TABLE results ADD COLUMN marginal INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS runs_by_serial ON runs(serial);
)sql";

// Version 4: what leaves the station for the factory, and what it printed.
// `outbox` holds each label (later each event) to be sent, written in the
// same transaction as the end of the run that causes it and sent by a
// thread of its own, oldest first: a printer that is off loses nothing, and
// testing never waits for it. An item is `waiting` until it is sent;
// `sending` while it is on its way (a station killed right then leaves it
// so, and the next start makes it `uncertain` rather than send it twice);
// `sent`; `refused` (it can never be sent: said, kept, not tried again);
// or `skipped`: a retest's label of a unit that has its label already (one
// unit, one label; a torn one is printed again at a person's word).
// `prints` keeps every label printed, first print or reprint, with the
// person who asked for it.
inline constexpr std::string_view kRecordsStepTo4 = R"sql(
CREATE TABLE IF NOT EXISTS outbox (
  id       INTEGER PRIMARY KEY AUTOINCREMENT,
  kind     TEXT NOT NULL,                   -- label
  run_id   TEXT NOT NULL,
  target   TEXT NOT NULL,                   -- where it goes: "tcp://10.0.0.50:9100", "cups://labels"
  body     TEXT NOT NULL,                   -- JSON: what the label shows, copies, reprint, reason, operator
  created  TEXT NOT NULL,
  state    TEXT NOT NULL DEFAULT 'waiting', -- waiting|sending|sent|refused|uncertain|skipped
  attempts INTEGER NOT NULL DEFAULT 0,
  error    TEXT NOT NULL DEFAULT '',        -- why the last try failed
  done     TEXT                             -- when it was sent, refused, skipped or found uncertain
);
CREATE INDEX IF NOT EXISTS outbox_open ON outbox(state, id) WHERE state IN ('waiting', 'sending');
CREATE TABLE IF NOT EXISTS prints (
  run_id      TEXT NOT NULL,
  station     TEXT NOT NULL,
  serial      TEXT NOT NULL,
  mac         TEXT NOT NULL,
  printer     TEXT NOT NULL,
  printed     TEXT NOT NULL,
  copies      INTEGER NOT NULL,
  reprint     INTEGER NOT NULL DEFAULT 0,
  reason      TEXT NOT NULL DEFAULT '',
  operator_id TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS prints_by_serial ON prints(serial);
)sql";

// Version 5: the factory's MES and the line's rules. A run keeps the MES's
// last word on the unit at the start gate (`mes_action`: go, hold, scrap,
// rerun, or what a gate that failed took: "hold (no answer within 10 s)";
// '' when no MES was asked) and whether the unit is one of the line's golden
// units (`golden`: tested to prove the station, left out of the yields, the
// control charts and the duplicate checks). A run may now also end `held`,
// `scrapped`, `attempts-exhausted` or `golden-due`. The outbox also holds
// the events for the MES (kind `mes`); `key` is the id an item keeps over
// all its tries (an event's webhook-id), '' for a label.
inline constexpr std::string_view kRecordsStepTo5 = R"sql(
ALTER TABLE runs ADD COLUMN mes_action TEXT NOT NULL DEFAULT '';
ALTER TABLE runs ADD COLUMN golden INTEGER NOT NULL DEFAULT 0;
ALTER TABLE outbox ADD COLUMN key TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS runs_golden ON runs(station, started) WHERE golden = 1;
)sql";

} // namespace station
