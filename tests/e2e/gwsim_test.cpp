// End to end: gwsim itself. Its command line and scenario files are refused
// with one clear message each, and good ones give the board its settings;
// the scenario's delays make the tests take that much longer, with jitter
// reproducible by its seed; instances started at once all come up and all
// go; a gwsim killed outright leaves an instance the next one takes over;
// the logs stay where gwsim says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "catalogue.h"
#include "gwsimProcess.h"
#include "jitter.h"
#include "sandbox.h"

namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

// The service's answer to the model query (0x0005) on a board of the model.
Bytes modelReply(std::string model)
{
    Bytes reply{0x00};
    for (char c : model) {
        reply.push_back(static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(c))));
    }
    reply.insert(reply.end(), {'\n', 0x00});
    return reply;
}

// --- the command line ---------------------------------------------------------

struct CommandLine {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *message; // the one line on standard error ("" for none)
};

// clang-format off
const CommandLine kCommandLines[] = {
    {"NoModel", {"--mtksdk"}, 64, "gwsim: --model is required (see gwsim --help)"},
    {"UnknownModel", {"--model", "GWM9999"}, 64, "gwsim: unknown model 'GWM9999' (GWM0101, GWM0202, GWM0303 or GWM0404)"},
    {"UnknownArgument", {"--model", "GWM0202", "--verbose"}, 64, "gwsim: unknown argument '--verbose' (see gwsim --help)"},
    {"ModelWithoutValue", {"--model"}, 64, "gwsim: --model needs a value (see gwsim --help)"},
    {"ScenarioWithoutValue", {"--model", "GWM0202", "--scenario"}, 64, "gwsim: --scenario needs a value (see gwsim --help)"},
    {"LogWithoutValue", {"--model", "GWM0202", "--log"}, 64, "gwsim: --log needs a value (see gwsim --help)"},
    {"KeepWithoutValue", {"--model", "GWM0202", "--keep"}, 64, "gwsim: --keep needs a value (see gwsim --help)"},
    {"IdWithoutValue", {"--model", "GWM0202", "--id"}, 64, "gwsim: --id needs a value (see gwsim --help)"},
    {"IdFollowedByOption", {"--model", "GWM0202", "--id", "--mtksdk"}, 64, "gwsim: --id needs a value (see gwsim --help)"},
    {"IdOutOfRange", {"--model", "GWM0202", "--id", "64"}, 64, "gwsim: --id wants 0..63, not '64' (see gwsim --help)"},
    {"IdNotANumber", {"--model", "GWM0202", "--id", "x1"}, 64, "gwsim: --id wants 0..63, not 'x1' (see gwsim --help)"},
    {"ExecWithoutCommand", {"--model", "GWM0202", "--exec"}, 64, "gwsim: --exec needs a command (see gwsim --help)"},
    {"ScenarioUnreadable", {"--model", "GWM0202", "--scenario", "/nonexistent.scenario"}, 64,
     "gwsim: cannot read the scenario file '/nonexistent.scenario'"},
    {"LogUnwritable", {"--model", "GWM0202", "--log", "/proc/nope/x"}, 64,
     "gwsim: cannot write the log file '/proc/nope/x': No such file or directory"},
    {"KeepUnmakeable", {"--model", "GWM0202", "--keep", "/proc/nope"}, 64,
     "gwsim: cannot make the log directory '/proc/nope': No such file or directory"},
    {"ExecMissingFile", {"--model", "GWM0202", "--exec", "/nonexistent"}, 64,
     "gwsim: --exec: cannot run '/nonexistent': no such file"},
    {"ExecNotExecutable", {"--model", "GWM0202", "--exec", "/proc/version"}, 64,
     "gwsim: --exec: cannot run '/proc/version': not an executable file"},
    {"ExecUnknownCommand", {"--model", "GWM0202", "--exec", "no-such-command-here"}, 64,
     "gwsim: --exec: cannot run 'no-such-command-here': no such command"},
    {"PackageWithoutValue", {"--model", "GWM0202", "--package"}, 64, "gwsim: --package needs a value (see gwsim --help)"},
    {"PackageMissing", {"--model", "GWM0202", "--package", "/nonexistent.ipk"}, 64,
     "gwsim: cannot read the package '/nonexistent.ipk'"},
    {"PackageNotAPackage", {"--model", "GWM0202", "--package", "/proc/self/status"}, 64,
     "gwsim: --package: '/proc/self/status' is not an opkg package"},
    {"EnterWithoutInstance", {"--enter"}, 64, "gwsim: --enter needs an instance number (see gwsim --help)"},
    {"EnterBadInstance", {"--enter", "64", "true"}, 64, "gwsim: --enter wants 0..63, not '64' (see gwsim --help)"},
    {"EnterNoSuchInstance", {"--enter", "63", "true"}, 1, "gwsim: instance 63 is not running (or not ready yet)"},
    {"EnterAfterOptions", {"--model", "GWM0202", "--enter", "0"}, 64,
     "gwsim: --enter comes first, alone: gwsim --enter N [CMD ARGS...] (see gwsim --help)"},
    // The board comes up; the service does not.
    {"ExecEndsAtOnce", {"--model", "GWM0202", "--exec", "/bin/false"}, 1,
     "gwsim: the service exited with status 1 before it listened on port 6666 (/bin/false)"},
    // It listens for three seconds and ends, again and again (the init
    // script starts it again four times, then leaves it stopped): some 20 s.
    // Three seconds, not one: on a loaded machine the start of bash, timeout
    // and nc took the whole second, and it never listened at all.
    {"ServiceEndsAgainAndAgain", {"--model", "GWM0202", "--exec", "bash", "-c", "timeout 3 busybox nc -l -p 6666; exit 3"}, 1,
     "gwsim: the service exited with status 3 and its init script left it stopped"},
    {"Help", {"--help"}, 0, ""},
    {"HelpShort", {"--model", "GWM0202", "-h"}, 0, ""},
};
// clang-format on

class GwsimCommandLine : public sandbox::SandboxTest, public ::testing::WithParamInterface<CommandLine> {};

TEST_P(GwsimCommandLine, OneClearMessageAndItsStatus)
{
    const CommandLine &c = GetParam();
    const sandbox::GwsimRun run = sandbox::runGwsim(c.args);
    ASSERT_TRUE(run.status.has_value()) << "gwsim did not end:\n" << run.out << run.err;
    EXPECT_EQ(*run.status, c.status) << run.out << run.err;
    if (*c.message != '\0') {
        EXPECT_EQ(lines(run.err), std::vector<std::string>{c.message});
    } else {
        // Help: on standard output, the text and nothing of the script.
        EXPECT_EQ(run.err, "");
        EXPECT_THAT(run.out, ::testing::StartsWith("usage: gwsim --model MODEL"));
        for (const char *option :
             {"--mtksdk", "--scenario", "--log", "--keep", "--id", "--package", "--exec", "--enter", "--help"}) {
            EXPECT_THAT(run.out, HasSubstr(std::string(" ") + option + " ")) << option;
        }
        EXPECT_THAT(run.out, ::testing::Not(HasSubstr("set -")));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, GwsimCommandLine, ::testing::ValuesIn(kCommandLines),
                         [](const auto &info) { return std::string(info.param.name); });
// clang-format on

void PrintTo(const CommandLine &c, std::ostream *os) { *os << c.name; }

// --- scenario files -------------------------------------------------------------

struct BadScenario {
    const char *name;
    const char *model;
    const char *text;
    std::vector<std::string> messages; // every line on standard error, in order ("F" is the file)
};

// clang-format off
const BadScenario kBadScenarios[] = {
    {"BadValueNamesTheAllowed", "GWM0202", "sim = missing\n", {"gwsim: F:1: bad value 'missing' for sim (ready or absent)"}},
    {"NumberOutOfRange", "GWM0202", "# slow\nmodem.delay_ms = 1000000\n",
     {"gwsim: F:2: bad value '1000000' for modem.delay_ms (milliseconds, 0..999999)"}},
    {"NearestKeySuggested", "GWM0202", "modme = absent\n", {"gwsim: F:1: unknown key 'modme' (did you mean 'modem'?)"}},
    {"NearestKeyOfAShortenedOne", "GWM0202", "usb.appear = 5\n",
     {"gwsim: F:1: unknown key 'usb.appear' (did you mean 'usb.appear_after'?)"}},
    {"NothingNearListsTheKeys", "GWM0202", "frobnicate = 1\n",
     {"gwsim: F:1: unknown key 'frobnicate' (known keys: modem modem.delay_ms modem.port sim sim.ready_after "
      "usb.appear_after button.press_after leds wan.address wan.route upstream.ping dns smartconfig.after netinfo "
      "zwave.list zwave.exclude_after nxp.radio eth0.mac sysversion zbversion zwversion seed ping-host.delay_ms "
      "ping-host.jitter_ms smartconfig.delay_ms smartconfig.jitter_ms modem-usb.delay_ms modem-usb.jitter_ms "
      "nxp-carrier.delay_ms nxp-carrier.jitter_ms)"}},
    {"MulticastMacIsNoBoardsMac", "GWM0101", "eth0.mac = 03:47:57:00:00:01\n",
     {"gwsim: F:1: bad value '03:47:57:00:00:01' for eth0.mac (auto (02:47:57 and the model and board number) or a "
      "unicast MAC such as 02:47:57:00:00:01)"}},
    {"VersionOfOneWord", "GWM0202", "sysversion = 2.3.7 beta\nzwversion = 7,16\n",
     {"gwsim: F:1: bad value '2.3.7 beta' for sysversion (the system version the gateway reports, up to 32 letters, "
      "digits and . _ + ~)",
      "gwsim: F:2: bad value '7,16' for zwversion (the version it reports, up to 32 letters, digits and . _ + ~ -)",
      "gwsim: F: 2 errors, nothing started"}},
    {"KeysAreCaseSensitive", "GWM0202", "Wan.Route = none\n",
     {"gwsim: F:1: unknown key 'Wan.Route': keys are case-sensitive, did you mean 'wan.route'?"}},
    {"ZwaveListNotJson", "GWM0202", "zwave.list = [\n",
     {"gwsim: F:1: bad value '[' for zwave.list (not JSON text: one JSON value, such as [] or [{\"mac\":...}])"}},
    {"ZwaveListTwoValues", "GWM0202", "zwave.list = [] {}\n",
     {"gwsim: F:1: bad value '[] {}' for zwave.list (not JSON text: one JSON value, such as [] or [{\"mac\":...}])"}},
    {"NoTwoGModem", "GWM0404", "modem.port = ttyS1\n",
     {"gwsim: F:1: modem.port does not apply to GWM0404: only GWM0303 has the 2G modem"}},
    {"NoModemAtAll", "GWM0101", "sim = absent\n",
     {"gwsim: F:1: sim does not apply to GWM0101: only GWM0202, GWM0303, GWM0404 have a cellular modem"}},
    {"NoNxpRadio", "GWM0202", "nxp.radio = silent\n",
     {"gwsim: F:1: nxp.radio does not apply to GWM0202: only GWM0101, GWM0303, GWM0404 have the NXP radio"}},
    {"DelayOutOfRange", "GWM0101", "ping-host.delay_ms = 1000000\n",
     {"gwsim: F:1: bad value '1000000' for ping-host.delay_ms (milliseconds, 0..999999)"}},
    {"JitterWithAUnit", "GWM0202", "smartconfig.jitter_ms = 250ms\nnxp-carrier.delay_ms = -1\n",
     {"gwsim: F:1: bad value '250ms' for smartconfig.jitter_ms (milliseconds, 0..999999)",
      "gwsim: F:2: nxp-carrier.delay_ms does not apply to GWM0202: only GWM0101, GWM0303, GWM0404 have the NXP radio",
      "gwsim: F: 2 errors, nothing started"}},
    {"SeedAWholeNumber", "GWM0404", "seed = -5\nseed = 1e3\nseed = 1000000000\nseed =\n",
     {"gwsim: F:1: bad value '-5' for seed (an integer, 0..999999999)",
      "gwsim: F:2: bad value '1e3' for seed (an integer, 0..999999999)",
      "gwsim: F:3: bad value '1000000000' for seed (an integer, 0..999999999)",
      "gwsim: F:4: bad value '' for seed (an integer, 0..999999999)",
      "gwsim: F: 4 errors, nothing started"}},
    {"NoUsbModemToDelay", "GWM0303", "modem-usb.jitter_ms = 5\n",
     {"gwsim: F:1: modem-usb.jitter_ms does not apply to GWM0303: only GWM0202, GWM0404 have the USB modem"}},
    {"DelayKeyCutShort", "GWM0101", "ping-host.delay = 1500\n",
     {"gwsim: F:1: unknown key 'ping-host.delay' (did you mean 'ping-host.delay_ms'?)"}},
    {"DelayKeyMisspelt", "GWM0101", "smartconfg.jitter_ms = 5\nPing-Host.Delay_ms = 5\n",
     {"gwsim: F:1: unknown key 'smartconfg.jitter_ms' (did you mean 'smartconfig.jitter_ms'?)",
      "gwsim: F:2: unknown key 'Ping-Host.Delay_ms': keys are case-sensitive, did you mean 'ping-host.delay_ms'?",
      "gwsim: F: 2 errors, nothing started"}},
    {"EveryErrorOfTheFile", "GWM0303", "modem = maybe\n\nsim = missing\nnonsense\nleds = missing\nzwave.exclude_after = 0\n",
     {"gwsim: F:1: bad value 'maybe' for modem (present, absent or silent)",
      "gwsim: F:3: bad value 'missing' for sim (ready or absent)", "gwsim: F:4: expected 'key = value': nonsense",
      "gwsim: F:6: zwave.exclude_after does not apply to GWM0303: only GWM0202 has the Z-Wave tests",
      "gwsim: F: 4 errors, nothing started"}},
};
// clang-format on

class GwsimBadScenario : public sandbox::SandboxTest, public ::testing::WithParamInterface<BadScenario> {};

TEST_P(GwsimBadScenario, EveryErrorNamedAndNothingStarted)
{
    const BadScenario &s = GetParam();
    const std::string file = sandbox::scratchDir() + "/bad.scenario";
    sandbox::writeFile(file, s.text);
    const sandbox::GwsimRun run = sandbox::runGwsim({"--model", s.model, "--scenario", file});
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, 64);
    std::vector<std::string> expected;
    for (std::string message : s.messages) {
        for (auto at = message.find("F:"); at != std::string::npos; at = message.find("F:", at + file.size())) {
            message.replace(at, 1, file);
        }
        expected.push_back(message);
    }
    EXPECT_EQ(lines(run.err), expected);
    EXPECT_EQ(run.out, "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, GwsimBadScenario, ::testing::ValuesIn(kBadScenarios),
                         [](const auto &info) { return std::string(info.param.name); });
// clang-format on

void PrintTo(const BadScenario &s, std::ostream *os) { *os << s.name; }

// sim/scenario FILE [MODEL] on the text: its exit status, and the board's
// settings it prints (one "GWSIM_...=value" a line).
std::pair<int, std::vector<std::string>> scenarioSettings(const std::string &text, const std::string &model)
{
    const std::string file = sandbox::scratchDir() + "/good.scenario";
    const std::string out = sandbox::scratchDir() + "/settings";
    sandbox::writeFile(file, text);
    const int status =
        sandbox::sh(std::string(GW_SOURCE_DIR) + "/sim/scenario " + file + " " + model + " > " + out + " 2>&1");
    return {status, lines(sandbox::readFile(out))};
}

struct GoodScenario {
    const char *name;
    const char *model; // "" for every model
    const char *text;
    std::vector<std::string> settings; // among the settings printed
};

// clang-format off
const GoodScenario kGoodScenarios[] = {
    {"NoDelaysByDefault", "GWM0404", "",
     {"GWSIM_SEED=1", "GWSIM_PING_HOST_DELAY_MS=0", "GWSIM_PING_HOST_JITTER_MS=0", "GWSIM_SMARTCONFIG_DELAY_MS=0",
      "GWSIM_SMARTCONFIG_JITTER_MS=0", "GWSIM_MODEM_USB_DELAY_MS=0", "GWSIM_MODEM_USB_JITTER_MS=0",
      "GWSIM_NXP_CARRIER_DELAY_MS=0", "GWSIM_NXP_CARRIER_JITTER_MS=0"}},
    {"EveryDelayOfAModelWithEveryPart", "GWM0404",
     "seed = 999999999\nping-host.delay_ms = 1500\nping-host.jitter_ms=250\nsmartconfig.delay_ms = 999999\n"
     "modem-usb.delay_ms = 700 # a worn cable\nmodem-usb.jitter_ms = 30\nnxp-carrier.delay_ms = 0\n"
     "nxp-carrier.jitter_ms = 80\n",
     {"GWSIM_SEED=999999999", "GWSIM_PING_HOST_DELAY_MS=1500", "GWSIM_PING_HOST_JITTER_MS=250",
      "GWSIM_SMARTCONFIG_DELAY_MS=999999", "GWSIM_SMARTCONFIG_JITTER_MS=0", "GWSIM_MODEM_USB_DELAY_MS=700",
      "GWSIM_MODEM_USB_JITTER_MS=30", "GWSIM_NXP_CARRIER_DELAY_MS=0", "GWSIM_NXP_CARRIER_JITTER_MS=80"}},
    {"NxpRadioOfGwm0101", "GWM0101", "nxp-carrier.jitter_ms = 5\nseed = 0\n",
     {"GWSIM_NXP_CARRIER_JITTER_MS=5", "GWSIM_SEED=0"}},
    {"UsbModemOfGwm0202", "GWM0202", "modem-usb.delay_ms = 12\nsmartconfig.jitter_ms = 1\n",
     {"GWSIM_MODEM_USB_DELAY_MS=12", "GWSIM_SMARTCONFIG_JITTER_MS=1"}},
    {"EveryPartWithoutAModel", "", "modem-usb.delay_ms = 1\nnxp-carrier.delay_ms = 2\n",
     {"GWSIM_MODEM_USB_DELAY_MS=1", "GWSIM_NXP_CARRIER_DELAY_MS=2"}},
};
// clang-format on

class GwsimGoodScenario : public sandbox::SandboxTest, public ::testing::WithParamInterface<GoodScenario> {};

TEST_P(GwsimGoodScenario, SettingsForTheBoard)
{
    const GoodScenario &s = GetParam();
    const auto [status, settings] = scenarioSettings(s.text, s.model);
    ASSERT_EQ(status, 0) << ::testing::PrintToString(settings);
    for (const std::string &setting : s.settings) {
        EXPECT_THAT(settings, ::testing::Contains(setting));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, GwsimGoodScenario, ::testing::ValuesIn(kGoodScenarios),
                         [](const auto &info) { return std::string(info.param.name); });
// clang-format on

void PrintTo(const GoodScenario &s, std::ostream *os) { *os << s.name; }

// --- the time a test takes ----------------------------------------------------------

class GwsimDelays : public sandbox::SandboxTest {};

// The tests named in the delay keys are the station's, and a model takes
// the key exactly when its catalogue has the test: a key named after a test
// the station does not know, or refused where the model runs the test, would
// never show on the line's control charts.
TEST_F(GwsimDelays, KeysFollowTheCatalogue)
{
    for (const char *test : {"ping-host", "smartconfig", "modem-usb", "nxp-carrier"}) {
        ASSERT_NE(catalogue::findName(test), nullptr) << test;
        for (const char *model : {"GWM0101", "GWM0202", "GWM0303", "GWM0404"}) {
            const bool hasTest = catalogue::findName(test, catalogue::modelBit(model)) != nullptr;
            for (const char *key : {".delay_ms = 5\n", ".jitter_ms = 5\n"}) {
                const auto [status, settings] = scenarioSettings(std::string(test) + key, model);
                EXPECT_EQ(status, hasTest ? 0 : 64) << test << key << " on " << model;
            }
        }
    }
}

// The board's shell helper (sim/lib/common.sh) as the stand-in tools call
// it: the milliseconds it adds to each run of the tests named, in order, on
// a board whose state (its count of runs) is in `state`.
std::vector<unsigned> shellDelays(const std::string &state, const std::string &scenario,
                                  const std::vector<std::string> &tests)
{
    std::string runs;
    for (const std::string &test : tests) {
        runs += " " + test;
    }
    const std::string out = sandbox::scratchDir() + "/delays";
    const std::string command = "mkdir -p " + state + " && env GWSIM_STATE=" + state + " " + scenario + " bash -c '. " +
                                GW_SOURCE_DIR + "/sim/lib/common.sh && for t in" + runs +
                                "; do gwsim_delay_ms $t || exit; done' > " + out;
    EXPECT_EQ(sandbox::sh(command), 0) << command;
    std::vector<unsigned> delays;
    for (const std::string &line : lines(sandbox::readFile(out))) {
        delays.push_back(static_cast<unsigned>(std::stoul(line)));
    }
    EXPECT_EQ(delays.size(), tests.size()) << command;
    return delays;
}

// Jitter is drawn anew for each run of a test, within its range; the same
// seed and the same runs give the same times (also with other tests' runs in
// between), another seed others; and the NXP radio's emulator draws as the
// board's shell does.
TEST_F(GwsimDelays, JitterDrawnForEachRunAndRepeatedBySeed)
{
    const std::string scenario = "GWSIM_SEED=07 GWSIM_PING_HOST_DELAY_MS=100 GWSIM_PING_HOST_JITTER_MS=400 "
                                 "GWSIM_SMARTCONFIG_DELAY_MS=0250";
    const std::string dir = sandbox::scratchDir();
    const std::vector<std::string> eight(8, "ping-host");
    const std::vector<unsigned> first = shellDelays(dir + "/a", scenario, eight);
    ASSERT_EQ(first.size(), eight.size());
    for (size_t run = 0; run < first.size(); ++run) {
        EXPECT_GE(first[run], 100U);
        EXPECT_LE(first[run], 500U);
        if (run > 0) {
            EXPECT_NE(first[run], first[run - 1]) << "runs " << run << " and " << run + 1 << " drew alike";
        }
        EXPECT_EQ(first[run], 100 + gwemu::drawJitter(7, "ping-host", static_cast<unsigned>(run + 1), 400))
            << "run " << run + 1;
    }
    EXPECT_GE(std::set<unsigned>(first.begin(), first.end()).size(), 6U) << ::testing::PrintToString(first);

    // Another board, the same seed, and smart configuration run in between
    // (no jitter: its delay alone, every time).
    std::vector<std::string> mixed;
    for (size_t run = 0; run < eight.size(); ++run) {
        mixed.insert(mixed.end(), {"smartconfig", "ping-host"});
    }
    const std::vector<unsigned> again = shellDelays(dir + "/b", scenario, mixed);
    ASSERT_EQ(again.size(), mixed.size());
    for (size_t run = 0; run < eight.size(); ++run) {
        EXPECT_EQ(again[2 * run], 250U);
        EXPECT_EQ(again[2 * run + 1], first[run]) << "run " << run + 1;
    }

    std::string otherSeed = scenario;
    otherSeed.replace(0, std::string("GWSIM_SEED=07").size(), "GWSIM_SEED=8");
    EXPECT_NE(shellDelays(dir + "/c", otherSeed, eight), first);

    // Every value of a small range comes up, about as often as the others.
    std::array<unsigned, 4> seen{};
    for (unsigned run = 1; run <= 400; ++run) {
        const uint32_t draw = gwemu::drawJitter(1, "nxp-carrier", run, 3);
        ASSERT_LE(draw, 3U);
        ++seen.at(draw);
    }
    for (unsigned count : seen) {
        EXPECT_GT(count, 60U) << ::testing::PrintToString(seen);
    }
}

// How long a test takes on a board, from the station's request to the
// service's reply, and whether it passed.
struct Timed {
    long long ms = 0;
    bool passed = false;
};

Timed timed(station::Connection &conn, const std::string &test)
{
    const catalogue::Test *row = catalogue::findName(test, catalogue::modelBit("GWM0404"));
    const auto start = std::chrono::steady_clock::now();
    const Bytes reply = sandbox::call(conn, row->code, 60000);
    const auto end = std::chrono::steady_clock::now();
    return {std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count(),
            !reply.empty() && reply[0] == 0};
}

// The times of the delayed tests on a board: the least of a few runs of the
// short ones, so that a moment's load on the machine does not count.
std::map<std::string, Timed> boardTimes(const sandbox::GwsimInstance &sim)
{
    const std::pair<const char *, int> kRuns[] = {
        {"ping-host", 2}, {"smartconfig", 1}, {"modem-usb", 1}, {"nxp-carrier", 3}};
    std::map<std::string, Timed> times;
    auto conn = sim.connect();
    for (const auto &[test, runs] : kRuns) {
        for (int run = 0; run < runs; ++run) {
            const Timed t = timed(conn, test);
            if (run == 0 || t.ms < times[test].ms) {
                times[test] = t;
            }
        }
    }
    return times;
}

// A board whose scenario delays its tests takes that much longer for each
// than a plain board, whichever part of the board plays the delay: the ping
// of the Internet host, smart configuration, the modem's enumeration, the
// NXP radio's answer.
TEST_F(GwsimDelays, DelayedTestsTakeThatMuchLonger)
{
    sandbox::GwsimInstance plain;
    sandbox::GwsimInstance delayed;
    ASSERT_TRUE(plain.launch("GWM0404")) << plain.failure();
    ASSERT_TRUE(delayed.launch("GWM0404", "ping-host.delay_ms = 1500\nsmartconfig.delay_ms = 2500\n"
                                          "modem-usb.delay_ms = 2500\nnxp-carrier.delay_ms = 250\n"))
        << delayed.failure();
    ASSERT_TRUE(plain.waitReady()) << plain.failure();
    ASSERT_TRUE(delayed.waitReady()) << delayed.failure();

    auto plainTimes = std::async(std::launch::async, boardTimes, std::cref(plain));
    std::map<std::string, Timed> slow = boardTimes(delayed);
    std::map<std::string, Timed> normal = plainTimes.get();
    for (const char *test : {"ping-host", "smartconfig", "modem-usb", "nxp-carrier"}) {
        EXPECT_TRUE(normal[test].passed) << test << "\n" << plain.serviceLog();
        EXPECT_TRUE(slow[test].passed) << test << "\n" << delayed.serviceLog();
    }
    const auto longer = [&](const char *test) { return slow[test].ms - normal[test].ms; };

    // Each delayed test lasts at least its delay on top of its own fixed
    // time: that floor proves the delay. Against the plain board, running
    // beside it on a machine that may be loaded (CI), only the upper bound
    // is asked: the plain board's times vary with the load by more than the
    // smaller delays.
    // ping runs for its 3 s deadline after the name's lookup.
    EXPECT_GE(slow["ping-host"].ms, 1500 + 3000);
    EXPECT_LE(longer("ping-host"), 1500 + 1500);
    // wlan0 gets its address 2 s (smartconfig.after) and the delay after the
    // script starts, the modem enumerates 2 s (usb.appear_after) and the
    // delay after the power pulse, itself 1 s after the reset: never
    // sooner. The service looks once a second, so the delay shows rounded
    // to whole seconds.
    EXPECT_GE(slow["smartconfig"].ms, 2000 + 2500);
    EXPECT_LE(longer("smartconfig"), 2500 + 2000);
    EXPECT_GE(slow["modem-usb"].ms, 1000 + 2000 + 2500);
    EXPECT_LE(longer("modem-usb"), 2500 + 2000);
    // The radio's answer, still within the service's 500 ms; a plain board
    // answers in tens of milliseconds.
    EXPECT_GE(slow["nxp-carrier"].ms, 250) << "the plain board's: " << normal["nxp-carrier"].ms;
    EXPECT_LE(longer("nxp-carrier"), 250 + 1000);
    EXPECT_TRUE(plain.stop());
    EXPECT_TRUE(delayed.stop());
}

// --- instances --------------------------------------------------------------------

class GwsimInstances : public sandbox::SandboxTest {
protected:
    // This test's instances alone in /run/gwsim.
    void SetUpSandbox() override { sandbox::privateRunDir(); }

    static std::vector<std::string> runDirEntries()
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator("/run/gwsim")) {
            names.push_back(entry.path().filename());
        }
        return names;
    }
    static std::string gwsimInterfaces()
    {
        const std::string list = sandbox::scratchDir() + "/links";
        EXPECT_EQ(sandbox::sh("ip -o link show > " + list), 0);
        std::string found;
        for (const std::string &line : lines(sandbox::readFile(list))) {
            if (line.find(": gwsim") != std::string::npos) {
                found += line + "\n";
            }
        }
        return found;
    }
};

// Eight at once, five times: every one comes up (and answers the model
// query through the client), each with its own instance, and nothing of
// them is left. From the second round on, stale run directories of killed
// instances are there too, for the eight to take over.
TEST_F(GwsimInstances, EightStartedAtOnceAllComeUpAndAllGo)
{
    const std::array<const char *, 4> models{"GWM0101", "GWM0202", "GWM0303", "GWM0404"};
    for (int round = 0; round < 5; ++round) {
        if (round > 0) {
            for (int n = 0; n < 6; n += 2) {
                // The owner: a pid no process can have.
                sandbox::writeFile("/run/gwsim/" + std::to_string(n) + "/owner", "2147483647 1\n");
            }
        }
        std::array<sandbox::GwsimInstance, 8> sims;
        for (size_t i = 0; i < sims.size(); ++i) {
            ASSERT_TRUE(sims[i].launch(models[i % models.size()])) << sims[i].failure();
        }
        std::set<int> ids;
        for (size_t i = 0; i < sims.size(); ++i) {
            ASSERT_TRUE(sims[i].waitReady(90000))
                << "round " << round << ", instance " << i << ": " << sims[i].failure();
            ids.insert(sims[i].id());
            auto conn = sims[i].connect();
            EXPECT_EQ(sandbox::call(conn, 0x0005, 10000), modelReply(models[i % models.size()]))
                << "round " << round << ", instance " << i;
        }
        EXPECT_EQ(ids.size(), sims.size()) << "round " << round << ": two instances shared an id";
        for (auto &sim : sims) {
            EXPECT_TRUE(sim.stop()) << "round " << round;
        }
        EXPECT_EQ(gwsimInterfaces(), "") << "round " << round;
        EXPECT_EQ(runDirEntries(), std::vector<std::string>{}) << "round " << round;
    }
}

TEST_F(GwsimInstances, InstanceOfAKilledGwsimIsTakenOver)
{
    sandbox::GwsimInstance first;
    ASSERT_TRUE(first.start("GWM0202", "", {"--id", "5"})) << first.failure();
    const sandbox::GwsimRun busy = sandbox::runGwsim({"--model", "GWM0303", "--id", "5"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(lines(busy.err), std::vector<std::string>{"gwsim: instance 5 is in use by gwsim (pid " +
                                                        std::to_string(first.pid()) + ")"});

    ASSERT_TRUE(first.killOutright());
    ASSERT_TRUE(sandbox::exists("/run/gwsim/5/owner")) << "a gwsim killed outright leaves its run directory";

    sandbox::GwsimInstance second;
    ASSERT_TRUE(second.start("GWM0303", "", {"--id", "5"})) << second.failure();
    EXPECT_EQ(second.id(), 5);
    auto conn = second.connect();
    EXPECT_EQ(sandbox::call(conn, 0x0005, 10000), modelReply("GWM0303"));
    conn.close();
    EXPECT_TRUE(second.stop());
    EXPECT_EQ(runDirEntries(), std::vector<std::string>{});
    EXPECT_EQ(gwsimInterfaces(), "");
}

// The tool log and the service's log outlive the instance, where gwsim said
// they would be: in the directory given with --keep (the service's log in
// the --log file), or by default in /tmp/gwsim-N (a copy of the service's
// output there).
TEST_F(GwsimInstances, LogsStayWhereGwsimSays)
{
    const std::string kept = sandbox::scratchDir() + "/kept";
    sandbox::GwsimInstance named;
    ASSERT_TRUE(named.start("GWM0202", "", {"--keep", kept})) << named.failure();
    EXPECT_EQ(named.toolLogPath(), kept + "/tools.log");
    auto conn = named.connect();
    const Bytes reply = sandbox::call(conn, 0x0203, 30000);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 0);
    conn.close();
    ASSERT_TRUE(named.stop());
    EXPECT_EQ(named.toolCalls(), std::vector<std::string>{"/usr/bin/smartconfig.sh"});
    EXPECT_THAT(named.output(),
                HasSubstr("gwsim: logs kept: " + kept + "/tools.log, " + named.serviceLogPath() + "\n"));

    setenv("GWSIM_BUILD", GW_BUILD_DIR, 1);
    sandbox::ServiceProcess plain;
    ASSERT_TRUE(plain.start(std::string(GW_SOURCE_DIR) + "/sim/gwsim", {"--model", "GWM0101"}));
    ASSERT_TRUE(plain.waitForOut("gwsim: tool log ", 70000)) << plain.out() << plain.err();
    const std::string out = plain.out();
    const auto at = out.find("gwsim: ready 10.213.");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string dir = "/tmp/gwsim-" + std::to_string(std::stoi(out.substr(at + 20)));
    EXPECT_THAT(out, HasSubstr("gwsim: service log " + dir + "/service.log\ngwsim: tool log " + dir + "/tools.log\n"));
    kill(plain.pid(), SIGTERM);
    ASSERT_TRUE(plain.waitExit(15000).has_value());
    EXPECT_THAT(plain.out(), HasSubstr("gwsim: logs kept: " + dir + "/tools.log, " + dir + "/service.log\n"));
    EXPECT_TRUE(sandbox::exists(dir + "/tools.log"));
    EXPECT_THAT(sandbox::readFile(dir + "/service.log"), HasSubstr("Server Socket created."));
}

} // namespace
