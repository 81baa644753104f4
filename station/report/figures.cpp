// The figures of the records: a pure computation over loaded rows (units,
// first-pass yield, pass rates, median durations, one unit's history).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue.h"
#include "input/input.h"
#include "report/report.h"
#include "text/text.h"

namespace station::report {

namespace {

double median(std::vector<int64_t> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    if (values.size() % 2 == 1) {
        return static_cast<double>(values[mid]);
    }
    return (static_cast<double>(values[mid - 1]) + static_cast<double>(values[mid])) / 2;
}

// A run that passed: "unchecked-line" passed too (the line's database could
// not be asked whether the unit is a duplicate; its own records knew none).
bool passed(const std::string &runOutcome) { return runOutcome == "pass" || runOutcome == "unchecked-line"; }

bool ran(const std::string &outcome)
{
    return outcome == "pass" || outcome == "fail" || outcome == "no-reply" || outcome == "connection-lost";
}

// Plan position of a code: its first row in the catalogue; codes the
// catalogue does not know come after, by code.
size_t planPosition(int code)
{
    for (size_t i = 0; i < catalogue::kTests.size(); ++i) {
        if (catalogue::kTests[i].code == code) {
            return i;
        }
    }
    return catalogue::kTests.size() + static_cast<size_t>(code);
}

struct TestAcc {
    int code = 0;
    std::string name;
    int passed = 0;
    int failed = 0;
    std::vector<int64_t> durations;
};

std::vector<TestFigures> testFigures(const std::map<int, TestAcc> &acc)
{
    std::vector<TestFigures> out;
    for (const auto &[code, a] : acc) {
        TestFigures t;
        t.code = code;
        t.name = a.name;
        t.attempts = static_cast<int>(a.durations.size());
        t.passed = a.passed;
        t.failed = a.failed;
        t.passRate = t.attempts > 0 ? static_cast<double>(t.passed) / t.attempts : 0;
        t.medianMs = median(a.durations);
        t.longestMs = a.durations.empty() ? 0 : *std::max_element(a.durations.begin(), a.durations.end());
        out.push_back(t);
    }
    std::stable_sort(out.begin(), out.end(), [](const TestFigures &a, const TestFigures &b) {
        return planPosition(a.code) < planPosition(b.code);
    });
    return out;
}

void account(std::map<int, TestAcc> &acc, const ResultRow &r)
{
    if (!ran(r.outcome)) {
        return;
    }
    TestAcc &a = acc[r.code];
    a.code = r.code;
    if (a.name.empty()) {
        a.name = r.name;
    }
    a.durations.push_back(r.durationMs);
    if (r.outcome == "pass") {
        ++a.passed;
    } else {
        ++a.failed;
    }
}

double rate(int part, int whole) { return whole > 0 ? static_cast<double>(part) / whole : 0; }

bool failed(const std::string &outcome) { return ran(outcome) && outcome != "pass"; }

std::string codeName(int code)
{
    char name[16];
    std::snprintf(name, sizeof name, "0x%04x", static_cast<unsigned>(code) & 0xffffU);
    return name;
}

// The bars, most failures first (ties by key, so the order is the same on
// every station), each with its share and the running total.
std::vector<ParetoBar> pareto(const std::map<std::string, int> &counts, int total)
{
    std::vector<ParetoBar> bars;
    for (const auto &[key, n] : counts) {
        bars.push_back({key, n, rate(n, total), 0});
    }
    std::stable_sort(bars.begin(), bars.end(),
                     [](const ParetoBar &a, const ParetoBar &b) { return a.failures > b.failures; });
    int sum = 0;
    for (ParetoBar &bar : bars) {
        sum += bar.failures;
        bar.cumulative = rate(sum, total);
    }
    return bars;
}

} // namespace

bool stoppedAtGate(const std::string &runOutcome)
{
    return runOutcome == "held" || runOutcome == "scrapped" || runOutcome == "attempts-exhausted" ||
           runOutcome == "golden-due";
}

bool runSelected(const RunRow &run, const Filter &filter)
{
    if (!filter.since.empty() && run.started < filter.since) {
        return false;
    }
    if (!filter.until.empty() && run.started >= filter.until) {
        return false;
    }
    if (!filter.model.empty() && run.model != filter.model) {
        return false;
    }
    if (!filter.mac.empty()) {
        const std::optional<std::string> mac = normaliseMac(run.mac);
        if (!mac || *mac != filter.mac) {
            return false;
        }
    }
    return filter.serial.empty() || run.serial == filter.serial;
}

namespace {

// The selected runs (the last of an id counts) and the results of each.
struct Selected {
    std::vector<const RunRow *> runs;
    std::vector<std::vector<const ResultRow *>> resultsOf; // by the run's place in runs
};

Selected selectRuns(const Rows &rows, const Filter &filter)
{
    // Found by hashing: a line's history holds a million results, and the
    // results of one run come together, so one look-up serves them all.
    std::unordered_map<std::string_view, size_t> runIndex;
    std::vector<const RunRow *> runs;
    for (const RunRow &r : rows.runs) {
        if (runSelected(r, filter)) {
            const auto [at, fresh] = runIndex.try_emplace(r.id, runs.size());
            if (fresh) {
                runs.push_back(&r);
            } else {
                runs[at->second] = &r;
            }
        }
    }
    std::vector<std::vector<const ResultRow *>> resultsOf(runs.size());
    std::string_view lastId;
    std::vector<const ResultRow *> *lastList = nullptr;
    for (const ResultRow &r : rows.results) {
        if (lastList == nullptr || r.runId != lastId) {
            const auto at = runIndex.find(r.runId);
            lastList = at == runIndex.end() ? nullptr : &resultsOf[at->second];
            lastId = r.runId;
        }
        if (lastList != nullptr) {
            lastList->push_back(&r);
        }
    }
    return Selected{std::move(runs), std::move(resultsOf)};
}

// Whether a run gave the unit a verdict. A run the person stopped, or one
// still running (or whose station died), tested nothing to the end: it is
// neither a unit's first pass nor its final verdict, and a unit with no
// other run was not tested (a unit stopped to fetch its label and then
// passing passed first time). Nor did a run the start gate stopped.
bool verdict(const RunRow &run)
{
    return !run.finished.empty() && !run.outcome.empty() && run.outcome != "stopped" && !stoppedAtGate(run.outcome);
}

// A run stopped at the gate, counted by its outcome.
void countGate(const std::string &outcome, GateFigures &gate)
{
    if (outcome == "held") {
        ++gate.held;
    } else if (outcome == "scrapped") {
        ++gate.scrapped;
    } else if (outcome == "attempts-exhausted") {
        ++gate.attemptsExhausted;
    } else if (outcome == "golden-due") {
        ++gate.goldenDue;
    }
}

// A golden unit's run, counted apart.
void countGolden(const RunRow &run, GoldenFigures &golden)
{
    ++golden.runs;
    golden.passed += run.outcome == "pass" ? 1 : 0;
    if (golden.last.id.empty() || run.started > golden.last.started ||
        (run.started == golden.last.started && run.id > golden.last.id)) {
        golden.last = run;
    }
}

// Units: runs with a verdict by MAC; the first pass is the earliest, the
// final verdict the latest. Counts the runs, the units passed at last and
// those retested into `s`; gives each unit's first run (its place in runs).
std::map<std::string, size_t> countUnits(const std::vector<const RunRow *> &runs, Summary &s)
{
    std::map<std::string, size_t> firstRun; // its index in runs
    std::map<std::string, const RunRow *> latestRun;
    std::map<std::string, int> runsOfUnit;
    for (size_t i = 0; i < runs.size(); ++i) {
        const RunRow *run = runs[i];
        ++s.runs;
        if (run->finished.empty() || run->outcome.empty()) {
            ++s.unfinishedRuns;
        }
        if (run->golden) {
            countGolden(*run, s.golden);
            continue;
        }
        if (stoppedAtGate(run->outcome)) {
            countGate(run->outcome, s.gate);
            continue;
        }
        const std::optional<std::string> normalised = normaliseMac(run->mac);
        if (!normalised) {
            ++s.runsWithoutUnit;
            continue;
        }
        if (!verdict(*run)) {
            continue;
        }
        const std::string &mac = *normalised;
        auto it = firstRun.find(mac);
        if (it == firstRun.end() || run->started < runs[it->second]->started ||
            (run->started == runs[it->second]->started && run->id < runs[it->second]->id)) {
            firstRun[mac] = i;
        }
        const RunRow *&latest = latestRun[mac];
        if (latest == nullptr || run->started > latest->started ||
            (run->started == latest->started && run->id > latest->id)) {
            latest = run;
        }
        ++runsOfUnit[mac];
    }
    for (const auto &[mac, run] : latestRun) {
        s.finalPassUnits += passed(run->outcome) ? 1 : 0;
        s.retestedUnits += runsOfUnit[mac] > 1 ? 1 : 0;
    }
    return firstRun;
}

// The five slowest tests and the five that fail most.
void rankTests(Summary &s)
{
    std::vector<TestFigures> ranked = s.tests;
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const TestFigures &a, const TestFigures &b) { return a.medianMs > b.medianMs; });
    for (size_t i = 0; i < ranked.size() && s.slowest.size() < 5; ++i) {
        s.slowest.push_back(ranked[i]);
    }
    ranked = s.tests;
    std::stable_sort(ranked.begin(), ranked.end(), [](const TestFigures &a, const TestFigures &b) {
        return a.failed != b.failed ? a.failed > b.failed : a.passRate < b.passRate;
    });
    for (size_t i = 0; i < ranked.size() && s.mostFailing.size() < 5 && ranked[i].failed > 0; ++i) {
        s.mostFailing.push_back(ranked[i]);
    }
}

} // namespace

Summary summarise(const Rows &rows, const Filter &filter)
{
    Summary s;
    s.filter = filter;

    const Selected selected = selectRuns(rows, filter);
    const std::vector<const RunRow *> &runs = selected.runs;
    const std::vector<std::vector<const ResultRow *>> &resultsOf = selected.resultsOf;

    const std::map<std::string, size_t> firstRun = countUnits(runs, s);

    struct ModelAcc {
        ModelFigures figures;
        std::vector<int64_t> runMs;
        std::map<int, TestAcc> tests;
    };
    std::map<std::string, ModelAcc> models;
    auto modelOf = [](const RunRow *run) { return run->model.empty() ? std::string("(unknown)") : run->model; };

    for (const auto &[mac, i] : firstRun) {
        const RunRow *run = runs[i];
        bool firstPass = passed(run->outcome);
        for (const ResultRow *r : resultsOf[i]) {
            if (r->attempt == 1 && r->outcome != "skipped" && r->outcome != "pass") {
                firstPass = false;
            }
        }
        ModelFigures &m = models[modelOf(run)].figures;
        ++m.units;
        ++s.units;
        if (firstPass) {
            ++m.firstPassUnits;
            ++s.firstPassUnits;
        }
    }

    std::map<int, TestAcc> tests;
    std::map<std::string, int> failedByTest;
    std::map<std::string, int> failedByHint;
    for (size_t i = 0; i < runs.size(); ++i) {
        const RunRow *run = runs[i];
        if (run->golden) {
            continue; // the station's proof, not the product's figures
        }
        ModelAcc &m = models[modelOf(run)];
        // A run stopped at the gate is no run of the unit's to pass or
        // fail; the tests it ran before the gate (or on a pass the MES
        // asked for) ran all the same.
        if (!run->finished.empty() && !run->outcome.empty() && !stoppedAtGate(run->outcome)) {
            ++m.figures.runs;
            if (passed(run->outcome)) {
                ++m.figures.runsPassed;
            }
            const std::optional<int64_t> a = unixMsOfIso(run->started);
            const std::optional<int64_t> b = unixMsOfIso(run->finished);
            if (a && b && *b >= *a) {
                m.runMs.push_back(*b - *a);
            }
        }
        for (const ResultRow *r : resultsOf[i]) {
            account(tests, *r);
            account(m.tests, *r);
            if (failed(r->outcome)) {
                ++s.failures;
                ++failedByTest[r->name.empty() ? codeName(r->code) : r->name];
                ++failedByHint[r->hint.empty() ? "(no hint)" : r->hint];
            }
        }
    }
    s.failuresByTest = pareto(failedByTest, s.failures);
    s.failuresByHint = pareto(failedByHint, s.failures);

    s.firstPassYield = rate(s.firstPassUnits, s.units);
    s.finalYield = rate(s.finalPassUnits, s.units);
    s.retestRate = rate(s.retestedUnits, s.units);
    s.tests = testFigures(tests);
    for (auto &[name, m] : models) {
        m.figures.model = name;
        m.figures.firstPassYield = rate(m.figures.firstPassUnits, m.figures.units);
        m.figures.passRate = rate(m.figures.runsPassed, m.figures.runs);
        m.figures.medianRunMs = median(m.runMs);
        m.figures.tests = testFigures(m.tests);
        s.models.push_back(std::move(m.figures));
    }

    rankTests(s);
    return s;
}

UnitHistory unitHistory(const Rows &rows, const Filter &filter)
{
    UnitHistory h;
    h.mac = filter.mac;
    h.serial = filter.serial;
    std::map<std::string, size_t> index;
    std::vector<const RunRow *> runs;
    for (const RunRow &r : rows.runs) {
        if (runSelected(r, filter)) {
            runs.push_back(&r);
        }
    }
    std::stable_sort(runs.begin(), runs.end(), [](const RunRow *a, const RunRow *b) {
        return a->started != b->started ? a->started < b->started : a->id < b->id;
    });
    for (const RunRow *r : runs) {
        index[r->id] = h.runs.size();
        h.runs.push_back(UnitRun{*r, {}});
    }
    for (const ResultRow &r : rows.results) {
        auto it = index.find(r.runId);
        if (it != index.end()) {
            h.runs[it->second].results.push_back(r);
        }
    }
    return h;
}

} // namespace station::report
