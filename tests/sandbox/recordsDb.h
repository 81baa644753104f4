// records.db read back by the tests, as text.
#pragma once

#include <string>
#include <vector>

namespace sandbox {

using DbRow = std::vector<std::string>;

// Rows of a query on DIR/records.db, each column as text ("NULL" for null);
// a query that fails is a test failure.
std::vector<DbRow> recordsQuery(const std::string &dir, const std::string &sql);

} // namespace sandbox
