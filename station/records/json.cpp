// The one JSON shape of a run and of a result (see json.h), made from the
// columns of the records (columns.h): the keys are the column names.
#include "records/json.h"

#include <string>

#include "catalogue.h"

#include "records/columns.h"
#include "records/text.h"

namespace station::records {

namespace {

// Builds the JSON object of one row by walking the column list in table order, with each column's
// name as its key. A string column flagged kNullWhenEmpty or kJsonNullWhenEmpty gives null when it
// is "", so "limit" is '' in the tables but null here. An empty optional gives null, a bool gives
// true or false, and every other integer field gives a JSON integer. The caller owns the returned
// object.
template <class Row, size_t N>
json_t *rowJson(const Row &row, const std::array<Column<Row>, N> &columns)
{
    json_t *o = json_object();
    for (const Column<Row> &column : columns) {
        // The name is copied into a std::string because json_object_set_new needs a NUL-terminated
        // key, and a string_view does not promise one.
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
                // This branch takes the int and int64_t fields, the only members of Field left
                // once strings, bools and optionals are handled.
                return json_integer(field);
            }
        });
        // json_object_set_new takes over the value's reference, so the lambda's result needs no
        // decref here.
        json_object_set_new(o, key.c_str(), value);
    }
    return o;
}

} // namespace

// The "gateway" object of every run-level event; the address comes from GatewayInfo::address() and
// is not read from a stored field.
json_t *gatewayJson(const GatewayInfo &g)
{
    json_t *o = json_object();
    put(o, "slot", int64_t{g.slot});
    put(o, "address", g.address());
    put(o, "host", g.host);
    put(o, "port", int64_t{g.port});
    put(o, "label", g.label);
    put(o, "model", g.model);
    put(o, "mac", g.mac);
    return o;
}

// What a test's event adds: the test, and for a finished one its result.
void putTest(json_t *o, const Event &ev)
{
    put(o, "code", int64_t{ev.code});
    put(o, "name", ev.name);
    put(o, "title", ev.title);
    put(o, "index", int64_t{ev.index});
    put(o, "total", int64_t{ev.total});
    put(o, "attempt", int64_t{ev.attempt});
    put(o, "expected_ms", int64_t{ev.expectedMs});
    // A started test carries only the test's place in the plan and its gang, and returns before
    // any result keys are added.
    if (ev.kind == EventKind::kTestStarted) {
        // The gang the test goes with; a result carries it in the records' shape.
        put(o, "gang", ev.gang.empty() ? json_null() : jsonText(ev.gang));
        return;
    }
    // The result in the records' one shape (run_id, data_hex without
    // blanks, data_text, ...), then what only the event knows.
    json_t *result = resultJson(resultOf(ev));
    // json_object_update overwrites keys already set, so the result's "code", "name" and "attempt"
    // (its name cleaned by resultOf) replace the event's own. It does not take over `result`,
    // hence the decref after it.
    json_object_update(o, result);
    json_decref(result);
    // "message" goes in after the merge because the records' result shape has no such key.
    put(o, "message", ev.message);
}

// A question to the operator, asked or answered; a gang's names every
// gateway it asks about.
void putPrompt(json_t *o, const Event &ev)
{
    put(o, "prompt_id", static_cast<int64_t>(ev.promptId));
    put(o, "prompt", catalogue::operatorName(ev.prompt));
    put(o, "name", ev.name);
    if (!ev.gang.empty()) {
        put(o, "gang", ev.gang);
        // Every member of the gang is listed with its slot, address, label and MAC, so a reader
        // can tell which gateways the one question covers.
        json_t *members = json_array();
        for (const GatewayInfo &m : ev.members) {
            json_t *g = json_object();
            put(g, "slot", int64_t{m.slot});
            put(g, "address", m.address());
            put(g, "label", m.label);
            put(g, "mac", m.mac);
            json_array_append_new(members, g);
        }
        put(o, "members", members);
        // "no_slots" is present only on an answered gang prompt; a prompt without a gang never has
        // it.
        if (ev.kind == EventKind::kPromptAnswered) {
            json_t *no = json_array();
            for (int slot : ev.noSlots) {
                json_array_append_new(no, json_integer(slot));
            }
            put(o, "no_slots", no);
        }
    }
    // A needed prompt gives the question and its countdown. Any other kind gives "answer" and "ms"
    // only when the event carries an answer.
    if (ev.kind == EventKind::kPromptNeeded) {
        put(o, "question", ev.question);
        put(o, "countdown_ms", int64_t{ev.countdownMs});
    } else if (ev.answer) {
        put(o, "answer", ev.answer->answer);
        put(o, "ms", int64_t{ev.answer->ms});
    }
}

json_t *runJson(const RunRow &run) { return rowJson(run, kRunColumns); }

json_t *resultJson(const ResultRow &result) { return rowJson(result, kResultColumns); }

json_t *eventJson(const Event &ev)
{
    json_t *o = json_object();
    put(o, "event", eventKindName(ev.kind));
    put(o, "station", ev.station);
    put(o, "batch", ev.batchId);
    put(o, "unix_ms", int64_t{ev.unixMs});
    // Batch events stop after their counts and never carry "run" or "gateway"; "gateways" is the
    // event's total.
    if (ev.kind == EventKind::kBatchStarted || ev.kind == EventKind::kBatchFinished) {
        put(o, "gateways", int64_t{ev.total});
        if (ev.kind == EventKind::kBatchFinished) {
            put(o, "passed", int64_t{ev.passed});
            put(o, "failed", int64_t{ev.failed});
        }
        return o;
    }
    put(o, "run", ev.runId);
    put(o, "gateway", gatewayJson(ev.gateway));
    // "serial" is set here only for a run's start and end; kSerialGiven sets its own in the
    // switch.
    if (ev.kind == EventKind::kRunStarted || ev.kind == EventKind::kRunFinished) {
        // "" while not known (scanned later, or never given).
        put(o, "serial", ev.serial);
    }
    switch (ev.kind) {
    case EventKind::kPlanKnown: {
        json_t *plan = json_array();
        for (uint16_t code : ev.plan) {
            const catalogue::Test *row = catalogue::findAny(code);
            // A code that the catalogue does not know still takes its place in the plan as "?", so
            // the list keeps the plan's length and order.
            json_array_append_new(plan, jsonText(row != nullptr ? row->name : std::string_view("?")));
        }
        put(o, "plan", plan);
        put(o, "total", int64_t{ev.total});
        break;
    }
    case EventKind::kTestStarted:
    case EventKind::kTestFinished:
        putTest(o, ev);
        break;
    case EventKind::kPromptNeeded:
    case EventKind::kPromptAnswered:
        putPrompt(o, ev);
        break;
    case EventKind::kSerialNeeded:
        put(o, "prompt_id", static_cast<int64_t>(ev.promptId));
        put(o, "question", ev.question);
        break;
    case EventKind::kSerialGiven:
        put(o, "prompt_id", static_cast<int64_t>(ev.promptId));
        put(o, "serial", ev.serial);
        put(o, "ms", int64_t{ev.durationMs});
        break;
    case EventKind::kRunFinished:
        put(o, "outcome", runOutcomeName(ev.runOutcome));
        put(o, "total", int64_t{ev.total});
        put(o, "passed", int64_t{ev.passed});
        put(o, "failed", int64_t{ev.failed});
        put(o, "no_reply", int64_t{ev.noReply});
        put(o, "connection_lost", int64_t{ev.connectionLost});
        put(o, "not_run", int64_t{ev.notRun});
        put(o, "skipped", int64_t{ev.skipped});
        put(o, "message", ev.message);
        break;
    case EventKind::kNotice:
    case EventKind::kConnectionLost:
        put(o, "message", ev.message);
        break;
    // Kinds with nothing of their own, such as kRunStarted, end with the common keys alone.
    default:
        break;
    }
    return o;
}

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
    // The event is stamped at the test's end, so its start is the time less the duration: unixMs
    // 1,000,500 with durationMs 500 gives a start at 1,000,000. An event with no time (0) is
    // recorded at time 0 and is not moved back.
    r.started = recordTime(e.unixMs > 0 ? e.unixMs - e.durationMs : 0);
    r.durationMs = e.durationMs;
    // An answer that is absent or empty leaves operatorAnswer and operatorMs unset, which the JSON
    // shows as null.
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
