// The line's rules at the start gate, against real records written by the
// station's own records writer: a unit's failed runs (by serial number, or
// by MAC without one), the station's last golden run, the gate that combines
// them with the MES, and the engine refusing units as the records say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "engine/engine.h"
#include "eventRecorder.h"
#include "eventScript.h"
#include "fakeGateway.h"
#include "front/unitGate.h"
#include "records/records.h"
#include "records/rules.h"
#include "recordsDb.h"
#include "sandbox.h"
#include "text/text.h"

namespace {

using sandbox::EventScript;
using sandbox::TestStep;
using station::Admission;
using station::Outcome;
using station::RunOutcome;
using station::UnitAtGate;
using Action = Admission::Action;
using testing::HasSubstr;

constexpr int64_t kT0 = 1797494400000; // 2026-12-17T08:00:00Z
constexpr int64_t kHour = 3600000;
constexpr const char *kGolden1 = "GW00000001";
constexpr const char *kGolden2 = "GW00000002";

// A run as the records keep it, written through the station's records.
struct PastRun {
    std::string station;
    int64_t atMs;
    std::string mac;
    std::string serial;
    RunOutcome outcome = RunOutcome::kPass;
    bool golden = false;
    bool partial = false; // a test left out (--only): not the whole plan
    bool finished = true; // false: still going, or its station died
};

// Writes the runs through the records writer, one batch each; their run ids,
// in order ("<station>-<time>-0").
std::vector<std::string> record(const std::string &dir, const std::vector<PastRun> &runs)
{
    std::string error;
    auto sink = station::openRecords(dir, error);
    EXPECT_NE(sink, nullptr) << error;
    std::vector<std::string> ids;
    if (!sink) {
        return ids;
    }
    for (const PastRun &r : runs) {
        EventScript s(*sink, r.station, r.atMs);
        s.startBatch(1);
        s.serial(0, r.serial);
        s.golden(0, r.golden);
        ids.push_back(s.startRun(0, "10.0.0.2", "A1"));
        s.planKnown(0, "GWM0101", {0x0005, 0x0001, 0x0002, 0x0101});
        s.test(0, {.code = 0x0005, .outcome = Outcome::kPass});
        s.learnMac(0, r.mac);
        s.test(0, {.code = 0x0001, .outcome = r.mac.empty() ? Outcome::kNoReply : Outcome::kPass});
        const bool gated = r.outcome == RunOutcome::kHeld || r.outcome == RunOutcome::kScrapped ||
                           r.outcome == RunOutcome::kAttemptsExhausted || r.outcome == RunOutcome::kGoldenDue;
        const Outcome rest = gated                               ? Outcome::kNotRun
                             : r.outcome == RunOutcome::kFail    ? Outcome::kFail
                             : r.outcome == RunOutcome::kNoReply ? Outcome::kNoReply
                             : r.outcome == RunOutcome::kStopped ? Outcome::kNotRun
                                                                 : Outcome::kPass;
        s.test(0, {.code = 0x0002, .outcome = r.partial ? Outcome::kSkipped : Outcome::kPass});
        s.test(0, {.code = 0x0101, .outcome = rest});
        if (r.finished) {
            s.finishRun(0, r.outcome);
        }
        s.finishBatch();
    }
    return ids;
}

std::shared_ptr<const station::Profile> profileOf(const std::string &text)
{
    std::vector<std::string> errors;
    auto profile = station::readProfile(text, "line.toml", errors);
    EXPECT_TRUE(profile) << testing::PrintToString(errors);
    return profile ? std::make_shared<const station::Profile>(*profile) : nullptr;
}

UnitAtGate unitAt(const std::string &mac, const std::string &serial, int pass = 1)
{
    UnitAtGate unit;
    unit.runId = "st1-20261217T180000Z-0";
    unit.gateway.model = "GWM0101";
    unit.gateway.mac = mac;
    unit.serial = serial;
    unit.pass = pass;
    return unit;
}

// Each test in the sandbox, its records in directories of their own.
class Rules : public sandbox::SandboxTest {
protected:
    std::string newDir() { return sandbox::scratchDir() + "/records-" + std::to_string(++dirs_); }

private:
    int dirs_ = 0;
};
using LineRules = Rules;
using UnitGate = Rules;

std::vector<std::string> idsOf(const std::vector<station::records::RunRow> &runs)
{
    std::vector<std::string> ids;
    for (const auto &run : runs) {
        ids.push_back(run.id);
    }
    return ids;
}

// A unit's failed runs are its own: found by its serial number (every
// station writing these records), or by its MAC when it has none; a pass,
// a run stopped at the gate or by the person, and golden runs are no
// failed attempt.
TEST_F(LineRules, AUnitsFailedRunsAreFoundBySerialOrByMac)
{
    const std::string dir = newDir();
    const std::string mac1 = "02:47:57:00:00:01";
    const std::string mac2 = "02:47:57:00:00:02";
    // clang-format off
    const auto ids = record(dir, {
        {"st1", kT0,             mac1, "GW00000005", RunOutcome::kFail},               // 0
        {"st2", kT0 + 1 * kHour, mac1, "GW00000005", RunOutcome::kNoReply},            // 1
        {"st1", kT0 + 2 * kHour, mac1, "GW00000005", RunOutcome::kPass},               // 2
        {"st1", kT0 + 3 * kHour, mac1, "GW00000005", RunOutcome::kHeld},               // 3
        {"st1", kT0 + 4 * kHour, mac1, "GW00000005", RunOutcome::kConnectionLost},     // 4
        {"st1", kT0 + 5 * kHour, mac1, "",           RunOutcome::kFail},               // 5
        {"st1", kT0 + 6 * kHour, mac2, "GW00000006", RunOutcome::kFail},               // 6
        {"st1", kT0 + 7 * kHour, mac1, kGolden1,     RunOutcome::kFail, true},         // 7
        {"st1", kT0 + 8 * kHour, mac1, "GW00000005", RunOutcome::kStopped},            // 8
        {"st1", kT0 + 9 * kHour, mac1, "GW00000005", RunOutcome::kAttemptsExhausted},  // 9
        {"st1", kT0 + 10 * kHour, mac1, "GW00000005", RunOutcome::kFail, false, false, false}, // 10: unfinished
    });
    // clang-format on
    ASSERT_EQ(ids.size(), 11U);
    struct Case {
        station::records::UnitKey unit;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {{mac1, "GW00000005"}, {ids[0], ids[1], ids[4]}},
        {{"", "GW00000005"}, {ids[0], ids[1], ids[4]}},
        {{mac1, ""}, {ids[0], ids[1], ids[4], ids[5]}},
        {{mac2, "GW00000006"}, {ids[6]}},
        {{"02:47:57:00:00:03", ""}, {}},
        {{"", ""}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.unit.mac + " " + c.unit.serial);
        std::vector<station::records::RunRow> runs;
        std::string error;
        ASSERT_TRUE(station::records::findFailedRuns(dir, c.unit, runs, error)) << error;
        EXPECT_EQ(idsOf(runs), c.found);
    }
    std::vector<station::records::RunRow> runs;
    std::string error;
    EXPECT_TRUE(station::records::findFailedRuns(newDir(), {mac1, ""}, runs, error)) << "no records yet";
    EXPECT_TRUE(runs.empty());
}

// Whether the station's golden unit is due: its last golden run here that
// ended must have passed its whole plan within golden_every_h hours.
TEST_F(LineRules, TheGoldenUnitIsDueUnlessTheLastGoldenRunHerePassedItsWholePlanInTime)
{
    const std::string mac = "02:47:57:00:00:01";
    const int64_t now = kT0 + 10 * kHour; // 18:00
    struct Case {
        const char *name;
        std::vector<PastRun> runs;
        bool due;
        std::string why; // the whole of it, or "" when not due
    };
    // clang-format off
    const Case cases[] = {
        {"none yet", {}, true, "no golden unit passed on this station in the last 8 h"},
        {"passed 5 h ago", {{"st1", kT0 + 5 * kHour, mac, kGolden1, RunOutcome::kPass, true}}, false, ""},
        {"passed 9 h ago", {{"st1", kT0 + 1 * kHour, mac, kGolden1, RunOutcome::kPass, true}}, true,
         "no golden unit passed on this station in the last 8 h (the last: GW00000001, 2026-12-17 09:00)"},
        {"passed at another station", {{"st2", kT0 + 9 * kHour, mac, kGolden1, RunOutcome::kPass, true}}, true,
         "no golden unit passed on this station in the last 8 h"},
        {"a production unit is no proof", {{"st1", kT0 + 9 * kHour, mac, "GW00000005", RunOutcome::kPass}}, true,
         "no golden unit passed on this station in the last 8 h"},
        {"passed, then failed",
         {{"st1", kT0 + 5 * kHour, mac, kGolden1, RunOutcome::kPass, true},
          {"st1", kT0 + 6 * kHour, mac, kGolden2, RunOutcome::kFail, true}}, true,
         "the last golden run failed (GW00000002, 2026-12-17 14:00)"},
        {"passed, then passed part of its plan",
         {{"st1", kT0 + 5 * kHour, mac, kGolden1, RunOutcome::kPass, true},
          {"st1", kT0 + 6 * kHour, mac, kGolden1, RunOutcome::kPass, true, true}}, true,
         "the last golden run passed only part of this station's plan (1 test not run) (GW00000001, 2026-12-17 "
         "14:00)"},
        {"passed, then stopped",
         {{"st1", kT0 + 5 * kHour, mac, kGolden1, RunOutcome::kPass, true},
          {"st1", kT0 + 6 * kHour, mac, kGolden1, RunOutcome::kStopped, true}}, true,
         "the last golden run was stopped (GW00000001, 2026-12-17 14:00)"},
        {"failed, then passed",
         {{"st1", kT0 + 5 * kHour, mac, kGolden1, RunOutcome::kFail, true},
          {"st1", kT0 + 6 * kHour, mac, kGolden2, RunOutcome::kPass, true}}, false, ""},
        {"passed, then one still going",
         {{"st1", kT0 + 5 * kHour, mac, kGolden1, RunOutcome::kPass, true},
          {"st1", kT0 + 9 * kHour, mac, kGolden1, RunOutcome::kFail, true, false, false}}, false, ""},
    };
    // clang-format on
    const auto profile = profileOf("[line]\ngolden = [\"GW00000001\", \"GW00000002\"]\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = newDir();
        if (!c.runs.empty()) {
            record(dir, c.runs);
        }
        const station::GoldenStatus status = station::goldenStatus(profile.get(), dir, "st1", now);
        EXPECT_TRUE(status.required);
        EXPECT_EQ(status.due, c.due);
        EXPECT_EQ(status.why, c.why);
        if (c.due) {
            EXPECT_EQ(status.message, "golden unit due: " + c.why + "; test one of GW00000001, GW00000002 first");
            EXPECT_EQ(status.goodUntil, "");
        } else {
            EXPECT_EQ(status.message, "");
            ASSERT_TRUE(status.last.has_value());
            EXPECT_EQ(status.goodUntil, station::isoTime(*station::unixMsOfIso(status.last->finished) + 8 * kHour));
        }
    }
    // A golden run that left out what this station leaves out of every
    // unit's plan (sysversion, --skip) passed the station's whole plan.
    {
        const std::string dir = newDir();
        record(dir, {{"st1", kT0 + 6 * kHour, mac, kGolden1, RunOutcome::kPass, true, true}});
        EXPECT_TRUE(station::goldenStatus(profile.get(), dir, "st1", now).due);
        EXPECT_FALSE(station::goldenStatus(profile.get(), dir, "st1", now, {{}, {0x0002}}).due);
        EXPECT_FALSE(station::goldenStatus(profile.get(), dir, "st1", now, {{0x0001, 0x0005}, {}}).due);
        EXPECT_TRUE(station::goldenStatus(profile.get(), dir, "st1", now, {{0x0002}, {}}).due);
    }
    // A profile without golden units asks for none.
    const auto none = profileOf("[line]\nmax_attempts = 3\n");
    EXPECT_FALSE(station::goldenStatus(none.get(), newDir(), "st1", now).required);
    EXPECT_FALSE(station::goldenStatus(nullptr, newDir(), "st1", now).due);
    // Records that cannot be read prove no fixture.
    const std::string broken = newDir();
    sandbox::writeFile(broken + "/records.db", "not a database, but long enough to be read as one's header....");
    const station::GoldenStatus unread = station::goldenStatus(profile.get(), broken, "st1", now);
    EXPECT_TRUE(unread.due);
    EXPECT_THAT(unread.why, HasSubstr("this station's golden runs cannot be read"));
}

// Nothing to ask, no gate: the engine then asks nobody.
TEST_F(UnitGate, WithoutRulesOrAMesThereIsNoGate)
{
    const auto mes = [](const UnitAtGate &, const std::string &) { return Admission{}; };
    struct Case {
        const char *profile; // "" for none
        bool withMes;
        bool gate;
    };
    const Case cases[] = {
        {"", false, false},
        {"[line]\nserial = \"^GW[0-9]{8}$\"\n", false, false},
        {"", true, true},
        {"[line]\nmax_attempts = 2\n", false, true},
        {"[line]\ngolden = [\"GW00000001\"]\n", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profile);
        station::UnitGateOptions o;
        o.profile = *c.profile != 0 ? profileOf(c.profile) : nullptr;
        o.recordsDir = newDir();
        o.station = "st1";
        if (c.withMes) {
            o.mes = mes;
        }
        EXPECT_EQ(static_cast<bool>(station::unitGate(o)), c.gate);
    }
}

// A unit that has failed max_attempts runs is refused before its plan,
// named with its latest runs; one with fewer goes, and so does one the
// station cannot name (no MAC, no serial number).
TEST_F(UnitGate, AUnitThatFailedMaxAttemptsRunsIsRefusedNamingThem)
{
    const std::string dir = newDir();
    const std::string mac5 = "02:47:57:00:00:05";
    const std::string mac6 = "02:47:57:00:00:06";
    const auto ids = record(dir, {
                                     {"st1", kT0, mac5, "GW00000005", RunOutcome::kFail},
                                     {"st2", kT0 + 1 * kHour, mac5, "GW00000005", RunOutcome::kFail},
                                     {"st1", kT0 + 2 * kHour, mac5, "GW00000005", RunOutcome::kNoReply},
                                     {"st1", kT0 + 3 * kHour, mac5, "GW00000005", RunOutcome::kFail},
                                     {"st1", kT0 + 4 * kHour, mac6, "GW00000006", RunOutcome::kFail},
                                     {"st1", kT0 + 5 * kHour, mac6, "GW00000006", RunOutcome::kHeld},
                                 });
    ASSERT_EQ(ids.size(), 6U);
    struct Case {
        int max;
        UnitAtGate unit;
        Action action;
        std::string message;
    };
    const std::string four = "failed 4 runs already (max_attempts 3): " + ids[1] + " at st2 2026-12-17 09:00, " +
                             ids[2] + " at st1 2026-12-17 10:00, " + ids[3] +
                             " at st1 2026-12-17 11:00 (and 1 earlier)";
    const Case cases[] = {
        {3, unitAt(mac5, "GW00000005"), Action::kAttemptsExhausted, four},
        {3, unitAt("", "GW00000005"), Action::kAttemptsExhausted, four},
        {4, unitAt(mac5, "GW00000005"), Action::kAttemptsExhausted,
         "failed 4 runs already (max_attempts 4): " + ids[1] + " at st2 2026-12-17 09:00, " + ids[2] +
             " at st1 2026-12-17 10:00, " + ids[3] + " at st1 2026-12-17 11:00 (and 1 earlier)"},
        {1, unitAt(mac6, "GW00000006"), Action::kAttemptsExhausted,
         "failed 1 run already (max_attempts 1): " + ids[4] + " at st1 2026-12-17 12:00"},
        {5, unitAt(mac5, "GW00000005"), Action::kGo, ""},
        {2, unitAt(mac6, "GW00000006"), Action::kGo, ""}, // held is no failed attempt
        {1, unitAt("", ""), Action::kGo, ""},
        {1, unitAt("02:47:57:00:00:07", "GW00000007"), Action::kGo, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.max) + " " + c.unit.serial);
        station::UnitGateOptions o;
        o.profile = profileOf("[line]\nmax_attempts = " + std::to_string(c.max) + "\n");
        o.recordsDir = dir;
        o.station = "st1";
        const auto gate = station::unitGate(o);
        ASSERT_TRUE(gate);
        const Admission word = gate(c.unit);
        EXPECT_EQ(word.action, c.action);
        EXPECT_EQ(word.message, c.message);
        EXPECT_EQ(word.mesAction, "");
    }
}

// The golden unit comes first: a fixture not proven tests no production
// unit, whatever its attempts or the MES. A golden unit always goes, and
// once one has passed here the attempts are counted.
TEST_F(UnitGate, AGoldenUnitDueComesFirstAndAGoldenUnitAlwaysGoes)
{
    const std::string dir = newDir();
    const std::string mac5 = "02:47:57:00:00:05";
    const std::string macG = "02:47:57:00:00:10";
    record(dir, {{"st1", kT0, mac5, "GW00000005", RunOutcome::kFail},
                 {"st1", kT0 + kHour, macG, kGolden1, RunOutcome::kFail}}); // before it was made golden
    int mesAsked = 0;
    station::UnitGateOptions o;
    o.profile = profileOf("[line]\nmax_attempts = 1\ngolden = [\"GW00000001\"]\ngolden_every_h = 4\n");
    o.recordsDir = dir;
    o.station = "st1";
    int64_t now = kT0 + 2 * kHour;
    o.nowMs = [&now] { return now; };
    const auto withoutMes = station::unitGate(o);
    o.mes = [&](const UnitAtGate &, const std::string &) {
        ++mesAsked;
        return Admission{Action::kGo, "", "go"};
    };
    const auto withMes = station::unitGate(o);
    const std::string due =
        "golden unit due: no golden unit passed on this station in the last 4 h; test GW00000001 first";
    for (const auto &gate : {withoutMes, withMes}) {
        const Admission production = gate(unitAt(mac5, "GW00000005"));
        EXPECT_EQ(production.action, Action::kGoldenDue);
        EXPECT_EQ(production.message, due);
        UnitAtGate golden = unitAt(macG, kGolden1);
        EXPECT_EQ(gate(golden).action, Action::kGo) << "known golden by the profile";
        golden.golden = true;
        golden.serial = "";
        EXPECT_EQ(gate(golden).action, Action::kGo) << "known golden by the engine";
    }
    EXPECT_EQ(mesAsked, 0);

    // The golden unit passes its whole plan here: production units are
    // judged by their attempts again, until golden_every_h has passed.
    record(dir, {{"st1", kT0 + 2 * kHour, macG, kGolden1, RunOutcome::kPass, true}});
    now = kT0 + 3 * kHour;
    const Admission word = withoutMes(unitAt(mac5, "GW00000005"));
    EXPECT_EQ(word.action, Action::kAttemptsExhausted);
    EXPECT_THAT(word.message, HasSubstr("failed 1 run already (max_attempts 1)"));
    EXPECT_EQ(withoutMes(unitAt("02:47:57:00:00:08", "GW00000008")).action, Action::kGo);
    now = kT0 + 7 * kHour;
    EXPECT_EQ(withoutMes(unitAt("02:47:57:00:00:08", "GW00000008")).action, Action::kGoldenDue);
}

// With a MES, the MES decides a unit the station's fixture may test: it is
// told the attempts found, and its word stands (a go for a unit past its
// attempts, a hold for a fresh one); after a pass it is asked alone.
TEST_F(UnitGate, WithAMesTheMesDecidesToldTheAttemptsFound)
{
    const std::string dir = newDir();
    const std::string mac5 = "02:47:57:00:00:05";
    const auto ids = record(dir, {{"st1", kT0, mac5, "GW00000005", RunOutcome::kFail},
                                  {"st2", kT0 + kHour, mac5, "GW00000005", RunOutcome::kNoReply},
                                  {"st1", kT0 + 2 * kHour, mac5, "GW00000005", RunOutcome::kPass}});
    std::vector<std::pair<int, std::string>> asked;
    Admission answer{Action::kGo, "released by quality", "go"};
    station::UnitGateOptions o;
    o.profile = profileOf("[line]\nmax_attempts = 2\n");
    o.recordsDir = dir;
    o.station = "st1";
    o.mes = [&](const UnitAtGate &unit, const std::string &attempts) {
        asked.emplace_back(unit.pass, attempts);
        return answer;
    };
    const auto gate = station::unitGate(o);
    Admission word = gate(unitAt(mac5, "GW00000005"));
    EXPECT_EQ(word.action, Action::kGo);
    EXPECT_EQ(word.message, "released by quality");
    EXPECT_EQ(word.mesAction, "go");
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].second, "{\"failed\":2,\"max\":2,\"runs\":[{\"run_id\":\"" + ids[0] +
                                   "\",\"station\":\"st1\",\"started\":\"2026-12-17T08:00:00.000Z\",\"finished\":"
                                   "\"2026-12-17T08:00:00.040Z\",\"outcome\":\"fail\"},{\"run_id\":\"" +
                                   ids[1] +
                                   "\",\"station\":\"st2\",\"started\":\"2026-12-17T09:00:00.000Z\",\"finished\":"
                                   "\"2026-12-17T09:00:00.040Z\",\"outcome\":\"no-reply\"}]}");

    answer = Admission{Action::kHold, "wait for the rework", "hold"};
    word = gate(unitAt("02:47:57:00:00:09", "GW00000009", 1));
    EXPECT_EQ(word.action, Action::kHold);
    EXPECT_EQ(word.mesAction, "hold");
    EXPECT_EQ(asked.back().second, "{\"failed\":0,\"max\":2,\"runs\":[]}");

    answer = Admission{Action::kRerun, "", "rerun"};
    word = gate(unitAt(mac5, "GW00000005", 2));
    EXPECT_EQ(word.action, Action::kRerun);
    EXPECT_EQ(asked.back().first, 2);
    EXPECT_EQ(asked.size(), 3U);
}

// Records that cannot be read hold no unit back on its attempts (the line's
// report finds them later); the unit goes, and the person is told what was
// not counted.
TEST_F(UnitGate, AttemptsThatCannotBeReadAreSaidAndTheUnitGoes)
{
    const std::string broken = newDir();
    sandbox::writeFile(broken + "/records.db", "not a database, but long enough to be read as one's header....");
    station::UnitGateOptions o;
    o.profile = profileOf("[line]\nmax_attempts = 2\n");
    o.recordsDir = broken;
    o.station = "st1";
    const Admission word = station::unitGate(o)(unitAt("02:47:57:00:00:05", "GW00000005"));
    EXPECT_EQ(word.action, Action::kGo);
    EXPECT_THAT(word.message, testing::StartsWith("attempts counted without all the line's records (0 failed of "
                                                  "max_attempts 2): the records could not be read: "));
}

// The engine with the station's real records and this gate: the rules read
// what the station itself recorded a moment before, the batch's own runs
// included.
TEST_F(UnitGate, TheEngineRefusesUnitsAsTheRecordsSay)
{
    const std::string dir = newDir();
    std::string error;
    auto records = station::openRecords(dir, error);
    ASSERT_NE(records, nullptr) << error;
    sandbox::FakeGateway gw("gwm0101\n");
    const auto profile = profileOf("[line]\nmax_attempts = 2\ngolden = [\"GW00000001\"]\n");
    station::UnitGateOptions g;
    g.profile = profile;
    g.recordsDir = dir;
    g.station = "st1";
    g.records = records.get();
    const auto gate = station::unitGate(g);

    int batch = 0;
    // One unit's run in a batch of its own; its run's end.
    const auto runUnit = [&](const std::string &serial, bool wanFails) {
        gw.set(0x0101, {sandbox::Answer{.payload = sandbox::Bytes{static_cast<uint8_t>(wanFails ? 1 : 0)}}});
        station::RunOptions o;
        o.op = station::OperatorMode::kYes;
        o.marginMs = 0;
        o.station = "st1";
        o.batchId = "st1-b" + std::to_string(++batch);
        o.profile = profile;
        o.admitUnit = gate;
        station::OperatorDesk desk;
        sandbox::EventRecorder rec;
        station::Engine engine(o, desk);
        engine.subscribe(&rec);
        engine.subscribe(records.get());
        station::Target target = gw.target("A1");
        target.serial = serial;
        engine.run({target});
        return rec.of(station::EventKind::kRunFinished).at(0);
    };

    station::Event end = runUnit("GW00000005", false);
    EXPECT_EQ(end.runOutcome, RunOutcome::kGoldenDue);
    EXPECT_THAT(end.message, HasSubstr("test GW00000001 first"));
    end = runUnit(kGolden1, false);
    EXPECT_EQ(end.runOutcome, RunOutcome::kPass) << end.message;
    EXPECT_TRUE(end.golden);
    EXPECT_EQ(runUnit("GW00000005", true).runOutcome, RunOutcome::kFail);
    EXPECT_EQ(runUnit("GW00000005", true).runOutcome, RunOutcome::kFail);
    end = runUnit("GW00000005", false);
    EXPECT_EQ(end.runOutcome, RunOutcome::kAttemptsExhausted);
    EXPECT_THAT(end.message, testing::MatchesRegex("failed 2 runs already \\(max_attempts 2\\): st1-b3-0 at st1 "
                                                   "[0-9-]+ [0-9:]+, st1-b4-0 at st1 [0-9-]+ [0-9:]+"));
    records->flush();
    EXPECT_EQ(sandbox::recordsQuery(dir, "SELECT id, outcome, golden FROM runs ORDER BY started, id"),
              (std::vector<sandbox::DbRow>{{"st1-b1-0", "golden-due", "0"},
                                           {"st1-b2-0", "pass", "1"},
                                           {"st1-b3-0", "fail", "0"},
                                           {"st1-b4-0", "fail", "0"},
                                           {"st1-b5-0", "attempts-exhausted", "0"}}));
}

} // namespace
