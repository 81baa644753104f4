// Control charts over loaded rows: the series, their baselines and flags.
#include "report/spc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "catalogue.h"
#include "report/report.h"
#include "wire/decode.h"
#include "wire/input.h"
#include "wire/text.h"

namespace station::report {

std::string_view spcRuleName(SpcRule rule)
{
    switch (rule) {
    case SpcRule::kBeyond3Sigma:
        return "beyond-3-sigma";
    case SpcRule::k2Of3Beyond2Sigma:
        return "2-of-3-beyond-2-sigma";
    case SpcRule::k4Of5Beyond1Sigma:
        return "4-of-5-beyond-1-sigma";
    case SpcRule::k8OnOneSide:
        return "8-on-one-side";
    case SpcRule::kEwma:
        return "ewma";
    }
    return "ewma";
}

namespace {

double medianOf(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    const size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    const double upper = values[mid];
    if (values.size() % 2 == 1) {
        return upper;
    }
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2;
}

// The median moving range of normal data is 0.954 sigma.
constexpr double kMedianMovingRange = 0.954;

} // namespace

SpcBaseline estimateBaseline(std::span<const double> values, size_t first, size_t count)
{
    SpcBaseline b;
    if (first >= values.size()) {
        return b;
    }
    count = std::min(count, values.size() - first);
    const std::span<const double> base = values.subspan(first, count);
    b.units = static_cast<int>(count);
    b.lastIndex = first + count - 1;
    if (count < static_cast<size_t>(kBaselineMinimum)) {
        return b;
    }
    b.center = medianOf({base.begin(), base.end()});
    std::vector<double> ranges;
    for (size_t i = 1; i < base.size(); ++i) {
        ranges.push_back(std::fabs(base[i] - base[i - 1]));
    }
    b.sigma = medianOf(std::move(ranges)) / kMedianMovingRange;
    b.known = true;
    return b;
}

double practicalShift(double center, double fraction, double floor)
{
    return std::max(std::fabs(center) * fraction, floor);
}

std::vector<SpcSignal> judgeSeries(std::span<const double> values, const SpcBaseline &baseline, double minShift)
{
    std::vector<SpcSignal> flags;
    if (!baseline.known) {
        return flags;
    }
    const double c = baseline.center;
    const double sigma = baseline.sigma;
    // A point's distance from the centre in sigmas. A baseline that never
    // moved (a fixed wait to the millisecond) has no sigma: any difference
    // is beyond every limit, and the practical shift decides.
    const auto sigmas = [&](double x) {
        if (sigma > 0) {
            return (x - c) / sigma;
        }
        return x == c ? 0.0 : std::copysign(std::numeric_limits<double>::infinity(), x - c);
    };
    const size_t first = baseline.lastIndex + 1;
    double ewma = c;
    double decay = 1; // (1 - lambda)^(2k) of the EWMA's variance
    bool drifting = false;
    for (size_t i = first; i < values.size(); ++i) {
        const size_t judged = i - first + 1; // points judged so far, this one included
        ewma = kEwmaLambda * values[i] + (1 - kEwmaLambda) * ewma;
        decay *= (1 - kEwmaLambda) * (1 - kEwmaLambda);
        const double ewmaSigma = sigma * std::sqrt(kEwmaLambda / (2 - kEwmaLambda) * (1 - decay));
        const double shift = ewma - c;

        // Beyond k sigma on side `side`, of the last `n` judged points.
        const auto beyond = [&](size_t n, double k, int side) {
            int count = 0;
            for (size_t j = i + 1 - n; j <= i; ++j) {
                count += side * sigmas(values[j]) > k ? 1 : 0;
            }
            return count;
        };
        std::array<std::pair<SpcRule, int>, 5> fired{}; // rule, side (0: did not fire)
        const double z = sigmas(values[i]);
        const int side = z > 0 ? 1 : (z < 0 ? -1 : 0);
        fired[0] = {SpcRule::kBeyond3Sigma, std::fabs(z) > 3 ? side : 0};
        fired[1] = {SpcRule::k2Of3Beyond2Sigma,
                    judged >= 3 && side != 0 && side * z > 2 && beyond(3, 2, side) >= 2 ? side : 0};
        fired[2] = {SpcRule::k4Of5Beyond1Sigma,
                    judged >= 5 && side != 0 && side * z > 1 && beyond(5, 1, side) >= 4 ? side : 0};
        fired[3] = {SpcRule::k8OnOneSide, judged >= 8 && side != 0 && beyond(8, 0, side) == 8 ? side : 0};
        const bool ewmaOut = sigma > 0 ? std::fabs(shift) > kEwmaLimit * ewmaSigma : shift != 0;
        fired[4] = {SpcRule::kEwma, ewmaOut ? (shift > 0 ? 1 : -1) : 0};

        // Practical: the EWMA at least the practical shift away, on the
        // rule's side.
        std::optional<SpcSignal> seen;
        for (const auto &[rule, ruleSide] : fired) {
            if (ruleSide != 0 && ruleSide * shift >= minShift) {
                seen = SpcSignal{rule, i, ruleSide};
                break;
            }
        }
        if (seen && !drifting) {
            flags.push_back(*seen);
        }
        if (seen) {
            drifting = true;
        } else if (std::fabs(shift) < minShift) {
            drifting = false;
        }
    }
    return flags;
}

// ---- the series of the rows ----

namespace {

bool answered(const std::string &outcome) { return outcome == "pass" || outcome == "fail"; }

struct SeriesKey {
    std::string model;
    std::string test;
    std::string measure;
    std::string station; // "" the whole line
    bool operator<(const SeriesKey &o) const
    {
        return std::tie(model, test, measure, station) < std::tie(o.model, o.test, o.measure, o.station);
    }
};

// A unit's latest answered attempt of a test: later started wins, then the
// later attempt of one run.
bool later(const ResultRow &a, const ResultRow &b)
{
    return std::tie(a.started, a.runId, a.attempt) > std::tie(b.started, b.runId, b.attempt);
}

const catalogue::Test *testOf(const std::string &model, int code)
{
    const uint8_t bit = catalogue::modelBit(model);
    return catalogue::find(static_cast<uint16_t>(code), bit != 0 ? bit : static_cast<uint8_t>(catalogue::kEveryModel));
}

SpcChart chartOf(const SeriesKey &key, std::vector<SpcPoint> points, const SpcSettings &settings)
{
    std::sort(points.begin(), points.end(), [](const SpcPoint &a, const SpcPoint &b) {
        return std::tie(a.started, a.runId) < std::tie(b.started, b.runId);
    });
    SpcChart chart;
    chart.model = key.model;
    chart.test = key.test;
    chart.measure = key.measure;
    chart.station = key.station;
    chart.points = std::move(points);
    size_t first = 0;
    size_t count = static_cast<size_t>(kBaselineUnits);
    if (!settings.baselineFrom.empty() || !settings.baselineTo.empty()) {
        first = chart.points.size();
        count = 0;
        for (size_t i = 0; i < chart.points.size(); ++i) {
            const std::string &t = chart.points[i].started;
            if ((settings.baselineFrom.empty() || t >= settings.baselineFrom) &&
                (settings.baselineTo.empty() || t < settings.baselineTo)) {
                first = std::min(first, i);
                count = i - first + 1;
            }
        }
    }
    std::vector<double> values;
    values.reserve(chart.points.size());
    for (const SpcPoint &p : chart.points) {
        values.push_back(p.value);
    }
    chart.baseline = estimateBaseline(values, first, count);
    if (chart.baseline.units > 0) {
        chart.baselineFrom = chart.points[first].started;
        chart.baselineTo = chart.points[chart.baseline.lastIndex].started;
    }
    const bool duration = key.measure == "duration";
    chart.minShift =
        practicalShift(chart.baseline.center, settings.minShiftFraction, duration ? settings.minShiftMs : 1);
    chart.flags = judgeSeries(values, chart.baseline, chart.minShift);
    return chart;
}

} // namespace

std::vector<SpcChart> controlCharts(const records::Rows &rows, const records::Filter &filter,
                                    const SpcSettings &settings)
{
    std::map<std::string, const RunRow *> runs;
    for (const RunRow &r : rows.runs) {
        if (runSelected(r, filter)) {
            runs[r.id] = &r;
        }
    }
    // (model, code, station or "", unit) -> its latest answered attempt.
    std::map<std::tuple<std::string, int, std::string, std::string>, const ResultRow *> latest;
    std::set<std::string> stations;
    for (const ResultRow &r : rows.results) {
        if (!answered(r.outcome) || (!settings.test.empty() && r.name != settings.test)) {
            continue;
        }
        const auto run = runs.find(r.runId);
        if (run == runs.end()) {
            continue;
        }
        const std::optional<std::string> mac = normaliseMac(run->second->mac);
        if (!mac) {
            continue;
        }
        const std::string &model = run->second->model;
        stations.insert(run->second->station);
        for (const std::string &where : {std::string(), run->second->station}) {
            const ResultRow *&kept = latest[{model, r.code, where, *mac}];
            if (kept == nullptr || later(r, *kept)) {
                kept = &r;
            }
        }
    }
    std::map<SeriesKey, std::vector<SpcPoint>> series;
    for (const auto &[key, r] : latest) {
        const auto &[model, code, where, mac] = key;
        if (!where.empty() && stations.size() < 2) {
            continue; // one station: its charts are the line's
        }
        const SpcPoint point{r->runId, r->started, r->station, static_cast<double>(r->durationMs)};
        const catalogue::Test *test = testOf(model, code);
        // The button's time is the person's, who presses when they look:
        // no measure of the unit or the fixture.
        if (test == nullptr || test->op != catalogue::Operator::kPressButton) {
            series[{model, r->name, "duration", where}].push_back(point);
        }
        if (test == nullptr) {
            continue;
        }
        for (const DataField &field : kDataFields) {
            if (field.decoder != test->decoder) {
                continue;
            }
            const std::optional<std::vector<uint8_t>> data = bytesOfHex(r->dataHex);
            const std::optional<int> value = data ? dataField(field.name, *data) : std::nullopt;
            if (value) {
                SpcPoint p = point;
                p.value = *value;
                series[{model, r->name, std::string(field.name), where}].push_back(p);
            }
        }
    }
    std::vector<SpcChart> charts;
    for (auto &[key, points] : series) {
        charts.push_back(chartOf(key, std::move(points), settings));
    }
    // The whole line's charts first, then each station's.
    std::stable_sort(charts.begin(), charts.end(),
                     [](const SpcChart &a, const SpcChart &b) { return a.station.empty() && !b.station.empty(); });
    return charts;
}

namespace {

double quantile(std::vector<double> sorted, double q)
{
    if (sorted.empty()) {
        return 0;
    }
    const double at = q * static_cast<double>(sorted.size() - 1);
    const size_t below = static_cast<size_t>(at);
    const size_t above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (sorted[above] - sorted[below]) * (at - static_cast<double>(below));
}

} // namespace

std::vector<StationComparison> compareStations(const std::vector<SpcChart> &charts)
{
    std::map<std::pair<std::string, std::string>, StationComparison> byTest;
    for (const SpcChart &c : charts) {
        if (c.station.empty() || c.measure != "duration" || c.points.empty()) {
            continue;
        }
        std::vector<double> values;
        values.reserve(c.points.size());
        for (const SpcPoint &p : c.points) {
            values.push_back(p.value);
        }
        std::sort(values.begin(), values.end());
        StationComparison &cmp = byTest[{c.model, c.test}];
        cmp.model = c.model;
        cmp.test = c.test;
        StationFigures f;
        f.station = c.station;
        f.units = values.size();
        f.median = quantile(values, 0.5);
        f.spread = quantile(values, 0.75) - quantile(values, 0.25);
        cmp.stations.push_back(f);
    }
    std::vector<StationComparison> out;
    for (auto &[key, cmp] : byTest) {
        if (cmp.stations.size() < 2) {
            continue;
        }
        for (StationFigures &f : cmp.stations) {
            std::vector<double> others;
            for (const StationFigures &o : cmp.stations) {
                if (&o != &f && o.units >= static_cast<size_t>(kBaselineMinimum)) {
                    others.push_back(o.median);
                }
            }
            if (others.empty()) {
                continue;
            }
            const double reference = medianOf(others);
            if (reference <= 0) {
                continue;
            }
            f.vsOthers = f.median / reference - 1;
            f.standsOut = f.units >= static_cast<size_t>(kBaselineMinimum) && std::fabs(f.vsOthers) >= kStationOff;
        }
        out.push_back(std::move(cmp));
    }
    return out;
}

} // namespace station::report
