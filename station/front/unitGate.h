// The station's start gate (RunOptions::admitUnit): whether a unit is tested
// at all, asked once its model, MAC and serial number are known and before
// the rest of its plan. Two rules of the line decide it, each read afresh
// from the records at every unit, and the factory's MES after them:
//
//   1. The golden unit. A station whose fixture is not proven tests no
//      production unit: its last golden run (one of the profile's [line]
//      golden units, at this station) must have passed its whole plan within
//      golden_every_h hours. A golden unit itself always goes.
//   2. The attempts. A unit that has failed max_attempts runs anywhere on
//      the line (the records, and the line's database when there is one) is
//      refused before its plan. With a MES, the MES decides instead, told
//      the attempts found.
//
// A fixture not proven refuses whatever the MES would say: no production
// unit is tested on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "profile/profile.h"
#include "records/records.h"
#include "records/rows.h"

namespace station {

// The factory's MES at the gate: asked of a production unit the line's own
// rules let through (and again after each pass the MES asked for), with the
// attempts the unit has had as a JSON object:
//   {"failed": 3, "max": 3, "runs": [{"run_id", "station", "started",
//    "finished", "outcome"}, ...], "unchecked": "..."}
// `failed` counts every failed run found, `runs` lists the latest 20 of them
// oldest first, `max` is the profile's max_attempts (0: no limit), and
// `unchecked` (only there when something could not be asked) says what.
using MesGate = std::function<Admission(const UnitAtGate &unit, const std::string &attemptsJson)>;

// The tests this station leaves out of its units' plan (--only, --skip): a
// golden run that left out those, and no others, passed the station's whole
// plan.
struct StationPlan {
    std::vector<uint16_t> only; // empty: every test
    std::vector<uint16_t> skip;
    bool leavesOut(int code) const;
};

struct UnitGateOptions {
    std::shared_ptr<const Profile> profile; // the line's rules; null: none
    std::string recordsDir;
    std::string station;            // this station's id, as its runs are recorded
    std::string dbUrl;              // the line's database, "" for none
    RecordsSink *records = nullptr; // written out before each look, so that the batch's own runs count
    MesGate mes;                    // empty: no MES
    StationPlan plan;               // the station's own selection of tests
    // The wall clock, in milliseconds since the epoch; empty: the real one.
    std::function<int64_t()> nowMs;
};

// The gate for RunOptions::admitUnit; empty when there is nothing to ask (no
// golden units, no max_attempts, no MES). It returns kGo with an empty
// mesAction when nothing stops the unit (its message then says what could
// not be checked, if anything), kGoldenDue or kAttemptsExhausted with why, or
// the MES's own answer. Called from the gateways' threads, at once.
std::function<Admission(const UnitAtGate &)> unitGate(UnitGateOptions options);

// Whether this station's golden unit is due, and why: a notice of the
// station for the terminal and the page ("golden unit due: no golden unit
// passed on this station in the last 8 h; test one of GW00000001 first").
struct GoldenStatus {
    bool required = false;               // the profile names golden units
    bool due = false;                    // production units are refused until one passes
    std::string why;                     // "no golden unit passed on this station in the last 8 h", "" when not due
    std::string message;                 // "golden unit due: <why>; test one of ... first", "" when not due
    std::optional<records::RunRow> last; // the last golden run that ended here, if any
    std::string goodUntil;               // when not due: when the next one is (ISO 8601 UTC)
};
// `nowMs` 0: the wall clock. Records that cannot be read prove nothing: due.
GoldenStatus goldenStatus(const Profile *profile, const std::string &recordsDir, const std::string &station,
                          int64_t nowMs = 0, const StationPlan &plan = {});

} // namespace station
