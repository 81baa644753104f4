// One gateway's run as the engine keeps it, for everything that shows it.
// The terminal's live lines and summary, the page's cards: each drew its own
// picture of a gateway's progress from the same events, and they drifted
// apart. The engine keeps one picture per gateway instead (GatewayViews), and
// each event it delivers carries a snapshot of its gateway's picture as it
// stands after the event (Event::view). The snapshots are immutable and
// shared: a sink keeps the last one it saw and reads it on its own threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/events.h"

namespace station {

// One test of the plan.
struct TestView {
    uint16_t code = 0;
    std::string name; // the catalogue's short name, once an event has named it
    // The last attempt's kTestFinished; null while it has not ended. A
    // test left out (skipped) or never reached (not-run) ends too.
    std::shared_ptr<const Event> finished;
};

struct GatewayView {
    GatewayInfo gateway; // model and MAC fill in as the identity tests answer
    std::string batchId;
    std::string runId;
    std::string serial;        // given on the command line, scanned, or said at the run's end
    bool golden = false;       // the unit is one of the line's golden units
    int64_t startedUnixMs = 0; // kRunStarted
    int total = 0;             // the plan's tests, once known (kPlanKnown)
    // The plan's tests in run order; before the plan is known, those that
    // have started (the model query, with --model auto).
    std::vector<TestView> tests;
    std::shared_ptr<const Event> current; // kTestStarted of the test in flight
    std::shared_ptr<const Event> ended;   // kRunFinished, once the run has ended

    // The event's effect on the picture; events of other gateways and of the
    // batch are not for it.
    void apply(const Event &event);

    // Tests whose last attempt has ended, those left out and not run included.
    int finishedCount() const;
    // Tests done: ended, less those left out (skipped) and not run.
    int doneCount() const;
    // The plan's tests less those left out.
    int plannedCount() const;
    // Tests whose last attempt failed, went unanswered or lost its connection.
    int failureCount() const;
    // Those tests' names, in plan order.
    std::vector<std::string> failedNames() const;
    // The tests that passed in the line profile's marginal band, in plan order.
    std::vector<std::string> marginalNames() const;

private:
    TestView &test(uint16_t code, const std::string &name);
};

// The engine's pictures of the gateways of its batches, by slot. stamp()
// applies an event to its gateway's picture and puts the new snapshot on the
// event; batch events get none. Not thread-safe: the engine stamps under the
// lock that orders its events.
class GatewayViews {
public:
    void stamp(Event &event);

private:
    std::map<int, std::shared_ptr<const GatewayView>> views_;
};

} // namespace station
