// Control charts of the line's measurements: each test's duration, and each
// number in its data (the Z-Wave device's battery), one point per unit in
// time order, judged against a baseline of stable units, so that a test
// that drifts (a worn fixture cable, a slower firmware build) is flagged
// before its first failure.
//
// The chart is an individuals chart. Its centre is the baseline's median
// and its sigma the baseline's median moving range / 0.954: durations are
// skewed and sit on fixed waits, and a robust estimate is not pulled by the
// odd slow unit that a mean and an average moving range follow. Each point
// after the baseline is judged by the Western Electric rules 1 to 4 and by
// an EWMA (lambda 0.2, limits at 2.86 sigma: an in-control average run
// length of about 500 units).
//
// A rule alone is not a flag: on stable data rules 1 to 4 together fire
// about once in 92 points by their nature. A flag also needs the shift to
// matter on the line: the EWMA, the chart's estimate of where the test now
// stands, must be at least the practical shift away from the centre, on the
// rule's side (2 % of the baseline median or 20 ms, whichever is larger;
// for a data field 2 % or 1). One drift is one flag: at the point where it
// is first seen, naming the first rule that saw it; the next needs the
// EWMA back within the practical shift first.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/rows.h"
#include "report/report.h"

namespace station::report {

constexpr double kEwmaLambda = 0.2;
constexpr double kEwmaLimit = 2.86; // in sigmas of the EWMA
constexpr int kBaselineUnits = 30;
// Fewer baseline points than this give no limits worth judging by.
constexpr int kBaselineMinimum = 10;

enum class SpcRule {
    kBeyond3Sigma,     // one point beyond 3 sigma
    k2Of3Beyond2Sigma, // 2 of 3 in a row beyond 2 sigma, on one side
    k4Of5Beyond1Sigma, // 4 of 5 in a row beyond 1 sigma, on one side
    k8OnOneSide,       // 8 in a row on one side of the centre
    kEwma,             // the EWMA beyond its limit
};
// "beyond-3-sigma", "2-of-3-beyond-2-sigma", "4-of-5-beyond-1-sigma",
// "8-on-one-side", "ewma".
std::string_view spcRuleName(SpcRule rule);

struct SpcBaseline {
    bool known = false; // false: too few points to judge by
    double center = 0;
    double sigma = 0;
    int units = 0;        // points it was estimated from
    size_t lastIndex = 0; // points after this one are judged
};

// The baseline over the points values[first, first + count).
SpcBaseline estimateBaseline(std::span<const double> values, size_t first, size_t count);

struct SpcSignal {
    SpcRule rule = SpcRule::kBeyond3Sigma;
    size_t index = 0;
    int direction = 1; // +1 up, -1 down
};

// The flags of a series against its baseline (see above).
std::vector<SpcSignal> judgeSeries(std::span<const double> values, const SpcBaseline &baseline, double minShift);

// The smallest shift that matters: a share of the baseline's median, at
// least `floor` (20 ms for a duration, 1 for a field).
double practicalShift(double center, double fraction, double floor);

// ---- Charts over loaded rows ----

struct SpcSettings {
    std::string test; // one test by its short name; "" every test
    // The baseline: the first kBaselineUnits points, or the units tested in
    // a frozen period [from, to) (ISO 8601 UTC), so that the limits do not
    // follow the drift.
    std::string baselineFrom;
    std::string baselineTo;
    // The baselines kept in the records (records/baselines.h), for the
    // charts when no period is asked for.
    std::vector<records::FrozenBaseline> frozen;
    double minShiftFraction = 0.02;
    double minShiftMs = 20;
};

// A unit's point: its attempt in the rows the chart was drawn from (valid
// for as long as they are), so that a line's millions of points copy no
// text and take 16 bytes each.
struct SpcPoint {
    const records::ResultRow *row = nullptr;
    double value = 0;
    std::string_view runId() const { return row->runId; }
    std::string_view started() const { return row->started; } // of the attempt
    std::string_view station() const { return row->station; }
};

struct SpcChart {
    std::string model;
    std::string test;
    std::string measure; // "duration", or the data field's name
    std::string station; // "" for the whole line
    std::vector<SpcPoint> points;
    SpcBaseline baseline;
    std::string baselineFrom; // the started of its first and last points
    std::string baselineTo;
    double minShift = 0;
    std::vector<SpcSignal> flags;
};

// One chart per (model, test, measure) for the whole line, then per
// station when the rows hold more than one. A unit's point is its last
// attempt of the test that the gateway answered (pass or fail), at the time
// of that attempt. The charts' points view the rows: keep them.
std::vector<SpcChart> controlCharts(const records::Rows &rows, const records::Filter &filter,
                                    const SpcSettings &settings);

// The report's figures (report.h) and its control charts, computed at once
// on two cores: on a line's million results each takes about as long as
// the other.
struct SpcReport {
    Summary summary;
    std::vector<SpcChart> charts;
};
SpcReport summariseWithCharts(const records::Rows &rows, const records::Filter &filter, const SpcSettings &settings);

// ---- The stations side by side ----

// A station whose median of a test is this much off the median of the other
// stations' medians stands out: a fixture or a cable of that station, not
// the product (the product is the same at every station).
constexpr double kStationOff = 0.20;

struct StationFigures {
    std::string station;
    size_t units = 0;
    double median = 0;
    double spread = 0;   // the interquartile range
    double others = 0;   // the median of the other stations' medians (0: none to compare with)
    double vsOthers = 0; // median / the others' median - 1 (0.2: 20 % slower)
    bool standsOut = false;
};

struct StationComparison {
    std::string model;
    std::string test;
    std::vector<StationFigures> stations; // by station id
};

// Each test's duration on each station, from the stations' own charts, for
// the tests that ran on two stations or more. A station with fewer than
// kBaselineMinimum units is shown but never stands out.
std::vector<StationComparison> compareStations(const std::vector<SpcChart> &charts);

// ---- Output ----

// The flagged charts, each flag at its unit; then how many were judged.
std::string formatSpc(const std::vector<SpcChart> &charts);
// The report's "spc" array: {model, test, measure, station (null for the
// whole line), units, min_shift, baseline: {center, sigma, from, to,
// units}, flags: [{rule, index, run_id, started, value, direction}]};
// durations in milliseconds, direction "up" or "down".
json_t *spcArray(const std::vector<SpcChart> &charts);
// One chart as the page draws it: its series and flags as in spcArray, and
// the values of about `shown` of its points ("points", the first at
// "first_index": the latest, from a little before the first flag on; flags
// before it are left out of "flagged").
json_t *spcChartJson(const SpcChart &chart, size_t shown);
// The stations that stand out, then how many tests were compared.
std::string formatStationComparison(const std::vector<StationComparison> &comparisons);
// The report's "station_comparison" array: {model, test, stations:
// [{station, units, median_ms, spread_ms, others_median_ms, vs_others,
// stands_out}]}.
json_t *stationComparisonArray(const std::vector<StationComparison> &comparisons);

} // namespace station::report
