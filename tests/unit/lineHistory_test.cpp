// bench/lineHistory: the made-up history of a line is a station's own
// records directory (gwtest report reads it, the station's records append
// to it, the same seed writes the same history), and a drift written into it
// is flagged by gwtest report --spc from its unit on, never before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <jansson.h>

#include <map>
#include <string>

#include "command.h"
#include "eventScript.h"
#include "records/loader.h"
#include "records/records.h"
#include "sandbox.h"

namespace {

using ::testing::HasSubstr;
namespace records = station::records;

sandbox::CommandRun lineHistory(const std::string &args)
{
    return sandbox::runCommand(std::string(LINE_HISTORY_BIN) + " " + args, sandbox::Stderr::kApart);
}

// The unit (its index in the history) of each run: the serial number on its
// label ends in it ("GW0202-0001234").
std::map<std::string, long> unitsOfRuns(const std::string &dir)
{
    records::Rows rows;
    records::Filter filter;
    filter.results = false;
    std::string error;
    EXPECT_TRUE(records::loadSqlite(dir, filter, rows, error)) << error;
    std::map<std::string, long> units;
    for (const records::RunRow &r : rows.runs) {
        units[r.id] = std::stol(r.serial.substr(r.serial.rfind('-') + 1));
    }
    return units;
}

class LineHistory : public sandbox::SandboxTest {
protected:
    void SetUpSandbox() override { dir_ = sandbox::scratchDir() + "/records"; }
    std::string dir_;
};

TEST_F(LineHistory, ADriftIsFlaggedFromItsUnitOnAndNotBefore)
{
    struct Case {
        std::string test;
        std::string percent;
        long unit;
        const char *direction;
    };
    // A test with a spread of tens of ms on a 12.6 s base, one sitting on
    // the LEDs' fixed two-second wait, and a test that gets faster.
    const std::vector<Case> cases = {
        {"modem-usb", "+5", 1600, "up"},
        {"led-power", "+3", 900, "up"},
        {"zwave-include", "-4", 1200, "down"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.test);
        const std::string dir = dir_ + "-" + c.test;
        const sandbox::CommandRun made =
            lineHistory("--records " + dir + " --units 2400 --stations 2 --weeks 2 --seed 11 --drift " + c.test + ":" +
                        c.percent + "@" + std::to_string(c.unit));
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_THAT(made.out, HasSubstr("2400 units of GWM0202"));

        const sandbox::CommandRun spc =
            sandbox::runGwtest("report --records " + dir + " --spc --json --test " + c.test, sandbox::Stderr::kApart);
        ASSERT_EQ(spc.status, 0) << spc.err;
        json_error_t e;
        json_t *root = json_loads(spc.out.c_str(), 0, &e);
        ASSERT_NE(root, nullptr) << spc.out;
        const std::map<std::string, long> units = unitsOfRuns(dir);
        size_t i = 0;
        json_t *chart = nullptr;
        int durations = 0;
        json_array_foreach(json_object_get(root, "spc"), i, chart)
        {
            if (std::string(json_string_value(json_object_get(chart, "measure"))) != "duration") {
                continue; // the Z-Wave device's battery and pir
            }
            ++durations;
            const char *station = json_string_value(json_object_get(chart, "station"));
            SCOPED_TRACE(station != nullptr ? station : "the line");
            json_t *flags = json_object_get(chart, "flags");
            ASSERT_GE(json_array_size(flags), 1U);
            size_t j = 0;
            json_t *flag = nullptr;
            json_array_foreach(flags, j, flag)
            {
                const std::string run = json_string_value(json_object_get(flag, "run_id"));
                ASSERT_EQ(units.count(run), 1U) << run;
                EXPECT_GE(units.at(run), c.unit) << "flagged before the drift: " << run;
                EXPECT_STREQ(json_string_value(json_object_get(flag, "direction")), c.direction) << run;
            }
            // Seen soon: within the next 30 units of the chart.
            const long first = units.at(json_string_value(json_object_get(json_array_get(flags, 0), "run_id")));
            EXPECT_LT(first, c.unit + (station == nullptr ? 30 : 60));
        }
        EXPECT_EQ(durations, 3) << "the line and its two stations";
        json_decref(root);
    }
}

TEST_F(LineHistory, ItsDirectoryIsAStationsRecordsAndTheSameSeedWritesTheSame)
{
    const std::string args = " --units 300 --stations 3 --weeks 1 --seed 5 --station-bias line1-st2:sim:+4";
    ASSERT_EQ(lineHistory("--records " + dir_ + args).status, 0);
    const std::string twin = dir_ + "-twin";
    ASSERT_EQ(lineHistory("--records " + twin + args).status, 0);

    const sandbox::CommandRun report =
        sandbox::runGwtest("report --records " + dir_ + " --json", sandbox::Stderr::kApart);
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.out, sandbox::runGwtest("report --records " + twin + " --json", sandbox::Stderr::kApart).out);
    json_error_t e;
    json_t *root = json_loads(report.out.c_str(), 0, &e);
    ASSERT_NE(root, nullptr) << report.out;
    EXPECT_EQ(json_integer_value(json_object_get(root, "units")), 300);
    // A few failed their first run and passed on their second.
    EXPECT_LT(json_real_value(json_object_get(root, "first_pass_yield")), 1.0);
    EXPECT_DOUBLE_EQ(json_real_value(json_object_get(root, "final_yield")), 1.0);
    json_decref(root);

    // The station's own records take the directory as theirs (the schema
    // version its migrations wrote) and append a run to it.
    {
        std::string error;
        auto sink = station::openRecords(dir_, error);
        ASSERT_NE(sink, nullptr) << error;
        sandbox::EventScript s(*sink, "line1-st9", 1796198400000); // 2026-12-02
        s.startBatch(1);
        s.startRun(0, "10.0.9.2", "A1");
        s.planKnown(0, "GWM0202", {0x0001});
        s.learnMac(0, "02:47:57:ff:00:01");
        s.test(0, {.code = 0x0001, .durationMs = 10});
        s.finishRun(0, station::RunOutcome::kPass);
        s.finishBatch();
    }
    records::Rows rows;
    std::string error;
    ASSERT_TRUE(records::loadSqlite(dir_, {}, rows, error)) << error;
    ASSERT_FALSE(rows.runs.empty());
    EXPECT_EQ(rows.runs.back().station, "line1-st9");
    EXPECT_EQ(rows.results.back().mac, "02:47:57:ff:00:01");

    // The Z-Wave device's battery is in the data as the station records it:
    // a chart of its own, calm.
    const sandbox::CommandRun spc =
        sandbox::runGwtest("report --records " + dir_ + " --spc --json --test zwave-include", sandbox::Stderr::kApart);
    root = json_loads(spc.out.c_str(), 0, &e);
    ASSERT_NE(root, nullptr) << spc.out;
    size_t i = 0;
    json_t *chart = nullptr;
    int batteries = 0;
    json_array_foreach(json_object_get(root, "spc"), i, chart)
    {
        if (std::string(json_string_value(json_object_get(chart, "measure"))) == "battery" &&
            json_is_null(json_object_get(chart, "station"))) {
            ++batteries;
            EXPECT_EQ(json_integer_value(json_object_get(chart, "units")), 300);
            EXPECT_NEAR(json_real_value(json_object_get(json_object_get(chart, "baseline"), "center")), 90, 1);
            EXPECT_EQ(json_array_size(json_object_get(chart, "flags")), 0U);
        }
    }
    EXPECT_EQ(batteries, 1);
    json_decref(root);
}

} // namespace
