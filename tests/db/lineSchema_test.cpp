// The line database's layout: created on first use, an older release
// migrated with its rows kept, a newer one or a foreign database refused,
// and stations that start at once creating it once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "line/layout.h"
#include "pgCluster.h"

using namespace station::line;

namespace {

// The layout of a database, column for column (in order) and index for
// index, as one text.
const char *const kLayoutSql =
    "SELECT string_agg(x, '|' ORDER BY x) FROM ("
    "SELECT table_name || '.' || lpad(ordinal_position::text, 2, '0') || ' ' || column_name || ' ' || "
    "data_type || ' ' || is_nullable || ' ' || coalesce(column_default, '') AS x FROM information_schema.columns "
    "WHERE table_schema = 'public' UNION ALL SELECT indexdef FROM pg_indexes WHERE schemaname = 'public') AS t";

// Fixture that gives each test a cluster with an empty database named "line". Tests that need a
// second database create it themselves through the same cluster.
class LineSchema : public ::testing::Test {
protected:
    // The ASSERTs here end the test at once if the cluster is not up or the database cannot be
    // made, so no test body runs against a half-built setup.
    void SetUp() override
    {
        ASSERT_TRUE(cluster.ready()) << cluster.error();
        ASSERT_TRUE(cluster.createDatabase("line")) << cluster.error();
    }
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
    // returning void. A failed connect is recorded and the connection is still returned, so the
    // caller goes on and fails at its first use.
    PgConn connect()
    {
        // Starts as kUnreachable so the check below passes only if connect reports kConnected.
        Reach reach = Reach::kUnreachable;
        std::string error;
        PgConn conn = PgConn::connect(cluster.url("line"), "test", reach, error);
        EXPECT_EQ(reach, Reach::kConnected) << error;
        return conn;
    }
    // Constructed afresh for each test along with the fixture, so databases made by one test are
    // not seen by the next.
    sandbox::PgCluster cluster;
};

TEST_F(LineSchema, FreshDatabaseGetsTheCurrentLayout)
{
    PgConn conn = connect();
    const LineInfo info = ensureLineSchema(conn);
    EXPECT_EQ(info.schemaVersion, kLineSchemaVersion);
    EXPECT_EQ(info.migratedFrom, -1);
    // 36 is the length of a UUID in its hyphenated text form (8-4-4-4-12 plus four hyphens), so
    // the line id is checked for shape but not for value.
    EXPECT_EQ(info.lineId.size(), 36u) << info.lineId;
    EXPECT_EQ(cluster.query("line", "SELECT value FROM meta WHERE key = 'schema_version'"), "5");
    // The keys that make forwarding idempotent, and the lookups by MAC and
    // serial number.
    const auto primaryKey = [&](const std::string &table) {
        // Unnesting indkey WITH ORDINALITY and ordering by k.n lists the key's columns in key
        // order, so the expected strings check column order as well as membership.
        return cluster.query("line", "SELECT string_agg(a.attname, ',' ORDER BY k.n) FROM pg_index i "
                                     "CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, n) "
                                     "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
                                     "WHERE i.indrelid = '" +
                                         table + "'::regclass AND i.indisprimary");
    };
    // Attempt is part of the key, so a retried code is a new row while the same attempt forwarded
    // twice collides.
    EXPECT_EQ(primaryKey("results"), "station,run_id,code,attempt");
    // Printed time and printer are in the key, so two prints of one run are told apart while a
    // resent print collides.
    EXPECT_EQ(primaryKey("prints"), "station,run_id,printed,printer");
    // A count of 5 means every one of the five named indexes exists; a missing or misnamed one
    // lowers it.
    EXPECT_EQ(cluster.query("line", "SELECT count(*) FROM pg_indexes WHERE indexname IN "
                                    "('results_by_mac', 'runs_by_mac', 'runs_by_started', 'runs_by_serial', "
                                    "'prints_by_serial')"),
              "5");

    // A second station opening it finds it as it is.
    PgConn other = connect();
    // A second call on a database already at the current layout reports the current version in
    // migratedFrom, not -1. The same lineId shows the id is read back from meta rather than made
    // anew.
    const LineInfo again = ensureLineSchema(other);
    EXPECT_EQ(again.migratedFrom, kLineSchemaVersion);
    EXPECT_EQ(again.lineId, info.lineId);
}

TEST_F(LineSchema, FirstPublicLayoutIsMigratedWithItsRows)
{
    // Builds the release-0 layout straight from its SQL text, with no call to ensureLineSchema, so
    // the migration starts from exactly that layout.
    ASSERT_TRUE(cluster.exec("line", std::string(kLineSchemaV0))) << cluster.error();
    ASSERT_TRUE(cluster.exec("line", "INSERT INTO runs (station, id, batch, started, host, port, model, mac) VALUES "
                                     "('st1', 'st1-b-0', 'st1-b', '2026-12-10T11:30:45.123Z', '10.0.0.2', 6666, "
                                     "'GWM0202', '02:47:57:04:04:00');"
                                     "INSERT INTO results (station, run_id, mac, code, name, attempt, outcome, "
                                     "started, duration_ms) VALUES ('st1', 'st1-b-0', '02:47:57:04:04:00', 1, "
                                     "'mac', 1, 'pass', '2026-12-10T11:30:46Z', 12)"))
        << cluster.error();
    // The first layout has no failure hint, no gang, no trace of the run and
    // no limits.
    EXPECT_EQ(cluster.query("line", "SELECT count(*) FROM information_schema.columns WHERE column_name IN "
                                    "('hint', 'gang', 'serial', 'operator_id', 'profile_hash', 'profile_path', "
                                    "'station_version', 'limit', 'marginal')"),
              "0");

    // The connection is opened only after the old rows exist, so the migration has to carry them.
    PgConn conn = connect();
    const LineInfo info = ensureLineSchema(conn);
    // 0 is the version found before migrating, which tells a migration apart from a fresh build
    // (-1).
    EXPECT_EQ(info.migratedFrom, 0);
    EXPECT_EQ(info.schemaVersion, kLineSchemaVersion);
    EXPECT_EQ(cluster.query("line", "SELECT value FROM meta WHERE key = 'schema_version'"), "5");
    // The old rows: no hint, it ran alone, no limits; the run untraced.
    EXPECT_EQ(cluster.query("line", "SELECT count(*) || ':' || min(hint) || ':' || min(name) || ':' || "
                                    "count(gang) || ':' || min(\"limit\") || ':' || bool_or(marginal) FROM results"),
              "1::mac:0::false");
    // In PostgreSQL, text || NULL is NULL, so getting "GWM0202:::::" rather than an empty result
    // shows each of the five added run columns is an empty string and not NULL.
    EXPECT_EQ(cluster.query("line", "SELECT model || ':' || serial || ':' || operator_id || ':' || profile_hash || "
                                    "':' || profile_path || ':' || station_version FROM runs"),
              "GWM0202:::::");
    // The started index was not in release 0, so finding it shows the migration added it.
    EXPECT_EQ(cluster.query("line", "SELECT count(*) FROM pg_indexes WHERE indexname = 'runs_by_started'"), "1");
    // The same layout as a fresh database's, column for column and index for
    // index: both are built by the same steps.
    const std::string layoutSql = kLayoutSql;
    // A second, untouched database is built by ensureLineSchema to give the reference layout.
    ASSERT_TRUE(cluster.createDatabase("fresh")) << cluster.error();
    {
        Reach reach = Reach::kUnreachable;
        std::string error;
        PgConn fresh = PgConn::connect(cluster.url("fresh"), "test", reach, error);
        ASSERT_EQ(reach, Reach::kConnected) << error;
        // -1 confirms this database was built from nothing and not migrated.
        EXPECT_EQ(ensureLineSchema(fresh).migratedFrom, -1);
    }
    // Each column entry carries its ordinal position padded to two digits by lpad. The text sort
    // then puts "09" before "15", and the finds below pin where each added column sits.
    std::string freshLayout = cluster.query("fresh", layoutSql);
    EXPECT_NE(freshLayout.find("results.15 hint text NO"), std::string::npos) << freshLayout;
    EXPECT_NE(freshLayout.find("results.16 gang text YES"), std::string::npos) << freshLayout;
    // A text default of the empty string shows in information_schema as ''::text, which is what
    // the pattern matches.
    EXPECT_NE(freshLayout.find("results.17 limit text NO ''::text"), std::string::npos) << freshLayout;
    EXPECT_NE(freshLayout.find("results.18 marginal boolean NO false"), std::string::npos) << freshLayout;
    EXPECT_NE(freshLayout.find("runs.13 serial text NO ''::text"), std::string::npos) << freshLayout;
    EXPECT_NE(freshLayout.find("runs.17 station_version text NO ''::text"), std::string::npos) << freshLayout;
    // Equal text means the migrated database matches the fresh one in column positions, types,
    // nullability, defaults and index definitions. Because ADD COLUMN appends, this holds only if
    // the migration adds columns in the same order as the fresh build.
    EXPECT_EQ(cluster.query("line", layoutSql), freshLayout);

    // And the migrated database takes the current rows.
    EXPECT_TRUE(cluster.exec("line", "INSERT INTO results (station, run_id, code, name, attempt, outcome, hint, "
                                     "started, duration_ms, gang, \"limit\", marginal) VALUES ('st1', 'st1-b-0', "
                                     "2, 'sysversion', 1, 'fail', 'check the image', now(), 3, 'st1-b-g1', "
                                     "'sysversion 2.3.6, want 2.3.7', false)"))
        << cluster.error();
}

// A database as release 2 left it, rows and all: taken to the current
// layout with every value of every row kept and the new columns empty (a
// run untraced, a result no profile judged), then the layout of a fresh
// database, and it takes the current rows.
TEST_F(LineSchema, ReleaseTwoIsMigratedWithEveryValueKept)
{
    // Release 2: the first public layout and the two steps after it.
    ASSERT_TRUE(cluster.exec(
        "line", std::string(kLineSchemaV0) +
                    "ALTER TABLE results ADD COLUMN hint TEXT NOT NULL DEFAULT '';"
                    "CREATE INDEX runs_by_started ON runs (started);"
                    "ALTER TABLE results ADD COLUMN gang TEXT;"
                    "UPDATE meta SET value = '2' WHERE key = 'schema_version';"
                    "INSERT INTO runs (station, id, batch, started, finished, host, port, label, model, mac, outcome) "
                    "VALUES ('st1', 'st1-b-0', 'st1-b', '2026-12-10T11:30:45.123Z', '2026-12-10T11:31:45.123Z', "
                    "'10.0.0.2', 6667, 'A1', 'GWM0202', '02:47:57:04:04:00', 'fail');"
                    "INSERT INTO results (station, run_id, mac, code, name, attempt, outcome, data_hex, data_text, "
                    "hint, started, duration_ms, operator_answer, operator_ms, gang) VALUES ('st1', 'st1-b-0', "
                    "'02:47:57:04:04:00', 1793, 'led-power', 2, 'fail', '00', 'off', 'check the LED', "
                    "'2026-12-10T11:30:46Z', 900, 'no', 700, 'st1-b-g1')"))
        << cluster.error();
    // to_jsonb turns each row into an object keyed by column name. Columns added after release 2
    // are removed, so the before and after texts compare only the values release 2 stored.
    const std::string runsSql = "SELECT string_agg((to_jsonb(u) - 'serial' - 'operator_id' - 'profile_hash' - "
                                "'profile_path' - 'station_version' - 'mes_action' - 'golden')::text, ',') FROM runs u";
    // Removes the two result columns added after release 2, for the same before and after
    // comparison.
    const std::string resultsSql = "SELECT string_agg((to_jsonb(r) - 'limit' - 'marginal')::text, ',') FROM results r";
    const std::string runsBefore = cluster.query("line", runsSql);
    const std::string resultsBefore = cluster.query("line", resultsSql);
    // Checks that the captured text really holds the inserted values, so an empty or NULL result
    // cannot make the later equality pass trivially. jsonb text output puts a space after each
    // colon, hence the pattern.
    ASSERT_NE(runsBefore.find("\"outcome\": \"fail\""), std::string::npos) << runsBefore;
    ASSERT_NE(resultsBefore.find("\"gang\": \"st1-b-g1\""), std::string::npos) << resultsBefore;

    PgConn conn = connect();
    const LineInfo info = ensureLineSchema(conn);
    // 2 is the version the meta row was set to in the setup above.
    EXPECT_EQ(info.migratedFrom, 2);
    EXPECT_EQ(info.schemaVersion, kLineSchemaVersion);
    EXPECT_EQ(cluster.query("line", runsSql), runsBefore);
    EXPECT_EQ(cluster.query("line", resultsSql), resultsBefore);
    // Four colons and no values: each of the five trace columns is an empty string, not NULL,
    // because concatenating a NULL would make the whole result NULL.
    EXPECT_EQ(cluster.query("line", "SELECT serial || ':' || operator_id || ':' || profile_hash || ':' || "
                                    "profile_path || ':' || station_version FROM runs"),
              "::::");
    // A boolean concatenated to text reads as "false", so ":false" means an empty limit and
    // marginal set to false.
    EXPECT_EQ(cluster.query("line", "SELECT \"limit\" || ':' || marginal FROM results"), ":false");

    // Reference database for the layout comparison below.
    ASSERT_TRUE(cluster.createDatabase("fresh")) << cluster.error();
    {
        Reach reach = Reach::kUnreachable;
        std::string error;
        PgConn fresh = PgConn::connect(cluster.url("fresh"), "test", reach, error);
        ASSERT_EQ(reach, Reach::kConnected) << error;
        EXPECT_EQ(ensureLineSchema(fresh).migratedFrom, -1);
    }
    // Same check as in the release-0 test: the migrated and fresh layouts must match entry for
    // entry.
    EXPECT_EQ(cluster.query("line", kLayoutSql), cluster.query("fresh", kLayoutSql));

    // Writing the trace columns and a 'duplicate' outcome, and inserting a result with a limit and
    // the marginal flag, shows the migrated tables accept rows as the current station writes them.
    EXPECT_TRUE(cluster.exec("line", "UPDATE runs SET serial = 'GW00001234', operator_id = 'op-7', outcome = "
                                     "'duplicate' WHERE id = 'st1-b-0';"
                                     "INSERT INTO results (station, run_id, code, name, attempt, outcome, started, "
                                     "duration_ms, \"limit\", marginal) VALUES ('st1', 'st1-b-0', 259, 'ping-host', "
                                     "1, 'pass', now(), 3312, 'ping-host 3.312 s, want <= 3.5 s', true)"))
        << cluster.error();
}

// A database as release 3 left it, stations' rows and all: taken to release
// 4 with every row as it was, the prints table empty, and then the layout
// of a fresh database. The prints' key stores a print sent twice once and
// tells two prints of one run apart.
TEST_F(LineSchema, ReleaseThreeIsMigratedWithItsRowsAndTakesPrints)
{
    // Release 3: the first public layout and the three steps after it.
    ASSERT_TRUE(cluster.exec(
        "line",
        std::string(kLineSchemaV0) +
            "ALTER TABLE results ADD COLUMN hint TEXT NOT NULL DEFAULT '';"
            "CREATE INDEX runs_by_started ON runs (started);"
            "ALTER TABLE results ADD COLUMN gang TEXT;"
            "ALTER TABLE runs ADD COLUMN serial TEXT NOT NULL DEFAULT '';"
            "ALTER TABLE runs ADD COLUMN operator_id TEXT NOT NULL DEFAULT '';"
            "ALTER TABLE runs ADD COLUMN profile_hash TEXT NOT NULL DEFAULT '';"
            "ALTER TABLE runs ADD COLUMN profile_path TEXT NOT NULL DEFAULT '';"
            "ALTER TABLE runs ADD COLUMN station_version TEXT NOT NULL DEFAULT '';"
            "ALTER TABLE results ADD COLUMN \"limit\" TEXT NOT NULL DEFAULT '';"
            "ALTER TABLE results ADD COLUMN marginal BOOLEAN NOT NULL DEFAULT false;"
            "CREATE INDEX runs_by_serial ON runs (serial);"
            "UPDATE meta SET value = '3' WHERE key = 'schema_version';"
            "INSERT INTO meta (key, value) VALUES ('line_id', 'b5a7c3c4-0d5e-4a8f-9a53-1f1c2d3e4f50');"
            "INSERT INTO runs (station, id, batch, started, finished, host, port, label, model, mac, outcome, "
            "serial, operator_id, profile_hash, profile_path, station_version) VALUES "
            "('st1', 'st1-b-0', 'st1-b', '2026-12-10T11:30:45.123Z', '2026-12-10T11:31:45.123Z', '10.0.0.2', 6667, "
            "'A1', 'GWM0202', '02:47:57:04:04:00', 'pass', 'GW00001234', 'op-7', 'cafe', '/etc/gwtest/line.toml', "
            "'v2.1'), "
            "('st2', 'st2-b-0', 'st2-b', '2026-12-10T11:32:00Z', NULL, '10.0.0.3', 6666, '', '', '', NULL, '', '', "
            "'', '', '');"
            "INSERT INTO results (station, run_id, mac, code, name, attempt, outcome, data_hex, data_text, hint, "
            "started, duration_ms, operator_answer, operator_ms, gang, \"limit\", marginal) VALUES ('st1', "
            "'st1-b-0', '02:47:57:04:04:00', 259, 'ping-host', 1, 'pass', '', '', '', '2026-12-10T11:30:46Z', "
            "3312, NULL, NULL, NULL, 'ping-host 3.312 s, want <= 3.5 s', true), ('st1', 'st1-b-0', "
            "'02:47:57:04:04:00', 1793, 'led-power', 1, 'pass', '00', 'on', '', '2026-12-10T11:30:50Z', 900, "
            "'yes', 700, 'st1-b-g1', '', false)"))
        << cluster.error();
    // The columns of later releases aside (checked below).
    const std::string rowsSql = "SELECT (SELECT string_agg((to_jsonb(u) - 'mes_action' - 'golden')::text, ',' "
                                "ORDER BY station, id) FROM runs u) "
                                "|| '#' || (SELECT string_agg(to_jsonb(r)::text, ',' ORDER BY station, run_id, code) "
                                "FROM results r) || '#' || (SELECT string_agg(key || '=' || value, ',' ORDER BY key) "
                                "FROM meta WHERE key <> 'schema_version')";
    // The snapshot includes every meta row except schema_version, so a changed or lost line_id
    // would also show as a difference.
    const std::string before = cluster.query("line", rowsSql);
    // Guards against an empty snapshot making the later equality pass trivially.
    ASSERT_NE(before.find("\"marginal\": true"), std::string::npos) << before;
    // to_regclass returns NULL for a table that does not exist, so "t" confirms prints is absent
    // before the migration.
    ASSERT_EQ(cluster.query("line", "SELECT to_regclass('prints') IS NULL"), "t");

    PgConn conn = connect();
    const LineInfo info = ensureLineSchema(conn);
    EXPECT_EQ(info.migratedFrom, 3);
    EXPECT_EQ(info.schemaVersion, kLineSchemaVersion);
    // The line_id stored by release 3 must come back unchanged, not be replaced by a new one.
    EXPECT_EQ(info.lineId, "b5a7c3c4-0d5e-4a8f-9a53-1f1c2d3e4f50"); // the spools' marks stay good
    EXPECT_EQ(cluster.query("line", "SELECT value FROM meta WHERE key = 'schema_version'"), "5");
    EXPECT_EQ(cluster.query("line", rowsSql), before);
    // The migration creates prints but copies nothing into it.
    EXPECT_EQ(cluster.query("line", "SELECT count(*) FROM prints"), "0");
    // There are two rows, one per station, and each reads ":false": an empty mes_action and golden
    // set to false on the existing runs.
    EXPECT_EQ(cluster.query("line", "SELECT string_agg(mes_action || ':' || golden, ',') FROM runs"), ":false,:false");

    ASSERT_TRUE(cluster.createDatabase("fresh")) << cluster.error();
    {
        Reach reach = Reach::kUnreachable;
        std::string error;
        PgConn fresh = PgConn::connect(cluster.url("fresh"), "test", reach, error);
        ASSERT_EQ(reach, Reach::kConnected) << error;
        EXPECT_EQ(ensureLineSchema(fresh).migratedFrom, -1);
    }
    // The reference layout comes from a freshly built database, as in the tests above.
    const std::string freshLayout = cluster.query("fresh", kLayoutSql);
    // The printed column is a timestamp with time zone and NOT NULL, so it can be part of the
    // primary key.
    EXPECT_NE(freshLayout.find("prints.06 printed timestamp with time zone NO"), std::string::npos) << freshLayout;
    EXPECT_NE(freshLayout.find("prints.08 reprint boolean NO false"), std::string::npos) << freshLayout;
    EXPECT_NE(freshLayout.find("CREATE INDEX prints_by_serial ON public.prints USING btree (serial)"),
              std::string::npos)
        << freshLayout;
    // The migrated layout must equal the fresh one, prints table and index included.
    EXPECT_EQ(cluster.query("line", kLayoutSql), freshLayout);

    // The first print of a unit, the same print again, and its reprint.
    const std::string insert = "INSERT INTO prints (station, run_id, serial, mac, printer, printed, copies, reprint, "
                               "reason, operator_id) VALUES ";
    // The first print of the unit. Its printed time together with the station, run and printer
    // makes up the key.
    const std::string first = "('st1', 'st1-b-0', 'GW00001234', '02:47:57:04:04:00', 'tcp://10.0.0.50:9100', "
                              "'2026-12-10T11:31:46.001Z', 1, false, '', 'op-7')";
    // Written one hour ahead with a +01:00 offset, this is the same instant as first. timestamptz
    // stores the instant, so the key is equal and the row counts as a resend.
    const std::string again = "('st1', 'st1-b-0', 'GW00001234', '02:47:57:04:04:00', 'tcp://10.0.0.50:9100', "
                              "'2026-12-10T12:31:46.001+01:00', 1, false, '', 'op-7')"; // the same moment
    // A later printed time gives a distinct key, so the reprint is kept next to the first print.
    const std::string reprint = "('st1', 'st1-b-0', 'GW00001234', '02:47:57:04:04:00', 'tcp://10.0.0.50:9100', "
                                "'2026-12-10T11:50:00.000Z', 2, true, 'label torn', 'op-9')";
    // Names the primary key's columns; PostgreSQL accepts this target only because a unique index
    // on exactly these columns exists.
    const std::string onConflict = " ON CONFLICT (station, run_id, printed, printer) DO NOTHING";
    EXPECT_TRUE(cluster.exec("line", insert + first + onConflict)) << cluster.error();
    // One statement carries the resend, which is dropped by the conflict clause, and the reprint,
    // which is inserted.
    EXPECT_TRUE(cluster.exec("line", insert + again + ", " + reprint + onConflict)) << cluster.error();
    // Without ON CONFLICT the duplicate key is an error, so exec returns false and nothing is
    // added.
    EXPECT_FALSE(cluster.exec("line", insert + first)); // the key holds without the clause too
    // Two rows ordered by printed time. The first has an empty reason, which leaves a trailing
    // space before the comma.
    EXPECT_EQ(cluster.query("line", "SELECT string_agg(copies || ' ' || reprint || ' ' || reason, ',' ORDER BY "
                                    "printed) FROM prints WHERE serial = 'GW00001234'"),
              "1 false ,2 true label torn");
}

// Each case starts from a current-layout database and then tampers with its meta row. The call
// must throw with the given message and must leave meta as it was.
TEST_F(LineSchema, NewerOrForeignLayoutIsRefusedUntouched)
{
    // Pairs the SQL that tampers with meta with a fragment the error message must contain.
    struct Case {
        const char *setup;
        const char *message;
    };
    // clang-format off
    const Case cases[] = {
        {"UPDATE meta SET value = '6' WHERE key = 'schema_version'", "newer than this gwtest knows"},
        {"DELETE FROM meta WHERE key = 'schema_version'", "not a line records database"},
        {"UPDATE meta SET value = 'one' WHERE key = 'schema_version'", "not a line records database"},
    };
    // clang-format on
    for (const auto &c : cases) {
        // Adds the case's setup SQL to any failure message inside the loop.
        SCOPED_TRACE(c.setup);
        // Dropped from the "postgres" database because a database cannot be dropped over a
        // connection to itself. FORCE ends any connections still open, which lets each case start
        // clean.
        ASSERT_TRUE(cluster.exec("postgres", "DROP DATABASE IF EXISTS line WITH (FORCE)")) << cluster.error();
        ASSERT_TRUE(cluster.createDatabase("line")) << cluster.error();
        {
            PgConn conn = connect();
            // The scoped connection is closed before the tampering below.
            ensureLineSchema(conn);
        }
        ASSERT_TRUE(cluster.exec("line", c.setup)) << cluster.error();
        // Snapshot of meta, used after the refused call to show nothing was written.
        const std::string before = cluster.query("line", "SELECT string_agg(key || '=' || value, ',' ORDER BY key) "
                                                         "FROM meta");
        PgConn conn = connect();
        try {
            ensureLineSchema(conn);
            // Reached only if ensureLineSchema returned normally.
            ADD_FAILURE() << "accepted";
        } catch (const std::exception &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // An unchanged meta shows the refusal happened before any write.
        EXPECT_EQ(cluster.query("line", "SELECT string_agg(key || '=' || value, ',' ORDER BY key) FROM meta"), before);
    }
}

// Eight threads open their own connections and call ensureLineSchema on an empty database at the
// same time. All must succeed and agree on one line id.
TEST_F(LineSchema, StationsStartingAtOnceCreateItOnce)
{
    constexpr int kStations = 8;
    std::vector<std::string> ids(kStations);
    std::vector<std::string> errors(kStations);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStations; ++i) {
        // Captures i by value and everything else by reference. Each thread writes only its own
        // slot of ids and errors, so the threads share no written element.
        threads.emplace_back([&, i] {
            Reach reach = Reach::kUnreachable;
            // A connect error is written into errors[i], so a failed connection also fails the
            // empty-error check below.
            PgConn conn = PgConn::connect(cluster.url("line"), "test", reach, errors[i]);
            try {
                ids[i] = ensureLineSchema(conn).lineId;
            } catch (const std::exception &e) {
                // Replaces any connect message with the exception text, so one slot reports one
                // failure.
                errors[i] = e.what();
            }
        });
    }
    // Every thread is joined before ids and errors are read.
    for (auto &t : threads) {
        t.join();
    }
    for (int i = 0; i < kStations; ++i) {
        EXPECT_EQ(errors[i], "") << "station " << i;
        // Every id equal to station 0's shows that all eight read the one line_id that was
        // written.
        EXPECT_EQ(ids[i], ids[0]) << "station " << i;
    }
    // Two rows, schema_version and line_id, after eight concurrent starts: no key was written
    // twice.
    EXPECT_EQ(cluster.query("line", "SELECT count(*) FROM meta"), "2");
}

} // namespace
