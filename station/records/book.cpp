// The runs and batches in progress as the records know them (see book.h).
#include "records/book.h"

#include "records/json.h"
#include "records/text.h"

namespace station::records {

namespace {

std::string testKey(const Event &e)
{
    return e.runId + "\n" + std::to_string(e.code) + "\n" + std::to_string(e.attempt);
}

} // namespace

RecordsUpdate RunBook::update(const Event &e)
{
    RecordsUpdate u;
    switch (e.kind) {
    case EventKind::kBatchStarted:
        batch(e);
        break;
    case EventKind::kRunStarted:
        run(e, u);
        updateSerial(e, u);
        break;
    case EventKind::kPlanKnown:
        run(e, u).plan = e.plan;
        updateGateway(e, u);
        updateSerial(e, u);
        break;
    case EventKind::kTestStarted:
        run(e, u);
        testStarted_[testKey(e)] = e.unixMs;
        break;
    case EventKind::kTestFinished:
        testFinished(e, u);
        break;
    case EventKind::kRunFinished: {
        RunState &r = run(e, u);
        updateGateway(e, u);
        updateSerial(e, u);
        r.finished = true;
        r.row.outcome = std::string(runOutcomeName(e.runOutcome));
        r.row.mesAction = cleanUtf8(e.mesAction);
        r.row.finished = recordTime(e.unixMs);
        r.message = cleanUtf8(e.message);
        r.finishedMs = e.unixMs;
        u.runFinished = true;
        break;
    }
    case EventKind::kBatchFinished:
        if (auto it = batches_.find(e.batchId); it != batches_.end()) {
            u.batch = &it->second;
        }
        break;
    case EventKind::kSerialGiven:
        // Kept at once: a station that dies mid-plan still tied the run
        // to the label.
        run(e, u);
        updateSerial(e, u);
        break;
    case EventKind::kSerialNeeded:
    case EventKind::kPromptNeeded:
    case EventKind::kPromptAnswered:
    case EventKind::kConnectionLost:
    case EventKind::kNotice:
        if (!e.runId.empty()) {
            updateGateway(e, u);
        }
        break;
    }
    return u;
}

void RunBook::forget(const std::string &batchId)
{
    auto it = batches_.find(batchId);
    if (it == batches_.end()) {
        return;
    }
    for (const std::string &id : it->second.runs) {
        runs_.erase(id);
        // Tests that started and never finished (the run was cut short).
        for (auto t = testStarted_.lower_bound(id + "\n");
             t != testStarted_.end() && t->first.starts_with(id + "\n");) {
            t = testStarted_.erase(t);
        }
    }
    batches_.erase(it);
}

const RunState *RunBook::find(const std::string &engineRunId) const
{
    auto it = runs_.find(engineRunId);
    return it != runs_.end() ? &it->second : nullptr;
}

BatchState &RunBook::batch(const Event &e)
{
    auto it = batches_.find(e.batchId);
    if (it == batches_.end()) {
        it = batches_.emplace(e.batchId, BatchState{}).first;
        it->second.id = e.batchId;
        it->second.station = e.station;
        it->second.startedMs = e.unixMs;
    }
    return it->second;
}

// The run of an event; its row is written when it is first seen, at
// RunStarted or, if that never came, at its first other event.
RunState &RunBook::run(const Event &e, RecordsUpdate &u)
{
    auto it = runs_.find(e.runId);
    if (it != runs_.end()) {
        u.run = &it->second;
        return it->second;
    }
    RunState &r = runs_[e.runId];
    RunRow &row = r.row;
    row.id = e.runId;
    row.batch = e.batchId;
    row.station = cleanUtf8(e.station);
    row.host = cleanUtf8(e.gateway.host);
    row.port = e.gateway.port;
    row.label = cleanUtf8(e.gateway.label);
    row.mac = e.gateway.mac.empty() ? "" : macOf(e.gateway.mac);
    row.model = cleanUtf8(e.gateway.model);
    r.startedMs = e.unixMs;
    row.started = recordTime(e.unixMs);
    // The trace comes with kRunStarted; a run first seen at another event
    // has none (its serial may still come with its end).
    row.serial = cleanUtf8(e.serial);
    row.golden = e.golden;
    row.operatorId = cleanUtf8(e.operatorId);
    row.profileHash = cleanUtf8(e.profileHash);
    row.profilePath = cleanUtf8(e.profilePath);
    row.stationVersion = cleanUtf8(e.stationVersion);
    batch(e).runs.push_back(e.runId);
    u.run = &r;
    u.runIsNew = true;
    return r;
}

// Model and MAC as they become known (the model query comes first).
void RunBook::updateGateway(const Event &e, RecordsUpdate &u)
{
    RunState &r = run(e, u);
    std::string mac = e.gateway.mac.empty() ? r.row.mac : macOf(e.gateway.mac);
    std::string model = e.gateway.model.empty() ? r.row.model : cleanUtf8(e.gateway.model);
    if (mac == r.row.mac && model == r.row.model) {
        return;
    }
    u.gatewayChanged = true;
    u.macLearnt = u.macLearnt || mac != r.row.mac;
    r.row.mac = mac;
    r.row.model = model;
}

// The serial number, when an event of the run tells it (kRunStarted when it
// was given before the run, kRunFinished at the latest when it was scanned
// during it; any event of the run between that carries it is taken too). An
// event without one never takes a known one away.
void RunBook::updateSerial(const Event &e, RecordsUpdate &u)
{
    RunState &r = run(e, u);
    // A golden unit is known by its serial number: the two are kept together.
    if (e.golden && !r.row.golden) {
        r.row.golden = true;
        u.serialLearnt = true;
    }
    const std::string serial = cleanUtf8(e.serial);
    if (serial.empty() || serial == r.row.serial) {
        return;
    }
    r.row.serial = serial;
    u.serialLearnt = true;
}

void RunBook::testFinished(const Event &e, RecordsUpdate &u)
{
    RunState &r = run(e, u);
    updateGateway(e, u);
    updateSerial(e, u);
    ResultRec rec;
    static_cast<ResultRow &>(rec) = resultOf(e);
    // The run's MAC as stored (the event may come before it is known), and
    // the test's start as its kTestStarted said when that came.
    rec.mac = r.row.mac;
    if (auto it = testStarted_.find(testKey(e)); it != testStarted_.end()) {
        rec.started = recordTime(it->second);
        testStarted_.erase(it);
    }
    rec.title = cleanUtf8(e.title);
    rec.message = cleanUtf8(e.message);
    r.results.push_back(std::move(rec));
    u.result = &r.results.back();
}

} // namespace station::records
