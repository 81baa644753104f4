// gwtest report --db: the line's runs and results read from PostgreSQL
// into the report's rows (one snapshot), and the line's figures per station.
#include "line/loader.h"

#include <map>
#include <string_view>

#include "line/binaryCopy.h"
#include "line/connection.h"
#include "line/layout.h"
#include "records/clash.h"
#include "records/columns.h"
#include "records/rules.h"

namespace station::line {

namespace {

// The runs the filter selects; an empty filter field is NULL.
// With $5 (a unit's duplicate search) the runs that share its MAC or its
// serial number.
#define RUN_FILTER \
    "($1::timestamptz IS NULL OR u.started >= $1::timestamptz) AND ($2::text IS NULL OR u.model = $2) AND " \
    "CASE WHEN $5::boolean THEN (u.mac = $3 OR u.serial = $4) " \
    "ELSE (($3::text IS NULL OR u.mac = $3) AND ($4::text IS NULL OR u.serial = $4)) END"

// A column of the records as the line's database gives it to read: a time
// back in the records' own spelling ("2026-12-10T11:30:45.123Z").
std::string selected(std::string_view name, bool time, std::string_view table)
{
    const std::string column = records::columnSql(name, table);
    return time ? "to_char(" + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')" : column;
}

template <class Row, size_t N>
std::string selectList(const std::array<records::Column<Row>, N> &columns, std::string_view table)
{
    std::string out;
    for (const records::Column<Row> &c : columns) {
        out += out.empty() ? "" : ", ";
        out += selected(c.name, c.has(records::kTime), table);
    }
    return out;
}

const std::string kRuns = "SELECT " + selectList(records::kRunColumns, "u") +
                          " FROM runs u WHERE " RUN_FILTER " ORDER BY u.started, u.station, u.id";

// A unit's failed runs (records/rules.h), through runs_by_serial or
// runs_by_mac.
std::string failedRunsSql(std::string_view key)
{
    return "SELECT " + selectList(records::kRunColumns, "u") + " FROM runs u WHERE u." + std::string(key) +
           " = $1 AND u.outcome IN " + std::string(records::kFailedAttemptSql) +
           " AND NOT u.golden ORDER BY u.started, u.station, u.id";
}
const std::string kFailedBySerial = failedRunsSql("serial");
const std::string kFailedByMac = failedRunsSql("mac");

#define RESULT_FROM " FROM results r JOIN runs u ON u.station = r.station AND u.id = r.run_id WHERE " RUN_FILTER

// A unit's history in the order its tests ran; the figures and the charts
// do not depend on the order of the results (the charts put each series in
// time order themselves), so theirs are read as the server finds them,
// without sorting a line's million rows first.
const std::string kResults = "SELECT " + selectList(records::kResultColumns, "r") +
                             RESULT_FROM
                             " ORDER BY u.started, u.station, u.id, r.started, r.received, r.code, r.attempt";

// What the figures and the charts read of every result (its columns marked
// kFigure: the hint among them, for the Pareto of failures), streamed in
// COPY's binary form: no result is turned into text on the server (a
// million times stamps, the larger part of the server's work) nor held
// twice on the station. Every selected run: the results as they lie,
// without the join (a result whose run is missing is left out by the
// figures, which look each result's run up). Numbers come as int8 and
// times as timestamptz (microseconds).
std::string figureColumns()
{
    std::string out;
    for (const records::ResultColumn &c : records::kResultColumns) {
        if (!c.has(records::kFigure)) {
            continue;
        }
        out += out.empty() ? "" : ", ";
        out += records::columnSql(c.name, "r");
        const bool number = std::visit(
            [](auto member) {
                using T = std::decay_t<decltype(std::declval<records::ResultRow>().*member)>;
                return std::is_same_v<T, int> || std::is_same_v<T, int64_t>;
            },
            c.field);
        out += number ? "::int8" : "";
    }
    return out;
}
using FigureCopy = BinaryCopy<records::kFigureColumnCount>;
const std::string kResultFiguresAll = "COPY (SELECT " + figureColumns() + " FROM results r) TO STDOUT (FORMAT binary)";
const std::string kResultFigures = "COPY (SELECT " + figureColumns() + RESULT_FROM ") TO STDOUT (FORMAT binary)";

PgParam orNull(const std::string &text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

std::vector<PgParam> filterParams(const records::Filter &filter)
{
    return {orNull(filter.since), orNull(filter.model), orNull(filter.mac), orNull(filter.serial),
            PgParam(filter.either ? "t" : "f")};
}

// The query with its parameters $1..$9 put in as literals (COPY takes no
// parameters).
std::string withLiterals(PgConn &conn, std::string_view sql, const std::vector<PgParam> &params)
{
    std::string out;
    for (size_t i = 0; i < sql.size(); ++i) {
        // "$n": its parameter n, counted from 1.
        const size_t n = i + 1 < sql.size() && sql[i + 1] >= '1' && sql[i + 1] <= '9' ? sql[i + 1] - '1' : 9;
        if (sql[i] == '$' && n < params.size()) {
            out += conn.literal(params[n]);
            ++i;
        } else {
            out += sql[i];
        }
    }
    return out;
}

// One field of the figures' stream; false when it is not of the width its
// type has there.
bool figureField(std::string_view bytes, bool time, std::string &out)
{
    if (time) {
        if (bytes.size() != 8) {
            return false;
        }
        out = isoOfMicros(int8Of(bytes));
    } else {
        out = bytes;
    }
    return true;
}
template <class Number>
bool figureField(std::string_view bytes, bool, Number &out)
{
    if constexpr (std::is_same_v<Number, int> || std::is_same_v<Number, int64_t>) {
        if (bytes.size() != 8) {
            return false;
        }
        out = static_cast<Number>(int8Of(bytes));
        return true;
    } else {
        return false; // no column of another type is among the figures'
    }
}

// One result of the figures' stream into the rows; false when a field is
// not of the width asked for.
bool figureRow(const FigureCopy::Fields &f, records::Rows &rows)
{
    records::ResultRow &r = rows.results.emplace_back();
    size_t i = 0;
    for (const records::ResultColumn &c : records::kResultColumns) {
        if (!c.has(records::kFigure)) {
            continue;
        }
        const bool time = c.has(records::kTime);
        const std::string_view bytes = f[i++].bytes;
        if (!records::withField(r, c, [&](auto &field) { return figureField(bytes, time, field); })) {
            rows.results.pop_back();
            return false;
        }
    }
    return true;
}

// One field of a row of a query's text result: NULL is "", 0, false or an
// empty optional.
void readField(const PgResult &result, int i, int col, std::string &out) { out = result.text(i, col); }
void readField(const PgResult &result, int i, int col, int &out) { out = static_cast<int>(result.integer(i, col)); }
void readField(const PgResult &result, int i, int col, int64_t &out) { out = result.integer(i, col); }
void readField(const PgResult &result, int i, int col, bool &out) { out = result.text(i, col) == "t"; }
void readField(const PgResult &result, int i, int col, std::optional<std::string> &out)
{
    out = result.optText(i, col);
}
void readField(const PgResult &result, int i, int col, std::optional<int64_t> &out)
{
    out = result.isNull(i, col) ? std::nullopt : std::optional<int64_t>(result.integer(i, col));
}

template <class Row, size_t N>
void readRow(const PgResult &result, int i, Row &row, const std::array<records::Column<Row>, N> &columns)
{
    int col = 0;
    for (const records::Column<Row> &c : columns) {
        records::withField(row, c, [&](auto &field) { readField(result, i, col, field); });
        ++col;
    }
}

records::RunRow runAt(const PgResult &runs, int i)
{
    records::RunRow r;
    readRow(runs, i, r, records::kRunColumns);
    return r;
}

} // namespace

bool loadLine(const std::string &url, const records::Filter &filter, records::Rows &rows, std::string &error)
{
    PgConn conn = connectOrSayWhy(url, "gwtest report", error);
    if (!conn.ok()) {
        return false;
    }
    try {
        if (!holdsLineRecords(conn, url, error)) {
            return false;
        }
        // An older layout is brought up to date first, as a station would.
        ensureLineSchema(conn);
        // One snapshot for both queries: a result never without its run.
        conn.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        const std::vector<PgParam> params = filterParams(filter);
        const PgResult runs = conn.exec(kRuns, params);
        for (int i = 0; i < runs.rows(); ++i) {
            rows.runs.push_back(runAt(runs, i));
        }
        if (!filter.results) {
            conn.commit();
            return true;
        }
        if (!filter.resultDetail) {
            // Room for about as many as the table holds (the server's own
            // estimate, free to ask), rather than the copies of a growing
            // vector.
            const PgResult estimate =
                conn.exec("SELECT greatest(reltuples, 0)::bigint FROM pg_class WHERE oid = 'results'::regclass");
            if (estimate.rows() == 1) {
                records::reserveResults(rows, static_cast<size_t>(estimate.integer(0, 0)));
            }
            FigureCopy copy;
            bool good = true;
            conn.copyOut(filter.everyRun() ? kResultFiguresAll : withLiterals(conn, kResultFigures, params),
                         [&](std::string_view piece) {
                             good = good && copy.feed(piece, [&](const FigureCopy::Fields &fields) {
                                 return figureRow(fields, rows);
                             });
                         });
            if (!good || !copy.complete()) {
                error = "line database " + redactedUrl(url) + " sent results in a form this gwtest does not read";
                return false;
            }
            conn.commit();
            return true;
        }
        const PgResult results = conn.exec(kResults, params);
        records::reserveResults(rows, static_cast<size_t>(results.rows()));
        for (int i = 0; i < results.rows(); ++i) {
            readRow(results, i, rows.results.emplace_back(), records::kResultColumns);
        }
        conn.commit();
    } catch (const std::exception &e) {
        error = "line database " + redactedUrl(url) + ": " + e.what();
        return false;
    }
    return true;
}

std::optional<records::RunRow> lineClash(PgConn &conn, const records::UnitKey &unit)
{
    const PgResult layout = conn.exec("SELECT to_regclass('runs') IS NOT NULL");
    if (layout.text(0, 0) != "t") {
        return std::nullopt; // no station has written to it yet: nothing to clash with
    }
    records::Filter filter;
    filter.mac = unit.mac;
    filter.serial = unit.serial;
    filter.either = true;
    const PgResult runs = conn.exec(kRuns, filterParams(filter));
    std::vector<records::RunRow> found;
    for (int i = 0; i < runs.rows(); ++i) {
        found.push_back(runAt(runs, i));
    }
    return records::findClash(found, unit);
}

bool findLineClash(const std::string &url, const records::UnitKey &unit, std::optional<records::RunRow> &clash,
                   std::string &error)
{
    clash.reset();
    PgConn conn = connectOrSayWhy(url, "gwtest run", error);
    if (!conn.ok()) {
        return false;
    }
    try {
        clash = lineClash(conn, unit);
    } catch (const std::exception &e) {
        error = "line database " + redactedUrl(url) + ": " + e.what();
        return false;
    }
    return true;
}

bool findLineFailedRuns(const std::string &url, const records::UnitKey &unit, std::vector<records::RunRow> &runs,
                        std::string &error)
{
    runs.clear();
    const bool bySerial = !unit.serial.empty();
    if (!bySerial && unit.mac.empty()) {
        return true;
    }
    PgConn conn = connectOrSayWhy(url, "gwtest run", error);
    if (!conn.ok()) {
        return false;
    }
    try {
        const PgResult layout = conn.exec("SELECT to_regclass('runs') IS NOT NULL");
        if (layout.text(0, 0) != "t") {
            return true; // no station has written to it yet
        }
        const PgResult found =
            conn.exec(bySerial ? kFailedBySerial : kFailedByMac, {PgParam(bySerial ? unit.serial : unit.mac)});
        for (int i = 0; i < found.rows(); ++i) {
            runs.push_back(runAt(found, i));
        }
    } catch (const std::exception &e) {
        runs.clear();
        error = "line database " + redactedUrl(url) + ": " + e.what();
        return false;
    }
    return true;
}

} // namespace station::line
