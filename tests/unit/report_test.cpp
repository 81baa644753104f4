// gwtest report: the figures computed from loaded rows (first-pass yield,
// pass rates, medians, rankings, the selection), and the command against
// records written by the records sink from a batch with known figures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <jansson.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "asUser.h"
#include "catalogue.h"
#include "command.h"
#include "eventScript.h"
#include "input/input.h"
#include "records/loader.h"
#include "records/records.h"
#include "report/report.h"
#include "sandbox.h"

namespace {

using sandbox::EventScript;
using station::Outcome;
using station::RunOutcome;
using ::testing::HasSubstr;
namespace report = station::report;
namespace records = station::records;

// Builds a run row of batch "b" at station "st" with fixed host, default MAC and model. The finish
// time comes from the start: an empty outcome leaves finished empty, which is how the cases model
// a run that never ended. Otherwise the first 17 characters of the start, e.g. "2026-12-10T08:00:"
// from "2026-12-10T08:00:00.000Z", get "59.000Z" appended, giving a finish 59 s into the same
// minute.
report::RunRow runRow(const std::string &id, const std::string &started, const std::string &outcome,
                      const std::string &mac = "02:47:57:02:02:00", const std::string &model = "GWM0202")
{
    report::RunRow r;
    r.id = id;
    r.batch = "b";
    r.station = "st";
    r.started = started;
    r.finished = outcome.empty() ? "" : started.substr(0, 17) + "59.000Z";
    r.host = "10.0.0.2";
    r.model = model;
    r.mac = mac;
    r.outcome = outcome;
    return r;
}

// Builds a records filter from the three fields the report selects by; the others keep their
// defaults, so no upper time bound is set.
records::Filter selection(const std::string &since, const std::string &model, const std::string &mac)
{
    records::Filter f;
    f.since = since;
    f.model = model;
    f.mac = mac;
    return f;
}

// Builds one result of a run; the name is "t" plus the code in decimal, e.g. 0x0103 gives "t259".
// Attempt 1 and 10 ms are the defaults, so a retry must pass attempt 2 or more explicitly.
report::ResultRow resultRow(const std::string &run, int code, const std::string &outcome, int64_t ms = 10,
                            int attempt = 1)
{
    report::ResultRow r;
    r.runId = run;
    r.code = code;
    r.name = "t" + std::to_string(code);
    r.attempt = attempt;
    r.outcome = outcome;
    r.durationMs = ms;
    return r;
}

// Every case has a single MAC, the default of runRow, so there is one unit and each yield is
// either 1.0 or 0.0.
TEST(ReportFigures, FirstPassIsTheUnitsEarliestRunWithNoRetryAndTheFinalVerdictItsLatest)
{
    // One unit's runs and results with the verdicts expected of summarise; finalPass and retested
    // default to false, so cases that end badly can leave them out.
    struct Case {
        const char *what;
        std::vector<report::RunRow> runs;
        std::vector<report::ResultRow> results;
        bool firstPass;
        bool finalPass = false; // its latest run passed
        // The unit had more than one run that gave a verdict.
        bool retested = false;
    };
    // ISO timestamps of one day an hour apart; t1 is the earlier, both as time and as string.
    const std::string t1 = "2026-12-10T08:00:00.000Z", t2 = "2026-12-10T09:00:00.000Z";
    // clang-format off
    const std::vector<Case> cases = {
        {"every first attempt passed", {runRow("r", t1, "pass")},
         {resultRow("r", 1, "pass"), resultRow("r", 2, "pass")}, true, true},
        {"a retry was needed", {runRow("r", t1, "pass")},
         {resultRow("r", 1, "fail"), resultRow("r", 1, "pass", 10, 2)}, false, true},
        {"a skipped test does not count", {runRow("r", t1, "pass")},
         {resultRow("r", 1, "pass"), resultRow("r", 2, "skipped")}, true, true},
        {"a test got no reply", {runRow("r", t1, "no-reply")}, {resultRow("r", 1, "no-reply")}, false},
        {"the model did not match", {runRow("r", t1, "model-mismatch")}, {resultRow("r", 5, "pass")}, false},
        // Rows in any order: the earliest run decides.
        {"failed first, passed later", {runRow("later", t2, "pass"), runRow("first", t1, "fail")},
         {resultRow("later", 1, "pass"), resultRow("first", 1, "fail")}, false, true, true},
        {"passed first, failed later", {runRow("later", t2, "fail"), runRow("first", t1, "pass")},
         {resultRow("later", 1, "fail"), resultRow("first", 1, "pass")}, true, false, true},
    };
    // clang-format on
    for (const Case &c : cases) {
        // A default filter selects every row, so all of the case's runs and results are
        // summarised.
        const report::Summary s = report::summarise({c.runs, c.results}, {});
        EXPECT_EQ(s.units, 1) << c.what;
        EXPECT_EQ(s.firstPassUnits, c.firstPass ? 1 : 0) << c.what;
        EXPECT_DOUBLE_EQ(s.firstPassYield, c.firstPass ? 1.0 : 0.0) << c.what;
        EXPECT_EQ(s.finalPassUnits, c.finalPass ? 1 : 0) << c.what;
        EXPECT_DOUBLE_EQ(s.finalYield, c.finalPass ? 1.0 : 0.0) << c.what;
        EXPECT_DOUBLE_EQ(s.retestRate, c.retested ? 1.0 : 0.0) << c.what;
    }
}

// A run the person stopped, or one with no end (still running, or its
// station died), gave the unit no verdict: it is neither its first pass nor
// its final one, nor a retest, and a unit with no other run was not tested.
// Its results still count for the tests that ran.
TEST(ReportFigures, RunsWithoutAVerdictCountForNoUnit)
{
    // The counts summarise is expected to give for one MAC whose runs end in the given outcomes.
    struct Case {
        const char *what;
        std::vector<report::RunRow> runs;
        int units;
        int firstPass;
        int finalPass;
        int retested;
    };
    // Three starts an hour apart, in order t1 < t2 < t3.
    const std::string t1 = "2026-12-10T08:00:00.000Z", t2 = "2026-12-10T09:00:00.000Z", t3 = "2026-12-10T10:00:00.000Z";
    // clang-format off
    const std::vector<Case> cases = {
        {"stopped, never run again", {runRow("a", t1, "stopped")}, 0, 0, 0, 0},
        {"still running", {runRow("a", t1, "")}, 0, 0, 0, 0},
        {"stopped, then passed first time", {runRow("a", t1, "stopped"), runRow("b", t2, "pass")}, 1, 1, 1, 0},
        {"failed, then the retest stopped", {runRow("a", t1, "fail"), runRow("b", t2, "stopped")}, 1, 0, 0, 0},
        {"failed, passed, a third run going on",
         {runRow("a", t1, "fail"), runRow("b", t2, "pass"), runRow("c", t3, "")}, 1, 0, 1, 1},
        {"passed, then a run stopped", {runRow("a", t1, "pass"), runRow("b", t2, "stopped")}, 1, 1, 1, 0},
        // Stopped at the start gate: neither pass nor fail, no attempt of the unit.
        {"held, then passed first time", {runRow("a", t1, "held"), runRow("b", t2, "pass")}, 1, 1, 1, 0},
        {"refused for its attempts only", {runRow("a", t1, "attempts-exhausted")}, 0, 0, 0, 0},
        {"failed, then scrapped", {runRow("a", t1, "fail"), runRow("b", t2, "scrapped")}, 1, 0, 0, 0},
        {"passed, then refused as the golden unit was due",
         {runRow("a", t1, "pass"), runRow("b", t2, "golden-due")}, 1, 1, 1, 0},
    };
    // clang-format on
    for (const Case &c : cases) {
        // One result of code 1 per run, failing only when its run failed. Every run thus brings
        // one attempt of the same test whatever its verdict, which is what the check on attempts
        // below relies on.
        std::vector<report::ResultRow> results;
        for (const report::RunRow &run : c.runs) {
            results.push_back(resultRow(run.id, 1, run.outcome == "fail" ? "fail" : "pass"));
        }
        // An empty filter again: all runs count toward s.runs, even those that give no verdict.
        const report::Summary s = report::summarise({c.runs, results}, {});
        EXPECT_EQ(s.runs, static_cast<int>(c.runs.size())) << c.what;
        EXPECT_EQ(s.units, c.units) << c.what;
        EXPECT_EQ(s.firstPassUnits, c.firstPass) << c.what;
        EXPECT_EQ(s.finalPassUnits, c.finalPass) << c.what;
        EXPECT_EQ(s.retestedUnits, c.retested) << c.what;
        // With no unit the final yield is expected to be 0 rather than a division by zero.
        EXPECT_DOUBLE_EQ(s.finalYield, c.units > 0 ? static_cast<double>(c.finalPass) / c.units : 0) << c.what;
        ASSERT_EQ(s.tests.size(), 1U) << c.what;
        // Results of stopped, unfinished and gated runs are attempts all the same: attempts always
        // equals the number of runs here.
        EXPECT_EQ(s.tests[0].attempts, static_cast<int>(c.runs.size())) << c.what;
    }
}

// A golden unit's runs prove the stations: counted apart, in no figure of
// the product (units, runs and pass rates, tests, failures, the control
// charts). Runs stopped at the gate are counted by their outcome, neither
// passing nor failing a model's runs.
TEST(ReportFigures, GoldenAndGatedRunsAreCountedApart)
{
    // A MAC none of the product runs use, so the golden runs form their own unit if they are
    // counted at all.
    const std::string golden = "02:47:57:02:02:99";
    // Same as runRow with the golden flag set and a serial, which the formatted "last" line
    // prints.
    const auto goldenRun = [&](const std::string &id, const std::string &started, const std::string &outcome) {
        report::RunRow r = runRow(id, started, outcome, golden);
        r.serial = "GW00000001";
        r.golden = true;
        return r;
    };
    // Two product runs (p1 passes, p2 fails), three golden runs out of time order, and five runs
    // stopped at the gate on MACs of their own or, for a1, on p2's MAC.
    report::Rows rows;
    rows.runs = {
        runRow("p1", "2026-12-10T08:00:00.000Z", "pass", "02:47:57:02:02:01"),
        runRow("p2", "2026-12-10T08:10:00.000Z", "fail", "02:47:57:02:02:02"),
        goldenRun("g1", "2026-12-10T07:00:00.000Z", "pass"),
        goldenRun("g2", "2026-12-10T12:00:00.000Z", "fail"),
        goldenRun("g3", "2026-12-10T09:00:00.000Z", "pass"),
        runRow("h1", "2026-12-10T09:10:00.000Z", "held", "02:47:57:02:02:03"),
        runRow("s1", "2026-12-10T09:20:00.000Z", "scrapped", "02:47:57:02:02:04"),
        runRow("s2", "2026-12-10T09:30:00.000Z", "scrapped", "02:47:57:02:02:05"),
        runRow("a1", "2026-12-10T09:40:00.000Z", "attempts-exhausted", "02:47:57:02:02:02"),
        runRow("d1", "2026-12-10T09:50:00.000Z", "golden-due", "02:47:57:02:02:06"),
    };
    // Each run gets the MAC query 0x0001, which passes even at the gate, and test 0x0103, marked
    // not-run for gated outcomes and otherwise failing or passing with the run.
    for (const report::RunRow &run : rows.runs) {
        rows.results.push_back(resultRow(run.id, 0x0001, "pass"));
        const bool gated = report::stoppedAtGate(run.outcome);
        // stoppedAtGate is the report's own test of an outcome, so the rows agree with how
        // summarise sorts them.
        rows.results.push_back(resultRow(run.id, 0x0103, gated ? "not-run" : run.outcome == "fail" ? "fail" : "pass"));
    }
    const report::Summary s = report::summarise(rows, {});
    // All ten rows are runs; only p1 and p2 are units, since neither golden nor gated runs make a
    // unit. a1 on p2's MAC does not make p2 retested.
    EXPECT_EQ(s.runs, 10);
    EXPECT_EQ(s.units, 2);
    EXPECT_EQ(s.firstPassUnits, 1);
    EXPECT_EQ(s.finalPassUnits, 1);
    EXPECT_EQ(s.retestedUnits, 0) << "refused for its attempts is no retest";
    EXPECT_EQ(s.runsWithoutUnit, 0);
    ASSERT_EQ(s.models.size(), 1U);
    EXPECT_EQ(s.models[0].runs, 2);
    EXPECT_EQ(s.models[0].runsPassed, 1);
    EXPECT_EQ(s.failures, 1) << "the golden unit's failure is the station's, not the product's";
    ASSERT_EQ(s.tests.size(), 2U);
    // Ten MAC queries less the three golden ones.
    EXPECT_EQ(s.tests[0].attempts, 7) << "every MAC query but the golden unit's";
    // Only p1 and p2 ran 0x0103: the five not-run attempts are left out and the golden ones are
    // counted apart.
    EXPECT_EQ(s.tests[1].attempts, 2) << "the tests after the gate never ran";
    EXPECT_EQ(s.golden.runs, 3);
    EXPECT_EQ(s.golden.passed, 2);
    // g2 started last (12:00) although it is second among the rows: last is chosen by start time,
    // not row order.
    EXPECT_EQ(s.golden.last.id, "g2");
    EXPECT_EQ(s.gate.held, 1);
    EXPECT_EQ(s.gate.scrapped, 2);
    EXPECT_EQ(s.gate.attemptsExhausted, 1);
    EXPECT_EQ(s.gate.goldenDue, 1);

    // The gate line sums its outcomes, 1 + 2 + 1 + 1 = 5. The golden line shows the last run's
    // serial, station, start cut to the minute, and verdict.
    const std::string text = report::formatSummary(s);
    EXPECT_THAT(text, HasSubstr("\nstopped at the start gate, neither pass nor fail: 5 runs\n  1 held, 2 scrapped, 1 "
                                "attempts-exhausted, 1 golden-due\n"));
    EXPECT_THAT(text, HasSubstr("\ngolden units: 3 runs, 2 passed; last GW00000001 at st 2026-12-10 12:00: fail\n"));
    // A summary of p1 alone, with no results, has zero golden and gated runs; both lines are then
    // expected to be left out of the text.
    const std::string none = report::formatSummary(report::summarise({{rows.runs[0]}, {}}, {}));
    EXPECT_EQ(none.find("golden"), std::string::npos) << none;
    EXPECT_EQ(none.find("start gate"), std::string::npos) << none;

    json_error_t e;
    // json_loads returns null on a parse error and fills e, whose text is printed on failure.
    json_t *root = json_loads(report::summaryJson(s).c_str(), 0, &e);
    ASSERT_NE(root, nullptr) << e.text;
    json_t *g = json_object_get(root, "golden");
    EXPECT_EQ(json_integer_value(json_object_get(g, "runs")), 3);
    EXPECT_EQ(json_integer_value(json_object_get(g, "passed")), 2);
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(g, "last"), "id")), "g2");
    // The last golden run is written out whole, including its golden flag.
    EXPECT_TRUE(json_is_true(json_object_get(json_object_get(g, "last"), "golden")));
    json_t *gate = json_object_get(root, "stopped_at_gate");
    EXPECT_EQ(json_integer_value(json_object_get(gate, "runs")), 5);
    EXPECT_EQ(json_integer_value(json_object_get(gate, "held")), 1);
    EXPECT_EQ(json_integer_value(json_object_get(gate, "scrapped")), 2);
    EXPECT_EQ(json_integer_value(json_object_get(gate, "attempts_exhausted")), 1);
    EXPECT_EQ(json_integer_value(json_object_get(gate, "golden_due")), 1);
    EXPECT_EQ(json_integer_value(json_object_get(root, "units")), 2) << "the keys of before stand as they were";
    // The parsed tree is owned here and freed once.
    json_decref(root);
}

// Medians over the attempts that ran: an odd count takes the middle one, an even count the mean of
// the two middle ones. For example, {100, 1, 2, 3} sorts to 1, 2, 3, 100, giving (2 + 3) / 2 =
// 2.5, and the seven values sort to 90, 100, 110, 120, 5000, 5000, 5000, giving 120.
TEST(ReportFigures, MedianAndPassRateOverTheAttemptsThatRan)
{
    struct Case {
        std::vector<int64_t> ms;
        double median;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{5}, 5},
        {{1, 3}, 2},
        {{3, 1, 2}, 2},
        {{100, 1, 2, 3}, 2.5},
        {{5000, 90, 5000, 120, 100, 5000, 110}, 120},
    };
    // clang-format on
    for (const Case &c : cases) {
        // One failed run with no results yet; Rows takes its runs, then its results.
        report::Rows rows{{runRow("r", "2026-12-10T08:00:00.000Z", "fail")}, {}};
        for (size_t i = 0; i < c.ms.size(); ++i) {
            // Even positions pass and odd ones fail, with attempts numbered 1, 2, ... so the
            // passes number (n + 1) / 2, e.g. 4 of 7.
            rows.results.push_back(
                resultRow("r", 0x0103, i % 2 == 0 ? "pass" : "fail", c.ms[i], static_cast<int>(i) + 1));
        }
        // Neither skipped nor not-run attempts are runs of the test.
        rows.results.push_back(resultRow("r", 0x0103, "skipped", 0, 100));
        // Zero-millisecond attempts numbered far above the others; counting them would lower the
        // median and raise attempts, which the checks below would catch.
        rows.results.push_back(resultRow("r", 0x0103, "not-run", 0, 101));
        const report::Summary s = report::summarise(rows, {});
        ASSERT_EQ(s.tests.size(), 1U);
        const report::TestFigures &t = s.tests[0];
        EXPECT_DOUBLE_EQ(t.medianMs, c.median) << ::testing::PrintToString(c.ms);
        EXPECT_EQ(t.attempts, static_cast<int>(c.ms.size()));
        EXPECT_EQ(t.passed, static_cast<int>((c.ms.size() + 1) / 2));
        EXPECT_DOUBLE_EQ(t.passRate, static_cast<double>(t.passed) / t.attempts);
        // The longest is taken over the attempts that ran only, so the 0 ms entries cannot affect
        // it.
        EXPECT_EQ(t.longestMs, *std::max_element(c.ms.begin(), c.ms.end()));
    }
}

TEST(ReportFigures, RankingsAndPlanOrder)
{
    // Results are all added to this one run; only the test figures matter here.
    report::Rows rows{{runRow("r", "2026-12-10T08:00:00.000Z", "fail")}, {}};
    // Seven tests, durations 10..70 ms; the test of code c fails (c % 4) times.
    const std::vector<int> codes = {0x0703, 0x0001, 0x0103, 0x0005, 0x0102, 0x0603, 0x0101};
    for (size_t i = 0; i < codes.size(); ++i) {
        rows.results.push_back(resultRow("r", codes[i], "pass", static_cast<int64_t>(10 * (i + 1))));
        for (int f = 0; f < codes[i] % 4; ++f) {
            // Failures reuse the pass's duration, so each test's median equals its duration. They
            // are numbered from attempt 2 after the passing attempt 1.
            rows.results.push_back(resultRow("r", codes[i], "fail", static_cast<int64_t>(10 * (i + 1)), f + 2));
        }
    }
    const report::Summary s = report::summarise(rows, {});
    std::vector<int> order;
    // Codes in the order summarise lists its tests.
    for (const auto &t : s.tests) {
        order.push_back(t.code);
    }
    // The catalogue's plan order: identity, network, operator tests last.
    auto planIndex = [](int code) {
        for (size_t i = 0; i < catalogue::kTests.size(); ++i) {
            if (catalogue::kTests[i].code == code) {
                return i;
            }
        }
        return catalogue::kTests.size();
    };
    std::vector<int> plan = codes;
    // The expected plan order, from the catalogue alone.
    std::sort(plan.begin(), plan.end(), [&](int a, int b) { return planIndex(a) < planIndex(b); });
    EXPECT_EQ(order, plan);
    // The last five are pinned; the first two, 0x0001 and 0x0005, are left in whatever order the
    // catalogue gives them.
    EXPECT_EQ(std::vector<int>(order.begin() + 2, order.end()),
              (std::vector<int>{0x0101, 0x0102, 0x0103, 0x0603, 0x0703}));
    std::vector<int> slowest;
    for (const auto &t : s.slowest) {
        slowest.push_back(t.code);
    }
    // The five longest medians, 70, 60, 50, 40 and 30 ms; 0x0001 (20) and 0x0703 (10) fall
    // outside.
    EXPECT_EQ(slowest, (std::vector<int>{0x0101, 0x0603, 0x0102, 0x0005, 0x0103}));
    std::vector<int> failing;
    for (const auto &t : s.mostFailing) {
        failing.push_back(t.code);
    }
    // Three failures each for 0x0103, 0x0603, 0x0703 (a tie: plan order),
    // two for 0x0102, one each for 0x0001, 0x0005, 0x0101 (the first of
    // them in plan order is an identity test): five at most.
    EXPECT_EQ(failing, (std::vector<int>{0x0103, 0x0603, 0x0703, 0x0102, plan[0]}));

    // A test that never failed is not among the failing.
    rows.results = {resultRow("r", 0x0001, "pass"), resultRow("r", 0x0005, "fail")};
    const report::Summary one = report::summarise(rows, {});
    ASSERT_EQ(one.mostFailing.size(), 1U);
    // 0x0001 never failed, so only 0x0005 is listed, and the list is shorter than five.
    EXPECT_EQ(one.mostFailing[0].code, 0x0005);
}

// The words of a text, blanks of any run between them.
std::vector<std::string> wordsOf(const std::string &text)
{
    // Extraction with >> skips every run of whitespace, newlines included, so wrapped and
    // unwrapped text give the same words.
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// Read on an 80-column terminal: a hint is a sentence, five tests with their
// figures make a long list; both go on under themselves, no word lost or cut.
TEST(ReportText, LongHintsAndListsFitEightyColumnsWithEveryWord)
{
    // One long hint, longer than a line, to be wrapped.
    const std::string hint = "the SIM did not answer READY, or no 2G AT test has passed since the service started "
                             "(run modem-at first): SIM inserted? its contacts";
    // Filled by hand rather than by summarise, so only the formatting is under test.
    report::Summary s;
    s.runs = 20590;
    s.units = 20000;
    s.failures = 8;
    s.failuresByTest = {{"modem-at", 8, 1.0, 1.0}};
    s.failuresByHint = {{hint, 8, 1.0, 1.0}};
    // The same five tests fill both ranked lists, with figures that make each entry wide.
    for (const char *name : {"modem-at", "smartconfig", "sim", "led-power", "led-zigbee"}) {
        report::TestFigures t;
        t.name = name;
        t.attempts = 20590;
        t.failed = 8;
        // 19010 ms is expected to print as "19.01 s".
        t.medianMs = 19010;
        s.slowest.push_back(t);
        s.mostFailing.push_back(t);
    }
    // Both texts together; every line of either must fit in 80 columns.
    const std::string text = report::formatSummary(s) + report::formatPareto(s);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80U) << line;
    }
    // A list that overflows continues on the next line, indented two spaces.
    EXPECT_THAT(text, HasSubstr("slowest tests (median): modem-at 19.01 s, smartconfig 19.01 s, sim 19.01 s,\n"
                                "  led-power 19.01 s, led-zigbee 19.01 s\n"));
    // 8 of 20590 is about 0.04 %, printed to one decimal as 0.0 %.
    EXPECT_THAT(
        text,
        HasSubstr("\n  sim 8 of 20590 (0.0 %), led-power 8 of 20590 (0.0 %),\n  led-zigbee 8 of 20590 (0.0 %)\n"));
    // The hint under itself, clear of the figures' column.
    const size_t at = text.find("100.0 %  the SIM");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t column = at - text.rfind('\n', at) - 1 + 9;
    std::istringstream rest(text.substr(at + 9));
    std::string hintLines;
    std::getline(rest, hintLines);
    // A continuation line must begin with as many spaces as the hint's column (rfind at position 0
    // tests the prefix). The first line that does not ends the hint.
    for (std::string line; std::getline(rest, line) && line.rfind(std::string(column, ' '), 0) == 0;) {
        hintLines += " " + line;
    }
    // Word by word, so the check holds wherever the lines were broken, as long as no word was lost
    // or split.
    EXPECT_EQ(wordsOf(hintLines), wordsOf(hint));
}

TEST(ReportFigures, SelectionBySinceModelAndMac)
{
    report::Rows rows;
    // a is one millisecond before midnight of 12-10, b exactly at midnight, c the next day. b and
    // c share a MAC, so they are one unit whose later run failed.
    rows.runs = {runRow("a", "2026-12-09T23:59:59.999Z", "pass", "02:47:57:02:02:01", "GWM0202"),
                 runRow("b", "2026-12-10T00:00:00.000Z", "pass", "02:47:57:04:04:02", "GWM0404"),
                 runRow("c", "2026-12-11T10:00:00.000Z", "fail", "02:47:57:04:04:02", "GWM0404")};
    rows.results = {resultRow("a", 1, "pass"), resultRow("b", 1, "pass"), resultRow("c", 1, "fail")};
    std::string since;
    std::string error;
    // parseSince turns the date into the timestamp string the filter compares, or fills error.
    ASSERT_TRUE(station::parseSince("2026-12-10", since, error)) << error;
    // b and c are selected: one unit, whose first run in the selection, b, passed first time, and
    // two attempts of test 1.
    report::Summary s = report::summarise(rows, selection(since, "", ""));
    EXPECT_EQ(s.runs, 2); // the boundary is inclusive
    EXPECT_EQ(s.units, 1);
    EXPECT_EQ(s.firstPassUnits, 1);
    ASSERT_EQ(s.tests.size(), 1U);
    EXPECT_EQ(s.tests[0].attempts, 2);

    // A period [since, until): a local day's bounds in UTC, the end left out.
    struct Period {
        const char *since;
        const char *until;
        std::vector<std::string> runs;
    };
    // since is in the period and until is not. Equal bounds select nothing, and c, starting
    // exactly at 10:00, is left out by an until of 10:00:00.
    const std::vector<Period> periods = {
        {"2026-12-10", "2026-12-11", {"b"}},
        {"", "2026-12-10", {"a"}}, // until alone: the end is not in it
        {"2026-12-09T23:59:59", "2026-12-11T10:00:00", {"a", "b"}},
        {"2026-12-11T10:00", "", {"c"}},
        {"2026-12-11", "2026-12-11", {}},
    };
    for (const Period &p : periods) {
        records::Filter f;
        // An empty since is never parsed and leaves the filter without a lower bound.
        ASSERT_TRUE(std::string(p.since).empty() || station::parseSince(p.since, f.since, error)) << error;
        // parseSince is tried even on an empty until; its failure is accepted only because the
        // string is empty.
        ASSERT_TRUE(station::parseSince(p.until, f.until, error) || std::string(p.until).empty()) << error;
        std::vector<std::string> selected;
        for (const report::RunRow &run : rows.runs) {
            // runSelected judges one row; summarise must select the same rows.
            if (report::runSelected(run, f)) {
                selected.push_back(run.id);
            }
        }
        EXPECT_EQ(selected, p.runs) << p.since << " .. " << p.until;
        EXPECT_EQ(report::summarise(rows, f).runs, static_cast<int>(p.runs.size())) << p.since << " .. " << p.until;
    }

    // The model filter keeps a alone, and the models list keeps its model alone.
    s = report::summarise(rows, selection("", "GWM0202", ""));
    EXPECT_EQ(s.runs, 1);
    ASSERT_EQ(s.models.size(), 1U);
    EXPECT_EQ(s.models[0].model, "GWM0202");

    // unitHistory gathers the MAC's runs in start order, b then c, each with its own results: c's
    // single result is its failure.
    const report::UnitHistory h = report::unitHistory(rows, selection("", "", "02:47:57:04:04:02"));
    ASSERT_EQ(h.runs.size(), 2U);
    EXPECT_EQ(h.runs[0].run.id, "b");
    EXPECT_EQ(h.runs[1].results.size(), 1U);
    EXPECT_EQ(h.runs[1].results[0].outcome, "fail");
}

// ---- The command against records made by the records sink ----

sandbox::CommandRun gwtest(const std::string &args) { return sandbox::runGwtest(args, sandbox::Stderr::kApart); }

// The start of the first batch in milliseconds.
constexpr int64_t kT0 = 1797062400000; // 2026-12-12T08:00:00Z
// Milliseconds in a day; used to put the second batch on the next day.
constexpr int64_t kDay = 86400000;

// Records are written through the real sink by an EventScript, so the command reads exactly what
// the sink writes.
class Report : public sandbox::SandboxTest {
protected:
    // Two batches of one station with known figures:
    //   A  GWM0202 passes at once                        first pass
    //   B  GWM0202 ping-host fails, passes on retry      run passes, not first pass
    //   C  GWM0404 ping-host fails twice (run fails); passes the next day
    //   D  GWM0404 passes, smartconfig skipped           first pass
    //   E  unreachable: no MAC, no unit
    //   F  GWM0202 the station died during its run       unfinished
    void SetUpSandbox() override
    {
        // The records directory, which the command is then given with --records.
        dir_ = sandbox::scratchDir() + "/records";
        std::string error;
        // A null sink comes with the reason in error, and the fixture stops.
        auto sink = station::openRecords(dir_, error);
        ASSERT_NE(sink, nullptr) << error;
        // Events of station "st" with time beginning at kT0.
        EventScript s(*sink, "st", kT0);
        // The model query 0x0005 runs before the MAC is learnt; the plan, the MAC, then the MAC
        // query 0x0001 follow. The history test relies on this order to show a result recorded
        // before the MAC still belongs to the unit.
        auto identity = [&](int slot, const std::string &model, const std::string &mac) {
            s.test(slot, {.code = 0x0005, .durationMs = 20, .decoded = model});
            // The plan includes 0x0203, which only D records, as skipped.
            s.planKnown(slot, model, {0x0005, 0x0001, 0x0203, 0x0103});
            s.learnMac(slot, mac);
            s.test(slot, {.code = 0x0001, .durationMs = 10, .decoded = mac});
        };
        // Six slots, one per run A to F.
        s.startBatch(6);
        s.startRun(0, "10.213.0.2", "A");
        identity(0, "GWM0202", "02:47:57:02:02:01");
        s.test(0, {.code = 0x0103, .durationMs = 100});
        s.finishRun(0, RunOutcome::kPass);

        s.startRun(1, "10.213.1.2", "B");
        identity(1, "GWM0202", "02:47:57:02:02:02");
        // B's first attempt fails in 5000 ms, its retry passes in 120 ms; the run still passes.
        s.test(1, {.code = 0x0103, .outcome = Outcome::kFail, .durationMs = 5000});
        s.test(1, {.code = 0x0103, .durationMs = 120, .attempt = 2});
        s.finishRun(1, RunOutcome::kPass);

        s.startRun(2, "10.213.2.2", "C");
        identity(2, "GWM0404", "02:47:57:04:04:03");
        s.test(2, {.code = 0x0103, .outcome = Outcome::kFail, .durationMs = 5000});
        s.test(2, {.code = 0x0103, .outcome = Outcome::kFail, .durationMs = 5000, .attempt = 2});
        s.finishRun(2, RunOutcome::kFail);

        s.startRun(3, "10.213.3.2", "D");
        identity(3, "GWM0404", "02:47:57:04:04:04");
        s.test(3, {.code = 0x0203, .outcome = Outcome::kSkipped});
        s.test(3, {.code = 0x0103, .durationMs = 90});
        s.finishRun(3, RunOutcome::kPass);

        s.startRun(4, "10.213.4.2", "E");
        // No identity step, so E never has a MAC and counts only as a run without one.
        s.finishRun(4, RunOutcome::kUnreachable, "connection refused");

        // F is never finished, nor is the batch's end a verdict for it: an unfinished run.
        s.startRun(5, "10.213.5.2", "F");
        identity(5, "GWM0202", "02:47:57:02:02:05");
        s.finishBatch();

        // One day on, C comes back on the same host and MAC and passes: its final verdict changes,
        // its first one does not.
        s.advance(kDay);
        s.startBatch(1);
        s.startRun(0, "10.213.2.2", "C");
        identity(0, "GWM0404", "02:47:57:04:04:03");
        s.test(0, {.code = 0x0103, .durationMs = 110});
        s.finishRun(0, RunOutcome::kPass);
        s.finishBatch();
    }

    // Runs the command with --json plus args and parses stdout. Failures are reported with EXPECT,
    // so a null is returned for the caller to ASSERT on; the caller owns the tree and frees it.
    json_t *reportJson(const std::string &args)
    {
        sandbox::CommandRun c = gwtest("report --records " + dir_ + " --json " + args);
        EXPECT_EQ(c.status, 0) << c.err;
        json_error_t e;
        json_t *root = json_loads(c.out.c_str(), 0, &e);
        EXPECT_NE(root, nullptr) << c.out;
        return root;
    }

    // Set by SetUpSandbox; every command of the tests reads it.
    std::string dir_;
};

// A missing key gives 0.
int64_t integer(json_t *o, const char *key) { return json_integer_value(json_object_get(o, key)); }
// json_number_value reads both integer and real values, so integer figures compare too.
double real(json_t *o, const char *key) { return json_number_value(json_object_get(o, key)); }

// Linear search of an array of objects for the first whose string member key equals value; null
// when none matches.
json_t *byKey(json_t *array, const char *key, const std::string &value)
{
    size_t i = 0;
    json_t *v = nullptr;
    json_array_foreach(array, i, v)
    {
        const char *s = json_string_value(json_object_get(v, key));
        // json_string_value gives null for a missing or non-string member, which would make the
        // comparison undefined.
        if (s != nullptr && value == s) {
            return v;
        }
    }
    return nullptr;
}

TEST_F(Report, FiguresOfAKnownBatch)
{
    json_t *root = reportJson("");
    ASSERT_NE(root, nullptr);
    // Six runs on the first day and one on the next.
    EXPECT_EQ(integer(root, "runs"), 7);
    EXPECT_EQ(integer(root, "unfinished_runs"), 1);
    EXPECT_EQ(integer(root, "runs_without_mac"), 1);
    // A, B, C and D; E has no MAC.
    EXPECT_EQ(integer(root, "units"), 4); // F's only run has no verdict
    // A and D; B needed a retry and C failed its first run.
    EXPECT_EQ(integer(root, "first_pass_units"), 2);
    EXPECT_DOUBLE_EQ(real(root, "first_pass_yield"), 0.5);
    // A, B and D passed, and C did on its second run.
    EXPECT_DOUBLE_EQ(real(root, "final_yield"), 1.0); // C passed the next day

    json_t *ping = byKey(json_object_get(root, "tests"), "name", "ping-host");
    ASSERT_NE(ping, nullptr);
    // 100, 5000 f, 120, 5000 f, 5000 f, 90, 110
    EXPECT_EQ(integer(ping, "attempts"), 7);
    EXPECT_EQ(integer(ping, "passed"), 4);
    EXPECT_EQ(integer(ping, "failed"), 3);
    EXPECT_DOUBLE_EQ(real(ping, "pass_rate"), 4.0 / 7);
    EXPECT_DOUBLE_EQ(real(ping, "median_ms"), 120);
    EXPECT_EQ(integer(ping, "longest_ms"), 5000);
    json_t *model = byKey(json_object_get(root, "tests"), "name", "model");
    ASSERT_NE(model, nullptr);
    // Every run but E queried the model, including the unfinished F.
    EXPECT_EQ(integer(model, "attempts"), 6);
    EXPECT_DOUBLE_EQ(real(model, "pass_rate"), 1.0);
    // No attempt of smartconfig ran, so it gets no entry.
    EXPECT_EQ(byKey(json_object_get(root, "tests"), "name", "smartconfig"), nullptr) << "never ran";

    json_t *m0202 = byKey(json_object_get(root, "models"), "model", "GWM0202");
    ASSERT_NE(m0202, nullptr);
    // A and B; F, with no verdict, is not a unit and its run is not counted.
    EXPECT_EQ(integer(m0202, "units"), 2);
    EXPECT_EQ(integer(m0202, "first_pass_units"), 1);
    EXPECT_EQ(integer(m0202, "runs"), 2);
    EXPECT_DOUBLE_EQ(real(m0202, "pass_rate"), 1.0);
    // A run's duration is expected to be the sum of its tests: A 20 + 10 + 100 = 130, B 20 + 10 +
    // 5000 + 120 = 5150, and the median of two is their mean.
    EXPECT_DOUBLE_EQ(real(m0202, "median_run_ms"), (130.0 + 5150.0) / 2);
    json_t *m0404 = byKey(json_object_get(root, "models"), "model", "GWM0404");
    ASSERT_NE(m0404, nullptr);
    EXPECT_EQ(integer(m0404, "units"), 2);
    EXPECT_DOUBLE_EQ(real(m0404, "first_pass_yield"), 0.5);
    // C, D and C's second run; C 10030, D 120 with its skipped test adding nothing, and C again
    // 140, whose median is 140.
    EXPECT_EQ(integer(m0404, "runs"), 3);
    EXPECT_EQ(integer(m0404, "runs_passed"), 2);
    EXPECT_DOUBLE_EQ(real(m0404, "median_run_ms"), 140); // 10030, 120, 140
    json_t *ping0404 = byKey(json_object_get(m0404, "tests"), "name", "ping-host");
    ASSERT_NE(ping0404, nullptr);
    // 5000, 5000, 90 and 110 sort to 90, 110, 5000, 5000, so the median is (110 + 5000) / 2.
    EXPECT_EQ(integer(ping0404, "attempts"), 4);
    EXPECT_DOUBLE_EQ(real(ping0404, "median_ms"), (110.0 + 5000.0) / 2);

    json_t *slowest = json_array_get(json_object_get(root, "slowest"), 0);
    EXPECT_STREQ(json_string_value(json_object_get(slowest, "name")), "ping-host");
    json_t *failing = json_object_get(root, "most_failing");
    // No other test failed, so the list holds ping-host alone.
    ASSERT_EQ(json_array_size(failing), 1U);
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(failing, 0), "name")), "ping-host");
    json_decref(root);

    // The same figures as text.
    sandbox::CommandRun text = gwtest("report --records " + dir_);
    EXPECT_EQ(text.status, 0) << text.err;
    // The same figures, formatted: 4 / 7 = 57.1 %, a median of 120 ms = 0.12 s, a longest of 5.00
    // s, and 3 / 7 = 42.9 % failing.
    EXPECT_THAT(text.out, HasSubstr("units tested: 4, first-pass yield: 50.0 % (2 of 4)"));
    EXPECT_THAT(text.out, HasSubstr("runs: 7 (1 unfinished), 1 without a MAC"));
    EXPECT_THAT(text.out, HasSubstr("most failing tests: ping-host 3 of 7 (42.9 %)"));
    EXPECT_THAT(text.out, ::testing::ContainsRegex("ping-host +0x0103 +7 +4 +3 +57.1 % +0.12 s +5.00 s"));
}

TEST_F(Report, SinceAndModelSelectRuns)
{
    // Only C's second run starts on or after 12-13.
    json_t *root = reportJson("--since 2026-12-13");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(integer(root, "runs"), 1);
    EXPECT_EQ(integer(root, "units"), 1);
    // Selection comes first: within the window, C's earliest run is the one that passed.
    EXPECT_EQ(integer(root, "first_pass_units"), 1); // C's first run in the window passed
    json_decref(root);

    // The first day alone, its end left out: C had not passed yet.
    root = reportJson("--since 2026-12-12 --until 2026-12-13");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(integer(root, "runs"), 6);
    EXPECT_EQ(integer(root, "units"), 4);
    EXPECT_DOUBLE_EQ(real(root, "final_yield"), 0.75);
    // The filter is echoed with until as the normalized timestamp.
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(root, "filter"), "until")),
                 "2026-12-13T00:00:00.000Z");
    json_decref(root);

    // The model is matched whatever the letter case.
    root = reportJson("--model gwm0404");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(integer(root, "runs"), 3);
    EXPECT_EQ(integer(root, "units"), 2);
    EXPECT_DOUBLE_EQ(real(root, "first_pass_yield"), 0.5);
    EXPECT_EQ(json_array_size(json_object_get(root, "models")), 1U);
    json_decref(root);

    // An empty selection is no error: status 0, with the normalized since in the message.
    sandbox::CommandRun none = gwtest("report --records " + dir_ + " --since 2030-01-01");
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "no runs in the records since 2030-01-01T00:00:00.000Z\n");
}

TEST_F(Report, OneUnitsHistoryByItsMacInAnySpelling)
{
    // Colons, bare hex and hyphens must all select the same unit.
    for (const char *mac : {"02:47:57:04:04:03", "024757040403", "02-47-57-04-04-03"}) {
        json_t *root = reportJson(std::string("--mac ") + mac);
        ASSERT_NE(root, nullptr);
        // The MAC is echoed in colon form whatever the spelling given.
        EXPECT_STREQ(json_string_value(json_object_get(root, "mac")), "02:47:57:04:04:03");
        json_t *runs = json_object_get(root, "runs");
        ASSERT_EQ(json_array_size(runs), 2U) << mac;
        json_t *first = json_array_get(runs, 0);
        EXPECT_STREQ(json_string_value(json_object_get(first, "outcome")), "fail");
        json_t *results = json_object_get(first, "results");
        // C's first run: the model query, the MAC query and ping-host twice, in recorded order.
        ASSERT_EQ(json_array_size(results), 4U);
        // The model query came before the MAC was known; it is the unit's all the same.
        EXPECT_STREQ(json_string_value(json_object_get(json_array_get(results, 0), "name")), "model");
        // The second ping-host attempt failed, so it carries the catalogue's hint for 0x0103.
        EXPECT_STREQ(json_string_value(json_object_get(json_array_get(results, 3), "hint")),
                     std::string(catalogue::findAny(0x0103)->hint).c_str());
        EXPECT_STREQ(json_string_value(json_object_get(json_array_get(runs, 1), "outcome")), "pass");
        json_decref(root);
    }
    sandbox::CommandRun text = gwtest("report --records " + dir_ + " --mac 02:47:57:04:04:03");
    EXPECT_EQ(text.status, 0);
    EXPECT_THAT(text.out, HasSubstr("02:47:57:04:04:03: 2 runs"));
    // Text history: the attempt number after '#', then outcome, duration, and the hint in
    // parentheses.
    EXPECT_THAT(text.out, ::testing::ContainsRegex("ping-host +0x0103 #2 fail +5.00 s  \\("));
    EXPECT_THAT(text.out, HasSubstr("5.00 s  (" + std::string(catalogue::findAny(0x0103)->hint) + ")"));
    // A MAC with no runs is no error either.
    sandbox::CommandRun unknown = gwtest("report --records " + dir_ + " --mac 02:47:57:04:04:99");
    EXPECT_EQ(unknown.status, 0);
    EXPECT_EQ(unknown.out, "no runs of 02:47:57:04:04:99 in the records\n");
}

// An engineer reads a root station's records (or a copy on a read-only
// share): the directory is not theirs to write, the figures come all the
// same. And a directory name SQLite would read as URI syntax is just a name.
TEST_F(Report, ReadsRecordsItCannotWrite)
{
    // The lambda's status says what went wrong: 1 for a load error printed to stderr, 2 for wrong
    // counts, 0 when all seven runs and twenty results are read.
    auto result = sandbox::runAsUser([&] {
        report::Rows rows;
        std::string error;
        if (!records::loadSqlite(dir_, {}, rows, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        return rows.runs.size() == 7 && rows.results.size() == 20 ? 0 : 2; // 3 + 4 + 4 + 4 + 0 + 2 + 3 results
    });
    // No value means the lambda did not run.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 0);

    // A directory name with a space, '?', '#' and '%', characters that mean something in an SQLite
    // URI filename.
    const std::string odd = sandbox::scratchDir() + "/rec ?mode=rw#%41";
    // Quoted so the shell keeps the name as one word and does not glob the '?'.
    ASSERT_EQ(sandbox::sh("cp -r '" + dir_ + "' '" + odd + "'"), 0);
    report::Rows rows;
    std::string error;
    // The copy must load as a plain path, all seven runs.
    ASSERT_TRUE(records::loadSqlite(odd, {}, rows, error)) << error;
    EXPECT_EQ(rows.runs.size(), 7U);
}

// report --outbox: what the outbox has not delivered, of every kind, oldest
// first, with why; what was sent, printed or passed over is done with.
TEST_F(Report, TheOutboxListsWhatIsNotDelivered)
{
    // Before any item is added, one line says nothing is outstanding.
    sandbox::CommandRun empty = gwtest("report --outbox --records " + dir_);
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "outbox: nothing waiting, on its way, refused or uncertain\n");

    // Ids kept for matching the listed rows.
    int64_t waiting = 0, refused = 0, uncertain = 0, retried = 0;
    {
        // The block ends the Outbox object's life before the command reads the outbox.
        records::Outbox outbox(dir_);
        ASSERT_TRUE(outbox.open()) << outbox.error();
        const auto add = [&](const char *kind, const std::string &run) {
            // Each item goes to the same printer address with an empty JSON body; its id must be
            // positive.
            const int64_t id = outbox.add(kind, run, "tcp://10.0.0.50:9100", "{}");
            EXPECT_GT(id, 0) << outbox.error();
            return id;
        };
        // Never sent: waiting, with no attempt.
        waiting = add(records::kLabelKind, "st-b-0");
        // Sent once and refused, with the reason kept.
        refused = add(records::kLabelKind, "st-b-1");
        ASSERT_TRUE(outbox.markSending(refused));
        ASSERT_TRUE(outbox.markRefused(refused, "the printer has no such template; load the line's "
                                                "template on the printer and print the label again with gwtest "
                                                "label --reprint"));
        // Sent, then done with; it must not be listed.
        const int64_t sent = add(records::kMesKind, "st-b-2");
        ASSERT_TRUE(outbox.markSending(sent));
        ASSERT_TRUE(outbox.markSent(sent));
        // Skipped without sending, also done with.
        const int64_t skipped = add(records::kLabelKind, "st-b-3");
        ASSERT_TRUE(outbox.markSkipped(skipped, "labelled before"));
        // A failed send: expected back as waiting with one attempt and its error.
        retried = add(records::kMesKind, "st-b-4");
        ASSERT_TRUE(outbox.markSending(retried));
        ASSERT_TRUE(outbox.markFailed(retried, "HTTP 503 from the MES"));
        // Left in sending; settleInterrupted then settles interrupted label items, and this one is
        // listed as uncertain.
        uncertain = add(records::kLabelKind, "st-b-5");
        ASSERT_TRUE(outbox.markSending(uncertain));
        ASSERT_TRUE(outbox.settleInterrupted(records::kLabelKind).has_value());
    }
    sandbox::CommandRun text = gwtest("report --outbox --records " + dir_);
    EXPECT_EQ(text.status, 0) << text.err;
    // An item a line, each with its error under it (wrapped, indented).
    std::istringstream lines(text.out);
    std::vector<std::string> rows;
    std::map<size_t, std::string> errorOf; // by the item's row
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80U) << line;
        // Lines starting with eight spaces are the wrapped error of the item row above. substr(7)
        // keeps one of those spaces, so joined pieces stay separate words, as errorOf[4] shows.
        if (line.rfind("        ", 0) == 0) {
            errorOf[rows.size() - 1] += line.substr(7);
        } else {
            rows.push_back(line);
        }
    }
    // The summary line, the column heading and the four outstanding items, oldest first: the order
    // they were added.
    ASSERT_EQ(rows.size(), 6U) << text.out;
    EXPECT_EQ(rows[0], "outbox: 4 items not delivered (1 refused, 1 uncertain, 2 waiting)");
    EXPECT_THAT(rows[1], testing::MatchesRegex(" +id +kind +state +attempts +created +run"));
    EXPECT_THAT(rows[2], testing::MatchesRegex(" +" + std::to_string(waiting) +
                                               " +label +waiting +0 +20[0-9-]+T[0-9:.]+Z +st-b-0"));
    EXPECT_THAT(rows[3], testing::MatchesRegex(" +" + std::to_string(refused) + " +label +refused +1 .* st-b-1"));
    EXPECT_EQ(wordsOf(errorOf[3]), wordsOf("the printer has no such template; load the line's template on the printer "
                                           "and print the label again with gwtest label --reprint"));
    EXPECT_THAT(rows[4], testing::MatchesRegex(" +" + std::to_string(retried) + " +mes +waiting +1 .* st-b-4"));
    EXPECT_EQ(errorOf[4], " HTTP 503 from the MES");
    EXPECT_THAT(rows[5], testing::MatchesRegex(" +" + std::to_string(uncertain) + " +label +uncertain +1 .* st-b-5"));
    // Neither the waiting item nor the uncertain one has an error line.
    EXPECT_EQ(errorOf.count(2) + errorOf.count(5), 0U);

    json_t *root = reportJson("--outbox");
    ASSERT_NE(root, nullptr);
    json_t *items = json_object_get(root, "outbox");
    ASSERT_EQ(json_array_size(items), 4U);
    // The second oldest item, the refused one, with its attempt and reason.
    json_t *first = json_array_get(items, 1);
    EXPECT_EQ(integer(first, "id"), refused);
    EXPECT_STREQ(json_string_value(json_object_get(first, "kind")), "label");
    EXPECT_STREQ(json_string_value(json_object_get(first, "run_id")), "st-b-1");
    EXPECT_STREQ(json_string_value(json_object_get(first, "state")), "refused");
    EXPECT_EQ(integer(first, "attempts"), 1);
    EXPECT_THAT(json_string_value(json_object_get(first, "error")), HasSubstr("no such template"));
    EXPECT_NE(json_string_value(json_object_get(first, "created")), nullptr);
    json_decref(root);

    // The outbox is a station's: not the line's, and not with other views.
    for (const std::string &args : {std::string(" --db postgresql:///line"), std::string(" --duplicates")}) {
        sandbox::CommandRun refusedArgs = gwtest("report --outbox" + args);
        EXPECT_EQ(refusedArgs.status, 64) << args << "\n" << refusedArgs.err;
    }
}

// Argument errors give 64 and missing records give 70; in each case the message goes to stderr and
// stdout stays empty.
TEST_F(Report, BadArgumentsAndMissingRecords)
{
    struct Case {
        std::string args;
        int status;
        const char *message;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"--records " + dir_ + " --since 2026-13-01", 64, "--since: '2026-13-01' is not a date"},
        {"--records " + dir_ + " --model GWM9999", 64, "--model: unknown model 'GWM9999' (expected GWM0101, GWM0202, GWM0303 or GWM0404"},
        {"--records " + dir_ + " --mac 02:47:57", 64, "--mac: '02:47:57' is not a MAC address"},
        {"--records " + dir_ + " --mac", 64, "--mac"},
        {"--records /nonexistent", 70, "no records in /nonexistent: /nonexistent/records.db does not exist"},
        {"--records /nonexistent --outbox", 70, "no records in /nonexistent"},
        {"--records " + dir_ + " --spc --test pingg", 64, "--test: "},
        {"--records " + dir_ + " --test ping-host", 64, "--test requires --spc"},
        {"--records " + dir_ + " --baseline-to 2026-12-12", 64, "--baseline-to requires --spc"},
        {"--records " + dir_ + " --spc --baseline-to 2026-12-40", 64, "--baseline-to: '2026-12-40' is not a date"},
        {"--records " + dir_ + " --spc --baseline-from 2026-12-12 --baseline-to 2026-12-11", 64,
         "the baseline ends (--baseline-to 2026-12-11) before it begins (--baseline-from 2026-12-12)"},
    };
    // clang-format on
    for (const Case &c : cases) {
        sandbox::CommandRun r = gwtest("report " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
}

// 70 units of one station: ping-host takes 3 s give or take a few ms,
// then 100 ms longer from the 46th unit on (a slower fixture switch).
class ReportSpc : public sandbox::SandboxTest {
protected:
    void SetUpSandbox() override
    {
        dir_ = sandbox::scratchDir() + "/records";
        std::string error;
        auto sink = station::openRecords(dir_, error);
        ASSERT_NE(sink, nullptr) << error;
        EventScript s(*sink, "st", kT0);
        for (int u = 0; u < 70; ++u) {
            char mac[32];
            // One MAC per unit, the unit's number in two hex digits, so all seventy differ.
            std::snprintf(mac, sizeof mac, "02:47:57:02:00:%02x", u);
            // Each unit is its own batch of one slot.
            s.startBatch(1);
            s.startRun(0, "10.213.0.2", "A");
            s.planKnown(0, "GWM0202", {0x0001, 0x0103});
            s.learnMac(0, mac);
            s.test(0, {.code = 0x0001, .durationMs = 10, .decoded = mac});
            // A base of 3000 ms plus (u * 7) % 11, which stays within 0 to 10, plus 100 from u =
            // 45. For example, u = 3 gives 3000 + 21 % 11 = 3010, and u = 45 gives 3000 + 315 % 11
            // + 100 = 3107.
            s.test(0, {.code = 0x0103, .durationMs = 3000 + (u * 7) % 11 + (u >= 45 ? 100 : 0)});
            s.finishRun(0, RunOutcome::kPass);
            s.finishBatch();
            // A minute between units, so unit indices follow the clock.
            s.advance(60000);
        }
    }
    std::string dir_;
};

TEST_F(ReportSpc, ADriftingTestIsFlaggedWhereItsDriftIsSeen)
{
    const sandbox::CommandRun text = gwtest("report --records " + dir_ + " --spc");
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("final yield: 100.0 % (70 of 70), retested: 0.0 % (0 units)\n"));
    // Two series are charted, and only ping-host's is flagged.
    EXPECT_THAT(text.out, HasSubstr("control charts: 2 series, 1 flagged\n"));
    EXPECT_THAT(text.out, HasSubstr("\nGWM0202 ping-host duration, the line: 70 units\n"));
    // The estimate passes the 60 ms that matter on the 5th slower unit.
    EXPECT_THAT(text.out, ::testing::ContainsRegex("\n  drifting up from unit 49: 3\\.10[0-9] s \\(beyond-3-sigma\\) "
                                                   "at station st\n    2026-12-12T08:5[0-9:.]+Z, run st-[^ ]+\n"));

    // --test narrows the charts to ping-host.
    const sandbox::CommandRun json = gwtest("report --records " + dir_ + " --spc --test ping-host --json");
    EXPECT_EQ(json.status, 0) << json.err;
    json_error_t e;
    json_t *root = json_loads(json.out.c_str(), 0, &e);
    ASSERT_NE(root, nullptr) << json.out;
    EXPECT_DOUBLE_EQ(real(root, "final_yield"), 1.0);
    EXPECT_DOUBLE_EQ(real(root, "retest_rate"), 0.0);
    json_t *spc = json_object_get(root, "spc");
    ASSERT_EQ(json_array_size(spc), 1U) << "one test asked for";
    json_t *chart = json_array_get(spc, 0);
    EXPECT_STREQ(json_string_value(json_object_get(chart, "measure")), "duration");
    // A null station marks a chart of the whole line rather than of one station.
    EXPECT_TRUE(json_is_null(json_object_get(chart, "station")));
    EXPECT_EQ(integer(chart, "units"), 70);
    json_t *baseline = json_object_get(chart, "baseline");
    // The first thirty units form the baseline, with a mean near 3005 ms, since the added term
    // averages about 5.
    EXPECT_EQ(integer(baseline, "units"), 30);
    EXPECT_NEAR(real(baseline, "center"), 3005, 5);
    json_t *flags = json_object_get(chart, "flags");
    ASSERT_EQ(json_array_size(flags), 1U);
    json_t *flag = json_array_get(flags, 0);
    EXPECT_STREQ(json_string_value(json_object_get(flag, "rule")), "beyond-3-sigma");
    // The flag's index is the unit's u, the fifth of the slower units from u = 45, as the text
    // reports.
    EXPECT_EQ(integer(flag, "index"), 49);
    EXPECT_STREQ(json_string_value(json_object_get(flag, "direction")), "up");
    EXPECT_GE(real(flag, "value"), 3100);
    json_decref(root);

    // The line's profile may ask more of a shift: 100 ms is then no drift.
    const std::string profile = sandbox::scratchDir() + "/line.toml";
    // A minimum shift of 200 ms means the 100 ms step does not count as drift.
    sandbox::writeFile(profile, "[spc]\nmin_shift_ms = 200\n");
    const sandbox::CommandRun calm = gwtest("report --records " + dir_ + " --spc --profile " + profile);
    EXPECT_EQ(calm.status, 0) << calm.err;
    EXPECT_THAT(calm.out, HasSubstr("control charts: 2 series, 0 flagged\n"));
}

TEST_F(ReportSpc, ABaselineFrozenOnceIsKeptAndJudgesEveryLaterReport)
{
    // Limits from the slower units (from 08:45 on, unit 45): the drift is
    // the baseline, and no unit after it is flagged. Kept, the next report
    // without a period judges the same way; a period for ping-host alone
    // takes its place for that test.
    const sandbox::CommandRun frozen =
        gwtest("report --records " + dir_ + " --spc --baseline-from 2026-12-12T08:45 --baseline-to 2026-12-12T09:05");
    // The baseline from the slower units leaves nothing beyond its limits, and the command says on
    // stderr where it is kept.
    EXPECT_EQ(frozen.status, 0) << frozen.err;
    EXPECT_THAT(frozen.err, HasSubstr("the baseline of every model, every test is kept in " + dir_ + "/records.db"));
    EXPECT_THAT(frozen.out, HasSubstr("control charts: 2 series, 0 flagged\n"));
    const sandbox::CommandRun later = gwtest("report --records " + dir_ + " --spc --json");
    EXPECT_EQ(later.status, 0) << later.err;
    // A later report with no period reuses the kept baseline and flags nothing.
    EXPECT_THAT(later.out, HasSubstr("\"from\": \"2026-12-12T08:45:"));
    EXPECT_THAT(later.out, Not(HasSubstr("\"rule\"")));

    const sandbox::CommandRun ping =
        gwtest("report --records " + dir_ + " --spc --test ping-host --baseline-to 2026-12-12T08:30 --model gwm0202");
    EXPECT_EQ(ping.status, 0) << ping.err;
    EXPECT_THAT(ping.err, HasSubstr("the baseline of GWM0202, ping-host is kept"));
    const sandbox::CommandRun both = gwtest("report --records " + dir_ + " --spc");
    // The other series keeps the first frozen baseline, while ping-host is judged by its own
    // fast-unit one and is flagged again.
    EXPECT_THAT(both.out, HasSubstr("control charts: 2 series, 1 flagged\n")) << "ping-host's own baseline wins";
    EXPECT_THAT(both.out,
                ::testing::ContainsRegex("baseline: 29 units from 2026-12-12T08:00:00\\.[0-9]+Z to 2026-12-12T08:29:"));
}

} // namespace
