// The records' rows in and out of records.db, column by column as
// columns.h lists them: the SQL of a select and an insert, a row's values
// bound, a row read back. The writers, the bulk writer, the loader and the
// spool all go through these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/columns.h"
#include "records/sqlite.h"

namespace station::records {

// A value bound to a statement: NULL, an integer or a text.
using SqlValue = std::variant<std::monostate, int64_t, std::string>;

void bindValue(sqlite::Stmt &st, int at, const SqlValue &value);

// The row's value of a column as records.db holds it (a boolean as 0 or 1).
template <class Row>
SqlValue sqlValue(const Row &row, const Column<Row> &column)
{
    if (isNullIn(row, column)) {
        return std::monostate{};
    }
    return withField(row, column, [](const auto &value) -> SqlValue {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
            return value;
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            return *value;
        } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
            return *value;
        } else {
            return int64_t{value};
        }
    });
}

// Every column's value of the row, in table order.
template <class Row, size_t N>
std::vector<SqlValue> sqlValues(const Row &row, const std::array<Column<Row>, N> &columns)
{
    std::vector<SqlValue> values;
    values.reserve(N);
    for (const Column<Row> &column : columns) {
        values.push_back(sqlValue(row, column));
    }
    return values;
}

// Binds every column of the row to ?1, ?2, ... in table order, without
// copying its texts (the statement copies them as it binds).
template <class Row, size_t N>
void bindRow(sqlite::Stmt &st, const Row &row, const std::array<Column<Row>, N> &columns)
{
    int at = 1;
    for (const Column<Row> &column : columns) {
        if (isNullIn(row, column)) {
            st.bindNull(at++);
            continue;
        }
        withField(row, column, [&](const auto &value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>) {
                st.bind(at, std::string_view(value));
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                st.bind(at, std::string_view(*value));
            } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
                st.bind(at, *value);
            } else {
                st.bind(at, int64_t{value});
            }
        });
        ++at;
    }
}

// "INSERT INTO table (every column) VALUES (?, ...)".
template <class Row, size_t N>
std::string insertSql(std::string_view table, const std::array<Column<Row>, N> &columns)
{
    std::string sql = "INSERT INTO " + std::string(table) + " (" + columnList(columns) + ") VALUES (";
    for (size_t i = 0; i < N; ++i) {
        sql += i ? ", ?" : "?";
    }
    return sql + ")";
}

// The select list of the columns taken, each one the file has (`has`) or,
// in its place, what a file that lacks it reads (NULL, '' or 0).
template <class Row, size_t N, class Has, class Take>
std::string selectList(const std::array<Column<Row>, N> &columns, std::string_view table, Has has, Take take)
{
    std::string out;
    for (const Column<Row> &c : columns) {
        if (!take(c)) {
            continue;
        }
        out += out.empty() ? "" : ", ";
        out += has(c) ? columnSql(c.name, table) : std::string(absentSql(c));
    }
    return out;
}
// The same for a file of that records version: it has the columns of that
// version and of those before it.
template <class Row, size_t N, class Take>
std::string selectList(const std::array<Column<Row>, N> &columns, int version, std::string_view table, Take take)
{
    return selectList(
        columns, table, [&](const Column<Row> &c) { return c.since <= version; }, take);
}
template <class Row, size_t N>
std::string selectList(const std::array<Column<Row>, N> &columns, int version, std::string_view table = "")
{
    return selectList(columns, version, table, [](const Column<Row> &) { return true; });
}

// One field from the statement's column `col`: NULL is "", 0, false or an
// empty optional.
void readField(const sqlite::Stmt &st, int col, std::string &out);
void readField(const sqlite::Stmt &st, int col, int &out);
void readField(const sqlite::Stmt &st, int col, int64_t &out);
void readField(const sqlite::Stmt &st, int col, bool &out);
void readField(const sqlite::Stmt &st, int col, std::optional<std::string> &out);
void readField(const sqlite::Stmt &st, int col, std::optional<int64_t> &out);

// The row's columns taken, from the statement's columns `first` on (as
// selectList put them); the statement column after them.
template <class Row, size_t N, class Take>
int readRow(const sqlite::Stmt &st, int first, Row &row, const std::array<Column<Row>, N> &columns, Take take)
{
    int col = first;
    for (const Column<Row> &c : columns) {
        if (take(c)) {
            withField(row, c, [&](auto &field) { readField(st, col, field); });
            ++col;
        }
    }
    return col;
}
template <class Row, size_t N>
int readRow(const sqlite::Stmt &st, int first, Row &row, const std::array<Column<Row>, N> &columns)
{
    return readRow(st, first, row, columns, [](const Column<Row> &) { return true; });
}

} // namespace station::records
