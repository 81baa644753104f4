// The AT exchange against an emulated modem on a pty at the modem's device
// path, and tty discovery in a USB interface directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "board/atCmd.h"
#include "capture.h"
#include "fds.h"
#include "logText.h"
#include "modem.h"
#include "ptyPortTest.h"
#include "sandbox.h"
#include "serialEmulator.h"
#include "virtualClock.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every test that talks to the emulated modem passes this path to atCmdCmp, and the
// unsendable-command test opens it directly to fill the line.
constexpr char kDevice[] = "/dev/ttyUSB4";
// This is the pause, in microseconds, that atCmdCmp is expected to ask the clock for once after a
// successful send; tests compare it against clock.sleeps().
constexpr uint64_t kAnswerPauseUs = 500000;

// This builds text repeated times over, and a zero or negative count gives an empty string. The
// SIM test uses it to expect four copies of "AT+CPIN?\r" in the peer's received stream.
std::string repeat(const std::string &text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

// The fixture's base sets up the pty at kDevice. peer stays empty until startModem or startPeer
// runs, so tests that need no answering side, such as the unsendable and unopenable cases, never
// start one.
class AtCmdTest : public sandbox::PtyPortTest {
protected:
    AtCmdTest() : PtyPortTest(kDevice) {}

    // A default ModemBehaviour echoes the command and answers OK, and it reports the SIM ready on
    // the first probe, as the EchoAndOk and SimReady cases show.
    void startModem(const gwemu::ModemBehaviour &behaviour = {}) { startPeer(gwemu::modemRules(behaviour)); }
    // The emulator is built on the pty master. emplace destroys any earlier peer first, which the
    // full-answer test relies on when it starts a new peer for each case.
    void startPeer(std::vector<gwemu::Rule> rules) { peer.emplace(port.master(), std::move(rules)); }

    std::optional<gwemu::SerialEmulator> peer;
    // sleeps() lists each pause length requested through it, and at() runs a callback when virtual
    // time reaches the given microsecond.
    sandbox::VirtualClock clock;
};

TEST_F(AtCmdTest, EchoAndOkInOneReadPasses)
{
    startModem();
    // This snapshot lets the test show that atCmdCmp closes every descriptor it opened.
    const auto fdsBefore = sandbox::openFds();
    sandbox::OutputCapture out;
    const int result = atCmdCmp(kDevice, "AT\r", "OK", 5000);
    const std::string log = out.finish();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(peer->received(), "AT\r");
    // The test expects exactly one pause, so there is one send, one wait and one read, with no
    // retry.
    EXPECT_THAT(clock.sleeps(), ElementsAre(kAnswerPauseUs));
    EXPECT_EQ(sandbox::openFds(), fdsBefore);
    // The echo "AT\r" and "\r\nOK\r\n" arrive together, so the single read takes all 9 bytes,
    // dumped in hex before the text is searched.
    EXPECT_EQ(sandbox::maskLineNumbers(log),
              "[src/peripher] atCmdCmp() #N Device:/dev/ttyUSB4 Baud:115200.\r\n\n"
              "[src/peripher] atCmdCmp() #N Send:AT\r \r\n\n"
              "[src/peripher] atCmdCmp() #N Recieve[9]:0x41 0x54 0x0d 0x0d 0x0a 0x4f 0x4b 0x0d 0x0a \r\n\n"
              "[src/peripher] atCmdCmp() #N Receive:AT\r\r\nOK\r\n\n,Expect:OK Got\n\n");
}

// Without standard input the port opens as descriptor 0; the exchange works
// and the port is closed afterwards all the same.
TEST_F(AtCmdTest, PortOpenedAsDescriptorZeroIsClosed)
{
    startModem();
    sandbox::OutputCapture out; // before descriptor 0 is free, so it does not take it
    // stdin is saved so it can be restored after descriptor 0 is freed for the port.
    const int savedIn = dup(0);
    ASSERT_GE(savedIn, 0);
    // open returns the lowest free descriptor, so the port now lands on 0.
    close(0);
    const int result = atCmdCmp(kDevice, "AT\r", "OK", 5000);
    // This is checked before stdin is restored. F_GETFD returns -1 on a closed descriptor.
    const bool zeroStillOpen = fcntl(0, F_GETFD) != -1;
    out.finish();
    dup2(savedIn, 0);
    close(savedIn);

    EXPECT_EQ(result, 0);
    EXPECT_FALSE(zeroStillOpen);
}

// Each case gives a modem behaviour, the command and expected text to pass to atCmdCmp, the return
// value, and the log line that must end the output after the masked prefix.
struct AnswerCase {
    const char *name;
    gwemu::ModemBehaviour modem;
    const char *cmd;
    const char *expect;
    int result;
    const char *lastLine;
};

// gtest prints this in failure messages, showing only the case name instead of the whole struct.
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class AtCmdAnswers : public AtCmdTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AtCmdAnswers, JudgesTheFirstReadOnly)
{
    const AnswerCase &c = GetParam();
    startModem(c.modem);
    const auto fdsBefore = sandbox::openFds();
    sandbox::OutputCapture out;
    const int result = atCmdCmp(kDevice, c.cmd, c.expect, 5000);
    const std::string log = out.finish();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(peer->received(), c.cmd);
    // The final log line reads "Got" when the expected text was found in the one read and "Error"
    // when it was not.
    EXPECT_THAT(sandbox::maskLineNumbers(log), EndsWith(std::string("[src/peripher] atCmdCmp() #N ") + c.lastLine));
    EXPECT_EQ(sandbox::openFds(), fdsBefore);
}

// Each case starts from the default behaviour and applies its changes. Captureless lambdas convert
// to this function pointer, so a case states only how it differs from the defaults.
gwemu::ModemBehaviour modem(void (*change)(gwemu::ModemBehaviour &))
{
    gwemu::ModemBehaviour b;
    change(b);
    return b;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Modem, AtCmdAnswers,
    ::testing::Values(
        AnswerCase{"ErrorOnly", modem([](gwemu::ModemBehaviour &b) { b.echo = false, b.atOk = false; }), "AT\r", "OK",
                   1, "Receive:\r\nERROR\r\n\n,Expect:OK Error\n\n"},
        AnswerCase{"ErrorAfterEcho", modem([](gwemu::ModemBehaviour &b) { b.atOk = false; }), "AT\r", "OK", 1,
                   "Receive:AT\r\r\nERROR\r\n\n,Expect:OK Error\n\n"},
        AnswerCase{"SimReady", gwemu::ModemBehaviour{}, "AT+CPIN?\r", "READY", 0,
                   "Receive:AT+CPIN?\r\r\n+CPIN: READY\r\n\r\nOK\r\n\n,Expect:READY Got\n\n"},
        AnswerCase{"SimMissing", modem([](gwemu::ModemBehaviour &b) { b.simReadyFrom = 0; }), "AT+CPIN?\r", "READY",
                   1, "Receive:AT+CPIN?\r\r\n+CME ERROR: 10\r\n\n,Expect:READY Error\n\n"},
        // The search is case-sensitive.
        AnswerCase{"LowerCaseExpectation", gwemu::ModemBehaviour{}, "AT\r", "ok", 1,
                   "Receive:AT\r\r\nOK\r\n\n,Expect:ok Error\n\n"},
        // The echo comes at once, OK 300 ms later: the one read sees the echo.
        AnswerCase{"AnswerInTwoParts", modem([](gwemu::ModemBehaviour &b) { b.delayMs = 300; }), "AT\r", "OK", 1,
                   "Receive:AT\r\n,Expect:OK Error\n\n"}),
    [](const ::testing::TestParamInfo<AnswerCase> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(AtCmdTest, SilentModemFailsAfterThePauseAndTheTimeOut)
{
    gwemu::ModemBehaviour off;
    // With answers off, the modem takes the command but never replies, so the read can only end by
    // timing out.
    off.answers = false;
    startModem(off);
    const auto fdsBefore = sandbox::openFds();
    sandbox::OutputCapture out;
    // This uses the real steady clock, because the 200 ms time-out must pass in real time for the
    // elapsed check below.
    const auto start = std::chrono::steady_clock::now();
    const int result = atCmdCmp(kDevice, "AT\r", "OK", 200);
    const auto waited = std::chrono::steady_clock::now() - start;
    const std::string log = out.finish();

    EXPECT_EQ(result, 1);
    // A modem that answers has read the command by then; a silent one's
    // thread may not have run yet on a loaded machine.
    EXPECT_TRUE(peer->waitForReceived("AT\r", 5000));
    EXPECT_EQ(peer->received(), "AT\r");
    // The pause still happens once even though nothing comes back.
    EXPECT_THAT(clock.sleeps(), ElementsAre(kAnswerPauseUs));
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_THAT(sandbox::maskLineNumbers(log), EndsWith("[src/peripher] atCmdCmp() #N Send:AT\r \r\n\n"
                                                        "[src/peripher] atCmdCmp() #N Receive Read Error.\r\n\n"));
    EXPECT_EQ(sandbox::openFds(), fdsBefore);
}

TEST_F(AtCmdTest, AnswerAfterTheTimeOutFails)
{
    gwemu::ModemBehaviour slow;
    // With no echo and a 400 ms delay, nothing is on the line within the 100 ms time-out.
    slow.echo = false;
    slow.delayMs = 400;
    startModem(slow);
    sandbox::OutputCapture out;
    const int result = atCmdCmp(kDevice, "AT\r", "OK", 100);
    const std::string log = out.finish();
    EXPECT_EQ(result, 1);
    EXPECT_THAT(log, EndsWith("Receive Read Error.\r\n\n"));
}

TEST_F(AtCmdTest, UnsendableCommandFailsWithoutWaitingForAnAnswer)
{
    // Nobody reads the line: fill it so the command cannot go out.
    const int filler = open(kDevice, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    sandbox::fillLine(filler);
    // Closing the filler leaves its bytes queued, so the line stays full for atCmdCmp's write.
    close(filler);
    const auto fdsBefore = sandbox::openFds();
    sandbox::OutputCapture out;
    const int result = atCmdCmp(kDevice, "AT\r", "OK", 5000);
    const std::string log = out.finish();

    EXPECT_EQ(result, 1);
    // No pause is recorded, because a failed send returns before the wait.
    EXPECT_THAT(clock.sleeps(), IsEmpty());
    EXPECT_THAT(sandbox::maskLineNumbers(log), EndsWith("[src/peripher] atCmdCmp() #N Send:AT\r \r\n\n"
                                                        "[src/peripher] atCmdCmp() #N Send CMD Error.\r\n\n"));
    EXPECT_EQ(sandbox::openFds(), fdsBefore);
}

TEST_F(AtCmdTest, UnopenableDeviceReturnsTheOpenError)
{
    // A regular file opens but is not a terminal, so reading its port settings fails with a
    // different code than a missing path.
    sandbox::writeFile("/tmp/plain", "");
    struct Case {
        const char *dev;
        int result;
        const char *log;
    };
    // clang-format off
    const Case cases[] = {
        {"/dev/ttyUSB7", -1,
         "[src/peripher] atCmdCmp() #N Device:/dev/ttyUSB7 Baud:115200.\r\n\n"
         "[src/serial] serial_open() #N Couldn't open serial device \"/dev/ttyUSB7\"(No such file or directory)\n"
         "[src/peripher] atCmdCmp() #N Open Serial Fd error.\r\n\n"},
        {"/tmp/plain", -2,
         "[src/peripher] atCmdCmp() #N Device:/tmp/plain Baud:115200.\r\n\n"
         "[src/serial] serial_open() #N Error getting port settings (Inappropriate ioctl for device)\n"
         "[src/peripher] atCmdCmp() #N Open Serial Fd error.\r\n\n"},
    };
    // clang-format on
    const auto fdsBefore = sandbox::openFds();
    // The two failures return -1 for a failed open and -2 for failed settings, yet both end with
    // the same "Open Serial Fd error" line.
    for (const Case &c : cases) {
        sandbox::OutputCapture out;
        const int result = atCmdCmp(c.dev, "AT\r", "OK", 5000);
        const std::string log = out.finish();
        EXPECT_EQ(result, c.result) << c.dev;
        EXPECT_EQ(sandbox::maskLineNumbers(log), c.log);
    }
    // Neither failure reaches the pause, and neither leaves a descriptor open.
    EXPECT_THAT(clock.sleeps(), IsEmpty());
    EXPECT_EQ(sandbox::openFds(), fdsBefore);
}

TEST_F(AtCmdTest, NullArgumentsAreRefusedSilently)
{
    startModem();
    sandbox::OutputCapture out;
    // Each call has one null argument and returns -1 before any logging or sending.
    const int noDev = atCmdCmp(nullptr, "AT\r", "OK", 100);
    const int noCmd = atCmdCmp(kDevice, nullptr, "OK", 100);
    const int noExpect = atCmdCmp(kDevice, "AT\r", nullptr, 100);
    const std::string log = out.finish();
    EXPECT_EQ(noDev, -1);
    EXPECT_EQ(noCmd, -1);
    EXPECT_EQ(noExpect, -1);
    EXPECT_EQ(log, "");
    // Waiting 50 ms shows that not even a partial command reached the modem.
    EXPECT_FALSE(peer->waitForReceived("AT", 50));
}

TEST_F(AtCmdTest, SimReadyOnTheThirdProbeAndEveryProbeReopensThePort)
{
    gwemu::ModemBehaviour late;
    // With simReadyFrom at 3, probes one and two get "+CME ERROR" and probes three and four get
    // READY, giving results 1, 1, 0, 0.
    late.simReadyFrom = 3;
    startModem(late);
    const auto fdsBefore = sandbox::openFds();
    std::vector<int> results;
    {
        sandbox::OutputCapture out;
        for (int probe = 0; probe < 4; ++probe) {
            results.push_back(atCmdCmp(kDevice, "AT+CPIN?\r", "READY", 5000));
        }
    }
    EXPECT_THAT(results, ElementsAre(1, 1, 0, 0));
    EXPECT_EQ(peer->received(), repeat("AT+CPIN?\r", 4));
    // Four separate opens leave no descriptor behind, so each probe closed its own port.
    EXPECT_EQ(sandbox::openFds(), fdsBefore);
}

// The answer buffer holds 256 bytes: a full buffer is searched to its last
// byte, and bytes beyond it stay on the line, unread and unsearched.
TEST_F(AtCmdTest, FullAnswerIsSearchedToItsLastByteAndNoFurther)
{
    struct Case {
        const char *name;
        std::string answer;
        int result;
    };
    // clang-format off
    const Case cases[] = {
        {"expected text in the last two bytes", std::string(254, 'x') + "OK", 0},
        {"expected text just beyond", std::string(256, 'x') + "OK", 1},
        {"expected text straddling the end", std::string(255, 'x') + "OK", 1},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = c.answer;
        // The single rule answers "AT\r" at delay 0 with the whole string. The answer is captured
        // by value so it outlives this loop iteration.
        startPeer({{"AT\r", [answer](const std::string &, unsigned) { return gwemu::Answer{{0, answer}}; }}});
        // The whole answer is on the line by the end of the 500 ms pause.
        const int size = static_cast<int>(answer.size());
        // Once the pause ends, all bytes must be unread on the line, so a short read could only
        // come from the 256-byte limit.
        clock.at(clock.nowUs() + kAnswerPauseUs, [size] { ASSERT_TRUE(sandbox::waitForUnread(kDevice, size)); });
        sandbox::OutputCapture out;
        const int result = atCmdCmp(kDevice, "AT\r", "OK", 1000);
        const std::string log = out.finish();
        // The peer is destroyed before the next case starts its own.
        peer.reset();

        EXPECT_EQ(result, c.result);
        // Both the hex dump and the searched text stop at 256 bytes whatever the answer's length.
        const std::string firstBytes = answer.substr(0, 256);
        EXPECT_THAT(log, HasSubstr("Recieve[256]:" + sandbox::hexBytes(firstBytes, "0x", " ") + "\r\n\n"));
        EXPECT_THAT(log, HasSubstr("Receive:" + firstBytes + "\n,Expect:OK "));
    }
}

// --- discovery -------------------------------------------------------------

class FindDevTest : public sandbox::SandboxTest {
protected:
    void SetUpSandbox() override
    {
        // A USB interface of the modem as sysfs shows it.
        sandbox::mkdirs(kIface + "/ttyUSB2");
        sandbox::mkdirs(kIface + "/driver");
        sandbox::mkdirs(kIface + "/power");
        sandbox::writeFile(kIface + "/uevent", "");
        sandbox::writeFile(kIface + "/bInterfaceNumber", "02\n");
        sandbox::mkdirs(kEmpty + "/power");
        sandbox::writeFile(kEmpty + "/uevent", "");
        // kEmpty's only tty-like entry differs from the prefix in case alone.
        sandbox::writeFile(kEmpty + "/ttyusb0", "");
        sandbox::mkdirs(kLong + "/" + kLongName);
        // Filling with '#' lets tests see exactly which bytes findDev wrote.
        out.fill('#');
    }

    const std::string kIface = "/tmp/usb/1-1:1.2";
    const std::string kEmpty = "/tmp/usb/1-1:1.0";
    const std::string kLong = "/tmp/usb/1-1:1.3";
    // "ttyUSB" plus 249 letters is 255 characters.
    const std::string kLongName = "ttyUSB" + std::string(249, 'a'); // the longest name a directory holds
    // At 300 bytes, even a capacity of 256 leaves a '#' tail to check for overrun.
    std::array<char, 300> out;
};

TEST_F(FindDevTest, CopiesTheFirstMatchingNameCutToTheCapacity)
{
    struct Case {
        const std::string *dir;
        uint16_t cap;
        int result;
        std::string stored; // before the terminator
    };
    // clang-format off
    const Case cases[] = {
        {&kIface, 64, 7, "ttyUSB2"},
        {&kIface, 8, 7, "ttyUSB2"},
        {&kIface, 7, 7, "ttyUSB"},
        {&kIface, 4, 7, "tty"},
        {&kIface, 1, 7, ""},
        {&kLong, 64, 255, kLongName.substr(0, 63)},
        {&kLong, 256, 255, kLongName},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(*c.dir + " cap " + std::to_string(c.cap));
        out.fill('#');
        sandbox::OutputCapture capture;
        // The directory's first entry beginning with "ttyUSB" is the one copied.
        const int result = findDev(c.dir->c_str(), "ttyUSB", out.data(), c.cap);
        const std::string log = capture.finish();

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(std::string(out.data()), c.stored);
        // Nothing written beyond the capacity.
        EXPECT_EQ(std::string(out.data() + c.cap, out.size() - c.cap), std::string(out.size() - c.cap, '#'));
        const std::string name = c.dir == &kLong ? kLongName : "ttyUSB2";
        // The second log line shows the full entry name, then the copy as stored.
        EXPECT_EQ(sandbox::maskLineNumbers(log), "[src/peripher] findDev() #N Open Path:" + *c.dir +
                                                     "\n\n"
                                                     "[src/peripher] findDev() #N " +
                                                     name + " " + c.stored + "\n\n");
    }
}

TEST_F(FindDevTest, NoMatchLeavesTheOutputAlone)
{
    // ttyusb0 differs in case only.
    sandbox::OutputCapture capture;
    // No entry matches, so findDev returns 0, writes nothing and logs only the open line.
    const int result = findDev(kEmpty.c_str(), "ttyUSB", out.data(), 64);
    const std::string log = capture.finish();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::string(out.data(), out.size()), std::string(out.size(), '#'));
    EXPECT_EQ(sandbox::maskLineNumbers(log), "[src/peripher] findDev() #N Open Path:" + kEmpty + "\n\n");
}

TEST_F(FindDevTest, UnopenableDirectorySaysWhy)
{
    struct Case {
        std::string dir;
        const char *why;
    };
    // clang-format off
    const Case cases[] = {
        {"/tmp/usb/1-1:1.9", "No such file or directory"},
        {kIface + "/uevent", "Not a directory"},
    };
    // clang-format on
    const auto fdsBefore = sandbox::openFds();
    for (const Case &c : cases) {
        sandbox::OutputCapture capture;
        const int result = findDev(c.dir.c_str(), "ttyUSB", out.data(), 64);
        const std::string log = capture.finish();
        EXPECT_EQ(result, -1) << c.dir;
        EXPECT_EQ(sandbox::maskLineNumbers(log), "[src/peripher] findDev() #N Open Path:" + c.dir +
                                                     "\n\n"
                                                     "[src/peripher] findDev() #N Open " +
                                                     c.dir + " Error:" + c.why + ".\n\n");
    }
    // The output is never touched when the directory cannot be opened.
    EXPECT_EQ(std::string(out.data(), out.size()), std::string(out.size(), '#'));
    // The descriptor check shows that failed opens leave nothing behind.
    EXPECT_EQ(sandbox::openFds(), fdsBefore);
}

TEST_F(FindDevTest, MissingArgumentsAreRefusedSilently)
{
    sandbox::OutputCapture capture;
    // Each call has one bad argument: a null directory, null prefix, null output or zero capacity.
    // All return -2 before opening or logging anything.
    const std::array<int, 4> results = {
        findDev(nullptr, "ttyUSB", out.data(), 64),
        findDev(kIface.c_str(), nullptr, out.data(), 64),
        findDev(kIface.c_str(), "ttyUSB", nullptr, 64),
        findDev(kIface.c_str(), "ttyUSB", out.data(), 0),
    };
    const std::string log = capture.finish();
    EXPECT_THAT(results, ::testing::Each(-2));
    EXPECT_EQ(log, "");
    EXPECT_EQ(std::string(out.data(), out.size()), std::string(out.size(), '#'));
}

} // namespace
