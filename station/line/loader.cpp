// gwtest report --db: the line's runs and results read from PostgreSQL
// into the report's rows (one snapshot), and the line's figures per station.
#include "line/loader.h"

#include <map>
#include <string_view>

#include "line/binaryCopy.h"
#include "line/connection.h"
#include "line/layout.h"
#include "records/clash.h"

namespace station::line {

namespace {

// Times back in the records' own spelling: "2026-12-10T11:30:45.123Z".
#define ISO_UTC(col) "to_char(" col " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"

// The runs the filter selects; an empty filter field is NULL.
// With $5 (a unit's duplicate search) the runs that share its MAC or its
// serial number.
#define RUN_FILTER \
    "($1::timestamptz IS NULL OR u.started >= $1::timestamptz) AND ($2::text IS NULL OR u.model = $2) AND " \
    "CASE WHEN $5::boolean THEN (u.mac = $3 OR u.serial = $4) " \
    "ELSE (($3::text IS NULL OR u.mac = $3) AND ($4::text IS NULL OR u.serial = $4)) END"

#define RUN_COLUMNS \
    "u.id, u.batch, u.station, " ISO_UTC("u.started") ", coalesce(" ISO_UTC( \
        "u.finished") ", ''), u.host, u.port, " \
                      "u.label, u.model, u.mac, coalesce(u.outcome, ''), u.serial, " \
                      "u.operator_id, u.profile_hash, u.profile_path, u.station_version"

constexpr const char *kRuns =
    "SELECT " RUN_COLUMNS " FROM runs u WHERE " RUN_FILTER " ORDER BY u.started, u.station, u.id";

// The columns the figures and the charts read first; a result's words for
// people after them, read only when asked for (Filter::resultDetail).
#define RESULT_COLUMNS \
    "r.run_id, r.station, r.code, r.name, r.attempt, r.outcome, r.data_hex, " ISO_UTC("r.started") ", r.duration_ms"
#define RESULT_DETAIL \
    ", r.mac, r.data_text, r.hint, r.operator_answer, r.operator_ms, coalesce(r.gang, ''), r.\"limit\", r.marginal"
#define RESULT_FROM " FROM results r JOIN runs u ON u.station = r.station AND u.id = r.run_id WHERE " RUN_FILTER

// A unit's history in the order its tests ran; the figures and the charts
// do not depend on the order of the results (the charts put each series in
// time order themselves), so theirs are read as the server finds them,
// without sorting a line's million rows first.
constexpr const char *kResults = "SELECT " RESULT_COLUMNS RESULT_DETAIL RESULT_FROM
                                 " ORDER BY u.started, u.station, u.id, r.started, r.received, r.code, r.attempt";

// What the figures and the charts read of every result, and its hint (the
// Pareto of failures by hint), streamed in COPY's binary form: no result is
// turned into text on the server (a million times stamps, the larger part of
// the server's work) nor held twice on the station. Every selected run: the
// results as they lie, without the join (a result whose run is missing is
// left out by the figures, which look each result's run up).
#define FIGURE_COLUMNS \
    "r.run_id, r.station, r.code::int4, r.name, r.attempt::int4, r.outcome, r.data_hex, r.started, " \
    "r.duration_ms::int4, r.hint"
constexpr size_t kFigureFields = 10;
using FigureCopy = BinaryCopy<kFigureFields>;
constexpr const char *kResultFiguresAll = "COPY (SELECT " FIGURE_COLUMNS " FROM results r) TO STDOUT (FORMAT binary)";
constexpr const char *kResultFigures = "COPY (SELECT " FIGURE_COLUMNS RESULT_FROM ") TO STDOUT (FORMAT binary)";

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

// One result of the figures' stream into the rows; false when a field is
// not of the width asked for.
bool figureRow(const FigureCopy::Fields &f, records::Rows &rows)
{
    const auto text = [&](size_t i) { return std::string(f[i].bytes); };
    const auto int4 = [&](size_t i, int64_t &out) {
        if (f[i].bytes.size() != 4) {
            return false;
        }
        out = int4Of(f[i].bytes);
        return true;
    };
    int64_t code = 0, attempt = 0, duration = 0;
    if (!int4(2, code) || !int4(4, attempt) || !int4(8, duration) || f[7].bytes.size() != 8) {
        return false;
    }
    records::ResultRow &r = rows.results.emplace_back();
    r.runId = text(0);
    r.station = text(1);
    r.code = static_cast<int>(code);
    r.name = text(3);
    r.attempt = static_cast<int>(attempt);
    r.outcome = text(5);
    r.dataHex = text(6);
    r.started = isoOfMicros(int8Of(f[7].bytes));
    r.durationMs = duration;
    r.hint = text(9);
    return true;
}

records::RunRow runAt(const PgResult &runs, int i)
{
    records::RunRow r;
    r.id = runs.text(i, 0);
    r.batch = runs.text(i, 1);
    r.station = runs.text(i, 2);
    r.started = runs.text(i, 3);
    r.finished = runs.text(i, 4);
    r.host = runs.text(i, 5);
    r.port = static_cast<int>(runs.integer(i, 6));
    r.label = runs.text(i, 7);
    r.model = runs.text(i, 8);
    r.mac = runs.text(i, 9);
    r.outcome = runs.text(i, 10);
    r.serial = runs.text(i, 11);
    r.operatorId = runs.text(i, 12);
    r.profileHash = runs.text(i, 13);
    r.profilePath = runs.text(i, 14);
    r.stationVersion = runs.text(i, 15);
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
            conn.copyOut(
                filter.everyRun() ? std::string(kResultFiguresAll) : withLiterals(conn, kResultFigures, params),
                [&](std::string_view piece) {
                    good = good &&
                           copy.feed(piece, [&](const FigureCopy::Fields &fields) { return figureRow(fields, rows); });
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
            records::ResultRow &r = rows.results.emplace_back();
            r.runId = results.text(i, 0);
            r.station = results.text(i, 1);
            r.code = static_cast<int>(results.integer(i, 2));
            r.name = results.text(i, 3);
            r.attempt = static_cast<int>(results.integer(i, 4));
            r.outcome = results.text(i, 5);
            r.dataHex = results.text(i, 6);
            r.started = results.text(i, 7);
            r.durationMs = results.integer(i, 8);
            r.mac = results.text(i, 9);
            r.dataText = results.text(i, 10);
            r.hint = results.text(i, 11);
            r.operatorAnswer = results.optText(i, 12);
            if (!results.isNull(i, 13)) {
                r.operatorMs = results.integer(i, 13);
            }
            r.gang = results.text(i, 14);
            r.limit = results.text(i, 15);
            r.marginal = results.text(i, 16) == "t";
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

} // namespace station::line
