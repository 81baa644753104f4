// One gateway's run as the engine keeps it (see view.h).
#include "engine/view.h"

#include <algorithm>

namespace station {

namespace {

bool isFailure(Outcome outcome)
{
    return outcome == Outcome::kFail || outcome == Outcome::kNoReply || outcome == Outcome::kConnectionLost;
}

// Skipped and not-run tests end without being done; doneCount uses this to leave them out, while
// finishedCount counts them.
bool isDone(Outcome outcome) { return outcome != Outcome::kNotRun && outcome != Outcome::kSkipped; }

} // namespace

// Finds a test by code, else appends it at the end, so a test that starts before the plan is known
// lands after the others. A non-empty name overwrites the old one; an empty one keeps it. The
// reference is only good until tests next grows.
TestView &GatewayView::test(uint16_t code, const std::string &name)
{
    auto it = std::find_if(tests.begin(), tests.end(), [code](const TestView &t) { return t.code == code; });
    if (it == tests.end()) {
        tests.push_back(TestView{code, name, nullptr});
        return tests.back();
    }
    if (!name.empty()) {
        it->name = name;
    }
    return *it;
}

void GatewayView::apply(const Event &event)
{
    if (event.kind == EventKind::kBatchStarted || event.kind == EventKind::kBatchFinished) {
        return;
    }
    // A run's start wipes the whole picture, so a new run in the same slot keeps nothing of the
    // last one's tests, serial or end.
    if (event.kind == EventKind::kRunStarted) {
        *this = GatewayView{};
        batchId = event.batchId;
        runId = event.runId;
        serial = event.serial;
        startedUnixMs = event.unixMs;
    }
    gateway = event.gateway;
    // Golden is sticky: once any event of the run says so, it stays true until the next
    // kRunStarted.
    golden = golden || event.golden;
    switch (event.kind) {
    case EventKind::kPlanKnown: {
        // The plan in its order; a test that has already run (the model
        // query) keeps what it has.
        std::vector<TestView> planned;
        // Rebuilt in plan order: entries not in the plan are dropped, and a test already seen
        // keeps its name and result.
        for (uint16_t code : event.plan) {
            auto old = std::find_if(tests.begin(), tests.end(), [code](const TestView &t) { return t.code == code; });
            planned.push_back(old != tests.end() ? *old : TestView{code, "", nullptr});
        }
        tests = std::move(planned);
        total = event.total;
        break;
    }
    case EventKind::kTestStarted:
        test(event.code, event.name);
        current = std::make_shared<const Event>(event);
        break;
    case EventKind::kTestFinished:
        // A later attempt's finish replaces the earlier one. The test in flight is cleared only
        // when it is this code, so another test's finish leaves it standing.
        test(event.code, event.name).finished = std::make_shared<const Event>(event);
        if (current && current->code == event.code) {
            current.reset();
        }
        break;
    case EventKind::kSerialGiven:
        serial = event.serial;
        break;
    case EventKind::kConnectionLost:
        current.reset(); // the request in flight is gone; the engine tries again
        break;
    case EventKind::kRunFinished:
        current.reset();
        ended = std::make_shared<const Event>(event);
        // An empty serial at the end keeps the one already known.
        if (!event.serial.empty()) {
            serial = event.serial;
        }
        break;
    default:
        break;
    }
}

int GatewayView::finishedCount() const
{
    return static_cast<int>(
        std::count_if(tests.begin(), tests.end(), [](const TestView &t) { return t.finished != nullptr; }));
}

int GatewayView::doneCount() const
{
    return static_cast<int>(std::count_if(tests.begin(), tests.end(), [](const TestView &t) {
        return t.finished != nullptr && isDone(t.finished->outcome);
    }));
}

int GatewayView::plannedCount() const
{
    const auto skipped = std::count_if(tests.begin(), tests.end(), [](const TestView &t) {
        return t.finished != nullptr && t.finished->outcome == Outcome::kSkipped;
    });
    // For example, a total of 10 with 3 skipped gives 7; the clamp keeps it at 0 when skips
    // outnumber the total, as before kPlanKnown sets it.
    return std::max(0, total - static_cast<int>(skipped));
}

int GatewayView::failureCount() const
{
    return static_cast<int>(std::count_if(tests.begin(), tests.end(), [](const TestView &t) {
        return t.finished != nullptr && isFailure(t.finished->outcome);
    }));
}

std::vector<std::string> GatewayView::failedNames() const
{
    std::vector<std::string> names;
    for (const TestView &t : tests) {
        if (t.finished != nullptr && isFailure(t.finished->outcome)) {
            // A test never named shows as its code in decimal.
            names.push_back(t.name.empty() ? std::to_string(t.code) : t.name);
        }
    }
    return names;
}

std::vector<std::string> GatewayView::marginalNames() const
{
    std::vector<std::string> names;
    for (const TestView &t : tests) {
        if (t.finished != nullptr && t.finished->marginal) {
            names.push_back(t.name.empty() ? std::to_string(t.code) : t.name);
        }
    }
    return names;
}

void GatewayViews::stamp(Event &event)
{
    // Cleared first so a reused event never carries an old snapshot; batch events go out with
    // none.
    event.view.reset();
    if (event.kind == EventKind::kBatchStarted || event.kind == EventKind::kBatchFinished) {
        return;
    }
    // A new picture each time: the snapshots sinks hold never change.
    std::shared_ptr<const GatewayView> &slot = views_[event.gateway.slot];
    // Copy on write: the previous snapshot is copied and the copy changed, so sinks holding the
    // old pointer still see it unchanged. A slot's first event starts from an empty picture.
    auto next = slot ? std::make_shared<GatewayView>(*slot) : std::make_shared<GatewayView>();
    next->apply(event);
    slot = next;
    event.view = std::move(next);
}

} // namespace station
