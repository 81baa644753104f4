// The control charts' frozen baselines kept in the line's database: a
// quality engineer who judges the whole line (gwtest report --spc --db)
// picks a stable period once, and every later report of the line, from any
// station, judges against the same one.
#pragma once

#include <string>
#include <vector>

#include "records/rows.h"

namespace station::line {

// Keeps the baseline of `frozen.model` and `frozen.test` ("" for every
// model or test), in place of the one kept for them before. As in a
// station's records.db, the table is made on first use beside the line's
// layout and is not a step of it: a station of an older release reads past
// it, so keeping a baseline never locks one out of the line. False with a
// message when the line cannot be reached, holds no records, or refuses.
bool keepLineBaseline(const std::string &url, const records::FrozenBaseline &frozen, std::string &error);

// The baselines kept in the line's database; none when none was ever kept.
bool loadLineBaselines(const std::string &url, std::vector<records::FrozenBaseline> &frozen, std::string &error);

} // namespace station::line
