// The station page's checks of what requests and the slots file say, and the
// slots as the page shows them, kept from the engine's events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/engine.h"
#include "eventRecorder.h"
#include "front/web/hub.h"
#include "front/web/slots.h"
#include "json/json.h"

namespace {

using station::Event;
using station::EventKind;
using station::Json;
using station::Outcome;
using station::RunOutcome;
using station::Target;
using station::web::Hub;
using station::web::SlotState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(WebSlots, SlotsFileGivesEverySlotOrEveryErrorWithItsLine)
{
    const auto path = std::filesystem::temp_directory_path() / ("slots-" + std::to_string(getpid()));
    std::ofstream(path) << "# the station's gateways\n"
                           "10.213.0.2 A1\n"
                           "\n"
                           "10.213.1.2:6666   B 2  \n"
                           "[::1]:7000\n";
    std::vector<Target> slots;
    std::vector<std::string> errors;
    ASSERT_TRUE(station::web::readSlotsFile(path, slots, errors));
    ASSERT_EQ(slots.size(), 3U);
    EXPECT_EQ(slots[0].host, "10.213.0.2");
    EXPECT_EQ(slots[0].label, "A1");
    EXPECT_EQ(slots[1].port, 6666);
    EXPECT_EQ(slots[1].label, "B 2");
    EXPECT_EQ(slots[2].host, "::1");
    EXPECT_EQ(slots[2].label, "");

    std::ofstream(path) << "10.213.0.2:99999 A1\n10.213.0.3 ok\nbad/host A3\n";
    slots.clear();
    errors.clear();
    EXPECT_FALSE(station::web::readSlotsFile(path, slots, errors));
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_THAT(errors[0], StartsWith(path.string() + ":1: bad port '99999'"));
    EXPECT_THAT(errors[1], StartsWith(path.string() + ":3: bad host 'bad/host'"));
    std::filesystem::remove(path);

    errors.clear();
    EXPECT_FALSE(station::web::readSlotsFile("/nonexistent/slots", slots, errors));
    EXPECT_THAT(errors, ElementsAre(HasSubstr("cannot read the slots file")));
}

TEST(WebSlots, SlotIdsAreDigitsBelowTheCount)
{
    // clang-format off
    const std::pair<const char *, std::optional<int>> cases[] = {
        {"0", 0}, {"2", 2}, {"007", 7}, {"8", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt},
        {"1x", std::nullopt}, {"+1", std::nullopt}, {"99999999999", std::nullopt}, {"..", std::nullopt},
    };
    // clang-format on
    for (const auto &[text, id] : cases) {
        EXPECT_EQ(station::web::parseSlotId(text, 8), id) << text; // slots 0..7
    }
}

TEST(WebSlots, RecordNamesCannotLeaveTheirDirectory)
{
    // clang-format off
    const std::pair<const char *, bool> cases[] = {
        {"station-20261210T113000Z.xml", true},
        {"a_b-c.1.xml",                  true},
        {"station-20261210T113000Z~2.xml", true}, // a second batch of one name
        {"../records.db.xml",            false},
        {"..xml",                        false},
        {".hidden.xml",                  false},
        {"sub/x.xml",                    false},
        {"x.xml/",                       false},
        {"x.json",                       false},
        {".xml",                         false},
        {"x%2f.xml",                     false},
        {"x\\y.xml",                     false},
    };
    // clang-format on
    for (const auto &[name, ok] : cases) {
        EXPECT_EQ(station::web::safeRecordName(name, ".xml"), ok) << name;
    }
    EXPECT_FALSE(station::web::safeRecordName(std::string(125, 'a') + ".xml", ".xml"));
}

// --- the slots kept from events --------------------------------------------

Event event(EventKind kind, int slot)
{
    Event e;
    e.kind = kind;
    e.gateway.slot = slot;
    e.unixMs = station::unixMsNow();
    e.runId = "st-20261210T113000Z-0";
    e.batchId = "st-20261210T113000Z";
    return e;
}

Event test(EventKind kind, int slot, uint16_t code, const char *name, Outcome outcome = Outcome::kPass, int attempt = 1)
{
    Event e = event(kind, slot);
    e.code = code;
    e.name = name;
    e.title = std::string("the ") + name + " test";
    e.expectedMs = 2000;
    e.outcome = outcome;
    e.attempt = attempt;
    return e;
}

class WebHub : public ::testing::Test {
protected:
    WebHub()
    {
        hub.addSlot(Target{"10.213.0.2", 6666, "A1"});
        hub.addSlot(Target{"10.213.1.2", 6666, "B1"});
    }
    station::web::Slot slot(int id) { return *hub.slot(id); }
    Hub hub;
    sandbox::EventFeed feed{hub};
};

TEST_F(WebHub, ARunGoesFromIdleThroughItsTestsToPass)
{
    EXPECT_EQ(slot(0).state, SlotState::kIdle);
    feed.onEvent(event(EventKind::kRunStarted, 0));
    EXPECT_EQ(slot(0).state, SlotState::kRunning);
    Event plan = event(EventKind::kPlanKnown, 0);
    plan.total = 2;
    plan.plan = {0x0001, 0x0701};
    plan.gateway.model = "GWM0202";
    feed.onEvent(plan);
    Event started = test(EventKind::kTestStarted, 0, 0x0001, "mac");
    feed.onEvent(started);
    EXPECT_NE(slot(0).test(), nullptr);
    EXPECT_EQ(slot(0).test()->name, "mac");
    EXPECT_EQ(slot(0).test()->expectedMs, 2000);
    Event finished = test(EventKind::kTestFinished, 0, 0x0001, "mac");
    finished.gateway.mac = "02:47:57:02:00:00";
    feed.onEvent(finished);
    EXPECT_EQ(slot(0).test(), nullptr);
    EXPECT_EQ(slot(0).done(), 1);
    EXPECT_EQ(slot(0).total(), 2);
    EXPECT_EQ(slot(0).model, "GWM0202");
    EXPECT_EQ(slot(0).mac, "02:47:57:02:00:00");
    Event end = event(EventKind::kRunFinished, 0);
    end.runOutcome = RunOutcome::kPass;
    feed.onEvent(end);
    EXPECT_EQ(slot(0).state, SlotState::kPass);
    EXPECT_EQ(slot(0).outcome(), "pass");
    EXPECT_EQ(slot(1).state, SlotState::kIdle); // the other slot saw nothing
}

TEST_F(WebHub, FailuresNameTheirTestsAndARetryThatPassesIsNoFailure)
{
    feed.onEvent(event(EventKind::kRunStarted, 1));
    feed.onEvent(test(EventKind::kTestFinished, 1, 0x0103, "ping-host", Outcome::kFail, 1));
    EXPECT_THAT(slot(1).failedTests(), ElementsAre("ping-host"));
    feed.onEvent(test(EventKind::kTestFinished, 1, 0x0103, "ping-host", Outcome::kPass, 2));
    EXPECT_THAT(slot(1).failedTests(), IsEmpty());
    feed.onEvent(test(EventKind::kTestFinished, 1, 0x0701, "led-power", Outcome::kFail));
    feed.onEvent(test(EventKind::kTestFinished, 1, 0x0102, "ping-gw", Outcome::kNoReply));
    feed.onEvent(test(EventKind::kTestFinished, 1, 0x0705, "led-error", Outcome::kNotRun));
    EXPECT_THAT(slot(1).failedTests(), ElementsAre("led-power", "ping-gw")); // in the order they ran
    EXPECT_EQ(slot(1).done(), 3);                                            // a test that never ran is not done
    Event plan = event(EventKind::kPlanKnown, 1);
    plan.total = 6;
    feed.onEvent(plan);
    feed.onEvent(test(EventKind::kTestFinished, 1, 0x0203, "smartconfig", Outcome::kSkipped));
    EXPECT_EQ(slot(1).planned(), 5); // a test left out is not part of the plan shown
    Event end = event(EventKind::kRunFinished, 1);
    end.runOutcome = RunOutcome::kFail;
    feed.onEvent(end);
    EXPECT_EQ(slot(1).state, SlotState::kFail);
    // The next run starts clean.
    feed.onEvent(event(EventKind::kRunStarted, 1));
    EXPECT_THAT(slot(1).failedTests(), IsEmpty());
    EXPECT_EQ(slot(1).state, SlotState::kRunning);
}

TEST_F(WebHub, AMarginalPassIsNamedOnItsCardUntilARetryLeavesTheBand)
{
    feed.onEvent(event(EventKind::kRunStarted, 0));
    Event slow = test(EventKind::kTestFinished, 0, 0x0103, "ping-host");
    slow.marginal = true;
    slow.limit = "ping-host took 3.312 s, want <= 3.5 s, marginal past 3.2 s";
    feed.onEvent(slow);
    EXPECT_THAT(slot(0).marginalTests(), ElementsAre("ping-host"));
    EXPECT_THAT(slot(0).failedTests(), IsEmpty());
    EXPECT_THAT(station::web::slotJson(slot(0), 0), ::testing::ContainsRegex(R"("marginal": ?\[ ?"ping-host" ?\])"));
    feed.onEvent(test(EventKind::kTestFinished, 0, 0x0103, "ping-host", Outcome::kPass, 2));
    EXPECT_THAT(slot(0).marginalTests(), IsEmpty());
    feed.onEvent(slow);
    feed.onEvent(event(EventKind::kRunStarted, 0)); // the next run starts clean
    EXPECT_THAT(slot(0).marginalTests(), IsEmpty());
}

TEST_F(WebHub, RunOutcomesShowAsTheFiveStates)
{
    // clang-format off
    const std::pair<RunOutcome, SlotState> cases[] = {
        {RunOutcome::kPass,           SlotState::kPass},
        {RunOutcome::kFail,           SlotState::kFail},
        {RunOutcome::kNoReply,        SlotState::kFail},
        {RunOutcome::kModelMismatch,  SlotState::kFail},
        {RunOutcome::kConnectionLost, SlotState::kUnreachable},
        {RunOutcome::kUnreachable,    SlotState::kUnreachable},
        {RunOutcome::kStopped,        SlotState::kIdle},
    };
    // clang-format on
    for (const auto &[outcome, state] : cases) {
        feed.onEvent(event(EventKind::kRunStarted, 0));
        Event end = event(EventKind::kRunFinished, 0);
        end.runOutcome = outcome;
        end.message = "why";
        feed.onEvent(end);
        EXPECT_EQ(slot(0).state, state) << static_cast<int>(outcome);
        EXPECT_EQ(slot(0).message, "why");
    }
}

TEST_F(WebHub, ALostConnectionShowsUnreachableUntilTheNextTestStarts)
{
    feed.onEvent(event(EventKind::kRunStarted, 0));
    feed.onEvent(test(EventKind::kTestStarted, 0, 0x0603, "button"));
    Event lost = event(EventKind::kConnectionLost, 0);
    lost.message = "connection reset by the gateway";
    feed.onEvent(lost);
    EXPECT_EQ(slot(0).state, SlotState::kUnreachable);
    EXPECT_EQ(slot(0).test(), nullptr);
    EXPECT_EQ(slot(0).message, "connection reset by the gateway");
    feed.onEvent(test(EventKind::kTestStarted, 0, 0x0701, "led-power"));
    EXPECT_EQ(slot(0).state, SlotState::kRunning);
    EXPECT_EQ(slot(0).message, "");
}

TEST_F(WebHub, PromptsShowOnTheirCardUntilAnsweredOrTheirTestEnds)
{
    feed.onEvent(event(EventKind::kRunStarted, 0));
    Event ask = event(EventKind::kPromptNeeded, 0);
    ask.promptId = 7;
    ask.prompt = catalogue::Operator::kLedLit;
    ask.question = "did the power LED of A1 light for two seconds?";
    feed.onEvent(ask);
    ASSERT_TRUE(slot(0).prompt);
    EXPECT_EQ(slot(0).prompt->id, 7U);
    EXPECT_FALSE(slot(1).prompt);
    Event other = event(EventKind::kPromptAnswered, 0);
    other.promptId = 6; // another prompt's answer leaves this one open
    feed.onEvent(other);
    EXPECT_TRUE(slot(0).prompt);
    Event answered = event(EventKind::kPromptAnswered, 0);
    answered.promptId = 7;
    feed.onEvent(answered);
    EXPECT_FALSE(slot(0).prompt);

    // The button's prompt has no answer: it goes when its test ends.
    Event press = event(EventKind::kPromptNeeded, 0);
    press.promptId = 8;
    press.prompt = catalogue::Operator::kPressButton;
    press.countdownMs = 10000;
    feed.onEvent(press);
    const std::string json = station::web::slotJson(slot(0), station::unixMsNow());
    EXPECT_THAT(json, HasSubstr("\"kind\":\"press-button\""));
    EXPECT_THAT(json, HasSubstr("\"countdown_ms\":10000"));
    EXPECT_THAT(json, HasSubstr("\"id\":\"8\""));
    feed.onEvent(test(EventKind::kTestFinished, 0, 0x0603, "button"));
    EXPECT_FALSE(slot(0).prompt);
}

TEST(WebSlots, ACardAsksItsQuestionWithoutTheTerminalsNamesAndKeys)
{
    using catalogue::Operator;
    // clang-format off
    const std::tuple<Operator, uint16_t, const char *> cases[] = {
        {Operator::kLedLit,      0x0701, "Did the power LED light for two seconds?"},
        {Operator::kLedLit,      0x0705, "Did the error LED light for two seconds?"},
        {Operator::kLedLit,      0x0001, "Did the LED light for two seconds?"}, // not an LED's code
        {Operator::kPressButton, 0x0603, "Press the button"},
        {Operator::kAllBlinking, 0,      "Are all LEDs blinking?"},
        {Operator::kAllRestored, 0,      "Are all LEDs back to normal?"},
    };
    // clang-format on
    for (const auto &[op, code, text] : cases) {
        EXPECT_EQ(station::cardQuestionOf(op, code), text) << code;
    }
}

TEST_F(WebHub, AQuestionOnItsCardIsAskedAsAPersonWould)
{
    feed.onEvent(event(EventKind::kRunStarted, 0));
    Event ask = event(EventKind::kPromptNeeded, 0);
    ask.promptId = 7;
    ask.prompt = catalogue::Operator::kLedLit;
    ask.code = 0x0701;
    ask.question = "did the power LED of A1 (10.213.0.2:6666, 02:47:57:02:00:00) light for two seconds? [y/n]";
    feed.onEvent(ask);
    const Json json = station::parseObject(station::web::slotJson(slot(0), station::unixMsNow()));
    const json_t *prompt = json_object_get(json.get(), "prompt");
    EXPECT_STREQ(json_string_value(json_object_get(prompt, "text")), "Did the power LED light for two seconds?");
    EXPECT_STREQ(json_string_value(json_object_get(prompt, "question")), ask.question.c_str()) << "kept for scripts";
}

// --- the label of a proven unit ---------------------------------------------

// One run of a slot to its end: the serial number given at its start, the
// MAC learnt by its tests ("" for neither).
void runToEnd(sandbox::EventFeed &feed, int slot, RunOutcome outcome, const std::string &serial, const std::string &mac,
              const std::string &runId = "st-20261210T113000Z-0")
{
    Event start = event(EventKind::kRunStarted, slot);
    start.runId = runId;
    start.serial = serial;
    feed.onEvent(start);
    Event finished = test(EventKind::kTestFinished, slot, 0x0001, "mac");
    finished.runId = runId;
    finished.gateway.mac = mac;
    feed.onEvent(finished);
    Event end = event(EventKind::kRunFinished, slot);
    end.runId = runId;
    end.gateway.mac = mac;
    end.runOutcome = outcome;
    feed.onEvent(end);
}

// The card's "print" member, null when the slot JSON has none.
Json printOf(const station::web::Slot &slot)
{
    Json json = station::parseObject(station::web::slotJson(slot, station::unixMsNow()));
    return Json(json_incref(json_object_get(json.get(), "print")));
}

std::string text(const Json &object, const char *key)
{
    const char *value = json_string_value(json_object_get(object.get(), key));
    return value != nullptr ? value : "(none)";
}

// Only a unit proven good gets a label, as the records decide it: passed
// (or the line could not be asked), with its serial number and MAC both
// known. The card of any other run never shows one, whatever the printer's
// thread says of it.
TEST_F(WebHub, OnlyARunThatProvesItsUnitShowsALabel)
{
    struct Case {
        const char *what;
        bool labels;
        RunOutcome outcome;
        const char *serial;
        const char *mac;
        bool shown;
    };
    // clang-format off
    const Case cases[] = {
        {"a pass",                 true,  RunOutcome::kPass,           "GW00000042", "02:47:57:02:00:00", true},
        {"the line out of reach",  true,  RunOutcome::kUncheckedLine,  "GW00000042", "02:47:57:02:00:00", true},
        {"no serial number",       true,  RunOutcome::kPass,           "",           "02:47:57:02:00:00", false},
        {"no MAC",                 true,  RunOutcome::kPass,           "GW00000042", "",                  false},
        {"a failure",              true,  RunOutcome::kFail,           "GW00000042", "02:47:57:02:00:00", false},
        {"a duplicate",            true,  RunOutcome::kDuplicate,      "GW00000042", "02:47:57:02:00:00", false},
        {"a model mismatch",       true,  RunOutcome::kModelMismatch,  "GW00000042", "02:47:57:02:00:00", false},
        {"a lost connection",      true,  RunOutcome::kConnectionLost, "GW00000042", "02:47:57:02:00:00", false},
        {"a stop",                 true,  RunOutcome::kStopped,        "GW00000042", "02:47:57:02:00:00", false},
        {"a station without labels", false, RunOutcome::kPass,         "GW00000042", "02:47:57:02:00:00", false},
    };
    // clang-format on
    for (const Case &c : cases) {
        Hub hub;
        hub.addSlot(Target{"10.213.0.2", 6666, "A1"});
        if (c.labels) {
            hub.printLabels();
        }
        EXPECT_EQ(hub.labelsOn(), c.labels);
        sandbox::EventFeed feed(hub);
        runToEnd(feed, 0, c.outcome, c.serial, c.mac);
        Json print = printOf(*hub.slot(0));
        EXPECT_EQ(bool(print), c.shown) << c.what;
        if (c.shown) {
            EXPECT_EQ(text(print, "state"), "waiting") << c.what;
            EXPECT_EQ(text(print, "message"), "label of A1 on its way to the printer") << c.what;
        }
        // What the printer's thread says of a run cannot give a label to a
        // unit that was not proven good.
        hub.labelNews("st-20261210T113000Z-0", "printed", "label of A1 printed");
        EXPECT_EQ(bool(printOf(*hub.slot(0))), c.shown) << c.what << ", after the printer's news";
    }
}

// The printer's news of a run's label reach its card, in each state, and
// every open page at once; news of another run (an older one of the slot,
// one left from before the station started) change no card.
TEST_F(WebHub, TheLabelsNewsShowsOnItsRunsCard)
{
    hub.printLabels();
    const std::string run = "st 7/line-20261210T113000Z-0"; // a station's name may hold anything
    runToEnd(feed, 0, RunOutcome::kPass, "GW00000042", "02:47:57:02:00:00", run);
    runToEnd(feed, 1, RunOutcome::kPass, "GW00000043", "02:47:57:02:01:00", "other-run");
    auto stream = hub.openStream();
    std::string out;
    ASSERT_TRUE(stream->take(out, 0));
    // clang-format off
    const std::pair<const char *, const char *> news[] = {
        {"waiting",   "label of A1 waiting: printer 10.0.0.50:9100 unreachable since 10:42"},
        {"printed",   "label of A1 printed"},
        {"refused",   "label of A1 cannot be printed: the layout's field 3 does not fit"},
        {"uncertain", "label of A1 (GW00000042) may not have printed: the station stopped while sending it"},
    };
    // clang-format on
    for (const auto &[state, message] : news) {
        hub.labelNews(run, state, message);
        const Json print = printOf(slot(0));
        ASSERT_TRUE(print) << state;
        EXPECT_EQ(text(print, "state"), state);
        EXPECT_EQ(text(print, "message"), message);
        EXPECT_EQ(text(print, "preview"), "/api/label.svg?run=st%207%2Fline-20261210T113000Z-0");
        ASSERT_TRUE(stream->take(out, 1000));
        EXPECT_THAT(out, StartsWith("event: slot\ndata: {\"id\":0,")) << state;
        EXPECT_THAT(out, HasSubstr(message)) << state;
    }
    EXPECT_EQ(text(printOf(slot(1)), "state"), "waiting") << "the other card heard nothing";
    hub.labelNews("st-20261209T080000Z-3", "uncertain", "label of A1 (GW00000001) may not have printed");
    EXPECT_EQ(text(printOf(slot(0)), "state"), "uncertain");
    EXPECT_EQ(text(printOf(slot(0)), "message").find("GW00000001"), std::string::npos);
    ASSERT_TRUE(stream->take(out, 0));
    EXPECT_EQ(out, "") << "news of no card's run is no slot's message";

    // A new run forgets the last one's label, from the moment it is started.
    std::string error;
    ASSERT_TRUE(hub.reserve({0}, error)) << error;
    EXPECT_FALSE(printOf(slot(0)));
    hub.closeStream(stream);
}

// The printer's thread may tell of a label before the page has seen its
// run end (the records commit, the printer prints, the engine's last event
// is still on its way): the news is kept, not taken back by the run's end.
TEST_F(WebHub, NewsThatComeBeforeTheRunsEndAreKept)
{
    hub.printLabels();
    Event start = event(EventKind::kRunStarted, 0);
    start.serial = "GW00000042";
    feed.onEvent(start);
    hub.labelNews("st-20261210T113000Z-0", "printed", "label of A1 printed");
    EXPECT_FALSE(printOf(slot(0))) << "not while it runs";
    Event end = event(EventKind::kRunFinished, 0);
    end.gateway.mac = "02:47:57:02:00:00";
    end.runOutcome = RunOutcome::kPass;
    feed.onEvent(end);
    EXPECT_EQ(text(printOf(slot(0)), "state"), "printed");
}

// The printer's lines for the person (away, back, labels left from before)
// reach every open page, and a page opened later finds the latest.
TEST_F(WebHub, ThePrintersNoticeIsToldToEveryPage)
{
    auto open = hub.openStream();
    std::string out;
    ASSERT_TRUE(open->take(out, 0));
    EXPECT_THAT(out, HasSubstr(R"("label_notice":"")"));
    const std::string line = "label of A3 waiting: printer 10.0.0.50:9100 unreachable since 10:42 (Connection refused)";
    hub.labelNotice(line);
    ASSERT_TRUE(open->take(out, 1000));
    EXPECT_EQ(out, "event: labels\ndata: {\"notice\":\"" + line + "\"}\n\n");
    auto later = hub.openStream();
    ASSERT_TRUE(later->take(out, 0));
    EXPECT_THAT(out, HasSubstr("\"label_notice\":\"" + line + "\""));
    hub.closeStream(open);
    hub.closeStream(later);
}

// A card's bar runs against what its test usually takes here: the records'
// median to begin with, then the median of the latest passes of that model's
// test. Failures (often a time-out) and other models do not count.
TEST_F(WebHub, ATestsTypicalTimeIsTheMedianOfItsLatestPasses)
{
    hub.seedTypical("GWM0202", 0x0102, 3300);
    EXPECT_EQ(hub.typicalMs("GWM0202", 0x0102), 3300);
    EXPECT_EQ(hub.typicalMs("GWM0101", 0x0102), 0) << "another model's test";
    auto ran = [&](const char *model, int ms, Outcome outcome) {
        Event done = test(EventKind::kTestFinished, 0, 0x0102, "ping-host", outcome);
        done.gateway.model = model;
        done.durationMs = ms;
        feed.onEvent(done);
    };
    ran("GWM0202", 3100, Outcome::kPass);
    ran("GWM0202", 13000, Outcome::kNoReply);
    ran("GWM0202", 3000, Outcome::kPass);
    ran("GWM0101", 9000, Outcome::kPass);
    EXPECT_EQ(hub.typicalMs("GWM0202", 0x0102), 3100) << "of 3300 (the records), 3100 and 3000";
    hub.seedTypical("GWM0202", 0x0102, 9999);
    EXPECT_EQ(hub.typicalMs("GWM0202", 0x0102), 3100) << "a seed never overrides what was seen";
    for (int i = 0; i < 40; ++i) {
        ran("GWM0202", 2000, Outcome::kPass);
    }
    EXPECT_EQ(hub.typicalMs("GWM0202", 0x0102), 2000) << "only the latest count";

    // The test in flight carries it to the page.
    Event started = test(EventKind::kTestStarted, 0, 0x0102, "ping-host");
    started.gateway.model = "GWM0202";
    feed.onEvent(started);
    EXPECT_THAT(station::web::slotJson(slot(0), station::unixMsNow()), HasSubstr("\"typical_ms\":2000"));
}

// One question about the gateways of slots 0 and 1 together.
Event gangEvent(EventKind kind, uint64_t promptId, catalogue::Operator op)
{
    Event e = event(kind, 0);
    e.promptId = promptId;
    e.gang = "st-20261210T113000Z-g" + std::to_string(promptId);
    e.prompt = op;
    e.code = op == catalogue::Operator::kPressButton ? 0x0603 : 0x0701;
    e.name = op == catalogue::Operator::kPressButton ? "button" : "led-power";
    e.question = op == catalogue::Operator::kPressButton
                     ? "press the buttons of A1 B1"
                     : "did the power LED light for two seconds on A1 B1? [y = all lit, or type the labels that "
                       "stayed dark]";
    e.countdownMs = op == catalogue::Operator::kPressButton ? 10000 : 0;
    e.members.resize(2);
    e.members[0].slot = 0;
    e.members[0].host = "10.213.0.2";
    e.members[0].label = "A1";
    e.members[0].mac = "02:47:57:01:01:00";
    e.members[1].slot = 1;
    e.members[1].host = "10.213.1.2";
    e.members[1].label = "B1";
    e.gateway = e.members[0];
    return e;
}

// Who signed in is said to every open page at once, and a page opened
// later finds it in its snapshot.
TEST_F(WebHub, ASignInIsToldToEveryPage)
{
    auto open = hub.openStream();
    std::string out;
    ASSERT_TRUE(open->take(out, 0));
    EXPECT_THAT(out, HasSubstr(",\"operator\":\"\"}"));
    hub.signIn("Zo\xc3\xab K.");
    out.clear();
    ASSERT_TRUE(open->take(out, 1000));
    EXPECT_EQ(out, "event: operator\ndata: {\"operator\":\"Zo\xc3\xab K.\"}\n\n");
    auto later = hub.openStream();
    out.clear();
    ASSERT_TRUE(later->take(out, 0));
    EXPECT_THAT(out, HasSubstr(",\"operator\":\"Zo\xc3\xab K.\"}"));
    hub.closeStream(open);
    hub.closeStream(later);
}

TEST_F(WebHub, AGangsQuestionIsOneObjectUntilAnsweredAndEveryMemberShowsIt)
{
    feed.onEvent(event(EventKind::kRunStarted, 0));
    feed.onEvent(event(EventKind::kRunStarted, 1));
    auto stream = hub.openStream();
    std::string out;
    ASSERT_TRUE(stream->take(out, 0));
    EXPECT_THAT(out, HasSubstr("],\"gangs\":[],")); // the snapshot has none open

    feed.onEvent(gangEvent(EventKind::kPromptNeeded, 42, catalogue::Operator::kLedLit));
    ASSERT_EQ(hub.gangs().size(), 1U);
    const auto gang = hub.gang(42);
    ASSERT_TRUE(gang);
    EXPECT_EQ(gang->gang, "st-20261210T113000Z-g42");
    ASSERT_EQ(gang->members.size(), 2U);
    EXPECT_EQ(gang->members[1].slot, 1);
    EXPECT_EQ(gang->members[1].address, "10.213.1.2:6666");
    EXPECT_FALSE(hub.gang(41));
    // Each member's card shows that it is in the question, and how many are.
    for (int id : {0, 1}) {
        ASSERT_TRUE(slot(id).prompt) << id;
        EXPECT_EQ(slot(id).prompt->id, 42U);
        EXPECT_EQ(slot(id).prompt->gang, "st-20261210T113000Z-g42");
        EXPECT_EQ(slot(id).prompt->members, 2);
    }
    EXPECT_THAT(station::web::slotJson(slot(1), station::unixMsNow()),
                HasSubstr(R"("gang":"st-20261210T113000Z-g42","members":2})"));
    ASSERT_TRUE(stream->take(out, 0));
    EXPECT_THAT(out, HasSubstr("event: slot\ndata: {\"id\":1,")); // the other member's card too
    EXPECT_THAT(out, HasSubstr("event: gangs\ndata: [{\"id\":\"42\",\"gang\":\"st-20261210T113000Z-g42\","
                               "\"kind\":\"led-lit\",\"code\":1793,\"name\":\"led-power\","));
    EXPECT_THAT(out, HasSubstr(R"("members":[{"slot":0,"label":"A1","address":"10.213.0.2:6666",)"
                               R"("mac":"02:47:57:01:01:00","replied":false,"pressed":false,"ended":false},)"
                               R"({"slot":1,"label":"B1")"));
    // A page that opens now gets it in its snapshot.
    auto late = hub.openStream();
    ASSERT_TRUE(late->take(out, 0));
    EXPECT_THAT(out, HasSubstr(",\"gangs\":[{\"id\":\"42\","));

    Event answered = gangEvent(EventKind::kPromptAnswered, 42, catalogue::Operator::kLedLit);
    answered.noSlots = {1};
    feed.onEvent(answered);
    EXPECT_TRUE(hub.gangs().empty());
    EXPECT_FALSE(slot(0).prompt);
    EXPECT_FALSE(slot(1).prompt);
    ASSERT_TRUE(stream->take(out, 0));
    EXPECT_THAT(out, HasSubstr("event: gangs\ndata: []\n\n"));
    hub.closeStream(stream);
    hub.closeStream(late);
}

TEST_F(WebHub, AButtonGangMarksEachPressAsItsReplyComes)
{
    feed.onEvent(event(EventKind::kRunStarted, 0));
    feed.onEvent(event(EventKind::kRunStarted, 1));
    const std::string gangId = "st-20261210T113000Z-g8";
    for (int id : {0, 1}) {
        Event started = test(EventKind::kTestStarted, id, 0x0603, "button");
        started.gang = gangId;
        feed.onEvent(started);
    }
    feed.onEvent(gangEvent(EventKind::kPromptNeeded, 8, catalogue::Operator::kPressButton));
    // A request that goes out after the question leaves it on the card.
    Event again = test(EventKind::kTestStarted, 1, 0x0603, "button");
    again.gang = gangId;
    feed.onEvent(again);
    ASSERT_TRUE(slot(1).prompt);

    Event pressed = test(EventKind::kTestFinished, 1, 0x0603, "button");
    pressed.gang = gangId;
    feed.onEvent(pressed);
    auto gang = hub.gang(8);
    ASSERT_TRUE(gang);
    EXPECT_FALSE(gang->members[0].replied);
    EXPECT_TRUE(gang->members[1].replied);
    EXPECT_TRUE(gang->members[1].pressed);
    EXPECT_FALSE(slot(1).prompt); // done: its card no longer waits
    EXPECT_TRUE(slot(0).prompt);
    EXPECT_THAT(hub.gangsJson(station::unixMsNow()), HasSubstr(R"("countdown_ms":10000,)"));

    Event missed = test(EventKind::kTestFinished, 0, 0x0603, "button", Outcome::kFail);
    missed.gang = gangId;
    feed.onEvent(missed);
    gang = hub.gang(8);
    ASSERT_TRUE(gang);
    EXPECT_TRUE(gang->members[0].replied);
    EXPECT_FALSE(gang->members[0].pressed);
    // A reply of another gang's step changes nothing.
    Event other = test(EventKind::kTestFinished, 0, 0x0603, "button");
    other.gang = "st-20261210T113000Z-g9";
    feed.onEvent(other);
    EXPECT_FALSE(hub.gang(8)->members[0].pressed);

    feed.onEvent(gangEvent(EventKind::kPromptAnswered, 8, catalogue::Operator::kPressButton));
    EXPECT_FALSE(hub.gang(8));
}

TEST_F(WebHub, AGangsQuestionLeftOpenByAStopGoesWhenNoneOfItsGatewaysRuns)
{
    std::string error;
    ASSERT_TRUE(hub.reserve({0, 1}, error));
    feed.onEvent(gangEvent(EventKind::kPromptNeeded, 5, catalogue::Operator::kAllBlinking));
    // One member's run ends (its connection gone for good): the question
    // stays for the other.
    Event end = event(EventKind::kRunFinished, 0);
    end.runOutcome = RunOutcome::kConnectionLost;
    feed.onEvent(end);
    auto gang = hub.gang(5);
    ASSERT_TRUE(gang);
    EXPECT_TRUE(gang->members[0].ended);
    EXPECT_FALSE(gang->members[1].ended);
    // Stopped: the runner releases the rest, and the question goes.
    hub.release({1}, "stopped");
    EXPECT_FALSE(hub.gang(5));
    EXPECT_FALSE(slot(1).prompt);
}

// serve --scan: a card whose label waits for the desk says so; the
// question takes its place at its turn, and the serial once it is scanned.
TEST_F(WebHub, ACardWaitsForItsLabelThenAsksForItThenShowsItsSerial)
{
    hub.askForLabels();
    feed.onEvent(event(EventKind::kRunStarted, 0));
    Event given = event(EventKind::kRunStarted, 1);
    given.serial = "GW00000007"; // --serial: nothing to scan
    feed.onEvent(given);
    EXPECT_EQ(slot(0).message, "waits for its label");
    EXPECT_EQ(slot(1).message, "");
    EXPECT_EQ(slot(1).serial(), "GW00000007");
    Event ask = event(EventKind::kSerialNeeded, 0);
    ask.promptId = 9;
    ask.question = "scan the label of A1 (10.213.0.2:6666)";
    feed.onEvent(ask);
    EXPECT_EQ(slot(0).message, "");
    ASSERT_TRUE(slot(0).scan);
    EXPECT_EQ(slot(0).scan->id, 9U);
    Event scanned = event(EventKind::kSerialGiven, 0);
    scanned.serial = "GW00000001";
    feed.onEvent(scanned);
    EXPECT_FALSE(slot(0).scan);
    EXPECT_EQ(slot(0).serial(), "GW00000001");
    EXPECT_THAT(station::web::slotJson(slot(0), 0), testing::HasSubstr("\"serial\":\"GW00000001\",\"scan\":null"));
}

TEST_F(WebHub, ACardOfAStationThatScansNoLabelsNeverWaitsForOne)
{
    feed.onEvent(event(EventKind::kRunStarted, 0));
    EXPECT_EQ(slot(0).message, "");
}

TEST_F(WebHub, EventsOfUnknownSlotsAreIgnored)
{
    feed.onEvent(event(EventKind::kRunStarted, 2));
    feed.onEvent(event(EventKind::kRunStarted, -1));
    EXPECT_EQ(slot(0).state, SlotState::kIdle);
    EXPECT_EQ(slot(1).state, SlotState::kIdle);
}

TEST_F(WebHub, ASlotRunsOnceAtATime)
{
    std::string error;
    ASSERT_TRUE(hub.reserve({0}, error));
    EXPECT_EQ(slot(0).state, SlotState::kRunning);
    EXPECT_FALSE(hub.reserve({1, 0}, error));
    EXPECT_THAT(error, HasSubstr("slot 0 is running"));
    EXPECT_EQ(slot(1).state, SlotState::kIdle); // nothing of a refused start is kept
    EXPECT_FALSE(hub.reserve({5}, error));
    EXPECT_FALSE(hub.reserve({}, error));
    EXPECT_THAT(hub.idleSlots(), ElementsAre(1));
    // A run that ended without its final event does not leave the slot stuck.
    hub.release({0}, "the run ended");
    EXPECT_EQ(slot(0).state, SlotState::kIdle);
    EXPECT_EQ(slot(0).message, "the run ended");
    // A slot that finished properly keeps its outcome.
    ASSERT_TRUE(hub.reserve({0}, error));
    Event end = event(EventKind::kRunFinished, 0);
    end.runOutcome = RunOutcome::kFail;
    feed.onEvent(end);
    hub.release({0}, "the run ended");
    EXPECT_EQ(slot(0).state, SlotState::kFail);
}

TEST_F(WebHub, AStreamStartsWithASnapshotThenGetsEachChange)
{
    auto stream = hub.openStream();
    ASSERT_TRUE(stream);
    std::string out;
    ASSERT_TRUE(stream->take(out, 0));
    EXPECT_THAT(out, StartsWith("event: snapshot\ndata: {\"token_required\":false,\"slots\":[{\"id\":0,"));
    EXPECT_THAT(out, HasSubstr("\"label\":\"B1\""));
    ASSERT_TRUE(stream->take(out, 0));
    EXPECT_EQ(out, ""); // nothing new
    feed.onEvent(event(EventKind::kRunStarted, 1));
    ASSERT_TRUE(stream->take(out, 0));
    EXPECT_THAT(out, StartsWith("event: slot\ndata: {\"id\":1,"));
    EXPECT_THAT(out, HasSubstr("\"state\":\"running\""));
    EXPECT_THAT(out, testing::EndsWith("\n\n"));
    hub.closeStream(stream);
    EXPECT_EQ(hub.streamCount(), 0U);
}

TEST_F(WebHub, AWaitingStreamWakesOnAnEvent)
{
    auto stream = hub.openStream();
    std::string out;
    stream->take(out, 0);
    std::thread engine([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        feed.onEvent(event(EventKind::kRunStarted, 0));
    });
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(stream->take(out, 10000));
    engine.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_THAT(out, HasSubstr("\"state\":\"running\""));
    hub.close();
    EXPECT_FALSE(stream->take(out, 10000)); // closing ends the stream at once
}

TEST_F(WebHub, APageThatReadsNothingNeverHoldsTheEngineUp)
{
    auto stream = hub.openStream(); // never read
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < Hub::kMaxQueued * 3; ++i) {
        feed.onEvent(test(EventKind::kTestStarted, 0, 0x0001, "mac"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    std::string out;
    EXPECT_FALSE(stream->take(out, 0)); // it lost its stream; its browser reconnects
    hub.closeStream(stream);
    EXPECT_TRUE(hub.openStream()); // and gets a new one
}

TEST_F(WebHub, StreamsAreLimited)
{
    std::vector<std::shared_ptr<Hub::Stream>> open;
    for (size_t i = 0; i < Hub::kMaxStreams; ++i) {
        open.push_back(hub.openStream());
        ASSERT_TRUE(open.back());
    }
    EXPECT_FALSE(hub.openStream());
    hub.closeStream(open.back());
    EXPECT_TRUE(hub.openStream());
}

} // namespace
