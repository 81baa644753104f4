// The events the factory's MES hears of every unit, as the station puts
// them in the records' outbox (records/outbox.h), to be sent as Standard
// Webhooks by a thread of their own (mes/). Each body is
//   {"type": "unit.finished", "timestamp": "2026-12-17T10:42:01.250Z", "data": {...}}
// and keeps one id over all its tries (the webhook-id), made from the station,
// the run and the type: the receiver drops what it has already.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "records/book.h"
#include "records/outbox.h"
#include "records/rows.h"
#include "json/json.h"

namespace station::records {

// Where the events go (the MES's URL), "" for no MES; `written` is called
// (from the records' writer thread) once events have been committed to the
// outbox, to wake whoever sends them.
struct MesPlan {
    std::string url;
    std::function<void()> written;
};

inline constexpr std::string_view kUnitStarted = "unit.started";
inline constexpr std::string_view kUnitFinished = "unit.finished";
inline constexpr std::string_view kLabelPrinted = "label.printed";
inline constexpr std::string_view kUnitReady = "unit.ready";

// The id an event keeps over all its tries: "msg_" and 32 hex digits of the
// SHA-256 of the station, the run, the type and `extra` (a print's time):
// the same event always gets the same id, two events never one.
std::string mesEventKey(const std::string &station, const std::string &runId, std::string_view type,
                        const std::string &extra = "");

// An event's body, {"type", "timestamp", "data"}, taking `data`'s reference:
// the one shape of every event the MES hears (the start gate's question too).
std::string mesEventBody(std::string_view type, const std::string &timestamp, json_t *data);

// {"type", "timestamp", "data"}: data is the run in the records' one shape
// (records/json.h), with its results for unit.finished.
std::string unitStartedBody(const RunRow &run, const std::string &timestamp);
std::string unitFinishedBody(const RunRow &run, const std::vector<ResultRec> &results, const std::string &message,
                             const std::string &timestamp);
// data: the print as `prints` keeps it.
std::string labelPrintedBody(const PrintRecord &print);

// The outbox's item of each, for the MES at `url`.
OutboxEvent unitStartedEvent(const RunRow &run, const std::string &url, const std::string &timestamp);
OutboxEvent unitFinishedEvent(const RunState &run, const std::string &url);
OutboxEvent labelPrintedEvent(const PrintRecord &print, const std::string &url);

// Whether the MES hears of a run: one that knows its unit (a MAC or a
// serial number). A gateway that never answered is no unit.
bool mesHearsOf(const RunRow &run);

} // namespace station::records
