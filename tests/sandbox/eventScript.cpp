// Synthetic event sequences for the station's event sinks.
#include "eventScript.h"

#include <ctime>

#include "catalogue.h"

namespace sandbox {

EventScript::EventScript(station::EventSink &sink, std::string station, int64_t startMs)
    : sink_(sink), station_(std::move(station)), now_(startMs)
{
}

// Fills the fields every event shares from the script's state. With slot -1, used for batch
// events, runId, gateway and golden stay at their defaults. With a slot, gateways_[slot] and
// golden_[slot] use map operator[], so a slot not yet started gets an empty GatewayInfo and golden
// false.
station::Event EventScript::event(station::EventKind kind, int slot)
{
    station::Event e;
    e.kind = kind;
    e.station = station_;
    e.batchId = batch_;
    e.unixMs = now_;
    if (slot >= 0) {
        e.runId = runId(slot);
        e.gateway = gateways_[slot];
        e.golden = golden_[slot];
    }
    // Only batch and run starts carry the trace, so a traceWith() call after startRun shows on the
    // next run, not on this run's later events.
    if (kind == station::EventKind::kBatchStarted || kind == station::EventKind::kRunStarted) {
        e.profilePath = trace_.profilePath;
        e.profileHash = trace_.profileHash;
        e.stationVersion = trace_.stationVersion;
        e.operatorId = trace_.operatorId;
    }
    if (kind == station::EventKind::kRunStarted || kind == station::EventKind::kRunFinished) {
        // Only reached for run events, which always get a real slot; a slot with no serial() call
        // gets an empty serial here.
        e.serial = serials_[slot];
    }
    return e;
}

// Batch "b7" and slot 2 give "b7-2", the same id every event of that slot carries through event().
std::string EventScript::runId(int slot) const { return batch_ + "-" + std::to_string(slot); }

std::string EventScript::startBatch(int gateways, const std::string &id)
{
    if (id.empty()) {
        // The script's clock in milliseconds is cut to whole seconds and formatted in UTC. The
        // stamp is 16 characters, so the 32-byte buffer holds it with its terminator.
        time_t secs = static_cast<time_t>(now_ / 1000);
        std::tm tm{};
        gmtime_r(&secs, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
        batch_ = station_ + "-" + stamp;
    } else {
        batch_ = id;
    }
    // A new batch forgets the previous one's gateways, serials and golden flags, while trace_ is
    // kept. A serial() or golden() set before startBatch is therefore lost.
    gateways_.clear();
    serials_.clear();
    golden_.clear();
    station::Event e = event(station::EventKind::kBatchStarted, -1);
    e.total = gateways;
    sink_.onEvent(e);
    return batch_;
}

void EventScript::finishBatch() { sink_.onEvent(event(station::EventKind::kBatchFinished, -1)); }

std::string EventScript::startRun(int slot, const std::string &host, const std::string &label)
{
    // The slot's info is updated before the event is built, so kRunStarted carries the host and
    // label. A model or MAC set earlier in this batch is kept.
    station::GatewayInfo &g = gateways_[slot];
    g.slot = slot;
    g.host = host;
    g.label = label;
    sink_.onEvent(event(station::EventKind::kRunStarted, slot));
    return runId(slot);
}

void EventScript::planKnown(int slot, const std::string &model, const std::vector<uint16_t> &plan)
{
    // The model is stored first so that kPlanKnown and every later event of the slot carry it.
    gateways_[slot].model = model;
    station::Event e = event(station::EventKind::kPlanKnown, slot);
    e.plan = plan;
    e.total = static_cast<int>(plan.size());
    sink_.onEvent(e);
}

// Sends nothing; only events built after this call carry the MAC.
void EventScript::learnMac(int slot, const std::string &mac) { gateways_[slot].mac = mac; }

void EventScript::test(int slot, const TestStep &step)
{
    // An unknown code gives null. The events then keep empty name, title and hint and an
    // expectedMs of 0.
    const catalogue::Test *row = catalogue::findAny(step.code);
    station::Event e = event(station::EventKind::kTestStarted, slot);
    e.code = step.code;
    e.attempt = step.attempt;
    if (row != nullptr) {
        e.name = row->name;
        e.title = row->title;
        e.expectedMs = static_cast<int>(row->longestMs);
    }
    e.gang = step.gang;
    // A skipped or not-run step sends only kTestFinished, with duration 0 and the clock left
    // alone. At now 1000, a pass of 10 ms sends Started at 1000 and Finished at 1010; a skip sends
    // Finished at 1000.
    const bool ran = step.outcome != station::Outcome::kSkipped && step.outcome != station::Outcome::kNotRun;
    if (ran) {
        sink_.onEvent(e);
        now_ += step.durationMs;
    }
    // The started event is reused, so code, attempt, name, title and gang match on both events.
    e.kind = station::EventKind::kTestFinished;
    e.unixMs = now_;
    e.outcome = step.outcome;
    e.durationMs = ran ? step.durationMs : 0;
    e.data = step.data;
    e.decoded = step.decoded;
    e.answer = step.answer;
    e.limit = step.limit;
    e.marginal = step.marginal;
    e.message = step.message;
    if (row != nullptr && step.outcome != station::Outcome::kPass) {
        e.hint = row->hint;
    }
    sink_.onEvent(e);
}

void EventScript::finishRun(int slot, station::RunOutcome outcome, const std::string &message,
                            const std::string &mesAction)
{
    // The clock is not advanced here; call advance() first for a later end time.
    station::Event e = event(station::EventKind::kRunFinished, slot);
    e.runOutcome = outcome;
    e.message = message;
    e.mesAction = mesAction;
    sink_.onEvent(e);
}

} // namespace sandbox
