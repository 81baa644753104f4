// lineHistory: weeks of a production line's testing, made up and written
// into a station's records directory, for the tests, the demo and the
// benchmark of the control charts (script/bench --spc). Not a command of the
// station: every run in it is invented.
//
//   lineHistory --records DIR [--units N] [--stations K] [--weeks W] [--model M] [--seed S]
//               [--drift TEST:+PERCENT@UNIT]... [--station-bias STATION:TEST:+PERCENT]...
//               [--fail-percent P]
//
// Each unit (a MAC and a serial number of its own, in the order of its
// index) gets one run of the model's plan, one result per test, at one of
// the stations (line1-st1, line1-st2, ...), four gateways a batch, working
// days from 06:00 to 22:00. A test's duration is what it usually takes on a
// good unit (its fixed waits, the checks that usually find what they look
// for) and a skewed tail; the LEDs sit on their two-second wait, the button
// on the person's press at one of its one-second checks. A few units fail
// their first run (the catalogue's hint on the failing test) and pass on a
// second run in their station's next batch. The Z-Wave inclusion reports the
// station's reference device, whose battery the charts follow.
//
// --drift makes a test PERCENT slower (or faster, with -) from the unit of
// that index on, --station-bias one station's fixture slower for one test
// throughout. The same seed gives the same history (with the same build).
// The rows go into records.db only (records.jsonl and junit/ are made, and
// stay empty): report, forward and the charts read records.db.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "catalogue.h"
#include "input/input.h"
#include "records/bulk.h"
#include "text/text.h"
#include "wire/decode.h"

namespace {

using station::records::ResultRow;
using station::records::RunRow;

constexpr int kSlots = 4;                          // gateways in a station's batch
constexpr int64_t kDayStartMs = 6 * 3600 * 1000LL; // 06:00 UTC
constexpr int64_t kWorkDayMs = 16 * 3600 * 1000LL; // two shifts
constexpr int64_t kDayMs = 24 * 3600 * 1000LL;
// Monday 2026-11-02 00:00 UTC: the history's first day.
constexpr int64_t kFirstDayMs = 1793577600000LL;

struct Drift {
    std::string test;
    double percent = 0;
    long unit = 0;
};

struct Bias {
    int station = 0; // index
    std::string test;
    double percent = 0;
};

// What a test usually takes on a good unit: a base the unit cannot beat
// (the test's fixed waits, its checks that usually succeed at once) and the
// mean of a skewed tail on top.
struct Usual {
    double baseMs = 0;
    double tailMs = 0;
};

Usual usualOf(const catalogue::Test &t)
{
    using namespace catalogue::duration;
    const std::string_view name = t.name;
    if (t.op == catalogue::Operator::kLedLit) {
        return {kLedOn + 6, 4}; // lit two seconds, then the reply: the same to a few ms
    }
    if (name == "zwave-include" || name == "zwave-exclude") {
        return {kZwaveRound - 350, 40}; // the 12 s wait of one round, the list read
    }
    if (name == "leds-restore") {
        return {kRestore - 160, 6}; // its one-second wait
    }
    if (name == "smartconfig") {
        return {6400, 60}; // wlan0 up at the fifth check or so
    }
    if (name == "ping-host") {
        return {160, 10};
    }
    if (name == "ping-gw") {
        return {40, 6};
    }
    if (name == "ember-carrier" || name == "ble-carrier" || name == "leds-blink") {
        return {380, 8}; // a platform script started
    }
    if (t.longestMs <= kQuick) {
        return {12, 3}; // a file read, an interface query
    }
    // The modem tests and the like: their power pulses and boot waits, and
    // the first checks of the tty or the SIM that find it.
    return {t.longestMs * 0.62, t.longestMs * 0.004};
}

// Which test fails a unit that fails: the long tests with the hardware
// behind them (modems, SIM, radios) more often than a file read; the ones
// a person judges now and then.
double failWeight(const catalogue::Test &t)
{
    return (t.longestMs > catalogue::duration::kQuick ? 2.0 : 0.3) + (t.op != catalogue::Operator::kNone ? 1.0 : 0);
}

class Generator {
public:
    Generator(uint64_t seed) : rng_(seed) {}

    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
    bool chance(double p) { return uniform(0, 1) < p; }
    // A skewed tail of this mean: gamma of shape 2.
    double tail(double mean) { return mean > 0 ? std::gamma_distribution<double>(2.0, mean / 2)(rng_) : 0; }
    double normal(double sd) { return std::normal_distribution<double>(0, sd)(rng_); }
    size_t pick(const std::vector<double> &weights)
    {
        return std::discrete_distribution<size_t>(weights.begin(), weights.end())(rng_);
    }

private:
    std::mt19937_64 rng_;
};

std::vector<uint8_t> bytesOf(const std::string &text)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0); // the service sends its texts with their NUL
    return bytes;
}

// A time of working hours as the calendar's: the offset counts only
// working time (Monday to Friday, 06:00 to 22:00) from the first day.
int64_t calendarMs(int64_t workMs)
{
    const int64_t workDay = workMs / kWorkDayMs;
    const int64_t week = workDay / 5;
    const int64_t weekday = workDay % 5;
    return kFirstDayMs + (week * 7 + weekday) * kDayMs + kDayStartMs + workMs % kWorkDayMs;
}

struct Options {
    std::string records;
    long units = 3000;
    int stations = 3;
    int weeks = 4;
    std::string model = "GWM0202";
    uint64_t seed = 1;
    std::vector<std::string> drifts;
    std::vector<std::string> biases;
    double failPercent = 3;
};

class History {
public:
    History(const Options &o, std::vector<Drift> drifts, std::vector<Bias> biases, station::records::BulkWriter &out)
        : o_(o), drifts_(std::move(drifts)), biases_(std::move(biases)), out_(out), gen_(o.seed),
          plan_(catalogue::plan(catalogue::modelBit(o.model)))
    {
        std::vector<double> weights;
        for (const catalogue::Test *t : plan_) {
            weights.push_back(failWeight(*t));
        }
        failWeights_ = weights;
        // Each station's Z-Wave reference device: its own MAC and battery.
        for (int s = 0; s < o.stations; ++s) {
            char mac[24];
            std::snprintf(mac, sizeof mac, "d0cf5e00%04x", s + 1);
            zwaveMac_.push_back(mac);
            battery_.push_back(90);
        }
        std::string digits = o.model.substr(3);
        serialPrefix_ = "GW" + digits + "-";
        modelLine_ = o.model;
        std::transform(modelLine_.begin(), modelLine_.end(), modelLine_.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    }

    bool write()
    {
        const long fresh = o_.units;
        const long batchesPerStation = (fresh + kSlots * o_.stations - 1) / (kSlots * o_.stations);
        const int64_t spanMs = static_cast<int64_t>(o_.weeks) * 5 * kWorkDayMs;
        const int64_t cadenceMs = spanMs / std::max(1L, batchesPerStation + 1);
        std::vector<std::vector<long>> retests(static_cast<size_t>(o_.stations));
        long next = 0;
        for (long b = 0;; ++b) {
            bool any = false;
            for (int s = 0; s < o_.stations; ++s) {
                std::vector<long> units;
                for (int i = 0; i < kSlots && next < fresh; ++i) {
                    units.push_back(next++);
                }
                std::vector<long> again;
                again.swap(retests[static_cast<size_t>(s)]);
                if (units.empty() && again.empty()) {
                    continue;
                }
                any = true;
                const int64_t startMs = calendarMs(b * cadenceMs + s * cadenceMs / o_.stations) +
                                        static_cast<int64_t>(gen_.uniform(0, 30000));
                if (!batch(s, startMs, units, again, retests[static_cast<size_t>(s)])) {
                    return false;
                }
            }
            if (!any) {
                break;
            }
        }
        return true;
    }

    long runs() const { return runs_; }
    long results() const { return results_; }
    const std::string &first() const { return first_; }
    const std::string &last() const { return last_; }
    // The time of the first run of a unit, for the summary of a drift.
    std::string unitStarted(long unit) const
    {
        const auto at = unitStarted_.find(unit);
        return at == unitStarted_.end() ? "" : at->second;
    }

private:
    // One batch of a station: its new units, then the units retested after
    // failing in its last batch; the units that fail here go to `failed`.
    bool batch(int s, int64_t startMs, const std::vector<long> &units, const std::vector<long> &again,
               std::vector<long> &failed)
    {
        const std::string stationId = "line1-st" + std::to_string(s + 1);
        const std::string batchId = station::isoTime(startMs).substr(0, 19);
        std::string stamp;
        for (char c : batchId) {
            if (c != '-' && c != ':') {
                stamp += c;
            }
        }
        const std::string batch = stationId + "-" + stamp + "Z";
        const size_t members = units.size() + again.size();
        int slot = 0;
        for (const long u : units) {
            const bool fails = gen_.chance(o_.failPercent / 100);
            if (fails) {
                failed.push_back(u);
            }
            if (!run(s, stationId, batch, slot++, members, startMs, u, fails)) {
                return false;
            }
        }
        for (const long u : again) {
            if (!run(s, stationId, batch, slot++, members, startMs, u, false)) {
                return false;
            }
        }
        return true;
    }

    double factor(int s, long unit, const std::string &test) const
    {
        double f = 1;
        for (const Drift &d : drifts_) {
            if (d.test == test && unit >= d.unit) {
                f *= 1 + d.percent / 100;
            }
        }
        for (const Bias &b : biases_) {
            if (b.station == s && b.test == test) {
                f *= 1 + b.percent / 100;
            }
        }
        return f;
    }

    // The reply's data of a test that passed on this unit.
    std::vector<uint8_t> dataOf(const catalogue::Test &t, int s, const std::string &macHex)
    {
        switch (t.decoder) {
        case catalogue::Decoder::kModel:
            return bytesOf(modelLine_ + "\n");
        case catalogue::Decoder::kMac: {
            std::vector<uint8_t> mac;
            for (size_t i = 0; i < 12; i += 2) {
                mac.push_back(static_cast<uint8_t>(std::stoi(macHex.substr(i, 2), nullptr, 16)));
            }
            return mac;
        }
        case catalogue::Decoder::kVersion:
            return bytesOf(t.name == "zbversion" ? "6.10.3" : t.name == "zwversion" ? "7.18.1" : "2.3.7");
        case catalogue::Decoder::kZwave: {
            const int battery = static_cast<int>(std::lround(battery_[static_cast<size_t>(s)] + gen_.normal(0.7)));
            return bytesOf(zwaveMac_[static_cast<size_t>(s)] + "|7.16|" + std::to_string(battery) + "|0");
        }
        case catalogue::Decoder::kNone:
        case catalogue::Decoder::kText:
            break;
        }
        return {};
    }

    bool run(int s, const std::string &stationId, const std::string &batch, int slot, size_t members, int64_t startMs,
             long unit, bool fails)
    {
        char macHex[24];
        std::snprintf(macHex, sizeof macHex, "024757%06lx", static_cast<unsigned long>(unit) & 0xffffffUL);
        std::string mac;
        for (int i = 0; i < 12; i += 2) {
            mac += (i == 0 ? "" : ":") + std::string(macHex + i, 2);
        }
        char serial[24];
        std::snprintf(serial, sizeof serial, "%07ld", unit);

        RunRow r;
        r.id = batch + "-" + std::to_string(slot);
        r.batch = batch;
        r.station = stationId;
        r.started = station::isoTime(startMs);
        r.host = "10.0." + std::to_string(s + 1) + "." + std::to_string(slot + 2);
        r.port = 6666;
        r.label = "A" + std::to_string(slot + 1);
        r.model = o_.model;
        r.mac = mac;
        r.serial = serialPrefix_ + serial;
        r.operatorId =
            "op-" + std::to_string(s + 1) + (((startMs - kFirstDayMs) % kDayMs) < 14 * 3600 * 1000LL ? "a" : "b");
        unitStarted_.emplace(unit, r.started);

        // The failing test of a unit that fails.
        const size_t failing = fails ? gen_.pick(failWeights_) : plan_.size();
        int64_t now = startMs;
        int gang = 0;
        std::vector<ResultRow> results;
        for (size_t i = 0; i < plan_.size(); ++i) {
            const catalogue::Test &t = plan_[i];
            ResultRow x;
            x.runId = r.id;
            x.station = stationId;
            x.mac = mac;
            x.code = t.code;
            x.name = std::string(t.name);
            x.attempt = 1;
            x.started = station::isoTime(now);
            const Usual usual = usualOf(t);
            double ms = 0;
            if (t.op == catalogue::Operator::kPressButton) {
                // Found pressed at one of the checks a second apart.
                const int check = 1 + static_cast<int>(gen_.pick({0.55, 0.3, 0.1, 0.05}));
                ms = check * 1000.0 + 5 + gen_.tail(3);
            } else {
                ms = usual.baseMs + gen_.tail(usual.tailMs);
                if (gen_.chance(0.005)) {
                    ms += gen_.tail(2 * usual.tailMs); // the odd slow one
                }
            }
            ms *= factor(s, unit, x.name);
            const bool failed = i == failing;
            x.outcome = failed ? "fail" : "pass";
            if (failed && t.op != catalogue::Operator::kLedLit && t.longestMs > catalogue::duration::kQuick) {
                ms = t.longestMs + gen_.tail(20); // waited to its end
            }
            x.durationMs = std::llround(ms);
            now += x.durationMs;
            if (!failed || t.op == catalogue::Operator::kLedLit) {
                const std::vector<uint8_t> data = failed ? std::vector<uint8_t>{} : dataOf(t, s, macHex);
                x.dataHex = station::hexCompact(data);
                x.dataText = station::decodeData(t.decoder, data);
            }
            if (failed) {
                x.hint = std::string(t.hint);
            }
            if (t.op != catalogue::Operator::kNone && t.op != catalogue::Operator::kPressButton) {
                const auto answerMs = static_cast<int64_t>(600 + gen_.tail(900));
                x.operatorAnswer = failed ? "no" : "yes";
                x.operatorMs = answerMs;
                now += answerMs;
            }
            if (t.op != catalogue::Operator::kNone) {
                ++gang;
                if (members > 1) {
                    x.gang = batch + "-g" + std::to_string(gang);
                }
            }
            now += 20 + static_cast<int64_t>(gen_.tail(30));
            results.push_back(std::move(x));
        }
        r.finished = station::isoTime(now);
        r.outcome = failing < plan_.size() ? "fail" : "pass";
        if (first_.empty() || r.started < first_) {
            first_ = r.started;
        }
        last_ = std::max(last_, r.finished);
        if (!out_.addRun(r)) {
            return false;
        }
        for (const ResultRow &x : results) {
            if (!out_.addResult(x)) {
                return false;
            }
        }
        ++runs_;
        results_ += static_cast<long>(results.size());
        return true;
    }

    const Options &o_;
    std::vector<Drift> drifts_;
    std::vector<Bias> biases_;
    station::records::BulkWriter &out_;
    Generator gen_;
    catalogue::Plan plan_;
    std::vector<double> failWeights_;
    std::vector<std::string> zwaveMac_;
    std::vector<int> battery_;
    std::string serialPrefix_;
    std::string modelLine_;
    long runs_ = 0;
    long results_ = 0;
    std::string first_;
    std::string last_;
    std::map<long, std::string> unitStarted_;
};

// "+5", "-2.5", "5": a percentage.
bool percentOf(const std::string &text, double &percent)
{
    try {
        size_t used = 0;
        percent = std::stod(text, &used);
        return used == text.size() && !text.empty() && std::isfinite(percent) && percent > -100;
    } catch (const std::exception &) {
        return false;
    }
}

// A test of the model's plan by its short name (or code).
bool testOfPlan(const std::string &text, const std::string &model, std::string &name, std::string &error)
{
    const catalogue::Test *t = station::parseTest(text, error);
    if (t == nullptr) {
        return false;
    }
    if (catalogue::findName(t->name, catalogue::modelBit(model)) == nullptr) {
        error = "the plan of " + model + " has no test " + std::string(t->name);
        return false;
    }
    name = std::string(t->name);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"lineHistory: a production line's made-up history of testing written into a station's records "
                 "directory (records.db), for the tests, the demo and the benchmarks"};
    Options o;
    app.add_option("--records", o.records, "the records directory (made if need be; appended to)")->required();
    app.add_option("--units", o.units, "units tested (default 3000)")->check(CLI::Range(1L, 100000000L));
    app.add_option("--stations", o.stations, "stations line1-st1... (default 3)")->check(CLI::Range(1, 99));
    app.add_option("--weeks", o.weeks, "weeks of working days the history spans (default 4)")
        ->check(CLI::Range(1, 520));
    app.add_option("--model", o.model, "the model tested (default GWM0202)");
    app.add_option("--seed", o.seed, "the random seed (default 1)");
    app.add_option("--drift", o.drifts, "TEST:+PERCENT@UNIT: the test that much slower from that unit on (repeatable)");
    app.add_option("--station-bias", o.biases,
                   "STATION:TEST:+PERCENT: one station's fixture that much slower for the test (repeatable)");
    app.add_option("--fail-percent", o.failPercent, "units that fail their first run, in percent (default 3)")
        ->check(CLI::Range(0.0, 100.0));
    CLI11_PARSE(app, argc, argv);

    std::string error;
    std::string model;
    if (!station::parseModel(o.model, model, error)) {
        std::fprintf(stderr, "lineHistory: --model: %s\n", error.c_str());
        return 64;
    }
    o.model = model;
    std::vector<Drift> drifts;
    for (const std::string &text : o.drifts) {
        const size_t colon = text.find(':');
        const size_t at = text.find('@');
        Drift d;
        char *end = nullptr;
        if (colon == std::string::npos || at == std::string::npos || at < colon ||
            !percentOf(text.substr(colon + 1, at - colon - 1), d.percent) ||
            !testOfPlan(text.substr(0, colon), o.model, d.test, error) ||
            (d.unit = std::strtol(text.c_str() + at + 1, &end, 10), *end != '\0' || end == text.c_str() + at + 1) ||
            d.unit < 0 || d.unit >= o.units) {
            std::fprintf(stderr,
                         "lineHistory: --drift '%s': expected TEST:+PERCENT@UNIT, a test of %s's plan and a "
                         "unit from 0 to %ld%s%s\n",
                         text.c_str(), o.model.c_str(), o.units - 1, error.empty() ? "" : ": ", error.c_str());
            return 64;
        }
        drifts.push_back(d);
    }
    std::vector<Bias> biases;
    for (const std::string &text : o.biases) {
        const size_t first = text.find(':');
        const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
        Bias b;
        int number = 0;
        const std::string stationId = text.substr(0, first);
        if (second == std::string::npos || std::sscanf(stationId.c_str(), "line1-st%d", &number) != 1 ||
            stationId != "line1-st" + std::to_string(number) || number < 1 || number > o.stations ||
            !testOfPlan(text.substr(first + 1, second - first - 1), o.model, b.test, error) ||
            !percentOf(text.substr(second + 1), b.percent)) {
            std::fprintf(stderr,
                         "lineHistory: --station-bias '%s': expected STATION:TEST:+PERCENT, a station from "
                         "line1-st1 to line1-st%d and a test of %s's plan%s%s\n",
                         text.c_str(), o.stations, o.model.c_str(), error.empty() ? "" : ": ", error.c_str());
            return 64;
        }
        b.station = number - 1;
        biases.push_back(b);
    }

    const auto began = std::chrono::steady_clock::now();
    std::unique_ptr<station::records::BulkWriter> out = station::records::openBulkWriter(o.records, error);
    if (!out) {
        std::fprintf(stderr, "lineHistory: %s\n", error.c_str());
        return 70;
    }
    History history(o, drifts, biases, *out);
    if (!history.write() || !out->commit()) {
        std::fprintf(stderr, "lineHistory: %s\n", out->error().c_str());
        return 70;
    }
    out.reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("lineHistory: %ld units of %s (%ld runs, %ld results) at %d stations, %s to %s, into %s/records.db "
                "in %.1f s\n",
                o.units, o.model.c_str(), history.runs(), history.results(), o.stations, history.first().c_str(),
                history.last().c_str(), o.records.c_str(), seconds);
    for (const Drift &d : drifts) {
        std::printf("  drift: %s %+g %% from unit %ld (first tested %s)\n", d.test.c_str(), d.percent, d.unit,
                    history.unitStarted(d.unit).c_str());
    }
    for (const Bias &b : biases) {
        std::printf("  station bias: line1-st%d %s %+g %%\n", b.station + 1, b.test.c_str(), b.percent);
    }
    return 0;
}
