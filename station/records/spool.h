// The station's records.db seen as the spool of the line's database: the
// runs and results not yet sent to a line, in the order they were written,
// and the marks of what reached each line (sent, or refused with why). The
// forwarder (line/) reads and marks through this only.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records/outbox.h"
#include "records/rows.h"

namespace station {

namespace sqlite {
class Db;
}

// A run as the spool holds it: its row (rows.h), what of it changes while
// it runs (a changed state is sent again), and why the line refused it
// (set by the sender).
struct SpoolRun : records::RunRow {
    std::string state;
    std::string refused;
};

// A result as the spool holds it: its row and its place in records.db (the
// order it was written in), and why the line refused it.
struct SpoolResult : records::ResultRow {
    long long rowid = 0;
    std::string refused;
};

// A label printed, as the spool holds it: its record (records.db's `prints`,
// records version 4), its place in the file, and why the line refused it.
struct SpoolPrint : records::PrintRecord {
    long long rowid = 0;
    std::string refused;
};

// The station's records.db seen as the spool. The marks of what reached a
// line live in tables of their own (line_sent_runs, line_sent_results), per
// line database, so the records writer's tables are untouched and a station
// pointed at a new line database sends its history there too.
class Spool {
public:
    // `path` is the records' database: records::dbPath(dir).
    explicit Spool(std::string path);
    ~Spool();
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    // Opens records.db (never creates it: the records writer does) and its
    // tables of marks. False with why (the file may not exist yet).
    bool open(std::string &error);
    bool isOpen() const { return db_ != nullptr; }
    // Whether the records' database is there at all (before it is opened).
    bool exists() const;

    // Where the last pass left off, so that a pass reads what is new and
    // not the whole history. Rows are numbered as written (SQLite's rowid);
    // an empty cursor looks at the whole file again.
    struct Cursor {
        long long resultsAfter = 0;   // results up to here were all sent
        long long runsUpTo = 0;       // runs up to here were seen,
        std::set<long long> openRuns; // and these of them were still running
    };
    struct Batch {
        std::vector<SpoolRun> runs;       // new or changed since last sent
        std::vector<SpoolResult> results; // not yet sent, in the order written
        Cursor next;                      // the cursor once this batch is sent
    };
    // What waits for the line after `from`, at most `limit` results.
    Batch pending(const std::string &line, const Cursor &from, int limit);
    // Marks a batch sent to that line.
    void markSent(const std::string &line, const Batch &batch);
    // Results of records.db not yet in that line (after a cursor's
    // resultsAfter: those up to it were all sent).
    long long pendingCount(const std::string &line, long long afterRowid = 0);

    // The labels printed. Prints are only ever added to records.db, one
    // after the other, so a line's mark is the last print that reached it
    // (line_sent_prints): what waits is what comes after it, read from there
    // and not from the start of a long history. A records.db of a version
    // before labels has none to send.
    struct PrintBatch {
        std::vector<SpoolPrint> prints; // not yet sent, in the order printed
        long long upto = 0;             // the mark once this batch is sent
        std::string uptoKey;            // and the print it marks
    };
    // What waits for the line, at most `limit` prints.
    PrintBatch pendingPrints(const std::string &line, int limit);
    // Marks a batch sent to that line (the refused ones kept with why, in
    // line_refused_prints).
    void markPrintsSent(const std::string &line, const PrintBatch &batch);
    // Prints of records.db not yet in that line.
    long long pendingPrintsCount(const std::string &line);

private:
    bool hasRecords();
    bool hasPrints();
    // Where the prints for a line start: after its mark, when the print the
    // mark names is still the one there; else from the first.
    long long printsAfter(const std::string &line);
    // The columns the records' table has (a records.db of an older version,
    // which no station of this version has opened, lacks the later ones).
    std::set<std::string> columnsOf(const char *table);

    std::string path_;
    std::unique_ptr<sqlite::Db> db_;
};

} // namespace station
