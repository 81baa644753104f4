// The records' rows in and out of records.db (see sqliteRows.h).
#include "records/sqliteRows.h"

namespace station::records {

// The variant's alternative picks the bind: an int64_t binds as an integer, a string as text, and
// the remaining alternative, std::monostate, as NULL.
void bindValue(sqlite::Stmt &st, int at, const SqlValue &value)
{
    if (const auto *n = std::get_if<int64_t>(&value)) {
        st.bind(at, *n);
    } else if (const auto *s = std::get_if<std::string>(&value)) {
        st.bind(at, *s);
    } else {
        st.bindNull(at);
    }
}

void readField(const sqlite::Stmt &st, int col, std::string &out) { out = st.text(col); }
// The column's 64-bit integer is narrowed to int with static_cast.
void readField(const sqlite::Stmt &st, int col, int &out) { out = static_cast<int>(st.integer(col)); }
void readField(const sqlite::Stmt &st, int col, int64_t &out) { out = st.integer(col); }
// Any nonzero integer reads as true, so 2 reads as true, not only 1.
void readField(const sqlite::Stmt &st, int col, bool &out) { out = st.integer(col) != 0; }
// The optional overloads take st.optText and st.optInteger, so a NULL column can stay distinct
// from an empty or zero value.
void readField(const sqlite::Stmt &st, int col, std::optional<std::string> &out) { out = st.optText(col); }
void readField(const sqlite::Stmt &st, int col, std::optional<int64_t> &out) { out = st.optInteger(col); }

} // namespace station::records
