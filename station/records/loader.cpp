// The loader of records.db (see loader.h).
#include "records/loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

#include "records/paths.h"
#include "records/readDb.h"
#include "records/schema.h"
#include "records/sqlite.h"
#include "records/sqliteRows.h"

namespace station::records {

namespace {

// A file name as an SQLite URI ("file:/a%20b/records.db?mode=ro").
std::string sqliteUri(const std::string &path, bool immutable)
{
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            uri += buf;
        }
    }
    return uri + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
}

// The selection, shared by both queries.
// A file before version 3 has no serial numbers: no run of it is a unit's
// chosen by serial.
std::string runWhere(bool traced, bool either)
{
    std::string where = " WHERE (?1 = '' OR started >= ?1) AND (?7 = '' OR started < ?7) AND (?2 = '' OR model = ?2)";
    if (either) {
        return where + (traced ? " AND (mac = ?3 OR serial = ?4)" : " AND mac = ?3 AND ?4 = ?4");
    }
    return where + " AND (?3 = '' OR mac = ?3)" + (traced ? " AND (?4 = '' OR serial = ?4)" : " AND ?4 = ''");
}

// A reader's connection serves one thread: SQLite's own locks on it are
// left out (a tenth of what reading a million rows costs).
constexpr int kReadFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

void bindFilter(sqlite::Stmt &st, const Filter &filter)
{
    st.bind(1, filter.since);
    st.bind(2, filter.model);
    st.bind(3, filter.mac);
    st.bind(4, filter.serial);
    st.bind(7, filter.until);
}

} // namespace

// The records file, opened to read: its schema version (one this gwtest
// reads) and whether it is read as it lies on disk (immutable).
bool openToRead(const std::string &dir, const std::string &path, sqlite::Db &db, int &version, bool &immutable,
                std::string &error)
{
    struct stat sb {};
    if (stat(path.c_str(), &sb) != 0) {
        error = "no records in " + dir + ": " + path + " does not exist";
        return false;
    }
    // Records in a directory this user cannot write (a copy on a read-only
    // share, a root station's records read by an engineer) cannot have the
    // write-ahead log's index file made beside them: then the file is read
    // as it is on disk (immutable), which is what it holds when no station
    // is writing there.
    for (bool asIs : {false, true}) {
        immutable = asIs;
        if (db.open(sqliteUri(path, immutable), kReadFlags) != SQLITE_OK) {
            error = "cannot open " + path + ": " + db.message();
            return false;
        }
        // A station writing at this moment holds the write lock only briefly.
        db.busyWait(sqlite::kBusyWaitMs);
        version = db.userVersion();
        if (version >= 0) {
            break;
        }
        int primary = db.extendedCode() & 0xff;
        if (immutable || (primary != SQLITE_READONLY && primary != SQLITE_CANTOPEN)) {
            error = std::string("cannot read ") + path + ": " + db.message();
            return false;
        }
    }
    if (version > kRecordsSchemaVersion) {
        error = path + " was written by a newer gwtest (records schema version " + std::to_string(version) +
                "; this gwtest reads up to " + std::to_string(kRecordsSchemaVersion) + ")";
        return false;
    }
    if (version < 1) {
        error = path + " is not a gwtest records file (no records schema in it)";
        return false;
    }
    return true;
}

namespace {

// A file read as it is (a reader does not migrate) lacks the columns of
// later versions: they read as empty (no gangs before version 2; no
// serials, operators, profiles, station versions or limits before 3).
bool traced(int version) { return version >= 3; }

bool readRuns(sqlite::Db &db, int version, const Filter &filter, std::vector<RunRow> &runs)
{
    std::string sql = "SELECT " + selectList(kRunColumns, version) + " FROM runs";
    sql += runWhere(traced(version), filter.either);
    sql += " ORDER BY started, id";
    sqlite::Stmt st(db, sql);
    if (!st.ok()) {
        return false;
    }
    bindFilter(st, filter);
    int rc = SQLITE_ROW;
    while ((rc = st.step()) == SQLITE_ROW) {
        readRow(st, 0, runs.emplace_back(), kRunColumns);
    }
    return rc == SQLITE_DONE;
}

// The results of the selected runs, in the order they were written; a line's
// history on two connections at once. `db` is open on `path`.
bool readResults(sqlite::Db &db, const std::string &path, bool immutable, int version, const Filter &filter, Rows &rows,
                 std::string &error)
{
    const auto fail = [&](const std::string &message) {
        error = "cannot read " + path + " (results): " + message;
        return false;
    };
    // Without the detail, only what the figures read.
    const auto taken = [&](const ResultColumn &c) { return filter.resultDetail || c.has(kFigure); };
    std::string resultSql = "SELECT " + selectList(kResultColumns, version, "", taken);
    resultSql += " FROM results WHERE rowid BETWEEN ?5 AND ?6";
    // Every run selected: the results are read as they lie, without asking
    // for each whether its run is among the selected (most of the time on
    // a large file). A result whose run's row is missing is still left out
    // by every figure, as they look each result's run up.
    const bool everything = filter.everyRun();
    if (!everything) {
        resultSql += " AND run_id IN (SELECT id FROM runs";
        resultSql += runWhere(traced(version), filter.either);
        resultSql += ")";
    }
    resultSql += " ORDER BY rowid";

    int64_t last = 0;
    {
        sqlite::Stmt count(db, "SELECT coalesce(max(rowid), 0) FROM results");
        if (!count.ok() || count.step() != SQLITE_ROW) {
            return fail(db.message());
        }
        last = count.integer(0);
    }
    // The results in [from, to] of rowid, in the order they were written.
    const auto readRange = [&](sqlite::Db &on, int64_t from, int64_t to, std::vector<ResultRow> &into) {
        sqlite::Stmt st(on, resultSql);
        if (!st.ok()) {
            return false;
        }
        bindFilter(st, filter);
        st.bind(5, from);
        st.bind(6, to);
        int rc = SQLITE_ROW;
        while ((rc = st.step()) == SQLITE_ROW) {
            readRow(st, 0, into.emplace_back(), kResultColumns, taken);
        }
        return rc == SQLITE_DONE;
    };
    if (everything) {
        // Room for them all at once, rather than the copies of a growing
        // vector (a million rows of the line).
        reserveResults(rows, static_cast<size_t>(last));
    }
    // A line's history: its later half read on a second connection at the
    // same time, on the second core. Each connection reads the file as it
    // is when it starts; a result the station writes in between may be in
    // the later half without its run, and is then left out, as is any
    // result whose run was not read.
    constexpr int64_t kWorthASecondReader = 100000;
    if (last < kWorthASecondReader) {
        return readRange(db, 0, last, rows.results) || fail(db.message());
    }
    const int64_t middle = last / 2;
    sqlite::Db second;
    std::vector<ResultRow> later;
    bool laterRead = false;
    std::string laterError;
    std::thread reader([&] {
        if (second.open(sqliteUri(path, immutable), kReadFlags) != SQLITE_OK) {
            laterError = second.message();
            return;
        }
        second.busyWait(sqlite::kBusyWaitMs);
        if (everything) {
            reserveResults(later, static_cast<size_t>(last - middle));
        }
        laterRead = readRange(second, middle + 1, last, later);
        if (!laterRead) {
            laterError = second.message();
        }
    });
    const bool earlierRead = readRange(db, 0, middle, rows.results);
    reader.join();
    if (!earlierRead) {
        return fail(db.message());
    }
    if (!laterRead) {
        return fail(laterError);
    }
    rows.results.insert(rows.results.end(), std::make_move_iterator(later.begin()),
                        std::make_move_iterator(later.end()));
    return true;
}

} // namespace

bool loadSqlite(const std::string &dir, const Filter &filter, Rows &rows, std::string &error)
{
    const std::string path = dbPath(dir);
    sqlite::Db db;
    int version = -1;
    bool immutable = false;
    if (!openToRead(dir, path, db, version, immutable, error)) {
        return false;
    }
    if (!readRuns(db, version, filter, rows.runs)) {
        error = "cannot read " + path + " (runs): " + db.message();
        return false;
    }
    return !filter.results || readResults(db, path, immutable, version, filter, rows, error);
}

bool runsStamp(const std::string &dir, std::string &stamp, std::string &error)
{
    stamp.clear();
    const std::string path = dbPath(dir);
    struct stat sb {};
    if (stat(path.c_str(), &sb) != 0) {
        return true; // no run recorded yet
    }
    sqlite::Db db;
    int version = -1;
    bool immutable = false;
    if (!openToRead(dir, path, db, version, immutable, error)) {
        return false;
    }
    // finished is NULL while a run goes on: its count and latest change as
    // each run ends, the count of rows as each starts.
    sqlite::Stmt st(db, "SELECT count(*), count(finished), coalesce(max(finished), ''), coalesce(max(started), '') "
                        "FROM runs");
    if (!st.ok() || st.step() != SQLITE_ROW) {
        error = "cannot read " + path + " (runs): " + db.message();
        return false;
    }
    stamp = std::to_string(st.integer(0)) + " " + std::to_string(st.integer(1)) + " " + st.text(2) + " " + st.text(3);
    return true;
}

} // namespace station::records
