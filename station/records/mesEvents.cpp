// The MES's events of a unit (see mesEvents.h).
#include "records/mesEvents.h"

#include "profile/profile.h"
#include "records/json.h"
#include "records/text.h"
#include "json/json.h"

namespace station::records {

// Every event shares this envelope: the type and timestamp sit beside the caller's `data`, and
// `dump` turns the whole object into the text that is sent.
std::string mesEventBody(std::string_view type, const std::string &timestamp, json_t *data)
{
    Json o(json_object());
    put(o.get(), "type", type);
    put(o.get(), "timestamp", timestamp);
    put(o.get(), "data", data);
    return dump(o.get());
}

// The same four parts always give the same id. For station "s1", run "r7", unit.started and no
// extra, the text "s1\nr7\nunit.started\n" is hashed. The trailing newline is still added when
// `extra` is empty.
std::string mesEventKey(const std::string &station, const std::string &runId, std::string_view type,
                        const std::string &extra)
{
    std::string what = station;
    // A newline goes before each part, so that runs, types and extras are kept apart in the hashed
    // text.
    for (std::string_view part : {std::string_view(runId), type, std::string_view(extra)}) {
        what += '\n';
        what += part;
    }
    // Only the first 32 hex digits of the hash are kept, which is 16 of its bytes.
    return "msg_" + sha256Hex(what).substr(0, 32);
}

std::string unitStartedBody(const RunRow &run, const std::string &timestamp)
{
    return mesEventBody(kUnitStarted, timestamp, runJson(run));
}

std::string unitFinishedBody(const RunRow &run, const std::vector<ResultRec> &results, const std::string &message,
                             const std::string &timestamp)
{
    json_t *data = runJson(run);
    put(data, "message", message);
    json_t *list = json_array();
    for (const ResultRec &r : results) {
        // Each result is copied into a full row whose run id and MAC are taken from the run.
        // `resultJson` then gives it the same shape the records use.
        ResultRow row = r;
        row.runId = run.id;
        row.mac = run.mac;
        json_array_append_new(list, resultJson(row));
    }
    put(data, "results", list);
    return mesEventBody(kUnitFinished, timestamp, data);
}

std::string labelPrintedBody(const PrintRecord &p)
{
    json_t *data = json_object();
    put(data, "run_id", p.runId);
    put(data, "station", p.station);
    put(data, "serial", p.serial);
    put(data, "mac", p.mac);
    put(data, "printer", p.printer);
    put(data, "printed", p.printed);
    put(data, "copies", static_cast<int64_t>(p.copies));
    putBool(data, "reprint", p.reprint);
    put(data, "reason", p.reason);
    put(data, "operator_id", p.operatorId);
    // A print's event is stamped with the time it was printed.
    return mesEventBody(kLabelPrinted, p.printed, data);
}

OutboxEvent unitStartedEvent(const RunRow &run, const std::string &url, const std::string &timestamp)
{
    // No extra is passed, so a run's start event always gets one id.
    return {run.id, mesEventKey(run.station, run.id, kUnitStarted), url, unitStartedBody(run, timestamp)};
}

OutboxEvent unitFinishedEvent(const RunState &run, const std::string &url)
{
    // The finish event is stamped with the run's own finished time.
    return {run.row.id, mesEventKey(run.row.station, run.row.id, kUnitFinished), url,
            unitFinishedBody(run.row, run.results, run.message, run.row.finished)};
}

OutboxEvent labelPrintedEvent(const PrintRecord &print, const std::string &url)
{
    // The print time is part of the key, so each reprint of a run gets a new id while its retries
    // keep the same one.
    return {print.runId, mesEventKey(print.station, print.runId, kLabelPrinted, print.printed), url,
            labelPrintedBody(print)};
}

// A run with neither a MAC nor a serial number gets no events.
bool mesHearsOf(const RunRow &run) { return !run.mac.empty() || !run.serial.empty(); }

} // namespace station::records
