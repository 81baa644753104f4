// What the line's rules read of the station's records before a unit's
// plan: the runs a unit has failed (the attempts it has had), and the last
// golden run of this station (whether its fixture is proven). Both read
// records.db afresh at each unit, through its indexes, so that nothing kept
// in memory can go stale: a run another station writing the same records
// ended a moment ago counts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/clash.h"
#include "records/rows.h"

namespace station::records {

// A run in which the unit itself failed: a test failed, went unanswered, or
// the gateway dropped the connection. A run that never reached the unit's
// verdict (stopped, unreachable, the wrong model) or was stopped at the gate
// (held, scrapped, attempts-exhausted, golden-due) is no attempt of the unit.
bool failedAttempt(std::string_view runOutcome);
// The same outcomes as an SQL list, for the records' and the line's queries:
// "('fail', 'no-reply', 'connection-lost')".
inline constexpr std::string_view kFailedAttemptSql = "('fail', 'no-reply', 'connection-lost')";

// The unit's failed runs in records.db of `dir` (every station writing
// there), oldest first: by its serial number when it has one, else by its
// MAC; golden runs left out (they prove the station, not the unit). A
// directory without records holds none. False with a message when they
// cannot be read.
bool findFailedRuns(const std::string &dir, const UnitKey &unit, std::vector<RunRow> &runs, std::string &error);

// A golden run that ended, with the tests of its plan that did not run: the
// codes left out by the station's selection (skipped) and how many never
// came (not-run). Only a run that passed the station's whole plan proves
// the fixture: every test this station runs on production units ran.
struct GoldenRun {
    RunRow run;
    std::vector<int> skipped;
    int notRun = 0;
    // `leftOutHere`: whether the station's own selection (--only, --skip)
    // leaves a test out of its production units' plan.
    template <class LeftOut>
    int testsMissing(const LeftOut &leftOutHere) const
    {
        int missing = notRun;
        for (const int code : skipped) {
            missing += leftOutHere(code) ? 0 : 1;
        }
        return missing;
    }
};

// The station's last golden run that ended (by its start), in records.db of
// `dir`; nullopt when it has none. False with a message when the records
// cannot be read.
bool findLastGoldenRun(const std::string &dir, const std::string &station, std::optional<GoldenRun> &last,
                       std::string &error);

} // namespace station::records
