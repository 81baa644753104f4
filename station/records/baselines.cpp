// The frozen baselines in records.db (see baselines.h).
#include "records/baselines.h"

#include <sys/stat.h>

#include "records/paths.h"
#include "records/sqlite.h"

namespace station::records {

namespace {

// Keyed by (model, test), so keeping a baseline for a pair that already has one replaces that row;
// an empty string in either column is its own key, distinct from any named model or test.
constexpr const char *kTable = R"sql(
CREATE TABLE IF NOT EXISTS baselines (
  model    TEXT NOT NULL,   -- '' every model
  test     TEXT NOT NULL,   -- '' every test
  from_utc TEXT NOT NULL,   -- '' from the first unit
  to_utc   TEXT NOT NULL,   -- '' to the last (exclusive)
  kept     TEXT NOT NULL,   -- when it was kept, ISO 8601 UTC
  PRIMARY KEY (model, test)
);
)sql";

std::string pathOf(const std::string &dir) { return dbPath(dir); }

} // namespace

// Never creates records.db: the file must exist already, and it is opened without
// SQLITE_OPEN_CREATE. Only the baselines table is made here, if it is missing.
bool keepBaseline(const std::string &dir, const FrozenBaseline &frozen, std::string &error)
{
    const std::string path = pathOf(dir);
    struct stat sb {};
    // Checked first so that a directory without records gets this message rather than SQLite's
    // open error.
    if (stat(path.c_str(), &sb) != 0) {
        error = "no records in " + dir + ": " + path + " does not exist";
        return false;
    }
    sqlite::Db db;
    if (db.open(path, SQLITE_OPEN_READWRITE) != SQLITE_OK) {
        error = "cannot open " + path + " to keep the baseline: " + db.message();
        return false;
    }
    db.busyWait(sqlite::kBusyWaitMs); // a station may be writing its results
    std::string why;
    if (db.exec(kTable, &why) != SQLITE_OK) {
        error = "cannot keep the baseline in " + path + ": " + why;
        return false;
    }
    // The time `kept` records comes from SQLite's clock at the insert, in UTC with milliseconds
    // (%f), not from the caller.
    sqlite::Stmt st(db, "INSERT OR REPLACE INTO baselines (model, test, from_utc, to_utc, kept) "
                        "VALUES (?1, ?2, ?3, ?4, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))");
    st.bind(1, frozen.model);
    st.bind(2, frozen.test);
    st.bind(3, frozen.from);
    st.bind(4, frozen.to);
    if (!st.ok() || st.run() != SQLITE_OK) {
        error = "cannot keep the baseline in " + path + ": " + db.message();
        return false;
    }
    return true;
}

// `frozen` is cleared first. A missing file or a missing table is not an error: both return true
// with no rows.
bool loadBaselines(const std::string &dir, std::vector<FrozenBaseline> &frozen, std::string &error)
{
    frozen.clear();
    const std::string path = pathOf(dir);
    struct stat sb {};
    if (stat(path.c_str(), &sb) != 0) {
        return true;
    }
    sqlite::Db db;
    if (db.open(path, SQLITE_OPEN_READONLY) != SQLITE_OK) {
        error = "cannot open " + path + ": " + db.message();
        return false;
    }
    db.busyWait(sqlite::kBusyWaitMs);
    // The file is opened read-only, so a records.db that never kept a baseline cannot be given the
    // table. Its absence is checked here rather than letting the SELECT fail.
    sqlite::Stmt has(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'baselines'");
    if (!has.ok()) {
        error = "cannot read " + path + ": " + db.message();
        return false;
    }
    if (has.step() != SQLITE_ROW) {
        return true; // none kept yet
    }
    sqlite::Stmt st(db, "SELECT model, test, from_utc, to_utc, kept FROM baselines ORDER BY model, test");
    if (!st.ok()) {
        error = "cannot read the baselines of " + path + ": " + db.message();
        return false;
    }
    int rc = SQLITE_ROW;
    while ((rc = st.step()) == SQLITE_ROW) {
        frozen.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.text(4)});
    }
    // Any end other than SQLITE_DONE is reported, and the rows read before it stay in `frozen`.
    if (rc != SQLITE_DONE) {
        error = "cannot read the baselines of " + path + ": " + db.message();
        return false;
    }
    return true;
}

} // namespace station::records
