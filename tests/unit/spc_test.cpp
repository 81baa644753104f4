// Control charts: each rule on a series made to break it, the practical
// shift, one flag per drift; on synthetic lines, how soon a one-sigma step
// is flagged and how rarely stable data is; and the series that the rows
// of the records give (one point per unit, its latest answer, per station).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "report/report.h"
#include "report/spc.h"
#include "text/text.h"

namespace {

using station::report::controlCharts;
using station::report::estimateBaseline;
using station::report::judgeSeries;
using station::report::SpcBaseline;
using station::report::SpcRule;
using station::report::spcRuleName;
using station::report::SpcSettings;

// A baseline of 2000 ms, sigma 10 ms, the first 30 points.
SpcBaseline known()
{
    SpcBaseline b;
    b.known = true;
    b.center = 2000;
    b.sigma = 10;
    b.units = 30;
    b.lastIndex = 29;
    return b;
}

std::vector<double> afterBaseline(const std::vector<double> &judged)
{
    std::vector<double> values(30, 2000);
    values.insert(values.end(), judged.begin(), judged.end());
    return values;
}

TEST(Spc, EachRuleFlagsTheSeriesMadeToBreakIt)
{
    struct Case {
        const char *what;
        std::vector<double> judged;
        double minShift;
        const char *rule; // nullptr: no flag
        size_t index;     // among the judged points
        int direction;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"one point past 3 sigma",          {2000, 2035},                          1, "beyond-3-sigma",        1, 1},
        {"the same, below",                 {1965},                                1, "beyond-3-sigma",        0, -1},
        {"2 of 3 past 2 sigma",             {2025, 2000, 2025},                    1, "2-of-3-beyond-2-sigma", 2, 1},
        {"2 of 3, on two sides",            {2025, 2000, 1975},                    1, nullptr,                 0, 0},
        {"4 of 5 past 1 sigma",             {2015, 2015, 2000, 2015, 2015},        1, "4-of-5-beyond-1-sigma", 4, 1},
        {"8 on one side",                   {1995, 1995, 1995, 1995, 1995, 1995, 1995, 1995}, 1, "8-on-one-side", 7, -1},
        {"7 on one side",                   {2005, 2005, 2005, 2005, 2005, 2005, 2005}, 1, nullptr,            0, 0},
        {"inside the limits",               {2009, 1991, 2009, 1991, 2009, 1991},  1, nullptr,                 0, 0},
        // The spike breaks rule 1, but moves the estimate of the mean by
        // 7 ms: less than a shift that matters.
        {"a spike, no drift",               {2035},                               20, nullptr,                 0, 0},
    };
    // clang-format on
    for (const Case &c : cases) {
        const auto flags = judgeSeries(afterBaseline(c.judged), known(), c.minShift);
        if (c.rule == nullptr) {
            EXPECT_TRUE(flags.empty()) << c.what << ": " << spcRuleName(flags[0].rule);
            continue;
        }
        ASSERT_EQ(flags.size(), 1U) << c.what;
        EXPECT_EQ(spcRuleName(flags[0].rule), c.rule) << c.what;
        EXPECT_EQ(flags[0].index, 30 + c.index) << c.what;
        EXPECT_EQ(flags[0].direction, c.direction) << c.what;
    }
}

TEST(Spc, TheEwmaSeesASmallShiftThatNoPointShows)
{
    // A sigma up: points at most 1.9 sigma out, no more than 3 of any 5
    // past 1 sigma, and one below the centre in every 8.
    const std::array<double, 8> pattern = {2019, 2010, 2019, 2010, 2010, 2019, 2010, 1999};
    std::vector<double> judged;
    for (size_t i = 0; i < 40; ++i) {
        judged.push_back(pattern[i % pattern.size()]);
    }
    std::vector<double> values(30, 2000);
    values.insert(values.end(), judged.begin(), judged.end());
    const auto flags = judgeSeries(values, known(), 1);
    ASSERT_EQ(flags.size(), 1U);
    EXPECT_EQ(flags[0].rule, SpcRule::kEwma);
    EXPECT_EQ(flags[0].direction, 1);
}

TEST(Spc, OneDriftIsOneFlagAndANewOneAfterItEnds)
{
    std::vector<double> values(30, 2000);
    values.insert(values.end(), 40, 2050); // up and staying there
    values.insert(values.end(), 40, 2000); // back
    values.insert(values.end(), 40, 1950); // then down
    const auto flags = judgeSeries(values, known(), 20);
    ASSERT_EQ(flags.size(), 2U);
    EXPECT_EQ(flags[0].direction, 1);
    EXPECT_EQ(flags[1].direction, -1);
    EXPECT_GE(flags[1].index, 110U);
}

TEST(Spc, ABaselineOnAFixedWaitHasNoSigmaAndThePracticalShiftDecides)
{
    std::vector<double> values(30, 2000);
    values.push_back(2050); // one slow unit: the estimate moves 10 ms
    values.insert(values.end(), 20, 2000);
    values.insert(values.end(), 20, 2050); // the wait got longer
    const SpcBaseline b = estimateBaseline(values, 0, 30);
    ASSERT_TRUE(b.known);
    EXPECT_EQ(b.center, 2000);
    EXPECT_EQ(b.sigma, 0);
    const auto flags = judgeSeries(values, b, 40);
    ASSERT_EQ(flags.size(), 1U);
    // The estimate passes 40 ms on the eighth unit of the longer wait.
    EXPECT_EQ(flags[0].index, 51U + 7);
}

TEST(Spc, TooShortABaselineJudgesNothing)
{
    const std::vector<double> values = {2000, 2001, 2000, 9000};
    const SpcBaseline b = estimateBaseline(values, 0, 3);
    EXPECT_FALSE(b.known);
    EXPECT_TRUE(judgeSeries(values, b, 1).empty());
}

// ---- synthetic lines ----

// Each series: its first 30 units the baseline, as by default.
std::vector<station::report::SpcSignal> judged(const std::vector<double> &values)
{
    const SpcBaseline b = estimateBaseline(values, 0, 30);
    return judgeSeries(values, b, station::report::practicalShift(b.center, 0.02, 20));
}

TEST(Spc, AOneSigmaStepIsFlaggedWithin20UnitsOnAverage)
{
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 50); // a test whose spread is 50 ms
    constexpr int kSeries = 200;
    constexpr size_t kStep = 60;
    double delays = 0;
    for (int s = 0; s < kSeries; ++s) {
        std::vector<double> values;
        for (size_t i = 0; i < kStep + 200; ++i) {
            values.push_back(2000 + noise(random) + (i >= kStep ? 50 : 0));
        }
        size_t delay = 200;
        for (const auto &flag : judged(values)) {
            if (flag.index >= kStep && flag.direction > 0) {
                delay = flag.index - kStep + 1;
                break;
            }
        }
        delays += static_cast<double>(delay);
    }
    EXPECT_LE(delays / kSeries, 20.0);
}

TEST(Spc, StableDataGivesAtMostOneFlagPer500Units)
{
    std::mt19937 random(11);
    // A fixed wait and a skewed tail, to the millisecond, as durations
    // are; and a symmetric spread under the practical shift.
    std::exponential_distribution<double> tail(1.0 / 15);
    std::normal_distribution<double> spread(0, 20);
    constexpr int kSeries = 200;
    for (const bool skewed : {true, false}) {
        int flags = 0;
        for (int s = 0; s < kSeries; ++s) {
            std::vector<double> values;
            for (int i = 0; i < 30 + 500; ++i) {
                values.push_back(std::round(skewed ? 2000 + tail(random) : 3000 + spread(random)));
            }
            flags += static_cast<int>(judged(values).size());
        }
        EXPECT_LE(static_cast<double>(flags) / kSeries, 1.0) << (skewed ? "skewed" : "symmetric");
    }
}

// ---- the series of the records ----

using station::records::ResultRow;
using station::records::Rows;
using station::records::RunRow;

struct Line {
    Rows rows;
    int n = 0;
    // A unit's run at a station; its results are added with result().
    std::string run(const std::string &station, const std::string &mac, const std::string &started)
    {
        RunRow r;
        r.id = station + "-" + std::to_string(n++);
        r.station = station;
        r.model = "GWM0202";
        r.mac = mac;
        r.started = started;
        r.finished = started;
        r.outcome = "pass";
        rows.runs.push_back(r);
        return r.id;
    }
    void result(const std::string &run, int code, const std::string &name, int64_t ms, const std::string &started,
                const std::string &outcome = "pass", int attempt = 1, const std::string &dataHex = "")
    {
        ResultRow r;
        r.runId = run;
        r.code = code;
        r.name = name;
        r.durationMs = ms;
        r.started = started;
        r.outcome = outcome;
        r.attempt = attempt;
        r.dataHex = dataHex;
        rows.results.push_back(r);
    }
};

std::string at(int minute)
{
    char text[48];
    std::snprintf(text, sizeof text, "2026-12-10T%02d:%02d:00.000Z", 8 + minute / 60, minute % 60);
    return text;
}

std::string zwaveData(int battery)
{
    const std::string text = "02:47:57:aa:00:01|7.16|" + std::to_string(battery) + "|0";
    return station::hexCompact({reinterpret_cast<const uint8_t *>(text.data()), text.size()});
}

TEST(SpcCharts, OnePointPerUnitItsLatestAnswerPerStationAndForTheLine)
{
    Line line;
    // 40 units, alternating between two stations.
    for (int u = 0; u < 40; ++u) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:47:57:00:00:%02x", u);
        const std::string station = u % 2 == 0 ? "st1" : "st2";
        const std::string run = line.run(station, mac, at(u));
        line.result(run, 0x0502, "zwave-include", 5000 + u, at(u), "pass", 1, zwaveData(90 - u % 3));
        line.result(run, 0x0103, "ping-host", 3000, at(u), u == 5 ? "no-reply" : "pass");
    }
    // Unit 3 retested later: its later answer is its point, once.
    const std::string retest = line.run("st2", "02:47:57:00:00:03", at(100));
    line.result(retest, 0x0502, "zwave-include", 4000, at(100), "fail", 1);
    line.result(retest, 0x0502, "zwave-include", 4100, at(100), "pass", 2, zwaveData(77));
    // A golden unit tested after them all to prove st1: the station's proof,
    // no unit of the product's charts.
    const std::string golden = line.run("st1", "02:47:57:00:00:99", at(101));
    line.rows.runs.back().golden = true;
    line.result(golden, 0x0502, "zwave-include", 9000, at(101), "pass", 1, zwaveData(10));

    const auto charts = controlCharts(line.rows, {}, SpcSettings{});
    std::map<std::string, const station::report::SpcChart *> byName;
    for (const auto &c : charts) {
        byName[c.test + "/" + c.measure + "@" + (c.station.empty() ? "line" : c.station)] = &c;
    }
    EXPECT_THAT(byName, testing::Contains(testing::Key("zwave-include/duration@line")));
    EXPECT_THAT(byName, testing::Contains(testing::Key("zwave-include/battery@st1")));
    EXPECT_THAT(byName, testing::Contains(testing::Key("zwave-include/pir@line")));
    EXPECT_THAT(byName, testing::Not(testing::Contains(testing::Key("ping-host/battery@line"))));
    EXPECT_TRUE(charts.front().station.empty()) << "the line's charts first";

    const auto &duration = *byName.at("zwave-include/duration@line");
    ASSERT_EQ(duration.points.size(), 40U) << "one point per unit";
    EXPECT_EQ(duration.points.back().value, 4100) << "the retest's last attempt, at its time";
    EXPECT_EQ(duration.points.back().runId(), retest);
    EXPECT_EQ(duration.baseline.units, 30);
    EXPECT_EQ(duration.baselineFrom, at(0));
    EXPECT_EQ(byName.at("zwave-include/battery@line")->points.back().value, 77);
    EXPECT_EQ(byName.at("ping-host/duration@line")->points.size(), 39U) << "a unit with no answer has no point";
    EXPECT_EQ(byName.at("zwave-include/duration@st1")->points.size(), 20U);
    EXPECT_EQ(byName.at("zwave-include/duration@st2")->points.size(), 20U) << "unit 3 at both of st2's runs: once";

    // One test; a frozen baseline period.
    SpcSettings settings;
    settings.test = "ping-host";
    settings.baselineFrom = at(10);
    settings.baselineTo = at(25);
    const auto one = controlCharts(line.rows, {}, settings);
    ASSERT_FALSE(one.empty());
    for (const auto &c : one) {
        EXPECT_EQ(c.test, "ping-host");
    }
    EXPECT_EQ(one[0].baseline.units, 15) << "units 10 to 24";
    EXPECT_EQ(one[0].baselineFrom, at(10));
    EXPECT_EQ(one[0].baselineTo, at(24));
}

// A chart's points are in the order of their starts as the text orders
// them, also when one is spelt otherwise than the station spells it (a row
// written by hand, another tool's): the numeric ordering of the usual
// spelling gives way to the text's.
TEST(SpcCharts, PointsAreInTheOrderOfTheirStartsWhateverTheirSpelling)
{
    const struct {
        const char *what;
        std::vector<std::string> starts; // unit u tested at starts[u]
    } cases[] = {
        {"the station's spelling", {at(3), at(1), at(2), at(0)}},
        {"one without milliseconds", {at(3), "2026-12-10T08:01:00Z", at(2), at(0)}},
        {"a date alone", {at(3), "2026-12-10", at(2), at(0)}},
    };
    for (const auto &c : cases) {
        Line line;
        for (size_t u = 0; u < c.starts.size(); ++u) {
            char mac[32];
            std::snprintf(mac, sizeof mac, "02:47:57:00:01:%02zx", u);
            const std::string run = line.run("st1", mac, c.starts[u]);
            line.result(run, 0x0103, "ping-host", 3000 + static_cast<int64_t>(u), c.starts[u]);
        }
        const auto charts = controlCharts(line.rows, {}, SpcSettings{});
        ASSERT_EQ(charts.size(), 1U) << c.what;
        std::vector<std::string> starts;
        for (const auto &p : charts[0].points) {
            starts.emplace_back(p.started());
        }
        std::vector<std::string> sorted = c.starts;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(starts, sorted) << c.what;
    }
}

TEST(SpcStations, AStationWhoseFixtureIsSlowerStandsOutAndTheOthersDoNot)
{
    // Three stations; st3's modem-usb takes 25 % longer, its ping-host the
    // same; st4 is too new (5 units) to be judged.
    Line line;
    for (int u = 0; u < 90; ++u) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:47:57:00:01:%02x", u);
        const std::string station = "st" + std::to_string(1 + u % 3);
        const std::string run = line.run(station, mac, at(u));
        const int64_t usb = (u % 3 == 2 ? 10000 : 8000) + (u * 37) % 400;
        line.result(run, 0x0301, "modem-usb", usb, at(u));
        line.result(run, 0x0103, "ping-host", 3000 + (u * 13) % 100, at(u));
    }
    for (int u = 0; u < 5; ++u) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:47:57:00:02:%02x", u);
        const std::string run = line.run("st4", mac, at(100 + u));
        line.result(run, 0x0301, "modem-usb", 20000, at(100 + u));
    }
    const auto compared = station::report::compareStations(controlCharts(line.rows, {}, SpcSettings{}));
    std::map<std::string, std::map<std::string, station::report::StationFigures>> byTest;
    for (const auto &cmp : compared) {
        for (const auto &f : cmp.stations) {
            byTest[cmp.test][f.station] = f;
        }
    }
    ASSERT_EQ(byTest.size(), 2U) << "each duration compared; no data field";
    const auto &usb = byTest.at("modem-usb");
    EXPECT_TRUE(usb.at("st3").standsOut);
    EXPECT_NEAR(usb.at("st3").vsOthers, 0.25, 0.03);
    EXPECT_GT(usb.at("st3").spread, 0) << "the interquartile range";
    EXPECT_FALSE(usb.at("st1").standsOut);
    EXPECT_FALSE(usb.at("st2").standsOut);
    EXPECT_FALSE(usb.at("st4").standsOut) << "five units judge nothing, and do not move the others' reference";
    EXPECT_EQ(usb.at("st4").units, 5U);
    for (const auto &[name, f] : byTest.at("ping-host")) {
        EXPECT_FALSE(f.standsOut) << name;
    }
    const std::string text = station::report::formatStationComparison(compared);
    EXPECT_THAT(text, testing::HasSubstr("2 tests on 4 stations, 1 standing out by 20 % or more"));
    EXPECT_THAT(text, testing::ContainsRegex("\n  GWM0202 modem-usb: station st3 takes 10\\.[0-9]+ s \\(spread "
                                             "[0-9.]+ s\\)\n    2[0-9] % slower than the others' 8\\.[0-9]+ s\n"));
}

TEST(SpcYield, TheParetoCountsEveryFailedAttemptByTestAndByHint)
{
    Line line;
    const std::string a = line.run("st1", "02:47:57:00:03:01", at(0));
    line.result(a, 0x0301, "modem-usb", 9000, at(0), "fail", 1);
    line.result(a, 0x0301, "modem-usb", 9000, at(0), "fail", 2);
    line.result(a, 0x0103, "ping-host", 3000, at(0), "no-reply", 1);
    line.result(a, 0x0104, "dns", 0, at(0), "skipped", 1);
    line.rows.results[0].hint = "modem missing";
    line.rows.results[1].hint = "modem missing";
    const std::string b = line.run("st1", "02:47:57:00:03:02", at(1));
    line.result(b, 0x0301, "modem-usb", 9000, at(1), "fail", 1);
    line.rows.results.back().hint = "SIM not ready";
    line.result(b, 0x0103, "ping-host", 3000, at(1), "pass", 1);

    const auto s = station::report::summarise(line.rows, {});
    EXPECT_EQ(s.failures, 4) << "skipped and passed attempts are not failures";
    ASSERT_EQ(s.failuresByTest.size(), 2U);
    EXPECT_EQ(s.failuresByTest[0].key, "modem-usb");
    EXPECT_EQ(s.failuresByTest[0].failures, 3);
    EXPECT_DOUBLE_EQ(s.failuresByTest[0].share, 0.75);
    EXPECT_DOUBLE_EQ(s.failuresByTest[1].cumulative, 1.0);
    ASSERT_EQ(s.failuresByHint.size(), 3U);
    EXPECT_EQ(s.failuresByHint[0].key, "modem missing");
    EXPECT_EQ(s.failuresByHint[1].key, "(no hint)") << "ties by key";
    EXPECT_EQ(s.failuresByHint[2].key, "SIM not ready");
    const std::string text = station::report::formatPareto(s);
    EXPECT_THAT(text, testing::HasSubstr("failures: 4 "));
    EXPECT_THAT(text, testing::ContainsRegex(" +3 +75.0 % +75.0 %  modem-usb\n"));
}

} // namespace
