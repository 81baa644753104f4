// The factory's MES end to end: gwtest run on gwsim boards talking to a real
// receiver that checks every signature with its own HMAC. The start gate
// holds one unit and lets the other go; every event arrives signed, each
// once after the receiver drops repeats by webhook-id; and a station killed
// while the MES is away sends what waited at its next start, in order. And
// the line's rules without a MES: no production unit before the golden one
// has passed, and no fourth try of a unit that failed three times.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jansson.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>

#include "command.h"
#include "gwsimProcess.h"
#include "mesReceiver.h"
#include "recordsDb.h"
#include "sandbox.h"
#include "serviceProcess.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// "whsec_" and the base64 of a 32-byte key.
constexpr const char *kSecret = "whsec_Z3d0ZXN0J3MgTUVTIGtleTogMzIgYnl0ZXMgbG9uZyE=";

// A member of an event's body (or of its data), as text; "" when absent.
std::string field(const std::string &body, const char *key, bool inData = true)
{
    json_t *root = json_loads(body.c_str(), 0, nullptr);
    if (root == nullptr) {
        return "";
    }
    json_t *where = inData ? json_object_get(root, "data") : root;
    const json_t *value = json_object_get(where, key);
    std::string text = json_is_string(value)    ? json_string_value(value)
                       : json_is_integer(value) ? std::to_string(json_integer_value(value))
                       : json_is_array(value)   ? std::to_string(json_array_size(value))
                                                : "";
    json_decref(root);
    return text;
}

class MesEnd2End : public sandbox::SandboxTest {
protected:
    void SetUpSandbox() override
    {
        sandbox::privateRunDir();
        const std::string scratch = sandbox::scratchDir();
        dir_ = scratch + "/records";
        secretFile_ = scratch + "/mes.secret";
        std::ofstream(secretFile_) << kSecret << "\n";
        receiver_ = std::make_unique<sandbox::MesReceiver>(kSecret, scratch + "/mes");
        ASSERT_TRUE(receiver_->start());
    }

    // gwtest run's arguments for these boards (A, B, ...), each with its
    // serial number, the MES and the records.
    std::vector<std::string> runArgs(const std::vector<sandbox::GwsimInstance *> &boards, bool gate)
    {
        std::vector<std::string> args{"run"};
        for (size_t i = 0; i < boards.size(); ++i) {
            args.push_back(boards[i]->address() + "=" + std::string(1, static_cast<char>('A' + i)));
        }
        for (size_t i = 0; i < boards.size(); ++i) {
            args.insert(args.end(), {"--serial", std::string(1, static_cast<char>('A' + i)) + "=GW0000000" +
                                                     std::to_string(i + 1)});
        }
        args.insert(args.end(), {"--only", "sysversion,wan", "--operator", "yes", "--records", dir_, "--station", "e2e",
                                 "--mes", receiver_->url(), "--mes-secret-file", secretFile_});
        if (gate) {
            args.push_back("--mes-gate");
        }
        return args;
    }

    std::string dir_;
    std::string secretFile_;
    std::unique_ptr<sandbox::MesReceiver> receiver_;
};

TEST_F(MesEnd2End, TheGateHoldsOneUnitTestsTheOtherAndEveryEventArrivesSignedOnce)
{
    sandbox::GwsimInstance a;
    sandbox::GwsimInstance b;
    ASSERT_TRUE(a.launch("GWM0404", "eth0.mac = 02:47:57:00:00:11\n")) << a.failure();
    ASSERT_TRUE(b.launch("GWM0404", "eth0.mac = 02:47:57:00:00:21\n")) << b.failure();
    ASSERT_TRUE(a.waitReady()) << a.failure();
    ASSERT_TRUE(b.waitReady()) << b.failure();
    // The first unit to reach the gate is held; every other question gets go.
    receiver_->script({{.status = 200,
                        .body = R"({"action": "hold", "message": "rework: a screw is missing"})",
                        .type = "unit.ready",
                        .times = 1}},
                      {.status = 200, .body = R"({"action": "go"})"});

    sandbox::ServiceProcess station;
    ASSERT_TRUE(station.start(GWTEST_BIN, runArgs({&a, &b}, true)));
    const std::optional<int> status = station.waitExit(120000);
    ASSERT_TRUE(status.has_value());
    const std::string said = station.out() + station.err();
    EXPECT_EQ(*status, 1) << said; // a held unit is not a pass
    EXPECT_THAT(said, ::testing::ContainsRegex("[AB] [0-9.:]+: held, 2 passed, 0 failed, 2 not run \\(rework: a "
                                               "screw is missing\\)"));

    EXPECT_THAT(sandbox::recordsQuery(dir_, "SELECT outcome, mes_action FROM runs ORDER BY outcome"),
                ElementsAre(sandbox::DbRow{"held", "hold"}, sandbox::DbRow{"pass", "go"}));
    // The held unit's tests after the gate never ran.
    EXPECT_THAT(sandbox::recordsQuery(dir_, "SELECT count(*) FROM results r JOIN runs u ON u.id = r.run_id WHERE "
                                            "u.outcome = 'held' AND r.outcome NOT IN ('not-run', 'skipped')"),
                ElementsAre(sandbox::DbRow{"2"})); // the model and the MAC, asked before the gate

    // Every request signed; after dropping repeats by id, each unit's
    // question, start and end once, the end last, with the run's outcome and
    // its results. (The question is asked at once, the events go through the
    // outbox: the question may come before or after the start.)
    const std::vector<sandbox::MesRequest> all = receiver_->requests();
    for (const sandbox::MesRequest &r : all) {
        EXPECT_TRUE(r.verified) << r.id << " " << r.signature;
        EXPECT_EQ(r.contentType, "application/json");
    }
    std::map<std::string, std::vector<std::string>> bySerial;
    std::map<std::string, std::string> finished;
    for (const sandbox::MesRequest &r : sandbox::firstOfEachId(all)) {
        const std::string serial = field(r.body, "serial");
        bySerial[serial].push_back(r.type);
        if (r.type == "unit.finished") {
            finished[serial] = field(r.body, "outcome") + " " + field(r.body, "mes_action") + " " +
                               field(r.body, "results") + " results";
        }
    }
    for (const char *serial : {"GW00000001", "GW00000002"}) {
        EXPECT_THAT(bySerial[serial], ::testing::AnyOf(ElementsAre("unit.ready", "unit.started", "unit.finished"),
                                                       ElementsAre("unit.started", "unit.ready", "unit.finished")))
            << serial;
    }
    EXPECT_THAT((std::vector<std::string>{finished["GW00000001"], finished["GW00000002"]}),
                UnorderedElementsAre(::testing::MatchesRegex("held hold [0-9]+ results"),
                                     ::testing::MatchesRegex("pass go [0-9]+ results")));
    EXPECT_THAT(sandbox::recordsQuery(dir_, "SELECT kind, count(*), min(state), max(state) FROM outbox GROUP BY kind"),
                ElementsAre(sandbox::DbRow{"mes", "4", "sent", "sent"}));
    EXPECT_TRUE(a.stop());
    EXPECT_TRUE(b.stop());
}

TEST_F(MesEnd2End, EventsWaitingWhenTheStationIsKilledAreSentAtItsNextStart)
{
    sandbox::GwsimInstance a;
    ASSERT_TRUE(a.launch("GWM0404", "eth0.mac = 02:47:57:00:00:11\n")) << a.failure();
    ASSERT_TRUE(a.waitReady()) << a.failure();
    const uint16_t port = receiver_->port();
    receiver_->kill(); // the MES is away

    // The unit is tested all the same; its events wait, said once, and the
    // station is killed while it waits for them at its end.
    {
        sandbox::ServiceProcess station;
        ASSERT_TRUE(station.start(GWTEST_BIN, runArgs({&a}, false)));
        ASSERT_TRUE(station.waitForOut("MES: waiting up to 15 s for 2 events", 60000))
            << station.out() << station.err();
        EXPECT_THAT(station.out(), ::testing::ContainsRegex("MES unreachable: [12] events? waiting since "
                                                            "[0-9]{2}:[0-9]{2}"));
        ::kill(station.pid(), SIGKILL);
        EXPECT_EQ(station.waitExit(10000), -1);
    }
    // Both wait (one may have been on its way when the station was killed:
    // the next start sends it again, with its id).
    EXPECT_THAT(sandbox::recordsQuery(dir_, "SELECT count(*) FROM outbox WHERE state IN ('waiting', 'sending')"),
                ElementsAre(sandbox::DbRow{"2"}));
    EXPECT_THAT(sandbox::recordsQuery(dir_, "SELECT outcome FROM runs"), ElementsAre(sandbox::DbRow{"pass"}));

    // The MES back, the next start sends what waited first, then its own.
    ASSERT_TRUE(receiver_->start(port));
    sandbox::ServiceProcess station;
    ASSERT_TRUE(station.start(GWTEST_BIN, runArgs({&a}, false)));
    ASSERT_EQ(station.waitExit(60000), 0) << station.out() << station.err();
    EXPECT_THAT(station.out() + station.err(),
                HasSubstr("2 events for the MES wait from before the station started: sending them first"));
    const std::vector<sandbox::MesRequest> got = sandbox::firstOfEachId(receiver_->requests());
    std::vector<std::string> order;
    for (const sandbox::MesRequest &r : got) {
        EXPECT_TRUE(r.verified) << r.id;
        order.push_back(r.type + " " + field(r.body, "id"));
    }
    const auto runs = sandbox::recordsQuery(dir_, "SELECT id FROM runs ORDER BY started");
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(order, (std::vector<std::string>{"unit.started " + runs[0][0], "unit.finished " + runs[0][0],
                                               "unit.started " + runs[1][0], "unit.finished " + runs[1][0]}));
    EXPECT_THAT(sandbox::recordsQuery(dir_, "SELECT count(*), min(state), max(state) FROM outbox"),
                ElementsAre(sandbox::DbRow{"4", "sent", "sent"}));
    EXPECT_TRUE(a.stop());
}

// The line's rules through gwtest run: a station refuses production until a
// golden unit passes on it, the golden run stays out of the yield, and a
// unit that failed its attempts is refused the next.
TEST_F(MesEnd2End, GoldenUnitFirstThenProductionAndNoAttemptPastTheLimit)
{
    sandbox::GwsimInstance good;
    sandbox::GwsimInstance bad;
    ASSERT_TRUE(good.launch("GWM0404", "eth0.mac = 02:47:57:00:00:11\n")) << good.failure();
    ASSERT_TRUE(bad.launch("GWM0404", "eth0.mac = 02:47:57:00:00:31\nwan.address = absent\n")) << bad.failure();
    ASSERT_TRUE(good.waitReady()) << good.failure();
    ASSERT_TRUE(bad.waitReady()) << bad.failure();
    const std::string profile = sandbox::scratchDir() + "/line.toml";
    std::ofstream(profile) << "[line]\ngolden = [\"GW00000001\"]\ngolden_every_h = 8\nmax_attempts = 2\n";
    const auto run = [&](sandbox::GwsimInstance &board, const std::string &serial) {
        return sandbox::runGwtest("run " + board.address() + "=A --serial A=" + serial +
                                  " --only sysversion,wan --operator yes --records " + dir_ +
                                  " --station e2e --profile " + profile);
    };

    const auto early = run(good, "GW00000005");
    EXPECT_EQ(early.status, 1) << early.out;
    EXPECT_THAT(early.out, HasSubstr("golden unit due: "));
    EXPECT_THAT(early.out, HasSubstr("test GW00000001 first"));
    const auto golden = run(good, "GW00000001");
    EXPECT_EQ(golden.status, 0) << golden.out;
    EXPECT_THAT(golden.out, HasSubstr("pass (golden unit)"));
    const auto later = run(good, "GW00000005");
    EXPECT_EQ(later.status, 0) << later.out;
    EXPECT_THAT(sandbox::recordsQuery(dir_, "SELECT serial, outcome, golden FROM runs ORDER BY started"),
                ElementsAre(sandbox::DbRow{"GW00000005", "golden-due", "0"}, sandbox::DbRow{"GW00000001", "pass", "1"},
                            sandbox::DbRow{"GW00000005", "pass", "0"}));

    // Two failed runs, then the third is refused before its plan.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(run(bad, "GW00000007").status, 1);
    }
    const auto third = run(bad, "GW00000007");
    EXPECT_EQ(third.status, 1) << third.out;
    EXPECT_THAT(third.out, ::testing::ContainsRegex("attempts-exhausted.*failed 2 runs already \\(max_attempts 2\\)"));

    // The yield counts the production units only: the golden run apart, the
    // runs stopped at the gate neither passed nor failed.
    const auto report = sandbox::runGwtest("report --json --records " + dir_, sandbox::Stderr::kApart);
    ASSERT_EQ(report.status, 0) << report.out;
    EXPECT_EQ(field(report.out, "units", false), "2"); // GW00000005 and GW00000007
    EXPECT_THAT(report.out, ::testing::ContainsRegex("\"golden\": \\{[^}]*\"runs\": 1"));
    EXPECT_THAT(report.out, ::testing::ContainsRegex("\"stopped_at_gate\": \\{[^}]*\"runs\": 2"));
    EXPECT_TRUE(good.stop());
    EXPECT_TRUE(bad.stop());
}

} // namespace
