// gwtest run --db against gwsim boards: every result the station commits to
// its records reaches the line's database once, with its run, MAC and
// model, from two gateways tested at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sqlite3.h>

#include "command.h"
#include "gwsimProcess.h"
#include "pgCluster.h"
#include "sandbox.h"
#include "serviceProcess.h"

namespace {

// Fixture for running the gwtest binary against simulated boards, with a PostgreSQL line database.
// The spool helpers read back the station's own SQLite records for comparison.
class RunGwsimWithLine : public sandbox::SandboxTest {
protected:
    // The cluster is held by pointer so it is created only when this runs, after privateRunDir.
    void SetUpSandbox() override
    {
        sandbox::privateRunDir();
        cluster = std::make_unique<sandbox::PgCluster>();
        ASSERT_TRUE(cluster->ready()) << cluster->error();
        ASSERT_TRUE(cluster->createDatabase("line")) << cluster->error();
    }
    std::string records() const { return sandbox::scratchDir() + "/records"; }
    // Returns the first column of the first row of sql run against the station's records.db, or -1
    // if the open, the prepare or the step fails.
    long long spoolCount(const std::string &sql)
    {
        // db is closed even when sqlite3_open fails, because SQLite can hand back a handle on
        // failure and that handle must still be released.
        sqlite3 *db = nullptr;
        long long n = -1;
        if (sqlite3_open((records() + "/records.db").c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt *stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW) {
                n = sqlite3_column_int64(stmt, 0);
            }
            // sqlite3_finalize accepts a null statement, so it is called whether or not the
            // prepare succeeded.
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return n;
    }
    // Same as spoolCount but returns text. A failure or a NULL value gives an empty string.
    std::string spoolText(const std::string &sql)
    {
        sqlite3 *db = nullptr;
        std::string text;
        if (sqlite3_open((records() + "/records.db").c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt *stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
                text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return text;
    }
    std::unique_ptr<sandbox::PgCluster> cluster;
};

TEST_F(RunGwsimWithLine, EveryCommittedResultReachesTheLineOnce)
{
    // Both simulators are launched before either is awaited, so they start up together.
    sandbox::GwsimInstance a;
    sandbox::GwsimInstance b;
    ASSERT_TRUE(a.launch("GWM0202")) << a.failure();
    ASSERT_TRUE(b.launch("GWM0404")) << b.failure();
    ASSERT_TRUE(a.waitReady()) << a.failure();
    ASSERT_TRUE(b.waitReady()) << b.failure();

    sandbox::ServiceProcess station;
    // Limits the run to four tests on two gateways labelled A1 and B1.
    ASSERT_TRUE(station.start(GWTEST_BIN, {"run", "--operator", "yes", "--only", "mac,sysversion,model,wan",
                                           "--station", "st1", "--records", records(), "--db", cluster->url("line"),
                                           a.address() + "=A1", b.address() + "=B1"}));
    const auto status = station.waitExit(200000);
    ASSERT_TRUE(status.has_value()) << station.out();
    EXPECT_EQ(*status, 0) << station.out() << station.err();
    EXPECT_EQ(station.err().find("line database"), std::string::npos) << station.err();

    const long long results = spoolCount("SELECT count(*) FROM results");
    // Four tests on each of two gateways give at least 8 results. Retries may add more.
    EXPECT_GE(results, 8);
    // The line must hold exactly as many results as the spool, so none is lost and none is sent
    // twice.
    EXPECT_EQ(std::stoll(cluster->query("line", "SELECT count(*) FROM results")), results);
    // The same rows, field for field that a report reads.
    const std::string rowsSql = "SELECT group_concat(x, '|') FROM (SELECT run_id || ' ' || code || ' ' || attempt || "
                                "' ' || outcome || ' ' || mac || ' ' || name || ' ' || data_text AS x FROM results "
                                "ORDER BY run_id, code, attempt)";
    // One query text serves both databases. SQLite spells the aggregate group_concat and
    // PostgreSQL spells it string_agg.
    std::string lineSql = rowsSql;
    // 20 is the length of "group_concat(x, '|')": 12 characters for the name and 8 for the
    // arguments.
    lineSql.replace(lineSql.find("group_concat(x, '|')"), 20, "string_agg(x, '|')");
    // PostgreSQL requires an alias on a subquery in FROM, while SQLite does not, so the alias is
    // added only to the line's copy.
    lineSql += " AS t";
    EXPECT_EQ(cluster->query("line", lineSql), spoolText(rowsSql));
    // Checks the spool is not empty, so the equality above cannot pass on two empty results.
    EXPECT_NE(spoolText(rowsSql).find(" 1 pass 02:47:57:"), std::string::npos) << spoolText(rowsSql);
    // Only finished runs are counted. Each gateway's label, model and pass outcome must arrive
    // with its run.
    EXPECT_EQ(cluster->query("line", "SELECT string_agg(label || ' ' || model || ' ' || outcome, ',' ORDER BY "
                                     "label) FROM runs WHERE finished IS NOT NULL"),
              "A1 GWM0202 pass,B1 GWM0404 pass");
    // The spool's table of sent results has one entry per result, so each one was marked as
    // forwarded exactly once.
    EXPECT_EQ(spoolCount("SELECT count(*) FROM line_sent_results"), results);
}

// The line profile's verdicts reach the line as the station recorded them:
// a gateway that passed its sysversion and mac tests fails them on the
// profile, with the limit each broke; a slow smartconfig passes, marked
// marginal; the run keeps its serial, operator, profile and software.
TEST_F(RunGwsimWithLine, TheProfilesVerdictsReachTheLine)
{
    // The simulator reports a sysversion and a MAC that the profile below rejects.
    sandbox::GwsimInstance sim;
    ASSERT_TRUE(sim.start("GWM0101", "sysversion = 2.3.6\neth0.mac = 02:47:58:00:00:07\n")) << sim.failure();
    const std::string profile = sandbox::scratchDir() + "/line.toml";
    // The profile sets a MAC range, a serial pattern, sysversion 2.3.7 for GWM0101, and a
    // smartconfig limit of 60 s that is marginal past 0.5 s.
    sandbox::writeFile(profile, "[line]\nmac_ranges = [\"02:47:57:00:00:00-02:47:57:ff:ff:ff\"]\n"
                                "serial = \"^GW[0-9]{8}$\"\n\n[model.GWM0101]\nsysversion = \"2.3.7\"\n\n"
                                "[model.GWM0101.limits]\nsmartconfig = { max_s = 60, marginal_s = 0.5 }\n");
    sandbox::ServiceProcess station;
    ASSERT_TRUE(
        station.start(GWTEST_BIN, {"run", "--operator", "yes", "--only", "sysversion,smartconfig", "--station", "st1",
                                   "--records", records(), "--db", cluster->url("line"), "--profile", profile,
                                   "--operator-id", "op-7", sim.address() + "=P1", "--serial", "P1=GW00000042"}));
    const auto status = station.waitExit(200000);
    ASSERT_TRUE(status.has_value()) << station.out();
    // Exit status 1 here goes with the profile failures checked below.
    EXPECT_EQ(*status, 1) << station.out() << station.err();
    // concat_ws joins the fields with spaces. The two "<> ''" tests read "t", which shows a
    // profile hash and a station version were stored without pinning their values.
    EXPECT_EQ(cluster->query("line", "SELECT concat_ws(' ', serial, operator_id, outcome, profile_hash <> '', "
                                     "profile_path, station_version <> '') FROM runs"),
              "GW00000042 op-7 fail t " + profile + " t");
    // model passes with no limit, so its empty field leaves two spaces between the separators.
    EXPECT_EQ(cluster->query("line", "SELECT string_agg(concat_ws(' | ', name, outcome, \"limit\", marginal), ',' "
                                     "ORDER BY name) FROM results WHERE name IN ('mac', 'model', 'sysversion')"),
              "mac | fail | mac 02:47:58:00:00:07, want 02:47:57:00:00:00-02:47:57:ff:ff:ff | f,"
              "model | pass |  | f,"
              "sysversion | fail | sysversion 2.3.6, want 2.3.7 | f");
    // The duration varies from run to run, so a regex is matched. The final "t" is the marginal
    // flag, set because 0.5 s was exceeded while 60 s was not.
    EXPECT_THAT(cluster->query("line", "SELECT concat_ws(' | ', outcome, \"limit\", marginal) FROM results "
                                       "WHERE name = 'smartconfig'"),
                ::testing::MatchesRegex("pass \\| smartconfig took [0-9.]+ s, want <= 60 s, marginal past 0.5 s "
                                        "\\| t"));
    EXPECT_TRUE(sim.stop());
}

// Two stations that share the line's database: a board at the second that
// reports the MAC of a unit tested at the first is refused as a duplicate,
// naming the first station. A third station that cannot reach the line
// passes the same board as unchecked-line; once its records reach the line,
// the forwarder says so, and the report of duplicates finds it.
TEST_F(RunGwsimWithLine, ADuplicateIsFoundAcrossStationsAndALateOneByTheReport)
{
    // Both boards report the same MAC, which sets up the clash across stations.
    sandbox::GwsimInstance a;
    sandbox::GwsimInstance b;
    ASSERT_TRUE(a.launch("GWM0101", "eth0.mac = 02:47:57:00:00:31\n")) << a.failure();
    ASSERT_TRUE(b.launch("GWM0101", "eth0.mac = 02:47:57:00:00:31\n")) << b.failure();
    ASSERT_TRUE(a.waitReady()) << a.failure();
    ASSERT_TRUE(b.waitReady()) << b.failure();
    const std::string line = cluster->url("line");
    // Nothing listens on port 9 of this private network: the line is out of reach.
    const std::string away = "postgresql://127.0.0.1:9/line?connect_timeout=2";
    // Runs one station with its own records directory and returns its exit status, or -1 if it did
    // not exit, together with its combined output.
    auto runAt = [&](const std::string &station, const std::string &db, const std::string &address,
                     const std::string &serial) {
        sandbox::ServiceProcess p;
        EXPECT_TRUE(p.start(GWTEST_BIN, {"run", "--operator", "yes", "--only", "sysversion", "--station", station,
                                         "--records", sandbox::scratchDir() + "/" + station, "--db", db, address + "=U",
                                         "--serial", "U=" + serial}));
        const std::optional<int> status = p.waitExit(200000);
        return std::make_tuple(status.value_or(-1), p.out() + p.err());
    };
    const auto [first, firstOut] = runAt("st1", line, a.address(), "GW00000001");
    EXPECT_EQ(first, 0) << firstOut;
    const auto [second, secondOut] = runAt("st2", line, b.address(), "GW00000002");
    // Status 1: st2's board is refused as a duplicate of st1's.
    EXPECT_EQ(second, 1) << secondOut;
    EXPECT_THAT(secondOut, ::testing::HasSubstr("duplicate, 3 passed, 0 failed (MAC 02:47:57:00:00:31 was recorded "
                                                "for serial GW00000001 at station st1 on "));
    const auto [third, thirdOut] = runAt("st3", away, b.address(), "GW00000003");
    // The third station cannot check the line, so the same board passes as unchecked-line with
    // status 0.
    EXPECT_EQ(third, 0) << thirdOut;
    EXPECT_THAT(thirdOut, ::testing::HasSubstr("unchecked-line, 3 passed, 0 failed (not checked against the line: "));
    // Only st1 and st2 reached the line. st3's run is still only in its own records.
    EXPECT_EQ(cluster->query("line", "SELECT string_agg(station || ' ' || serial || ' ' || outcome, ',' ORDER BY "
                                     "started) FROM runs"),
              "st1 GW00000001 pass,st2 GW00000002 duplicate");

    // The third station's records reach the line later: the clash shows.
    const auto forward = sandbox::runGwtest("forward --records " + sandbox::scratchDir() + "/st3 --db " + line);
    EXPECT_EQ(forward.status, 0) << forward.out;
    EXPECT_THAT(forward.out, ::testing::HasSubstr("late duplicate: run "));
    EXPECT_THAT(forward.out, ::testing::HasSubstr("(serial GW00000003) passed while the line's database was out of "
                                                  "reach, and MAC 02:47:57:00:00:31 was recorded for serial "
                                                  "GW00000001 at station st1 on "));
    // Stderr is kept apart so the regex below matches the report text alone.
    const auto report = sandbox::runGwtest("report --duplicates --db " + line, sandbox::Stderr::kApart);
    EXPECT_EQ(report.status, 0) << report.err;
    // The report lists the MAC once, with both serials, their stations and their outcomes.
    EXPECT_THAT(report.out, ::testing::ContainsRegex("MAC 02:47:57:00:00:31 under 2 serial numbers:\n +GW00000001 +"
                                                     "station st1, .*: pass\n +GW00000003 +station st3, .*: "
                                                     "unchecked-line\n"));
    // Stops both simulators once the checks are done.
    EXPECT_TRUE(a.stop());
    EXPECT_TRUE(b.stop());
}

} // namespace
