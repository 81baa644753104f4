// The station's start gate: the golden unit, the attempts, the MES (see
// unitGate.h).
#include "front/unitGate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "line/loader.h"
#include "records/rules.h"
#include "text/text.h"
#include "json/json.h"

namespace station {

namespace {

// Runs named in a refusal: the latest few, so that the message stays one
// line on the terminal and the card.
constexpr size_t kRunsNamed = 3;
// Runs listed to the MES, the latest.
constexpr size_t kRunsToMes = 20;
// Golden units named in the notice.
constexpr size_t kGoldenNamed = 5;

// "2026-12-17T10:02:31.250Z" as "2026-12-17 10:02" (UTC, as the records).
std::string minuteOf(const std::string &iso)
{
    return iso.size() < 16 ? iso : iso.substr(0, 10) + " " + iso.substr(11, 5);
}

std::string hoursText(double hours)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g h", hours);
    return text;
}

// What the last golden run was, when it proved nothing.
std::string howItEnded(const records::GoldenRun &golden, int missing)
{
    const std::string &outcome = golden.run.outcome;
    if (outcome == "pass") {
        return "passed only part of this station's plan (" + std::to_string(missing) + " test" +
               (missing == 1 ? "" : "s") + " not run)";
    }
    if (outcome == "fail") {
        return "failed";
    }
    if (outcome == "stopped") {
        return "was stopped";
    }
    return "ended " + outcome;
}

// The failed runs of a unit, from the records and the line, each once
// (the line holds what the station forwarded), oldest first; and what
// could not be asked.
struct Attempts {
    std::vector<records::RunRow> runs;
    std::vector<std::string> unchecked;
};

Attempts attemptsOf(const UnitGateOptions &o, const UnitAtGate &unit)
{
    Attempts a;
    const records::UnitKey key{unit.gateway.mac, unit.serial};
    if (key.mac.empty() && key.serial.empty()) {
        return a; // no unit to know it by
    }
    std::map<std::pair<std::string, std::string>, records::RunRow> found;
    std::vector<records::RunRow> runs;
    std::string error;
    if (records::findFailedRuns(o.recordsDir, key, runs, error)) {
        for (records::RunRow &run : runs) {
            found.emplace(std::pair(run.station, run.id), std::move(run));
        }
    } else {
        a.unchecked.push_back("the records could not be read: " + error);
    }
    if (!o.dbUrl.empty()) {
        if (line::findLineFailedRuns(o.dbUrl, key, runs, error)) {
            for (records::RunRow &run : runs) {
                found.emplace(std::pair(run.station, run.id), std::move(run));
            }
        } else {
            a.unchecked.push_back("the line database could not be asked: " + error);
        }
    }
    for (auto &[id, run] : found) {
        a.runs.push_back(std::move(run));
    }
    std::stable_sort(a.runs.begin(), a.runs.end(), [](const records::RunRow &x, const records::RunRow &y) {
        return x.started != y.started ? x.started < y.started : x.station + x.id < y.station + y.id;
    });
    return a;
}

std::string joinedWith(const std::vector<std::string> &parts, const char *between)
{
    std::string out;
    for (const std::string &part : parts) {
        out += out.empty() ? "" : between;
        out += part;
    }
    return out;
}

// "failed 3 runs already (max_attempts 3): st1-...-0 at st1 2026-12-17
// 10:02, ...": the latest few, oldest first.
std::string exhaustedMessage(const Attempts &a, int max)
{
    const size_t n = a.runs.size();
    std::string text = "failed " + std::to_string(n) + " run" + (n == 1 ? "" : "s") + " already (max_attempts " +
                       std::to_string(max) + "): ";
    const size_t first = n > kRunsNamed ? n - kRunsNamed : 0;
    for (size_t i = first; i < n; ++i) {
        const records::RunRow &run = a.runs[i];
        text += i > first ? ", " : "";
        text += run.id + " at " + run.station + " " + minuteOf(run.started);
    }
    if (first > 0) {
        text += " (and " + std::to_string(first) + " earlier)";
    }
    return text;
}

std::string attemptsJson(const Attempts &a, int max)
{
    Json o(json_object());
    put(o.get(), "failed", static_cast<int64_t>(a.runs.size()));
    put(o.get(), "max", static_cast<int64_t>(max));
    json_t *list = json_array();
    const size_t first = a.runs.size() > kRunsToMes ? a.runs.size() - kRunsToMes : 0;
    for (size_t i = first; i < a.runs.size(); ++i) {
        const records::RunRow &run = a.runs[i];
        json_t *r = json_object();
        put(r, "run_id", run.id);
        put(r, "station", run.station);
        put(r, "started", run.started);
        put(r, "finished", run.finished);
        put(r, "outcome", run.outcome);
        json_array_append_new(list, r);
    }
    put(o.get(), "runs", list);
    if (!a.unchecked.empty()) {
        put(o.get(), "unchecked", joinedWith(a.unchecked, "; "));
    }
    return dump(o.get());
}

Admission decide(const UnitGateOptions &o, const UnitAtGate &unit)
{
    const Profile *profile = o.profile.get();
    // A golden unit proves the station: it is never held back, by the
    // station's own state or by a MES that does not know it.
    if (unit.golden || (profile != nullptr && profile->isGolden(unit.serial))) {
        return Admission{};
    }
    // The batch's own runs (a golden unit that passed a moment ago, this
    // unit's failed run in the slot beside it) are in the records first.
    if (o.records != nullptr) {
        o.records->flush();
    }
    const int64_t now = o.nowMs ? o.nowMs() : unixMsNow();
    // Before the plan only: after a pass the MES asked for, the unit is
    // under way and only the MES has a word.
    if (unit.pass == 1 && profile != nullptr && !profile->golden.empty()) {
        const GoldenStatus golden = goldenStatus(profile, o.recordsDir, o.station, now, o.plan);
        if (golden.due) {
            return Admission{Admission::Action::kGoldenDue, golden.message, ""};
        }
    }
    const int max = profile != nullptr ? profile->maxAttempts : 0;
    if (max == 0 && !o.mes) {
        return Admission{};
    }
    const Attempts attempts = attemptsOf(o, unit);
    if (o.mes) {
        return o.mes(unit, attemptsJson(attempts, max));
    }
    if (unit.pass == 1 && attempts.runs.size() >= static_cast<size_t>(max)) {
        return Admission{Admission::Action::kAttemptsExhausted, exhaustedMessage(attempts, max), ""};
    }
    Admission go;
    if (!attempts.unchecked.empty()) {
        go.message = "attempts counted without all the line's records (" + std::to_string(attempts.runs.size()) +
                     " failed of max_attempts " + std::to_string(max) + "): " + joinedWith(attempts.unchecked, "; ");
    }
    return go;
}

} // namespace

bool StationPlan::leavesOut(int code) const
{
    const auto has = [code](const std::vector<uint16_t> &codes) {
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    };
    return (!only.empty() && !has(only)) || has(skip);
}

GoldenStatus goldenStatus(const Profile *profile, const std::string &recordsDir, const std::string &station,
                          int64_t nowMs, const StationPlan &plan)
{
    GoldenStatus status;
    if (profile == nullptr || profile->golden.empty()) {
        return status;
    }
    status.required = true;
    const int64_t now = nowMs != 0 ? nowMs : unixMsNow();
    const auto everyMs = static_cast<int64_t>(std::llround(profile->goldenEveryH * 3600 * 1000));
    std::optional<records::GoldenRun> last;
    std::string error;
    if (!records::findLastGoldenRun(recordsDir, station, last, error)) {
        status.why = "this station's golden runs cannot be read (" + error + ")";
    } else if (!last) {
        status.why = "no golden unit passed on this station in the last " + hoursText(profile->goldenEveryH);
    } else {
        status.last = last->run;
        const std::optional<int64_t> ended = unixMsOfIso(last->run.finished);
        const int missing = last->testsMissing([&plan](int code) { return plan.leavesOut(code); });
        if (last->run.outcome != "pass" || missing > 0) {
            status.why = "the last golden run " + howItEnded(*last, missing) + " (" + last->run.serial + ", " +
                         minuteOf(last->run.finished) + ")";
        } else if (!ended || now - *ended > everyMs) {
            status.why = "no golden unit passed on this station in the last " + hoursText(profile->goldenEveryH) +
                         " (the last: " + last->run.serial + ", " + minuteOf(last->run.finished) + ")";
        } else {
            status.goodUntil = isoTime(*ended + everyMs);
            return status;
        }
    }
    status.due = true;
    std::vector<std::string> named(profile->golden.begin(),
                                   profile->golden.begin() +
                                       static_cast<std::ptrdiff_t>(std::min(profile->golden.size(), kGoldenNamed)));
    if (profile->golden.size() > kGoldenNamed) {
        named.emplace_back("...");
    }
    status.message = "golden unit due: " + status.why + "; test " + (profile->golden.size() == 1 ? "" : "one of ") +
                     joinedWith(named, ", ") + " first";
    return status;
}

std::function<Admission(const UnitAtGate &)> unitGate(UnitGateOptions options)
{
    const Profile *profile = options.profile.get();
    const bool rules = profile != nullptr && (profile->maxAttempts > 0 || !profile->golden.empty());
    if (!rules && !options.mes) {
        return {};
    }
    return [o = std::move(options)](const UnitAtGate &unit) {
        // Asked on a gateway's thread, where nothing may escape: a gate that
        // cannot say holds the unit (fail closed), as a MES that does not
        // answer does.
        try {
            return decide(o, unit);
        } catch (const std::exception &e) {
            return Admission{Admission::Action::kHold, std::string("held: the start gate failed: ") + e.what(), ""};
        }
    };
}

} // namespace station
