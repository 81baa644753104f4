// Labels end to end: gwtest run on gwsim boards with a ZPL printer on TCP.
// Only the units the records prove good get a label, each once, through a
// printer that goes off and comes back mid-batch; a serial number holding
// ZPL's command characters stays data; and gwtest label reprints a good
// unit (recorded) and refuses a failed one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "command.h"
#include "gwsimProcess.h"
#include "labelPrinter.h"
#include "recordsDb.h"
#include "sandbox.h"
#include "serviceProcess.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char *kLayout = R"(width_mm = 50
height_mm = 30
[[field]]
type = "text"
x_mm = 2
y_mm = 2
height_mm = 3
data = "SN {serial}"
[[field]]
type = "code128"
x_mm = 2
y_mm = 7
height_mm = 8
data = "{serial}"
[[field]]
type = "text"
x_mm = 2
y_mm = 18
height_mm = 3
data = "MAC {mac}"
)";

class LabelsEnd2End : public sandbox::SandboxTest {
protected:
    void SetUpSandbox() override
    {
        sandbox::privateRunDir();
        const std::string scratch = sandbox::scratchDir();
        dir_ = scratch + "/records";
        layout_ = scratch + "/label.toml";
        profile_ = scratch + "/profile.toml";
        std::ofstream(layout_) << kLayout;
        // A line whose serial numbers may hold anything printable.
        std::ofstream(profile_) << "[line]\nserial = \"^.+$\"\n";
    }

    std::string dir_;
    std::string layout_;
    std::string profile_;
};

TEST_F(LabelsEnd2End, TwoGoodUnitsOfFourGetOneLabelEachThroughAPrinterOutage)
{
    // A passes; B passes with a serial number made of ZPL's commands; C
    // fails its WAN test; D reports the MAC of a unit already recorded
    // under another serial number.
    const char *kTwinMac = "02:47:57:00:00:31";
    sandbox::GwsimInstance a;
    sandbox::GwsimInstance b;
    sandbox::GwsimInstance c;
    sandbox::GwsimInstance d;
    ASSERT_TRUE(a.launch("GWM0404", "eth0.mac = 02:47:57:00:00:11\n")) << a.failure();
    ASSERT_TRUE(b.launch("GWM0404", "eth0.mac = 02:47:57:00:00:21\n")) << b.failure();
    ASSERT_TRUE(c.launch("GWM0404", "wan.address = absent\n")) << c.failure();
    ASSERT_TRUE(d.launch("GWM0404", std::string("eth0.mac = ") + kTwinMac + "\n")) << d.failure();
    for (sandbox::GwsimInstance *sim : {&a, &b, &c, &d}) {
        ASSERT_TRUE(sim->waitReady()) << sim->failure();
    }
    // D's MAC, first recorded under another serial number (no printer yet).
    const auto seeded = sandbox::runGwtest("run " + d.address() +
                                           "=D --serial D=GW00000009 --only sysversion,wan --operator yes --records " +
                                           dir_ + " --station e2e --profile " + profile_);
    ASSERT_EQ(seeded.status, 0) << seeded.out;

    sandbox::LabelPrinter printer;
    ASSERT_TRUE(printer.on());
    const std::string kHostile = "GW^XZ~JA_2";
    sandbox::ServiceProcess station;
    ASSERT_TRUE(station.start(GWTEST_BIN, {"run",
                                           a.address() + "=A",
                                           b.address() + "=B",
                                           c.address() + "=C",
                                           d.address() + "=D",
                                           "--serial",
                                           "A=GW00000001",
                                           "--serial",
                                           "B=" + kHostile,
                                           "--serial",
                                           "C=GW00000003",
                                           "--serial",
                                           "D=GW00000004",
                                           "--only",
                                           "sysversion,wan",
                                           "--operator",
                                           "yes",
                                           "--records",
                                           dir_,
                                           "--station",
                                           "e2e",
                                           "--profile",
                                           profile_,
                                           "--label-layout",
                                           layout_,
                                           "--printer",
                                           printer.url()}));
    // The printer goes off while the units are tested (a roll of labels
    // changed), and comes back 2 s after the station has said so.
    printer.off();
    ASSERT_TRUE(station.waitForOut("unreachable since", 120000)) << station.out() << station.err();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(printer.on(printer.port()));
    const std::optional<int> status = station.waitExit(120000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << station.out() << station.err(); // C failed, D is a duplicate
    const std::string said = station.out() + station.err();
    EXPECT_THAT(said,
                ::testing::ContainsRegex("label of [AB] waiting: printer 127\\.0\\.0\\.1:" +
                                         std::to_string(printer.port()) + " unreachable since [0-9]{2}:[0-9]{2}"));

    // Exactly two labels, one per connection, each with its unit's serial
    // number and MAC.
    const std::vector<std::string> received = printer.received();
    ASSERT_EQ(received.size(), 2U) << said;
    std::map<std::string, std::string> bySerialMark;
    for (const std::string &bytes : received) {
        const auto labels = sandbox::zplLabels(bytes);
        ASSERT_EQ(labels.size(), 1U) << bytes;
        if (bytes.find("GW00000001") != std::string::npos) {
            bySerialMark["A"] = bytes;
        } else {
            bySerialMark["B"] = bytes;
        }
    }
    ASSERT_EQ(bySerialMark.size(), 2U);
    EXPECT_THAT(bySerialMark["A"], HasSubstr("02:47:57:00:00:11"));
    EXPECT_THAT(bySerialMark["B"], HasSubstr("02:47:57:00:00:21"));
    // B's serial number is data: its ^ ~ _ are hex escapes, and the only
    // commands in the bytes are the renderer's (one label, one end).
    const std::string &hostile = bySerialMark["B"];
    EXPECT_THAT(hostile, HasSubstr("GW_5EXZ_7EJA_5F2"));
    EXPECT_THAT(hostile, Not(HasSubstr(kHostile)));
    EXPECT_EQ(hostile.find("^XZ"), hostile.rfind("^XZ"));
    EXPECT_EQ(hostile.find("^XA"), hostile.rfind("^XA"));
    EXPECT_EQ(hostile.find('~'), std::string::npos);

    EXPECT_THAT(sandbox::recordsQuery(dir_, "SELECT serial, printer, copies, reprint FROM prints ORDER BY serial"),
                ElementsAre(sandbox::DbRow{"GW00000001", printer.url(), "1", "0"},
                            sandbox::DbRow{kHostile, printer.url(), "1", "0"}));
    EXPECT_THAT(sandbox::recordsQuery(dir_, "SELECT count(*), min(state), max(state) FROM outbox"),
                ElementsAre(sandbox::DbRow{"2", "sent", "sent"}));

    // A reprint of a good unit, with the person and the reason; none for
    // the failed one or the duplicate.
    const auto again = sandbox::runGwtest("label --serial GW00000001 --reason torn --operator-id op7 --records " +
                                          dir_ + " --label-layout " + layout_ + " --printer " + printer.url());
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_THAT(again.out, HasSubstr("label of GW00000001 (02:47:57:00:00:11) printed again"));
    ASSERT_TRUE(printer.waitFor(3, 10000));
    EXPECT_THAT(sandbox::recordsQuery(dir_, "SELECT reprint, reason, operator_id FROM prints WHERE serial = "
                                            "'GW00000001' ORDER BY rowid"),
                ElementsAre(sandbox::DbRow{"0", "", ""}, sandbox::DbRow{"1", "torn", "op7"}));
    for (const char *refused : {"GW00000003", "GW00000004"}) {
        const auto no = sandbox::runGwtest(std::string("label --serial ") + refused + " --records " + dir_ +
                                           " --label-layout " + layout_ + " --printer " + printer.url());
        EXPECT_EQ(no.status, 1) << no.out;
        EXPECT_THAT(no.out, HasSubstr("a label is only for a unit whose latest run passed"));
    }
    EXPECT_EQ(printer.received().size(), 3U);
    const auto preview =
        sandbox::runGwtest("label --serial GW00000001 --preview --records " + dir_ + " --label-layout " + layout_);
    EXPECT_EQ(preview.status, 0) << preview.out;
    EXPECT_THAT(preview.out, HasSubstr("<svg"));
    EXPECT_EQ(printer.received().size(), 3U);
    for (sandbox::GwsimInstance *sim : {&a, &b, &c, &d}) {
        EXPECT_TRUE(sim->stop());
    }
}

} // namespace
