// The control charts' frozen baselines, kept in records.db: a quality
// engineer picks a stable period once (gwtest report --spc --baseline-from
// --baseline-to), and every later report and the station page judge the
// units against it, so that the limits do not follow a drift.
#pragma once

#include <string>
#include <vector>

#include "records/rows.h"

namespace station::records {

// Keeps the baseline of `frozen.model` and `frozen.test` ("" for every
// model or test), in place of the one kept for them before. The table is
// made on first use, beside the records' own: a table that every gwtest
// reads past, so a baseline kept by a newer one never locks an older
// station out of its records. False with a message when the file cannot
// be written.
bool keepBaseline(const std::string &dir, const FrozenBaseline &frozen, std::string &error);

// The baselines kept in `dir`/records.db; none when there is no file or no
// baseline was ever kept.
bool loadBaselines(const std::string &dir, std::vector<FrozenBaseline> &frozen, std::string &error);

} // namespace station::records
