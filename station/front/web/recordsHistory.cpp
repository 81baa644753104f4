// The history view's figures and one unit's runs, as the page reads them.
#include "front/web/recordsHistory.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "catalogue.h"
#include "front/web/slots.h"
#include "input/input.h"
#include "records/baselines.h"
#include "records/clash.h"
#include "records/json.h"
#include "records/loader.h"
#include "records/reader.h"
#include "report/report.h"
#include "report/spc.h"
#include "json/json.h"

namespace station::web {

namespace {

constexpr size_t kLatestRuns = 20;

// The start of the station's local day, as an instant in UTC: what a
// person at the line calls today.
std::string startOfToday()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    const std::time_t midnight = std::mktime(&tm);
    std::tm utc{};
    gmtime_r(&midnight, &utc);
    char at[32];
    std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S", &utc);
    return at;
}

// The JUnit file that holds a run, when it is there and safe to serve.
std::string junitOf(const std::string &dir, const records::RunRow &run)
{
    const std::string name = records::junitOfRun(dir, run.batch, run.id);
    return !name.empty() && safeRecordName(name, ".xml") ? name : "";
}

// A run in the records' one shape, with the links to its records: "junit"
// (its JUnit file, once its batch has ended) and "json" (its lines of
// records.jsonl, when it has results); "" where there is none.
json_t *runJson(const std::string &dir, const records::RunRow &run, bool recorded)
{
    json_t *o = records::runJson(run);
    put(o, "junit", junitOf(dir, run));
    put(o, "json", recorded ? run.id + ".json" : std::string());
    return o;
}

// A test's figures as the report gives them, with the catalogue's title.
json_t *testJson(const report::TestFigures &t)
{
    json_t *o = report::testFiguresJson(t);
    const catalogue::Test *row = catalogue::findAny(static_cast<uint16_t>(t.code));
    put(o, "title", row != nullptr ? std::string(row->title) : t.name);
    return o;
}

bool load(const std::string &dir, const records::Filter &filter, records::Rows &rows, std::string &error)
{
    if (!records::haveRecords(dir)) {
        return true; // no run recorded yet: empty figures
    }
    return records::loadSqlite(dir, filter, rows, error);
}

// What the figures and the charts read: no result's words for people (a
// unit's history shows them) but the hint. On a line's records those words
// are most of what loading costs, in time and in the station's memory.
records::Filter figuresOnly(records::Filter filter)
{
    filter.resultDetail = false;
    return filter;
}

} // namespace

bool RecordsHistory::summary(const std::string &since, const std::string &until, std::string &json, std::string &error)
{
    records::Filter filter;
    const std::string from = since.empty() ? startOfToday() : since;
    if (!parseSince(from, filter.since, error) || (!until.empty() && !parseSince(until, filter.until, error))) {
        return false;
    }
    records::Rows rows;
    if (!load(dir_, figuresOnly(filter), rows, error)) {
        return false;
    }
    const report::Summary s = report::summarise(rows, filter);
    const auto share = [&](double fraction) { return s.units > 0 ? json_real(fraction) : json_null(); };
    Json root(json_object());
    json_t *o = root.get();
    put(o, "since", since.empty() ? filter.since : since);
    put(o, "from", filter.since);
    put(o, "until", filter.until.empty() ? json_null() : json_string(filter.until.c_str()));
    put(o, "units", int64_t{s.units});
    put(o, "first_pass_units", int64_t{s.firstPassUnits});
    put(o, "first_pass_yield", share(s.firstPassYield));
    put(o, "final_pass_units", int64_t{s.finalPassUnits});
    put(o, "final_yield", share(s.finalYield));
    put(o, "retested_units", int64_t{s.retestedUnits});
    put(o, "retest_rate", share(s.retestRate));
    put(o, "runs", int64_t{s.runs});
    put(o, "unfinished_runs", int64_t{s.unfinishedRuns});
    json_t *tests = json_array();
    for (const auto &t : s.tests) {
        json_array_append_new(tests, testJson(t));
    }
    put(o, "tests", tests);
    json_t *failing = json_array();
    for (const auto &t : s.mostFailing) {
        json_array_append_new(failing, testJson(t));
    }
    put(o, "most_failing", failing);
    // The period's latest runs (the loader may leave part of the selection
    // to the figures: it is applied here again).
    std::vector<const records::RunRow *> latest;
    for (const auto &run : rows.runs) {
        if (report::runSelected(run, filter)) {
            latest.push_back(&run);
        }
    }
    std::sort(latest.begin(), latest.end(), [](const auto *a, const auto *b) {
        return a->started != b->started ? a->started > b->started : a->id > b->id;
    });
    std::set<std::string> recorded;
    for (const auto &result : rows.results) {
        recorded.insert(result.runId);
    }
    json_t *runs = json_array();
    for (size_t i = 0; i < latest.size() && i < kLatestRuns; ++i) {
        json_array_append_new(runs, runJson(dir_, *latest[i], recorded.count(latest[i]->id) != 0));
    }
    put(o, "latest", runs);
    // Duplicates are looked for in every run, not only since the day shown:
    // a unit that shares a MAC with one tested last month is one all the same.
    records::Filter everyRun;
    everyRun.results = false;
    records::Rows all;
    if (!load(dir_, everyRun, all, error)) {
        return false;
    }
    put(o, "duplicates", report::duplicatesArray(records::findDuplicates(all.runs)));
    json = dump(o);
    return true;
}

bool RecordsHistory::spc(std::string &json, std::string &error)
{
    // The page draws the latest points of each flagged chart: enough to see
    // the drift against the limits, few enough for a tablet.
    constexpr size_t kChartPoints = 200;
    std::lock_guard lock(spcMutex_);
    // The mark first, then the rows: a run that lands in between changes
    // the mark again, and the next ask computes anew.
    std::string key;
    if (!records::runsStamp(dir_, key, error)) {
        return false;
    }
    report::SpcSettings settings = spc_;
    if (!records::loadBaselines(dir_, settings.frozen, error)) {
        return false;
    }
    for (const auto &b : settings.frozen) {
        key += "\n" + b.model + " " + b.test + " " + b.from + " " + b.to + " " + b.kept;
    }
    if (!spcJson_.empty() && key == spcKey_) {
        json = spcJson_;
        return true;
    }
    records::Rows rows;
    if (!load(dir_, figuresOnly({}), rows, error)) {
        return false;
    }
    const report::SpcReport spc = report::summariseWithCharts(rows, {}, settings);
    const report::Summary &s = spc.summary;
    const auto &charts = spc.charts;
    Json root(json_object());
    json_t *o = root.get();
    put(o, "units", int64_t{s.units});
    put(o, "first_pass_yield", s.units > 0 ? json_real(s.firstPassYield) : json_null());
    put(o, "final_yield", s.units > 0 ? json_real(s.finalYield) : json_null());
    put(o, "retest_rate", s.units > 0 ? json_real(s.retestRate) : json_null());
    json_t *drifting = json_array();
    json_t *flagged = json_array();
    for (const auto &c : charts) {
        if (c.flags.empty()) {
            continue;
        }
        json_t *d = json_object();
        put(d, "model", c.model);
        put(d, "test", c.test);
        put(d, "measure", c.measure);
        if (c.station.empty()) {
            put(d, "station", json_null());
        } else {
            put(d, "station", c.station);
        }
        json_array_append_new(drifting, d);
        json_array_append_new(flagged, report::spcChartJson(c, kChartPoints));
    }
    put(o, "drifting", drifting);
    put(o, "charts", flagged);
    put(o, "station_comparison", report::stationComparisonArray(report::compareStations(charts)));
    json = dump(o);
    spcJson_ = json;
    spcKey_ = std::move(key);
    return true;
}

bool RecordsHistory::unit(const std::string &mac, std::string &json, std::string &error)
{
    records::Filter filter;
    filter.mac = mac;
    records::Rows rows;
    if (!load(dir_, filter, rows, error)) {
        return false;
    }
    const report::UnitHistory history = report::unitHistory(rows, filter);
    Json root(json_object());
    json_t *o = root.get();
    put(o, "mac", mac);
    json_t *runs = json_array();
    // Newest first: the run a person asks about is most often the last.
    for (auto it = history.runs.rbegin(); it != history.runs.rend(); ++it) {
        json_t *run = runJson(dir_, it->run, !it->results.empty());
        json_t *results = json_array();
        for (const auto &r : it->results) {
            json_array_append_new(results, records::resultJson(r));
        }
        put(run, "results", results);
        json_array_append_new(runs, run);
    }
    put(o, "runs", runs);
    json = dump(o);
    return true;
}

} // namespace station::web
