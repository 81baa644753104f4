// The spool of the line's database in records.db (see spool.h): the
// tables of marks beside the records, and the reads of what waits.
#include "records/spool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "records/sqlite.h"
#include "records/sqliteRows.h"

namespace station {

namespace {

// The marks of what reached which line. Kept beside the records in
// records.db, so that a record and its mark are in one file.
constexpr const char *kSpoolTables = R"sql(
CREATE TABLE IF NOT EXISTS line_sent_runs (
  line   TEXT NOT NULL,
  run_id TEXT NOT NULL,
  state  TEXT NOT NULL,
  refused TEXT,             -- why the line refused it; NULL when it is stored there
  PRIMARY KEY (line, run_id)
);
CREATE TABLE IF NOT EXISTS line_sent_results (
  line    TEXT NOT NULL,
  run_id  TEXT NOT NULL,
  code    INTEGER NOT NULL,
  attempt INTEGER NOT NULL,
  refused TEXT,
  PRIMARY KEY (line, run_id, code, attempt)
);
-- The labels printed are marked by how far a line has them: prints up to
-- rowid `upto` reached it (or were refused). `upto_key` names the print that
-- was there: prints has no key of its own, and a file renumbered since
-- (VACUUM, rows deleted by hand) is read again from its first print, which
-- the line's key stores once, rather than skip prints it never had.
CREATE TABLE IF NOT EXISTS line_sent_prints (
  line     TEXT PRIMARY KEY,
  upto     INTEGER NOT NULL,
  upto_key TEXT NOT NULL
);
-- The prints a line refused, and why: set aside, not tried again.
CREATE TABLE IF NOT EXISTS line_refused_prints (
  line    TEXT NOT NULL,
  station TEXT NOT NULL,
  run_id  TEXT NOT NULL,
  printed TEXT NOT NULL,
  printer TEXT NOT NULL,
  refused TEXT NOT NULL,
  PRIMARY KEY (line, station, run_id, printed, printer)
);
)sql";

// What of a run changes while it runs. The serial number (records version
// 3) may come during the run or with its end; it is part of the state only
// once known, so that the state of every run noted before it was kept
// stays what it was.
#define RUN_STATE_HEAD \
    "coalesce(r.finished, '') || '|' || coalesce(r.outcome, '') || '|' || r.model || '|' || r.mac || '|' || r.label"
#define RUN_STATE_V3 RUN_STATE_HEAD " || CASE WHEN r.serial <> '' THEN '|' || r.serial ELSE '' END"

// The columns a table of the file has: a records.db no station of this
// version has opened yet (the records writer migrates it when it opens it)
// lacks those of later versions, which read as empty.
using Has = std::function<bool(std::string_view)>;

// The runs among the candidates (new since the cursor, or open when last
// seen) whose state the line does not have yet: the run's columns, then its
// state.
std::string pendingRunsHead(const Has &has)
{
    const char *state = has("serial") ? RUN_STATE_V3 : RUN_STATE_HEAD;
    const auto present = [&](const records::RunColumn &c) { return has(c.name); };
    const auto all = [](const records::RunColumn &) { return true; };
    return "SELECT " + records::selectList(records::kRunColumns, "r", present, all) + ", " + state +
           " FROM runs r LEFT JOIN line_sent_runs f ON f.line = ?1 AND f.run_id = r.id WHERE (f.state IS NULL OR "
           "f.state <> " +
           state + ") AND ((r.rowid > ?2 AND r.rowid <= ?3)";
}

// The results not yet sent, after their rowid.
std::string pendingResults(const Has &has)
{
    const auto present = [&](const records::ResultColumn &c) { return has(c.name); };
    const auto all = [](const records::ResultColumn &) { return true; };
    return "SELECT r.rowid, " + records::selectList(records::kResultColumns, "r", present, all) +
           " FROM results r WHERE r.rowid > ?2 AND NOT EXISTS (SELECT 1 FROM line_sent_results f WHERE f.line = ?1 "
           "AND f.run_id = r.run_id AND f.code = r.code AND f.attempt = r.attempt) ORDER BY r.rowid LIMIT ?3";
}

constexpr const char *kPendingCount = "SELECT count(*) FROM results r WHERE r.rowid > ?2 AND NOT EXISTS (SELECT 1 FROM "
                                      "line_sent_results f WHERE f.line = ?1 "
                                      "AND f.run_id = r.run_id AND f.code = r.code AND f.attempt = r.attempt)";

constexpr const char *kPrintColumns =
    "run_id, station, serial, mac, printer, printed, copies, reprint, reason, operator_id";

// What names a print in the file's mark: the line's key of it.
std::string printKey(const records::PrintRecord &p)
{
    return p.station + '\n' + p.runId + '\n' + p.printed + '\n' + p.printer;
}

// A statement whose failures are thrown, as the forwarder expects.
class Query {
public:
    Query(const sqlite::Db &db, const std::string &sql) : db_(db), st_(db, sql)
    {
        if (!st_.ok()) {
            throw std::runtime_error("records.db: " + db.message());
        }
    }
    void bind(int i, const std::string &text) { st_.bind(i, text); }
    void bind(int i, long long value) { st_.bind(i, int64_t{value}); }
    bool step()
    {
        const int rc = st_.step();
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            throw std::runtime_error("records.db: " + db_.message());
        }
        return false;
    }
    void reset() { st_.reset(); }
    // A row's columns from the statement's column `first` on; the column
    // after them.
    template <class Row>
    int row(int first, Row &into) const
    {
        if constexpr (std::is_same_v<Row, records::RunRow>) {
            return records::readRow(st_, first, into, records::kRunColumns);
        } else {
            return records::readRow(st_, first, into, records::kResultColumns);
        }
    }
    std::string text(int col) const { return st_.text(col); }
    long long integer(int col) const { return st_.integer(col); }

private:
    const sqlite::Db &db_;
    sqlite::Stmt st_;
};

void execSqlite(sqlite::Db &db, const char *sql)
{
    std::string message;
    if (db.exec(sql, &message) != SQLITE_OK) {
        throw std::runtime_error("records.db: " + message);
    }
}

} // namespace

Spool::Spool(std::string path) : path_(std::move(path)) {}

Spool::~Spool() = default;

bool Spool::exists() const
{
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0;
}

bool Spool::open(std::string &error)
{
    if (db_) {
        return true;
    }
    auto db = std::make_unique<sqlite::Db>();
    if (db->open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX) != SQLITE_OK) {
        error = path_ + ": " + (*db ? db->message() : "cannot open");
        return false;
    }
    // The records writer (and maybe another station process) writes the same
    // file: wait for their short transactions rather than fail.
    db->busyWait(30000);
    try {
        execSqlite(*db, kSpoolTables);
    } catch (const std::exception &e) {
        error = path_ + ": " + e.what();
        return false;
    }
    db_ = std::move(db);
    return true;
}

bool Spool::hasRecords()
{
    // The records writer makes its tables when it opens the file.
    Query tables(*db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('runs', 'results')");
    return tables.step() && tables.integer(0) == 2;
}

std::set<std::string> Spool::columnsOf(const char *table)
{
    Query found(*db_, "SELECT name FROM pragma_table_info(?1)");
    found.bind(1, std::string(table));
    std::set<std::string> names;
    while (found.step()) {
        names.insert(found.text(0));
    }
    return names;
}

Spool::Batch Spool::pending(const std::string &line, const Cursor &from, int limit)
{
    Batch batch;
    batch.next = from;
    if (!hasRecords()) {
        return batch;
    }
    // One read transaction: every result read has its run in the same view.
    execSqlite(*db_, "BEGIN");
    try {
        // The runs: those added since the cursor, and those that were open
        // (not finished) when last seen; finished runs never change again,
        // so a long history costs nothing per pass.
        Cursor &next = batch.next;
        {
            Query last(*db_, "SELECT coalesce(max(rowid), 0) FROM runs");
            last.step();
            next.runsUpTo = std::max(from.runsUpTo, last.integer(0));
        }
        std::string open;
        for (const long long rowid : from.openRuns) {
            if (!open.empty()) {
                open += ',';
            }
            open += std::to_string(rowid);
        }
        {
            Query stillOpen(*db_, ("SELECT rowid FROM runs WHERE finished IS NULL AND ((rowid > ?1 AND rowid <= ?2)"
                                   " OR rowid IN (" +
                                   open + "))")
                                      .c_str());
            stillOpen.bind(1, from.runsUpTo);
            stillOpen.bind(2, next.runsUpTo);
            next.openRuns.clear();
            while (stillOpen.step()) {
                next.openRuns.insert(stillOpen.integer(0));
            }
        }
        const std::set<std::string> runColumns = columnsOf("runs");
        const std::set<std::string> resultColumns = columnsOf("results");
        std::string runsSql =
            pendingRunsHead([&](std::string_view name) { return runColumns.count(std::string(name)) != 0; });
        runsSql += " OR r.rowid IN (";
        runsSql += open;
        runsSql += ")) ORDER BY r.rowid";
        Query runs(*db_, runsSql);
        runs.bind(1, line);
        runs.bind(2, from.runsUpTo);
        runs.bind(3, next.runsUpTo);
        while (runs.step()) {
            SpoolRun &r = batch.runs.emplace_back();
            const int stateAt = runs.row(0, static_cast<records::RunRow &>(r));
            r.state = runs.text(stateAt);
        }

        Query results(
            *db_, pendingResults([&](std::string_view name) { return resultColumns.count(std::string(name)) != 0; }));
        results.bind(1, line);
        results.bind(2, from.resultsAfter);
        results.bind(3, static_cast<long long>(limit));
        while (results.step()) {
            SpoolResult &r = batch.results.emplace_back();
            r.rowid = results.integer(0);
            results.row(1, static_cast<records::ResultRow &>(r));
            next.resultsAfter = r.rowid;
        }
        execSqlite(*db_, "COMMIT");
    } catch (...) {
        db_->exec("ROLLBACK");
        throw;
    }
    return batch;
}

void Spool::markSent(const std::string &line, const Batch &batch)
{
    execSqlite(*db_, "BEGIN IMMEDIATE");
    try {
        Query run(*db_, "INSERT OR REPLACE INTO line_sent_runs (line, run_id, state, refused) VALUES (?1, ?2, ?3, ?4)");
        for (const auto &r : batch.runs) {
            run.bind(1, line);
            run.bind(2, r.id);
            run.bind(3, r.state);
            if (!r.refused.empty()) {
                run.bind(4, r.refused);
            }
            run.step();
            run.reset();
        }
        Query result(*db_, "INSERT OR IGNORE INTO line_sent_results (line, run_id, code, attempt, refused) "
                           "VALUES (?1, ?2, ?3, ?4, ?5)");
        for (const auto &r : batch.results) {
            result.bind(1, line);
            result.bind(2, r.runId);
            result.bind(3, r.code);
            result.bind(4, r.attempt);
            if (!r.refused.empty()) {
                result.bind(5, r.refused);
            }
            result.step();
            result.reset();
        }
        execSqlite(*db_, "COMMIT");
    } catch (...) {
        db_->exec("ROLLBACK");
        throw;
    }
}

bool Spool::hasPrints()
{
    Query table(*db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'prints'");
    return table.step() && table.integer(0) == 1;
}

namespace {

// A print's columns from the statement's column `first` on (kPrintColumns).
template <class Statement>
void readPrint(const Statement &st, int first, records::PrintRecord &p)
{
    p.runId = st.text(first);
    p.station = st.text(first + 1);
    p.serial = st.text(first + 2);
    p.mac = st.text(first + 3);
    p.printer = st.text(first + 4);
    p.printed = st.text(first + 5);
    p.copies = static_cast<int>(st.integer(first + 6));
    p.reprint = st.integer(first + 7) != 0;
    p.reason = st.text(first + 8);
    p.operatorId = st.text(first + 9);
}

} // namespace

long long Spool::printsAfter(const std::string &line)
{
    Query mark(*db_, "SELECT upto, upto_key FROM line_sent_prints WHERE line = ?1");
    mark.bind(1, line);
    if (!mark.step()) {
        return 0;
    }
    const long long upto = mark.integer(0);
    const std::string key = mark.text(1);
    Query there(*db_, std::string("SELECT ") + kPrintColumns + " FROM prints WHERE rowid = ?1");
    there.bind(1, upto);
    if (!there.step()) {
        return 0;
    }
    records::PrintRecord p;
    readPrint(there, 0, p);
    return printKey(p) == key ? upto : 0;
}

Spool::PrintBatch Spool::pendingPrints(const std::string &line, int limit)
{
    PrintBatch batch;
    if (!hasPrints()) {
        return batch;
    }
    // One read transaction: the mark checked and the prints after it read
    // in the same view.
    execSqlite(*db_, "BEGIN");
    try {
        const long long after = printsAfter(line);
        Query prints(*db_, std::string("SELECT rowid, ") + kPrintColumns +
                               " FROM prints WHERE rowid > ?1 ORDER BY rowid LIMIT ?2");
        prints.bind(1, after);
        prints.bind(2, static_cast<long long>(limit));
        while (prints.step()) {
            SpoolPrint &p = batch.prints.emplace_back();
            p.rowid = prints.integer(0);
            readPrint(prints, 1, p);
        }
        if (!batch.prints.empty()) {
            batch.upto = batch.prints.back().rowid;
            batch.uptoKey = printKey(batch.prints.back());
        }
        execSqlite(*db_, "COMMIT");
    } catch (...) {
        db_->exec("ROLLBACK");
        throw;
    }
    return batch;
}

void Spool::markPrintsSent(const std::string &line, const PrintBatch &batch)
{
    if (batch.prints.empty()) {
        return;
    }
    execSqlite(*db_, "BEGIN IMMEDIATE");
    try {
        // The mark is set, not only raised: after a renumbered file it starts
        // again lower. Two processes marking at once can only move it back,
        // and what is sent again is stored once.
        Query mark(*db_, "INSERT OR REPLACE INTO line_sent_prints (line, upto, upto_key) VALUES (?1, ?2, ?3)");
        mark.bind(1, line);
        mark.bind(2, batch.upto);
        mark.bind(3, batch.uptoKey);
        mark.step();
        Query refused(*db_, "INSERT OR REPLACE INTO line_refused_prints (line, station, run_id, printed, printer, "
                            "refused) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        for (const auto &p : batch.prints) {
            if (p.refused.empty()) {
                continue;
            }
            refused.bind(1, line);
            refused.bind(2, p.station);
            refused.bind(3, p.runId);
            refused.bind(4, p.printed);
            refused.bind(5, p.printer);
            refused.bind(6, p.refused);
            refused.step();
            refused.reset();
        }
        execSqlite(*db_, "COMMIT");
    } catch (...) {
        db_->exec("ROLLBACK");
        throw;
    }
}

long long Spool::pendingPrintsCount(const std::string &line)
{
    if (!hasPrints()) {
        return 0;
    }
    execSqlite(*db_, "BEGIN");
    try {
        Query count(*db_, "SELECT count(*) FROM prints WHERE rowid > ?1");
        count.bind(1, printsAfter(line));
        const long long n = count.step() ? count.integer(0) : 0;
        execSqlite(*db_, "COMMIT");
        return n;
    } catch (...) {
        db_->exec("ROLLBACK");
        throw;
    }
}

long long Spool::pendingCount(const std::string &line, long long afterRowid)
{
    if (!hasRecords()) {
        return 0;
    }
    Query count(*db_, kPendingCount);
    count.bind(1, line);
    count.bind(2, afterRowid);
    return count.step() ? count.integer(0) : 0;
}

} // namespace station
