// The report as JSON: the summary and one unit's history.
#include <jansson.h>

#include <algorithm>
#include <cstdlib>

#include "records/json.h"
#include "report/report.h"
#include "report/spc.h"

namespace station::report {

namespace {

// Every string field in this file goes through this one helper, so a change to how text reaches
// the JSON happens in one place.
json_t *jstr(const std::string &s) { return jsonText(s); }

} // namespace

// One object per test, with the figures as `testFigures` in figures.cpp computed them. pass_rate
// and median_ms are reals because an even count of durations has the mean of its two middle values
// as its median: 100 and 150 ms give 125.0. longest_ms stays an integer, and it is 0 when the test
// has no attempts.
json_t *testFiguresJson(const TestFigures &t)
{
    json_t *o = json_object();
    // The code goes out as a plain integer, not as the "0x%04x" name that the Pareto lists fall
    // back to.
    json_object_set_new(o, "code", json_integer(t.code));
    json_object_set_new(o, "name", jstr(t.name));
    json_object_set_new(o, "attempts", json_integer(t.attempts));
    json_object_set_new(o, "passed", json_integer(t.passed));
    json_object_set_new(o, "failed", json_integer(t.failed));
    json_object_set_new(o, "pass_rate", json_real(t.passRate));
    json_object_set_new(o, "median_ms", json_real(t.medianMs));
    json_object_set_new(o, "longest_ms", json_integer(t.longestMs));
    return o;
}

namespace {

// The order of `tests` is kept: plan order for `s.tests` and a model's tests, ranked order for
// slowest and most_failing. An empty vector gives [].
json_t *testsJson(const std::vector<TestFigures> &tests)
{
    json_t *a = json_array();
    for (const TestFigures &t : tests) {
        json_array_append_new(a, testFiguresJson(t));
    }
    return a;
}

// `key` names the field that holds each bar's key ("test" or "hint"), so both Pareto lists share
// this builder. Bars keep their order, most failures first. Because every failure is counted once
// in each list, the last cumulative is 1.0: counts 3 and 1 of 4 give 0.75 then 1.0.
json_t *paretoJson(const std::vector<ParetoBar> &bars, const char *key)
{
    json_t *a = json_array();
    for (const ParetoBar &bar : bars) {
        json_t *o = json_object();
        json_object_set_new(o, key, jstr(bar.key));
        json_object_set_new(o, "failures", json_integer(bar.failures));
        json_object_set_new(o, "share", json_real(bar.share));
        json_object_set_new(o, "cumulative", json_real(bar.cumulative));
        json_array_append_new(a, o);
    }
    return a;
}

// The report's JSON, indented for a person, its root freed.
std::string dumpIndented(json_t *root)
{
    // json_decref releases the root together with every value attached to it by the *_new setters.
    // Callers must not touch any of those values after this call. An empty dump is written as
    // null, and every result ends in a newline.
    std::string out = dump(root, JSON_INDENT(2));
    json_decref(root);
    return (out.empty() ? "null" : out) + "\n";
}

} // namespace

// The summary with no extra top-level keys.
std::string summaryJson(const Summary &s) { return summaryJson(s, {}); }

// Each value in `more` is handed to the root with json_object_set_new, so the root takes the
// caller's reference. These keys are added after all the fixed ones, and jansson replaces an
// existing key with the same name.
std::string summaryJson(const Summary &s, const std::vector<std::pair<const char *, json_t *>> &more)
{
    json_t *root = json_object();
    json_t *filter = json_object();
    // An unset bound or model is written as null rather than "". The mac and serial of the filter
    // are not echoed here.
    json_object_set_new(filter, "since", s.filter.since.empty() ? json_null() : jstr(s.filter.since));
    json_object_set_new(filter, "until", s.filter.until.empty() ? json_null() : jstr(s.filter.until));
    json_object_set_new(filter, "model", s.filter.model.empty() ? json_null() : jstr(s.filter.model));
    json_object_set_new(root, "filter", filter);
    json_object_set_new(root, "runs", json_integer(s.runs));
    json_object_set_new(root, "unfinished_runs", json_integer(s.unfinishedRuns));
    // Runs whose MAC does not normalise. Golden runs and runs stopped at the gate are counted
    // elsewhere, so they never reach this count.
    json_object_set_new(root, "runs_without_mac", json_integer(s.runsWithoutUnit));
    json_object_set_new(root, "units", json_integer(s.units));
    json_object_set_new(root, "first_pass_units", json_integer(s.firstPassUnits));
    // The yields and retest_rate are ratios between 0 and 1. `rate` makes each of them 0 when
    // there are no units.
    json_object_set_new(root, "first_pass_yield", json_real(s.firstPassYield));
    json_object_set_new(root, "final_pass_units", json_integer(s.finalPassUnits));
    json_object_set_new(root, "final_yield", json_real(s.finalYield));
    json_object_set_new(root, "retested_units", json_integer(s.retestedUnits));
    json_object_set_new(root, "retest_rate", json_real(s.retestRate));
    json_object_set_new(root, "failures", json_integer(s.failures));
    // Both Pareto lists share one total, s.failures, so their shares are comparable.
    json_t *pareto = json_object();
    json_object_set_new(pareto, "by_test", paretoJson(s.failuresByTest, "test"));
    json_object_set_new(pareto, "by_hint", paretoJson(s.failuresByHint, "hint"));
    json_object_set_new(root, "pareto", pareto);
    json_object_set_new(root, "tests", testsJson(s.tests));
    // One object per model in name order, as `summarise` filled `s.models` from a std::map. A run
    // with no model appears as "(unknown)".
    json_t *models = json_array();
    for (const ModelFigures &m : s.models) {
        json_t *o = json_object();
        json_object_set_new(o, "model", jstr(m.model));
        json_object_set_new(o, "units", json_integer(m.units));
        json_object_set_new(o, "first_pass_units", json_integer(m.firstPassUnits));
        json_object_set_new(o, "first_pass_yield", json_real(m.firstPassYield));
        json_object_set_new(o, "runs", json_integer(m.runs));
        json_object_set_new(o, "runs_passed", json_integer(m.runsPassed));
        json_object_set_new(o, "pass_rate", json_real(m.passRate));
        json_object_set_new(o, "median_run_ms", json_real(m.medianRunMs));
        json_object_set_new(o, "tests", testsJson(m.tests));
        json_array_append_new(models, o);
    }
    json_object_set_new(root, "models", models);
    json_object_set_new(root, "slowest", testsJson(s.slowest));
    json_object_set_new(root, "most_failing", testsJson(s.mostFailing));
    // Counted apart from every figure above.
    json_t *golden = json_object();
    // Golden runs are kept out of units, runs and tests, so their count here is their only trace.
    json_object_set_new(golden, "runs", json_integer(s.golden.runs));
    json_object_set_new(golden, "passed", json_integer(s.golden.passed));
    // An empty id marks "no golden run seen", and that case is written as null rather than as an
    // empty run object.
    json_object_set_new(golden, "last", s.golden.last.id.empty() ? json_null() : records::runJson(s.golden.last));
    json_object_set_new(root, "golden", golden);
    // Runs that the start gate stopped, broken down by outcome. These runs are not counted as
    // units.
    json_t *gate = json_object();
    json_object_set_new(gate, "runs", json_integer(s.gate.total()));
    json_object_set_new(gate, "held", json_integer(s.gate.held));
    json_object_set_new(gate, "scrapped", json_integer(s.gate.scrapped));
    json_object_set_new(gate, "attempts_exhausted", json_integer(s.gate.attemptsExhausted));
    json_object_set_new(gate, "golden_due", json_integer(s.gate.goldenDue));
    json_object_set_new(root, "stopped_at_gate", gate);
    // Extra keys are set last, so they can override a fixed key of the same name.
    for (const auto &[key, value] : more) {
        json_object_set_new(root, key, value);
    }
    return dumpIndented(root);
}

// The root names the serial only when the history was asked by serial alone. Otherwise it names
// the MAC, even an empty one. Runs arrive sorted by start and then id from `unitHistory`, and each
// run's results are nested under "results" in records order.
std::string historyJson(const UnitHistory &h)
{
    json_t *root = json_object();
    if (!h.serial.empty() && h.mac.empty()) {
        json_object_set_new(root, "serial", jstr(h.serial));
    } else {
        json_object_set_new(root, "mac", jstr(h.mac));
    }
    json_t *runs = json_array();
    for (const UnitRun &u : h.runs) {
        json_t *o = records::runJson(u.run);
        json_t *results = json_array();
        for (const ResultRow &t : u.results) {
            json_array_append_new(results, records::resultJson(t));
        }
        json_object_set_new(o, "results", results);
        json_array_append_new(runs, o);
    }
    json_object_set_new(root, "runs", runs);
    return dumpIndented(root);
}

// "shared" says which key the units have in common, and that key's value sits under a field of the
// same name. A MAC duplicate gives {"shared":"mac","mac":…,"units":[…]}.
json_t *duplicatesArray(const std::vector<records::Duplicate> &duplicates)
{
    json_t *list = json_array();
    for (const records::Duplicate &d : duplicates) {
        json_t *o = json_object();
        json_object_set_new(o, "shared", jstr(d.byMac ? "mac" : "serial"));
        json_object_set_new(o, d.byMac ? "mac" : "serial", jstr(d.key));
        json_t *units = json_array();
        for (const RunRow &r : d.units) {
            json_array_append_new(units, records::runJson(r));
        }
        json_object_set_new(o, "units", units);
        json_array_append_new(list, o);
    }
    return list;
}

// Items keep the order given. The error is always a string field, possibly empty, so readers need
// not test for its absence.
std::string outboxJson(const std::vector<records::OutboxItem> &items)
{
    json_t *list = json_array();
    for (const records::OutboxItem &item : items) {
        json_t *o = json_object();
        json_object_set_new(o, "id", json_integer(item.id));
        json_object_set_new(o, "kind", jstr(item.kind));
        json_object_set_new(o, "run_id", jstr(item.runId));
        json_object_set_new(o, "created", jstr(item.created));
        json_object_set_new(o, "state", jstr(item.state));
        json_object_set_new(o, "attempts", json_integer(item.attempts));
        json_object_set_new(o, "error", jstr(item.error));
        json_array_append_new(list, o);
    }
    json_t *root = json_object();
    json_object_set_new(root, "outbox", list);
    return dumpIndented(root);
}

std::string duplicatesJson(const std::vector<records::Duplicate> &duplicates)
{
    json_t *root = json_object();
    json_object_set_new(root, "duplicates", duplicatesArray(duplicates));
    return dumpIndented(root);
}

namespace {

// "units" is the number of points. The baseline's center and sigma are null when the baseline is
// not known, and from/to are null when empty. Each flag's index must lie below points.size(),
// because it is used to fetch its point. A positive direction is "up"; zero or negative is "down".
json_t *spcObject(const SpcChart &c)
{
    json_t *o = json_object();
    json_object_set_new(o, "model", jstr(c.model));
    json_object_set_new(o, "test", jstr(c.test));
    json_object_set_new(o, "measure", jstr(c.measure));
    json_object_set_new(o, "station", c.station.empty() ? json_null() : jstr(c.station));
    json_object_set_new(o, "units", json_integer(static_cast<json_int_t>(c.points.size())));
    json_object_set_new(o, "min_shift", json_real(c.minShift));
    json_t *baseline = json_object();
    json_object_set_new(baseline, "center", c.baseline.known ? json_real(c.baseline.center) : json_null());
    json_object_set_new(baseline, "sigma", c.baseline.known ? json_real(c.baseline.sigma) : json_null());
    json_object_set_new(baseline, "from", c.baselineFrom.empty() ? json_null() : jstr(c.baselineFrom));
    json_object_set_new(baseline, "to", c.baselineTo.empty() ? json_null() : jstr(c.baselineTo));
    json_object_set_new(baseline, "units", json_integer(c.baseline.units));
    json_object_set_new(o, "baseline", baseline);
    json_t *flags = json_array();
    for (const SpcSignal &f : c.flags) {
        const SpcPoint &p = c.points[f.index];
        json_t *flag = json_object();
        json_object_set_new(flag, "rule", jstr(std::string(spcRuleName(f.rule))));
        json_object_set_new(flag, "index", json_integer(static_cast<json_int_t>(f.index)));
        json_object_set_new(flag, "run_id", jstr(std::string(p.runId())));
        json_object_set_new(flag, "started", jstr(std::string(p.started())));
        json_object_set_new(flag, "station", jstr(std::string(p.station())));
        json_object_set_new(flag, "value", json_real(p.value));
        json_object_set_new(flag, "direction", jstr(f.direction > 0 ? "up" : "down"));
        json_array_append_new(flags, flag);
    }
    json_object_set_new(o, "flags", flags);
    return o;
}

} // namespace

json_t *spcArray(const std::vector<SpcChart> &charts)
{
    json_t *list = json_array();
    for (const SpcChart &c : charts) {
        json_array_append_new(list, spcObject(c));
    }
    return list;
}

// With n=100 and shown=20, first starts at 80. A flag at index 50 gives before = 45, so first
// becomes 45. But 55 points exceed 2*shown = 40, so first moves to 60 and the flag at 50 drops out
// of "flagged". A flag at 70 gives before = 65, which keeps 35 points.
json_t *spcChartJson(const SpcChart &chart, size_t shown)
{
    json_t *o = spcObject(chart);
    // The latest points, from a little before the first flag on: the chart
    // shows where the drift began, up to twice `shown` when it began long
    // ago (then the latest of them).
    const size_t n = chart.points.size();
    size_t first = n > shown ? n - shown : 0;
    if (!chart.flags.empty()) {
        // The comparison keeps the unsigned subtraction from wrapping, and a flag this near the
        // start begins the window at 0. shown/4 is integer division: 20 gives 5, and 3 gives 0.
        const size_t before = chart.flags.front().index > shown / 4 ? chart.flags.front().index - shown / 4 : 0;
        first = std::min(first, before);
    }
    // This cap keeps the latest 2*shown points when the first flag lies far back.
    if (n - first > 2 * shown) {
        first = n - 2 * shown;
    }
    // first_index lets a reader map each value in "points" back to the absolute indexes used in
    // "flags" and "flagged".
    json_object_set_new(o, "first_index", json_integer(static_cast<json_int_t>(first)));
    json_t *points = json_array();
    for (size_t i = first; i < chart.points.size(); ++i) {
        json_array_append_new(points, json_real(chart.points[i].value));
    }
    json_object_set_new(o, "points", points);
    json_t *flagged = json_array();
    // Only flags inside the window are listed, still by absolute index, not by position in
    // "points".
    for (const SpcSignal &f : chart.flags) {
        if (f.index >= first) {
            json_array_append_new(flagged, json_integer(static_cast<json_int_t>(f.index)));
        }
    }
    json_object_set_new(o, "flagged", flagged);
    return o;
}

// One object per model and test, with the stations in the order given. Each station's unit count
// is cast to json_int_t, and its medians, spread and vs_others go out as reals.
json_t *stationComparisonArray(const std::vector<StationComparison> &comparisons)
{
    json_t *list = json_array();
    for (const StationComparison &cmp : comparisons) {
        json_t *o = json_object();
        json_object_set_new(o, "model", jstr(cmp.model));
        json_object_set_new(o, "test", jstr(cmp.test));
        json_t *stations = json_array();
        for (const StationFigures &f : cmp.stations) {
            json_t *st = json_object();
            json_object_set_new(st, "station", jstr(f.station));
            json_object_set_new(st, "units", json_integer(static_cast<json_int_t>(f.units)));
            json_object_set_new(st, "median_ms", json_real(f.median));
            json_object_set_new(st, "spread_ms", json_real(f.spread));
            json_object_set_new(st, "others_median_ms", json_real(f.others));
            json_object_set_new(st, "vs_others", json_real(f.vsOthers));
            json_object_set_new(st, "stands_out", json_boolean(f.standsOut));
            json_array_append_new(stations, st);
        }
        json_object_set_new(o, "stations", stations);
        json_array_append_new(list, o);
    }
    return list;
}

} // namespace station::report
