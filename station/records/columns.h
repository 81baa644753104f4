// The columns of the records' two tables, `runs` and `results`, listed once:
// each one's name (in SQL and as a JSON key), the version of the records
// that added it, how it holds "nothing", and the field of the row (rows.h)
// that carries it. The SQLite writers and loader, the spool, the line's
// loader and forwarder, records.jsonl, the report's and the page's JSON all
// walk these lists; no code counts columns or spells them out by hand.
//
// A new column is: its field in RunRow or ResultRow, its line here, and
// its migration (the next step in records/schema.h for records.db, and in
// line/layout.cpp for the line's database).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/rows.h"

namespace station::records {

// The field of a row that a column is held in.
template <class Row>
using Field = std::variant<std::string Row::*, int Row::*, int64_t Row::*, bool Row::*,
                           std::optional<std::string> Row::*, std::optional<int64_t> Row::*>;

enum ColumnFlag : uint8_t {
    // "" in the row is NULL in the tables and null in JSON (a run's end
    // while it runs, the gang of a test that ran alone).
    kNullWhenEmpty = 1 << 0,
    // "" in the row is '' in the tables but null in JSON (no limit applied).
    kJsonNullWhenEmpty = 1 << 1,
    // A time: ISO 8601 text in records.db and JSON, timestamptz in the
    // line's database.
    kTime = 1 << 2,
    // Read for the figures and the control charts (Filter::resultDetail
    // false); the rest are a result's words for people.
    kFigure = 1 << 3,
    // A run's field that becomes known while it runs: the line's copy takes
    // the newer value, but never replaces a known one with nothing (two
    // processes may send states of one run out of order).
    kLearnt = 1 << 4,
};

template <class Row>
struct Column {
    std::string_view name;
    Field<Row> field;
    int since = 1; // the records' version that added it (schema.h)
    uint8_t flags = 0;

    constexpr bool has(ColumnFlag flag) const { return (flags & flag) != 0; }
};

using RunColumn = Column<RunRow>;
using ResultColumn = Column<ResultRow>;

inline constexpr std::array kRunColumns{
    RunColumn{"id", &RunRow::id},
    RunColumn{"batch", &RunRow::batch},
    RunColumn{"station", &RunRow::station},
    RunColumn{"started", &RunRow::started, 1, kTime},
    RunColumn{"finished", &RunRow::finished, 1, kTime | kNullWhenEmpty | kLearnt},
    RunColumn{"host", &RunRow::host},
    RunColumn{"port", &RunRow::port},
    RunColumn{"label", &RunRow::label, 1, kLearnt},
    RunColumn{"model", &RunRow::model, 1, kLearnt},
    RunColumn{"mac", &RunRow::mac, 1, kLearnt},
    RunColumn{"outcome", &RunRow::outcome, 1, kNullWhenEmpty | kLearnt},
    RunColumn{"serial", &RunRow::serial, 3, kLearnt},
    RunColumn{"operator_id", &RunRow::operatorId, 3, kLearnt},
    RunColumn{"profile_hash", &RunRow::profileHash, 3, kLearnt},
    RunColumn{"profile_path", &RunRow::profilePath, 3, kLearnt},
    RunColumn{"station_version", &RunRow::stationVersion, 3, kLearnt},
    RunColumn{"mes_action", &RunRow::mesAction, 5, kLearnt},
    RunColumn{"golden", &RunRow::golden, 5, kLearnt},
};

inline constexpr std::array kResultColumns{
    ResultColumn{"run_id", &ResultRow::runId, 1, kFigure},
    ResultColumn{"station", &ResultRow::station, 1, kFigure},
    ResultColumn{"mac", &ResultRow::mac},
    ResultColumn{"code", &ResultRow::code, 1, kFigure},
    ResultColumn{"name", &ResultRow::name, 1, kFigure},
    ResultColumn{"attempt", &ResultRow::attempt, 1, kFigure},
    ResultColumn{"outcome", &ResultRow::outcome, 1, kFigure},
    ResultColumn{"data_hex", &ResultRow::dataHex, 1, kFigure},
    ResultColumn{"data_text", &ResultRow::dataText},
    // The Pareto of failures counts by hint.
    ResultColumn{"hint", &ResultRow::hint, 1, kFigure},
    ResultColumn{"started", &ResultRow::started, 1, kTime | kFigure},
    ResultColumn{"duration_ms", &ResultRow::durationMs, 1, kFigure},
    ResultColumn{"operator_answer", &ResultRow::operatorAnswer},
    ResultColumn{"operator_ms", &ResultRow::operatorMs},
    ResultColumn{"gang", &ResultRow::gang, 2, kNullWhenEmpty},
    ResultColumn{"limit", &ResultRow::limit, 3, kJsonNullWhenEmpty},
    ResultColumn{"marginal", &ResultRow::marginal, 3},
};

// The columns the figures read, in table order.
inline constexpr size_t kFigureColumnCount = [] {
    size_t n = 0;
    for (const ResultColumn &c : kResultColumns) {
        n += c.has(kFigure) ? 1 : 0;
    }
    return n;
}();

// The column as SQL names it: "limit" is a keyword and always quoted;
// `table` ("r") is put before it when given.
std::string columnSql(std::string_view name, std::string_view table = "");

// "a, b, c" of the columns given (or of those that pass `take`).
template <class Row, size_t N, class Take>
std::string columnList(const std::array<Column<Row>, N> &columns, std::string_view table, Take take)
{
    std::string out;
    for (const Column<Row> &c : columns) {
        if (take(c)) {
            out += out.empty() ? "" : ", ";
            out += columnSql(c.name, table);
        }
    }
    return out;
}
template <class Row, size_t N>
std::string columnList(const std::array<Column<Row>, N> &columns, std::string_view table = "")
{
    return columnList(columns, table, [](const Column<Row> &) { return true; });
}

// Calls `f` with the row's field of that column (a reference to it).
template <class Row, class F>
decltype(auto) withField(Row &row, const Column<std::remove_const_t<Row>> &column, F &&f)
{
    return std::visit([&](auto member) -> decltype(auto) { return f(row.*member); }, column.field);
}

// Whether the column holds nothing for this row: NULL in the tables (a
// kNullWhenEmpty column's "", an empty optional).
template <class Row>
bool isNullIn(const Row &row, const Column<Row> &column)
{
    return withField(row, column, [&](const auto &value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
            return column.has(kNullWhenEmpty) && value.empty();
        } else if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                             std::is_same_v<T, std::optional<int64_t>>) {
            return !value.has_value();
        } else {
            return false;
        }
    });
}

// What a table row holds in that column as text, the way SQL takes a
// value as text: a number in decimal, a boolean "true" or "false"; nothing
// when it is NULL.
template <class Row>
std::optional<std::string> columnText(const Row &row, const Column<Row> &column)
{
    if (isNullIn(row, column)) {
        return std::nullopt;
    }
    return withField(row, column, [](const auto &value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
            return value;
        } else if constexpr (std::is_same_v<T, bool>) {
            return value ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            return *value;
        } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
            return std::to_string(*value);
        } else {
            return std::to_string(value);
        }
    });
}

// What a file of an older version, which lacks the column, reads in its
// place: NULL, '' or 0.
template <class Row>
std::string_view absentSql(const Column<Row> &column)
{
    return std::visit(
        [&](auto member) -> std::string_view {
            using T = std::decay_t<decltype(std::declval<Row>().*member)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return column.has(kNullWhenEmpty) ? "NULL" : "''";
            } else if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                                 std::is_same_v<T, std::optional<int64_t>>) {
                return "NULL";
            } else {
                return "0";
            }
        },
        column.field);
}

} // namespace station::records
