// The line's rules across stations: a unit's failed runs found in the line's
// database whichever station ran them, the start gate of one station counting
// what another recorded, a line out of reach said and not held against the
// unit, and the report of the line counting golden runs and runs stopped at
// the gate apart, as each station's own report does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "command.h"
#include "front/unitGate.h"
#include "line/forwarder.h"
#include "line/loader.h"
#include "pgCluster.h"
#include "records/loader.h"
#include "report/report.h"
#include "spoolWriter.h"

using namespace station;

namespace {

constexpr const char *kMac5 = "02:47:57:00:00:05";
constexpr const char *kMac6 = "02:47:57:00:00:06";

// One run as a station's records hold it.
struct PastRun {
    std::string id;
    std::string mac;
    std::string serial;
    std::string outcome;
    std::string started; // "HH:MM" of 2026-12-17
    bool golden = false;
};

std::string at(const std::string &hhmm) { return "2026-12-17T" + hhmm + ":00.000Z"; }

class LineRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cluster.ready()) << cluster.error();
        ASSERT_TRUE(cluster.createDatabase("line")) << cluster.error();
    }
    void TearDown() override
    {
        for (const auto &[station, dir] : dirs) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }

    // The station's records.db with these runs (each with two results),
    // forwarded to the line when `forward`.
    void addStation(const std::string &station, const std::vector<PastRun> &runs, bool forward = true)
    {
        char templ[] = "/tmp/gwtest-rules-XXXXXX";
        dirs[station] = mkdtemp(templ);
        {
            linetest::SpoolWriter spool(dirs[station] + "/records.db");
            for (const PastRun &r : runs) {
                spool.run(r.id, station, "GWM0101", r.mac, at(r.started));
                spool.exec("UPDATE runs SET serial = '" + r.serial + "', golden = " + (r.golden ? "1" : "0") +
                           " WHERE id = '" + r.id + "'");
                spool.result(r.id, station, r.mac, 0x0005, "model", 1, "pass", 20);
                const bool gated = r.outcome == "held" || r.outcome == "scrapped" ||
                                   r.outcome == "attempts-exhausted" || r.outcome == "golden-due";
                spool.result(r.id, station, r.mac, 0x0101, "wan", 1,
                             gated                 ? "not-run"
                             : r.outcome == "pass" ? "pass"
                                                   : "fail",
                             30);
                spool.finishRun(r.id, r.outcome, at(r.started).replace(17, 2, "30"));
            }
        }
        if (!forward) {
            return;
        }
        line::ForwarderOptions o;
        o.url = cluster.url("line");
        o.recordsDb = dirs[station] + "/records.db";
        o.notice = [](const std::string &text) { ADD_FAILURE() << text; };
        line::LineOpenResult opened = line::openLineForwarder(o);
        ASSERT_TRUE(opened.forwarder) << opened.error;
        ASSERT_EQ(opened.forwarder->finish(30000).pending, 0);
    }

    sandbox::PgCluster cluster;
    std::map<std::string, std::string> dirs;
};

std::vector<std::string> keysOf(const std::vector<records::RunRow> &runs)
{
    std::vector<std::string> out;
    for (const records::RunRow &r : runs) {
        out.push_back(r.station + "/" + r.id);
    }
    return out;
}

// A unit's failed runs at every station, oldest first: by its serial number,
// or by its MAC when it has none; passes, runs stopped at the gate and
// golden runs are none.
TEST_F(LineRules, AUnitsFailedRunsAreFoundAtEveryStation)
{
    // clang-format off
    addStation("st1", {
        {"st1-a-0", kMac5, "GW00000005", "fail",            "08:00"},
        {"st1-b-0", kMac5, "GW00000005", "pass",            "09:00"},
        {"st1-c-0", kMac5, "GW00000001", "fail",            "10:00", true},
        {"st1-d-0", kMac5, "GW00000005", "held",            "11:00"},
        {"st1-e-0", kMac6, "GW00000006", "no-reply",        "11:30"},
    });
    addStation("st2", {
        {"st2-a-0", kMac5, "GW00000005", "no-reply",        "08:30"},
        {"st2-b-0", kMac5, "GW00000005", "connection-lost", "12:00"},
        {"st2-c-0", kMac5, "",           "fail",            "13:00"},
        {"st2-d-0", kMac5, "GW00000005", "attempts-exhausted", "14:00"},
    });
    // clang-format on
    struct Case {
        records::UnitKey unit;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {{kMac5, "GW00000005"}, {"st1/st1-a-0", "st2/st2-a-0", "st2/st2-b-0"}},
        {{"", "GW00000005"}, {"st1/st1-a-0", "st2/st2-a-0", "st2/st2-b-0"}},
        {{kMac5, ""}, {"st1/st1-a-0", "st2/st2-a-0", "st2/st2-b-0", "st2/st2-c-0"}},
        {{kMac6, "GW00000006"}, {"st1/st1-e-0"}},
        {{"02:47:57:00:00:07", "GW00000007"}, {}},
        {{"", ""}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.unit.mac + " " + c.unit.serial);
        std::vector<records::RunRow> runs;
        std::string error;
        ASSERT_TRUE(line::findLineFailedRuns(cluster.url("line"), c.unit, runs, error)) << error;
        EXPECT_EQ(keysOf(runs), c.found);
        if (c.found.size() > 1) {
            EXPECT_EQ(runs[0].started, "2026-12-17T08:00:00.000Z") << "the records' own spelling";
        }
    }
    // A line no station has written to yet holds none; one out of reach
    // says so.
    ASSERT_TRUE(cluster.createDatabase("fresh")) << cluster.error();
    std::vector<records::RunRow> runs;
    std::string error;
    EXPECT_TRUE(line::findLineFailedRuns(cluster.url("fresh"), {kMac5, ""}, runs, error)) << error;
    EXPECT_TRUE(runs.empty());
    ASSERT_TRUE(cluster.stop());
    EXPECT_FALSE(line::findLineFailedRuns(cluster.url("line"), {kMac5, ""}, runs, error));
    EXPECT_THAT(error, testing::HasSubstr("line database"));
}

// Two stations on one line database: the gate of the one counts the
// other's failures, each run once (its own are in its records and the
// line's both). A line out of reach leaves the station's own records as
// the count, and the person is told.
TEST_F(LineRules, TwoStationsSharingTheLineCountEachOthersFailures)
{
    addStation("st1", {{"st1-a-0", kMac5, "GW00000005", "fail", "08:00"},
                       {"st1-b-0", kMac5, "GW00000005", "no-reply", "09:00"}});
    addStation("st2", {{"st2-a-0", kMac5, "GW00000005", "fail", "10:00"}});
    const auto gateOf = [&](int max) {
        std::vector<std::string> errors;
        auto profile = readProfile("[line]\nmax_attempts = " + std::to_string(max) + "\n", "line.toml", errors);
        EXPECT_TRUE(profile) << testing::PrintToString(errors);
        UnitGateOptions o;
        o.profile = std::make_shared<const Profile>(*profile);
        o.recordsDir = dirs["st2"];
        o.station = "st2";
        o.dbUrl = cluster.url("line");
        return unitGate(o);
    };
    UnitAtGate unit;
    unit.runId = "st2-z-0";
    unit.gateway.mac = kMac5;
    unit.serial = "GW00000005";

    Admission word = gateOf(3)(unit);
    EXPECT_EQ(word.action, Admission::Action::kAttemptsExhausted);
    EXPECT_EQ(word.message, "failed 3 runs already (max_attempts 3): st1-a-0 at st1 2026-12-17 08:00, st1-b-0 at st1 "
                            "2026-12-17 09:00, st2-a-0 at st2 2026-12-17 10:00");
    word = gateOf(4)(unit);
    EXPECT_EQ(word.action, Admission::Action::kGo);
    EXPECT_EQ(word.message, "");

    ASSERT_TRUE(cluster.stop());
    word = gateOf(3)(unit);
    EXPECT_EQ(word.action, Admission::Action::kGo);
    EXPECT_THAT(word.message, testing::StartsWith("attempts counted without all the line's records (1 failed of "
                                                  "max_attempts 3): the line database could not be asked: "));
    word = gateOf(1)(unit);
    EXPECT_EQ(word.action, Admission::Action::kAttemptsExhausted) << "the station's own records suffice";
    EXPECT_EQ(word.message, "failed 1 run already (max_attempts 1): st2-a-0 at st2 2026-12-17 10:00");
}

// report --db: golden runs and runs stopped at the gate are counted apart
// from the yields, at each station as for the whole line, as each
// station's own records count them.
TEST_F(LineRules, TheLinesReportCountsGoldenAndGatedRunsApart)
{
    // clang-format off
    addStation("st1", {
        {"st1-a-0", kMac5, "GW00000005", "fail",               "08:00"},
        {"st1-b-0", kMac5, "GW00000005", "attempts-exhausted", "09:00"},
        {"st1-c-0", "02:47:57:00:00:10", "GW00000001", "pass", "07:00", true},
        {"st1-d-0", kMac6, "GW00000006", "golden-due",         "06:00"},
    });
    addStation("st2", {
        {"st2-a-0", kMac6, "GW00000006", "pass",               "10:00"},
        {"st2-b-0", "02:47:57:00:00:10", "GW00000001", "fail", "11:00", true},
        {"st2-c-0", "02:47:57:00:00:07", "GW00000007", "held", "12:00"},
        {"st2-d-0", "02:47:57:00:00:08", "GW00000008", "scrapped", "12:30"},
    });
    // clang-format on
    records::Rows line;
    std::string error;
    ASSERT_TRUE(line::loadLine(cluster.url("line"), {}, line, error)) << error;
    const report::Summary whole = report::summarise(line, {});
    EXPECT_EQ(whole.runs, 8);
    EXPECT_EQ(whole.units, 2);
    EXPECT_EQ(whole.firstPassUnits, 1);
    EXPECT_EQ(whole.golden.runs, 2);
    EXPECT_EQ(whole.golden.passed, 1);
    EXPECT_EQ(whole.golden.last.id, "st2-b-0");
    EXPECT_EQ(whole.gate.held, 1);
    EXPECT_EQ(whole.gate.scrapped, 1);
    EXPECT_EQ(whole.gate.attemptsExhausted, 1);
    EXPECT_EQ(whole.gate.goldenDue, 1);
    for (const std::string st : {"st1", "st2"}) {
        records::Rows own;
        ASSERT_TRUE(records::loadSqlite(dirs[st], {}, own, error)) << error;
        records::Rows ofLine;
        for (const records::RunRow &r : line.runs) {
            if (r.station == st) {
                ofLine.runs.push_back(r);
            }
        }
        for (const records::ResultRow &r : line.results) {
            if (r.station == st) {
                ofLine.results.push_back(r);
            }
        }
        const report::Summary a = report::summarise(own, {});
        const report::Summary b = report::summarise(ofLine, {});
        EXPECT_EQ(a.units, b.units) << st;
        EXPECT_EQ(a.golden.runs, b.golden.runs) << st;
        EXPECT_EQ(a.golden.last.id, b.golden.last.id) << st;
        EXPECT_EQ(a.gate.total(), b.gate.total()) << st;
        EXPECT_EQ(a.models.size(), b.models.size()) << st;
        EXPECT_EQ(report::summaryJson(a), report::summaryJson(b)) << st;
    }
    const sandbox::CommandRun text = sandbox::runGwtest("report --db '" + cluster.url("line") + "'");
    EXPECT_EQ(text.status, 0) << text.out;
    EXPECT_THAT(text.out, testing::HasSubstr("stopped at the start gate, neither pass nor fail: 4 runs\n  1 held, "
                                             "1 scrapped, 1 attempts-exhausted, 1 golden-due\n"));
    EXPECT_THAT(text.out, testing::HasSubstr("golden units: 2 runs, 1 passed; last GW00000001 at st2 2026-12-17 "
                                             "11:00: fail\n"));
    EXPECT_THAT(text.out, testing::HasSubstr("golden units: 1 run, 1 passed; last GW00000001 at st1 2026-12-17 "
                                             "07:00: pass\n"));
}

} // namespace
