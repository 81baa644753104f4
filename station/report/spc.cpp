// Control charts over loaded rows: the series, their baselines and flags.
#include "report/spc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "catalogue.h"
#include "input/input.h"
#include "report/report.h"
#include "text/text.h"
#include "wire/decode.h"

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

// A time in the records' spelling, "2026-12-10T11:30:45.123Z", as the
// number 20261210113045123, which orders as the text does; nullopt for any
// other text.
std::optional<uint64_t> timeKey(std::string_view t)
{
    constexpr std::string_view kForm = "0000-00-00T00:00:00.000Z";
    if (t.size() != kForm.size()) {
        return std::nullopt;
    }
    uint64_t key = 0;
    for (size_t i = 0; i < kForm.size(); ++i) {
        if (kForm[i] == '0') {
            if (t[i] < '0' || t[i] > '9') {
                return std::nullopt;
            }
            key = key * 10 + static_cast<uint64_t>(t[i] - '0');
        } else if (t[i] != kForm[i]) {
            return std::nullopt;
        }
    }
    return key;
}

// The points by their start, then their run. A line's charts hold millions
// of points: their starts are compared as numbers, and only equal ones (the
// same millisecond) compare the runs. A start in any other spelling (none
// of this station's) puts the series in the order of the text.
std::vector<SpcPoint> inTimeOrder(std::vector<SpcPoint> points)
{
    struct Keyed {
        uint64_t key;
        uint32_t index;
    };
    std::vector<Keyed> keyed(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        const std::optional<uint64_t> key = timeKey(points[i].started());
        if (!key) {
            std::stable_sort(points.begin(), points.end(), [](const SpcPoint &p, const SpcPoint &q) {
                return p.started() != q.started() ? p.started() < q.started() : p.runId() < q.runId();
            });
            return points;
        }
        keyed[i] = Keyed{*key, static_cast<uint32_t>(i)};
    }
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed &a, const Keyed &b) {
        if (a.key != b.key) {
            return a.key < b.key;
        }
        const std::string_view p = points[a.index].runId();
        const std::string_view q = points[b.index].runId();
        return p != q ? p < q : a.index < b.index;
    });
    std::vector<SpcPoint> sorted;
    sorted.reserve(points.size());
    for (const Keyed &k : keyed) {
        sorted.push_back(points[k.index]);
    }
    return sorted;
}

SpcChart chartOf(const SeriesKey &key, std::vector<SpcPoint> points, const SpcSettings &settings)
{
    points = inTimeOrder(std::move(points));
    SpcChart chart;
    chart.model = key.model;
    chart.test = key.test;
    chart.measure = key.measure;
    chart.station = key.station;
    chart.points = std::move(points);
    size_t first = 0;
    size_t count = static_cast<size_t>(kBaselineUnits);
    // The period asked for now, else the one kept for this chart (its model
    // and test before every model's or every test's), else the first units.
    std::string_view from = settings.baselineFrom;
    std::string_view to = settings.baselineTo;
    if (from.empty() && to.empty()) {
        int best = -1;
        for (const records::FrozenBaseline &f : settings.frozen) {
            if ((!f.model.empty() && f.model != key.model) || (!f.test.empty() && f.test != key.test)) {
                continue;
            }
            const int specific = (f.model.empty() ? 0 : 2) + (f.test.empty() ? 0 : 1);
            if (specific > best) {
                best = specific;
                from = f.from;
                to = f.to;
            }
        }
    }
    if (!from.empty() || !to.empty()) {
        first = chart.points.size();
        count = 0;
        for (size_t i = 0; i < chart.points.size(); ++i) {
            const std::string_view t = chart.points[i].started();
            if ((from.empty() || t >= from) && (to.empty() || t < to)) {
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
        chart.baselineFrom = std::string(chart.points[first].started());
        chart.baselineTo = std::string(chart.points[chart.baseline.lastIndex].started());
    }
    const bool duration = key.measure == "duration";
    chart.minShift =
        practicalShift(chart.baseline.center, settings.minShiftFraction, duration ? settings.minShiftMs : 1);
    chart.flags = judgeSeries(values, chart.baseline, chart.minShift);
    return chart;
}

} // namespace

namespace {

// A line's history holds a million results: the selection works on numbers
// (a unit, a model, a station, a test of a model each numbered once) and
// views of the rows, never on copies of their text.
struct RunOf {
    bool unit = false; // the run has a MAC: a unit's
    uint32_t mac = 0;
    uint32_t model = 0;
    uint32_t station = 0;
};

// The runs the filter selects, by id, each with its unit, model and station
// numbered.
struct UnitRuns {
    std::vector<std::string_view> models;
    std::vector<std::string_view> stations;
    std::unordered_map<std::string, uint32_t> units; // by MAC
    std::unordered_map<std::string_view, RunOf> runs;
};

UnitRuns unitRunsOf(const records::Rows &rows, const records::Filter &filter)
{
    UnitRuns out;
    const auto numberOf = [](std::vector<std::string_view> &names, std::string_view name) {
        const auto at = std::find(names.begin(), names.end(), name);
        if (at != names.end()) {
            return static_cast<uint32_t>(at - names.begin());
        }
        names.push_back(name);
        return static_cast<uint32_t>(names.size() - 1);
    };
    out.runs.reserve(rows.runs.size());
    for (const RunRow &r : rows.runs) {
        // A golden unit is the same unit tested day after day to prove the
        // station: no point of the product's charts.
        if (!runSelected(r, filter) || r.golden) {
            continue;
        }
        RunOf &run = out.runs[r.id];
        run = RunOf{};
        if (const std::optional<std::string> mac = normaliseMac(r.mac)) {
            run.unit = true;
            run.mac = out.units.try_emplace(*mac, static_cast<uint32_t>(out.units.size())).first->second;
            run.model = numberOf(out.models, r.model);
            run.station = numberOf(out.stations, r.station);
        }
    }
    return out;
}

// A test of a model: its name (a code's one short name) and the data fields
// its decoder gives.
struct ModelTest {
    uint32_t model = 0;
    int code = 0;
    std::string_view name;
    catalogue::Decoder decoder = catalogue::Decoder::kNone;
    // The button's time is the person's, who presses when they look: no
    // measure of the unit or the fixture, and not charted.
    bool personsTime = false;
};

// An answered attempt of a unit at a test, at a station.
struct Attempt {
    uint32_t group;
    uint32_t mac;
    uint32_t station;
    uint32_t result;
};

// Every answered attempt of a unit, sorted by test, unit and station, and
// within those by time, so that the last of each run of equal keys is the
// unit's latest attempt there.
struct UnitAttempts {
    std::vector<ModelTest> groups;
    std::vector<Attempt> entries;
    bool perStation = false; // two stations or more: each has charts of its own
};

UnitAttempts attemptsOf(const records::Rows &rows, const UnitRuns &units, const SpcSettings &settings)
{
    UnitAttempts out;
    std::unordered_map<uint64_t, uint32_t> groupOf; // model << 32 | code
    std::vector<bool> stationSeen(units.stations.size(), false);
    const RunOf *run = nullptr;
    std::string_view runId;
    for (size_t i = 0; i < rows.results.size(); ++i) {
        const ResultRow &r = rows.results[i];
        if (!answered(r.outcome) || (!settings.test.empty() && r.name != settings.test)) {
            continue;
        }
        // The results of a run come together: its lookup is kept for them.
        if (run == nullptr || r.runId != runId) {
            const auto found = units.runs.find(r.runId);
            run = found == units.runs.end() ? nullptr : &found->second;
            runId = r.runId;
        }
        if (run == nullptr || !run->unit) {
            continue;
        }
        const uint64_t key = (uint64_t{run->model} << 32) | static_cast<uint32_t>(r.code);
        auto [g, fresh] = groupOf.try_emplace(key, static_cast<uint32_t>(out.groups.size()));
        if (fresh) {
            const catalogue::Test *test = testOf(std::string(units.models[run->model]), r.code);
            out.groups.push_back(ModelTest{run->model, r.code, r.name,
                                           test != nullptr ? test->decoder : catalogue::Decoder::kNone,
                                           test != nullptr && test->op == catalogue::Operator::kPressButton});
        }
        stationSeen[run->station] = true;
        out.entries.push_back(Attempt{g->second, run->mac, run->station, static_cast<uint32_t>(i)});
    }
    const auto resultOf = [&](const Attempt &e) -> const ResultRow & { return rows.results[e.result]; };
    std::sort(out.entries.begin(), out.entries.end(), [&](const Attempt &a, const Attempt &b) {
        if (std::tie(a.group, a.mac, a.station) != std::tie(b.group, b.mac, b.station)) {
            return std::tie(a.group, a.mac, a.station) < std::tie(b.group, b.mac, b.station);
        }
        // Two copies of one attempt: the first loaded counts.
        if (later(resultOf(b), resultOf(a)) || later(resultOf(a), resultOf(b))) {
            return later(resultOf(b), resultOf(a));
        }
        return a.result > b.result;
    });
    // One station: its charts are the line's.
    out.perStation = std::count(stationSeen.begin(), stationSeen.end(), true) >= 2;
    return out;
}

struct ChartSeries {
    SeriesKey key;
    std::vector<SpcPoint> points;
};

// The series of points: per test, the line's and (with two stations or
// more) each station's, of the duration and of each data field. A unit
// counts once in each: per station its latest attempt, and the latest of
// those the line's.
std::vector<ChartSeries> seriesOf(const records::Rows &rows, const UnitRuns &units, const UnitAttempts &attempts)
{
    const std::vector<ModelTest> &groups = attempts.groups;
    const std::vector<Attempt> &entries = attempts.entries;
    const auto resultOf = [&](const Attempt &e) -> const ResultRow & { return rows.results[e.result]; };
    // (test, where, measure) numbered in `slots`, where 0 is the line and
    // s + 1 station s, the measure 0 the duration and f + 1 data field f.
    std::vector<ChartSeries> series;
    const size_t wheres = units.stations.size() + 1;
    const size_t measures = kDataFields.size() + 1;
    std::vector<int> slots(groups.size() * wheres * measures, -1);
    const auto add = [&](const Attempt &e, uint32_t where, size_t measure, double value) {
        int &slot = slots[(e.group * wheres + where) * measures + measure];
        if (slot < 0) {
            const ModelTest &g = groups[e.group];
            slot = static_cast<int>(series.size());
            series.push_back(
                ChartSeries{SeriesKey{std::string(units.models[g.model]), std::string(g.name),
                                      measure == 0 ? "duration" : std::string(kDataFields[measure - 1].name),
                                      where == 0 ? std::string() : std::string(units.stations[where - 1])},
                            {}});
        }
        const ResultRow &r = resultOf(e);
        series[static_cast<size_t>(slot)].points.push_back(SpcPoint{&r, value});
    };
    const auto point = [&](const Attempt &e, uint32_t where) {
        const ResultRow &r = resultOf(e);
        if (!groups[e.group].personsTime) {
            add(e, where, 0, static_cast<double>(r.durationMs));
        }
        const catalogue::Decoder decoder = groups[e.group].decoder;
        if (std::none_of(kDataFields.begin(), kDataFields.end(),
                         [&](const DataField &field) { return field.decoder == decoder; })) {
            return;
        }
        const std::optional<std::vector<uint8_t>> data = bytesOfHex(r.dataHex);
        for (size_t f = 0; f < kDataFields.size(); ++f) {
            if (kDataFields[f].decoder != decoder) {
                continue;
            }
            const std::optional<int> value = data ? dataField(kDataFields[f].name, *data) : std::nullopt;
            if (value) {
                add(e, where, f + 1, *value);
            }
        }
    };
    for (size_t i = 0; i < entries.size();) {
        // The attempts of one unit at one test.
        const Attempt *latest = nullptr;
        size_t j = i;
        while (j < entries.size() && entries[j].group == entries[i].group && entries[j].mac == entries[i].mac) {
            size_t k = j;
            while (k < entries.size() && entries[k].group == entries[j].group && entries[k].mac == entries[j].mac &&
                   entries[k].station == entries[j].station) {
                ++k;
            }
            const Attempt &atStation = entries[k - 1];
            if (attempts.perStation) {
                point(atStation, atStation.station + 1);
            }
            if (latest == nullptr || later(resultOf(atStation), resultOf(*latest))) {
                latest = &atStation;
            }
            j = k;
        }
        point(*latest, 0);
        i = j;
    }
    std::sort(series.begin(), series.end(), [](const ChartSeries &a, const ChartSeries &b) { return a.key < b.key; });
    return series;
}

} // namespace

std::vector<SpcChart> controlCharts(const records::Rows &rows, const records::Filter &filter,
                                    const SpcSettings &settings)
{
    const UnitRuns units = unitRunsOf(rows, filter);
    // Both kept to the end, while the charts are drawn: freed before, their
    // memory went back to the system and the charts took it again, page by
    // page.
    const UnitAttempts attempts = attemptsOf(rows, units, settings);
    std::vector<ChartSeries> series = seriesOf(rows, units, attempts);
    // Each chart on its own (its points put in time order, its baseline,
    // its flags): taken one after the other by two threads.
    std::vector<SpcChart> charts(series.size());
    std::atomic<size_t> next{0};
    const auto draw = [&] {
        for (size_t i = next++; i < series.size(); i = next++) {
            charts[i] = chartOf(series[i].key, std::move(series[i].points), settings);
        }
    };
    if (series.size() > 1) {
        std::thread helper(draw);
        draw();
        helper.join();
    } else {
        draw();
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
            f.others = reference;
            f.vsOthers = f.median / reference - 1;
            f.standsOut = f.units >= static_cast<size_t>(kBaselineMinimum) && std::fabs(f.vsOthers) >= kStationOff;
        }
        out.push_back(std::move(cmp));
    }
    return out;
}

SpcReport summariseWithCharts(const records::Rows &rows, const records::Filter &filter, const SpcSettings &settings)
{
    auto figures = std::async(std::launch::async, [&] { return summarise(rows, filter); });
    SpcReport out;
    out.charts = controlCharts(rows, filter, settings);
    out.summary = figures.get();
    return out;
}

} // namespace station::report
