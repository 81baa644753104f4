// Reading the station's records back: the rows of records.db that a filter
// selects, for `gwtest report` and the page's history.
#pragma once

#include <string>

#include "records/rows.h"

namespace station::records {

// Loads the runs (and their results) of `dir`/records.db that the filter
// selects. False with a message when there are no records there, the file is
// not a records file or was written by a newer gwtest.
bool loadSqlite(const std::string &dir, const Filter &filter, Rows &rows, std::string &error);

// A mark of what the runs of `dir`/records.db hold, cheap to read on a
// line's history: it changes when a run starts or ends, so figures kept
// beside it are known stale the moment a run lands. Read it before loading
// what is kept beside it: a run that lands between the two then changes
// the mark once more. "" when there are no records yet.
bool runsStamp(const std::string &dir, std::string &stamp, std::string &error);

} // namespace station::records
