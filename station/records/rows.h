// The one shape of a run and of a result: one row of `runs` or `results`
// (records/schema.h) as plain values, their columns listed in
// records/columns.h. The records' writers (an engine event becomes a result
// through records::resultOf), the spool of the line's database (a row and
// its rowid), both loaders (records.db here, the line's PostgreSQL in line/),
// the report and every JSON of them use these; and the selection of runs a
// loader is asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace station::records {

// One row of `runs` (records/schema.h).
struct RunRow {
    std::string id;
    std::string batch;
    std::string station;
    std::string started;  // ISO 8601 UTC with milliseconds
    std::string finished; // "" while running, or when the station died
    std::string host;
    int port = 6666;
    std::string label;
    std::string model;
    std::string mac; // "02:47:57:04:04:00", "" when never learnt
    // pass|fail|no-reply|connection-lost|unreachable|model-mismatch|stopped|
    // duplicate|unchecked-line|held|scrapped|attempts-exhausted|golden-due,
    // "" unfinished
    std::string outcome;
    // What the run is traced to, "" when not known (and in the rows of an
    // older file): the serial number on the unit's label, the id of the
    // person at the station, the line's profile (SHA-256 hex of its bytes,
    // its path as given) and the station software's version.
    std::string serial;
    std::string operatorId;
    std::string profileHash;
    std::string profilePath;
    std::string stationVersion;
    // The MES's last word at the start gate ("go", "hold", "scrap",
    // "rerun", "hold (no answer within 10 s)"), "" when none was asked; and
    // whether the unit is one of the line's golden units.
    std::string mesAction;
    bool golden = false;
};

// One row of `results`.
struct ResultRow {
    std::string runId;
    std::string station;
    std::string mac;
    int code = 0;
    std::string name;
    int attempt = 1;
    std::string outcome; // pass|fail|no-reply|connection-lost|skipped|not-run
    std::string dataHex;
    std::string dataText;
    std::string hint;
    std::string started;
    int64_t durationMs = 0;
    std::optional<std::string> operatorAnswer;
    std::optional<int64_t> operatorMs;
    // The gang the test ran in: the gateways of a batch sent this test
    // together, the person asked once about them all. "" when it ran alone.
    std::string gang;
    // Every limit of the line's profile applied to the reply, with the value
    // judged ("sysversion 2.3.6, want 2.3.7"; several parted by "; "), ""
    // when none applied; and whether it passed inside the marginal band.
    std::string limit;
    bool marginal = false;
};

// A control chart's baseline frozen to the units tested in [from, to), for
// one model and test ("" every model, every test; "" for an open end).
struct FrozenBaseline {
    std::string model;
    std::string test;
    std::string from;
    std::string to;
    std::string kept; // when it was kept
};
struct Rows {
    std::vector<RunRow> runs;
    std::vector<ResultRow> results;
};

// Room for `count` more results, asked of the kernel in huge pages where it
// gives them: a line's million results are half a gigabyte of rows, which
// in pages of 4 KiB is a hundred thousand page faults, the larger part of
// what loading them costs.
void reserveResults(Rows &rows, size_t count);
void reserveResults(std::vector<ResultRow> &results, size_t count);

// Which runs count. Empty fields select everything.
struct Filter {
    std::string since; // runs started at or after, ISO 8601 UTC ("2026-12-10T00:00:00.000Z")
    // Runs started before, in the same form: a day's end is the next day's
    // start. The line's loader leaves it to the figures (report::runSelected).
    std::string until;
    std::string model;  // "GWM0202"
    std::string mac;    // one unit: "02:47:57:04:04:00"
    std::string serial; // one unit by the serial number on its label
    // With both mac and serial: the runs that share either one (what a
    // unit's duplicate search reads), rather than the runs with both.
    bool either = false;
    bool results = true; // false: the runs alone
    // false: of each result only what the figures and the control charts
    // read (run, station, test, attempt, outcome, start, duration, data as
    // hex, and the hint for the Pareto of failures); its other words for
    // people (data_text, the operator's answer, gang, limit, marginal) and
    // its copy of the run's MAC stay empty. On a line's million results they
    // are most of what loading costs.
    bool resultDetail = true;

    // Every run: no field selects (a loader reads the results as they lie).
    bool everyRun() const
    {
        return since.empty() && until.empty() && model.empty() && mac.empty() && serial.empty() && !either;
    }
};

} // namespace station::records
