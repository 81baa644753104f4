// records.db read back by the tests (see recordsDb.h).
#include "recordsDb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace sandbox {

// Opens DIR/records.db read-only, prepares the query and steps it row by row, turning each column
// into text with "NULL" for SQL null. An open or prepare failure is a non-fatal test failure; a
// failed prepare leaves the statement null, so no rows are returned.
std::vector<DbRow> recordsQuery(const std::string &dir, const std::string &sql)
{
    sqlite3 *db = nullptr;
    std::vector<DbRow> rows;
    EXPECT_EQ(sqlite3_open_v2((dir + "/records.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        DbRow row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char *t = sqlite3_column_text(st, i);
            row.push_back(t != nullptr ? reinterpret_cast<const char *>(t) : "NULL");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

} // namespace sandbox
