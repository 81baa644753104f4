// The records' columns (see columns.h).
#include "records/columns.h"

namespace station::records {

std::string columnSql(std::string_view name, std::string_view table)
{
    std::string out;
    if (!table.empty()) {
        out += table;
        out += '.';
    }
    // "limit" is a keyword of SQL (in SQLite and PostgreSQL alike).
    if (name == "limit") {
        out += '"';
        out += name;
        out += '"';
    } else {
        out += name;
    }
    return out;
}

} // namespace station::records
