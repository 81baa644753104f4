// Many finished runs written into a records directory at once: the line
// history that the tests, the demo and the benchmarks generate
// (bench/lineHistory). The directory is a station's own: records.db made or
// migrated by the records' schema steps and kept in the write-ahead log,
// records.jsonl and junit/ made, so that gwtest run, report and forward take
// it and a later run appends to it. Only records.db gets the rows: one
// transaction and prepared statements for all of them, where a station
// commits and syncs each test as it ends.
#pragma once

#include <memory>
#include <string>

#include "records/rows.h"

namespace station::records {

class BulkWriter {
public:
    virtual ~BulkWriter() = default;
    // One row into the open transaction; false with error() saying why
    // (a run id or a result's key that is there already).
    virtual bool addRun(const RunRow &run) = 0;
    virtual bool addResult(const ResultRow &result) = 0;
    // Commits everything added; nothing is in records.db before this (the
    // writer's end without it rolls back).
    virtual bool commit() = 0;
    virtual const std::string &error() const = 0;
};

// Opens or creates the records in `dir` (made if need be). Null with a
// message, as openRecords says it: a records.db of a newer gwtest, one that
// is not a records file, a directory that cannot be written.
std::unique_ptr<BulkWriter> openBulkWriter(const std::string &dir, std::string &error);

} // namespace station::records
