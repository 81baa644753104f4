// The line's rules read from records.db (see rules.h).
#include "records/rules.h"

#include <algorithm>
#include <cstdlib>

#include "records/paths.h"
#include "records/readDb.h"
#include "records/reader.h"
#include "records/sqliteRows.h"

namespace station::records {

bool failedAttempt(std::string_view runOutcome)
{
    return runOutcome == "fail" || runOutcome == "no-reply" || runOutcome == "connection-lost";
}

namespace {

// A file read as it is lacks the columns of later versions: serial numbers
// came with version 3, the golden flag with 5.
constexpr int kSerialsSince = 3;
constexpr int kGoldenSince = 5;

} // namespace

bool findFailedRuns(const std::string &dir, const UnitKey &unit, std::vector<RunRow> &runs, std::string &error)
{
    runs.clear();
    const bool bySerial = !unit.serial.empty();
    if ((!bySerial && unit.mac.empty()) || !haveRecords(dir)) {
        return true;
    }
    const std::string path = dbPath(dir);
    sqlite::Db db;
    int version = -1;
    bool immutable = false;
    if (!openToRead(dir, path, db, version, immutable, error)) {
        return false;
    }
    if (bySerial && version < kSerialsSince) {
        return true; // no run of that file has a serial number
    }
    // runs_by_serial or runs_by_mac finds the unit's few runs.
    std::string sql = "SELECT " + selectList(kRunColumns, version) + " FROM runs WHERE " +
                      (bySerial ? "serial = ?1" : "mac = ?1") + " AND outcome IN " + std::string(kFailedAttemptSql);
    if (version >= kGoldenSince) {
        sql += " AND golden = 0";
    }
    sql += " ORDER BY started, id";
    sqlite::Stmt st(db, sql);
    if (!st.ok()) {
        error = "cannot read " + path + " (runs): " + db.message();
        return false;
    }
    st.bind(1, bySerial ? unit.serial : unit.mac);
    int rc = SQLITE_ROW;
    while ((rc = st.step()) == SQLITE_ROW) {
        readRow(st, 0, runs.emplace_back(), kRunColumns);
    }
    if (rc != SQLITE_DONE) {
        error = "cannot read " + path + " (runs): " + db.message();
        runs.clear();
        return false;
    }
    return true;
}

bool findLastGoldenRun(const std::string &dir, const std::string &station, std::optional<GoldenRun> &last,
                       std::string &error)
{
    last.reset();
    if (!haveRecords(dir)) {
        return true;
    }
    const std::string path = dbPath(dir);
    sqlite::Db db;
    int version = -1;
    bool immutable = false;
    if (!openToRead(dir, path, db, version, immutable, error)) {
        return false;
    }
    if (version < kGoldenSince) {
        return true; // no golden run was ever recorded there
    }
    // runs_golden (station, started) WHERE golden = 1, read backwards from
    // the latest, and no further than the first that ended (a run still
    // going, or whose station died, is passed over): a station's years of
    // golden runs cost what one costs. Its tests left out are looked up by
    // the results' key (run_id first).
    sqlite::Stmt st(db, "SELECT " + selectList(kRunColumns, version) +
                            ", (SELECT count(*) FROM results r WHERE r.run_id = runs.id AND r.outcome = 'not-run'), "
                            "(SELECT group_concat(code) FROM results r WHERE r.run_id = runs.id AND r.outcome = "
                            "'skipped') FROM runs WHERE station = ?1 AND golden = 1 AND finished IS NOT NULL ORDER BY "
                            "started DESC LIMIT 1");
    if (!st.ok()) {
        error = "cannot read " + path + " (runs): " + db.message();
        return false;
    }
    st.bind(1, station);
    const int rc = st.step();
    if (rc == SQLITE_ROW) {
        GoldenRun golden;
        const int col = readRow(st, 0, golden.run, kRunColumns);
        golden.notRun = static_cast<int>(st.integer(col));
        const std::string skipped = st.text(col + 1);
        for (size_t at = 0; at < skipped.size();) {
            const size_t comma = std::min(skipped.find(',', at), skipped.size());
            golden.skipped.push_back(std::atoi(skipped.substr(at, comma - at).c_str()));
            at = comma + 1;
        }
        last = std::move(golden);
        return true;
    }
    if (rc != SQLITE_DONE) {
        error = "cannot read " + path + " (runs): " + db.message();
        return false;
    }
    return true;
}

} // namespace station::records
