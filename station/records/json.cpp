// The one JSON shape of a run and of a result (see json.h), made from the
// columns of the records (columns.h): the keys are the column names.
#include "records/json.h"

#include <string>

#include "records/columns.h"
#include "records/text.h"

namespace station::records {

namespace {

template <class Row, size_t N>
json_t *rowJson(const Row &row, const std::array<Column<Row>, N> &columns)
{
    json_t *o = json_object();
    for (const Column<Row> &column : columns) {
        const std::string key(column.name);
        json_t *value = withField(row, column, [&](const auto &field) -> json_t * {
            using T = std::decay_t<decltype(field)>;
            if constexpr (std::is_same_v<T, std::string>) {
                const bool nullWhenEmpty = column.has(kNullWhenEmpty) || column.has(kJsonNullWhenEmpty);
                return nullWhenEmpty && field.empty() ? json_null() : jsonText(field);
            } else if constexpr (std::is_same_v<T, bool>) {
                return json_boolean(field);
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                return field ? jsonText(*field) : json_null();
            } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
                return field ? json_integer(*field) : json_null();
            } else {
                return json_integer(field);
            }
        });
        json_object_set_new(o, key.c_str(), value);
    }
    return o;
}

} // namespace

json_t *runJson(const RunRow &run) { return rowJson(run, kRunColumns); }

json_t *resultJson(const ResultRow &result) { return rowJson(result, kResultColumns); }

ResultRow resultOf(const Event &e)
{
    ResultRow r;
    r.runId = e.runId;
    r.station = cleanUtf8(e.station);
    r.mac = macOf(e.gateway.mac);
    r.code = e.code;
    r.name = cleanUtf8(e.name);
    r.attempt = e.attempt;
    r.outcome = std::string(outcomeName(e.outcome));
    r.dataHex = hexCompact(e.data);
    r.dataText = cleanUtf8(e.decoded);
    r.hint = cleanUtf8(e.hint);
    r.started = recordTime(e.unixMs > 0 ? e.unixMs - e.durationMs : 0);
    r.durationMs = e.durationMs;
    if (e.answer && !e.answer->answer.empty()) {
        r.operatorAnswer = cleanUtf8(e.answer->answer);
        r.operatorMs = e.answer->ms;
    }
    r.gang = cleanUtf8(e.gang);
    r.limit = cleanUtf8(e.limit);
    r.marginal = e.marginal;
    return r;
}

} // namespace station::records
