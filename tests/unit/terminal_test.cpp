// The terminal front end fed with events by hand: plain lines where no
// terminal is, the summary with every test of the plan (the ones that never
// ran included), colour only on a terminal and never with NO_COLOR; the
// operator's questions shown whole on an 80 x 24 terminal, and the answers
// typed to a gang's question read into the slots answered no.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "eventRecorder.h"
#include "fakeGateway.h"
#include "front/terminal.h"

namespace {

using station::Event;
using station::EventKind;
using station::GatewayInfo;
using station::Outcome;
using ::testing::HasSubstr;
using ::testing::Not;

// Collects what a sink writes by giving it an anonymous temporary file, then reads the file back
// whole with text().
class Capture {
public:
    Capture() : file_(std::tmpfile()) {}
    ~Capture() { std::fclose(file_); }
    FILE *file() { return file_; }
    // Returns everything written so far, read from the first byte up to the end of the file.
    std::string text()
    {
        // Writes still in the stream's buffer must reach the file before it is read, or the text
        // would lack the last lines.
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buf[4096];
        size_t n = 0;
        // Reads in 4096-byte chunks until fread returns 0 at the end of the file, so output of any
        // length comes back whole.
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) {
            out.append(buf, n);
        }
        return out;
    }

private:
    FILE *file_;
};

// Builds an event of the given kind for one fixed gateway (label A3, model GWM0101), so the tests
// can look for that label, host and MAC in the printed text; the run id is the batch id with "-0"
// appended.
Event event(EventKind kind)
{
    Event e;
    e.kind = kind;
    e.batchId = "line-20261210T120000Z";
    e.runId = e.batchId + "-0";
    e.gateway.host = "10.0.0.2";
    e.gateway.label = "A3";
    e.gateway.model = "GWM0101";
    e.gateway.mac = "02:47:57:01:01:00";
    return e;
}

// A finished test in a plan of three, lasting 1500 ms. The lines show index + 1 over total and the
// duration in seconds: index 1 prints as "[2/3]" and 1500 ms as "1.5 s".
Event finished(uint16_t code, const char *name, int index, Outcome outcome)
{
    Event e = event(EventKind::kTestFinished);
    e.code = code;
    e.name = name;
    e.index = index;
    e.total = 3;
    e.outcome = outcome;
    e.durationMs = 1500;
    return e;
}

// A run that stops after its second test, fed through a sink with the default style. The live
// lines and the closing summary go to the same file, and the third test, which only ever reports
// not run, must still have its row.
TEST(Terminal, PlainLinesAndASummaryWithTheTestsThatNeverRan)
{
    Capture out;
    {
        // The inner block ends the sink and the feed before the text is read, so all they print,
        // the summary included, is in the file by then.
        station::TerminalSink terminal(out.file(), station::TerminalStyle{});
        sandbox::EventFeed sink(terminal);
        sink.onEvent(event(EventKind::kBatchStarted));
        sink.onEvent(event(EventKind::kRunStarted));
        Event plan = event(EventKind::kPlanKnown);
        // The plan fixes the order of the summary's rows: the three codes become rows 1 to 3.
        plan.plan = {0x0005, 0x0103, 0x0701};
        plan.total = 3;
        sink.onEvent(plan);
        Event model = finished(0x0005, "model", 0, Outcome::kPass);
        model.decoded = "GWM0101";
        sink.onEvent(model);
        Event ping = finished(0x0103, "ping-host", 1, Outcome::kFail);
        ping.hint = "DNS or the upstream link of the line";
        sink.onEvent(ping);
        sink.onEvent(finished(0x0701, "led-power", 2, Outcome::kNotRun));
        Event end = event(EventKind::kRunFinished);
        end.runOutcome = station::RunOutcome::kStopped;
        end.passed = 1;
        end.failed = 1;
        end.notRun = 1;
        end.message = "stopped";
        sink.onEvent(end);
        sink.onEvent(event(EventKind::kBatchFinished));
        terminal.printSummary();
    }
    const std::string text = out.text();
    // The expected line shows the host with port 6666 and the hint after two blanks; HasSubstr
    // matches only the start of the hint.
    EXPECT_THAT(text, HasSubstr("A3 10.0.0.2:6666: [2/3] ping-host fail 1.5 s  hint: DNS or the upstream link"));
    EXPECT_THAT(text, HasSubstr("A3 10.0.0.2:6666: stopped, 1 passed, 1 failed, 1 not run (stopped)"));
    // Starts the text at the summary's header, so the checks below cannot be met by the live lines
    // printed before it.
    const std::string summary = text.substr(text.find("summary of batch line-20261210T120000Z"));
    EXPECT_THAT(summary, HasSubstr("A3 (10.0.0.2:6666, 02:47:57:01:01:00) GWM0101: stopped"));
    // The regexes allow any run of blanks between columns, so the test does not fix the widths of
    // the summary's columns.
    EXPECT_THAT(summary, ::testing::ContainsRegex("1 +model +pass +1.5 s  GWM0101"));
    EXPECT_THAT(summary, ::testing::ContainsRegex("2 +ping-host +fail +1.5 s  hint: DNS"));
    EXPECT_THAT(summary, ::testing::ContainsRegex("3 +led-power +not run"));
    // With the default style and a plain file as output, no escape byte may appear at all.
    EXPECT_EQ(text.find('\033'), std::string::npos); // no colour off a terminal
}

// A pass that came close to its limit prints the limit's text after "marginal:", both on its live
// line and in its summary row.
TEST(Terminal, AMarginalPassShowsItsLimitInTheLineAndTheSummary)
{
    Capture out;
    {
        station::TerminalSink terminal(out.file(), station::TerminalStyle{});
        sandbox::EventFeed sink(terminal);
        sink.onEvent(event(EventKind::kBatchStarted));
        sink.onEvent(event(EventKind::kRunStarted));
        Event plan = event(EventKind::kPlanKnown);
        plan.plan = {0x0103};
        plan.total = 1;
        sink.onEvent(plan);
        Event ping = finished(0x0103, "ping-host", 0, Outcome::kPass);
        // finished() sets a total of 3; this plan has one test, so the line must read "[1/1]".
        ping.total = 1;
        ping.marginal = true;
        ping.limit = "ping-host took 3.312 s, want <= 3.5 s, marginal past 3.2 s";
        sink.onEvent(ping);
        Event end = event(EventKind::kRunFinished);
        end.passed = 1;
        sink.onEvent(end);
        sink.onEvent(event(EventKind::kBatchFinished));
        terminal.printSummary();
    }
    const std::string text = out.text();
    EXPECT_THAT(text, HasSubstr("A3 10.0.0.2:6666: [1/1] ping-host pass 1.5 s  marginal: ping-host took 3.312 s, "
                                "want <= 3.5 s, marginal past 3.2 s"));
    const std::string summary = text.substr(text.find("summary of batch"));
    EXPECT_THAT(summary, ::testing::ContainsRegex("1 +ping-host +pass +1.5 s  marginal: ping-host took 3.312 s"));
}

// A pseudo-terminal counts as a terminal: both flags are on until NO_COLOR is set, which turns
// colour off but keeps the live style. A temporary file gets neither flag.
TEST(Terminal, ColourOnlyOnATerminalAndNeverWithNoColor)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // fclose(tty) at the end closes the slave descriptor as well, so only the master is closed by
    // hand.
    FILE *tty = fdopen(slave, "w");
    // NO_COLOR is removed first, so a value inherited from the environment the tests run in cannot
    // change the first two expectations.
    unsetenv("NO_COLOR");
    EXPECT_TRUE(station::TerminalStyle::of(tty).live);
    EXPECT_TRUE(station::TerminalStyle::of(tty).colour);
    setenv("NO_COLOR", "1", 1);
    EXPECT_TRUE(station::TerminalStyle::of(tty).live);
    EXPECT_FALSE(station::TerminalStyle::of(tty).colour);
    // The environment is shared by the whole process; unsetting NO_COLOR again keeps it from
    // reaching the tests that follow.
    unsetenv("NO_COLOR");
    Capture file;
    EXPECT_FALSE(station::TerminalStyle::of(file.file()).live);
    EXPECT_FALSE(station::TerminalStyle::of(file.file()).colour);
    std::fclose(tty);
    close(master);
}

// --- questions on a terminal --------------------------------------------------------

// A terminal of 80 columns and 24 rows: what the program writes to it is
// kept as the screen would get it, and keys are typed into it.
class Pty {
public:
    // Opens the pty and sets its size on the master, so a program that asks the slave for its size
    // gets 80 x 24. The stop pipe and both descriptors exist before the reader thread starts.
    Pty()
    {
        EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        winsize ws{};
        ws.ws_col = 80;
        ws.ws_row = 24;
        EXPECT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        // The reader drains the master for the whole life of the object, so output written to the
        // slave is collected while the test goes on.
        reader_ = std::thread([this] { read(); });
    }
    // One byte on the stop pipe wakes the reader's poll and ends it. The join comes before any
    // descriptor is closed, so the thread never polls a closed one.
    ~Pty()
    {
        [[maybe_unused]] const ssize_t n = ::write(stop_[1], "x", 1);
        reader_.join();
        // out_ is a duplicate of the slave, so fclose closes that duplicate only; slave_ is closed
        // in the loop below.
        if (out_ != nullptr) {
            std::fclose(out_);
        }
        for (int fd : {master_, slave_, stop_[0], stop_[1]}) {
            close(fd);
        }
    }
    // The stream a TerminalSink writes to.
    FILE *out()
    {
        if (out_ == nullptr) {
            // Made on the first call and returned again after that. Duplicating the slave lets
            // fclose of this stream leave slave_ open.
            out_ = fdopen(dup(slave_), "w");
        }
        return out_;
    }
    // A descriptor of the terminal for a TtyPrompter (which closes it).
    int fd() const { return dup(slave_); }
    // Bytes written to the master arrive at the slave as keys typed; a short write fails the
    // expectation.
    void type(const std::string &keys) { EXPECT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
    // Returns a copy taken under the lock, since the reader thread appends to text_ at the same
    // time.
    std::string text()
    {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool waitFor(const std::string &what) const
    {
        // text() locks mutex_, which is not mutable, so it cannot be const; hence the const_cast.
        // The 10000 is the limit handed to waitUntil.
        return sandbox::waitUntil([&] { return const_cast<Pty *>(this)->text().find(what) != std::string::npos; },
                                  10000);
    }
    // Everything written, once nothing more has come for a while.
    std::string quiet()
    {
        // Returns once the text has kept the same size for 20 checks in a row, 20 ms apart, so at
        // least 400 ms without new bytes. Any growth resets calm to 0, so output that never pauses
        // keeps the loop running.
        size_t seen = 0;
        for (int calm = 0; calm < 20;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const size_t now = text().size();
            calm = now == seen ? calm + 1 : 0;
            seen = now;
        }
        return text();
    }

private:
    // Waits with no timeout on both the master and the stop pipe. It ends on a poll error, on the
    // stop byte, or when read returns 0 or less.
    void read()
    {
        for (;;) {
            pollfd p[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // The stop pipe is checked before the master is read, so a stop byte ends the thread
            // even while output is still waiting.
            if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) {
                return;
            }
            char buf[4096];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) {
                return;
            }
            // The lock is held only while appending, so text() callers wait at most for one
            // append.
            std::lock_guard lock(mutex_);
            text_.append(buf, static_cast<size_t>(n));
        }
    }

    // The test's end of the terminal: it reads from it and types into it.
    int master_ = -1;
    // The end the program under test writes to and reads from; every descriptor handed out is a
    // duplicate of it.
    int slave_ = -1;
    int stop_[2] = {-1, -1};
    FILE *out_ = nullptr;
    std::mutex mutex_;
    // Every byte read from the master, escape sequences included, in the order it arrived.
    std::string text_;
    std::thread reader_;
};

// What an 80 x 24 terminal shows after the bytes: each row's text (colours
// dropped), and how often a row ran past the edge into the next one (a line
// the program did not break itself). The cursor goes up no further than the
// top of the screen, as on a real terminal.
struct Screen {
    // Replays raw bytes onto a grid of cells. Of the ESC [ sequences, only K (erase from the
    // cursor to the end of the row) and A (cursor up) act; the others, colours among them, are
    // skipped. Example: 31 rows exist and the cursor is on row 30; "\033[2A" gives a top of 31 -
    // 24 = 7 and moves the cursor to row 28.
    explicit Screen(const std::string &bytes)
    {
        for (size_t i = 0; i < bytes.size(); ++i) {
            const auto c = static_cast<unsigned char>(bytes[i]);
            if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                size_t end = i + 2;
                // The first letter ends the sequence; everything between "[" and that letter is
                // its argument.
                while (end < bytes.size() && !std::isalpha(static_cast<unsigned char>(bytes[end]))) {
                    ++end;
                }
                const std::string arg = bytes.substr(i + 2, end - i - 2);
                // A sequence cut off at the end of the bytes is taken as 'm' and so has no effect.
                const char op = end < bytes.size() ? bytes[end] : 'm';
                if (op == 'K') {
                    // Drops the cells from the cursor's column on; a row already shorter than that
                    // is left as it is.
                    cells[row].resize(std::min(cells[row].size(), col));
                } else if (op == 'A') {
                    // top is the first row still on the 24-row screen. For example, with 30 rows
                    // the top is 6, and "up 5" from row 8 stops at 6, since 8 is less than 6 + 5.
                    const size_t top = cells.size() > 24 ? cells.size() - 24 : 0;
                    // An empty argument means one row, as on a terminal.
                    const size_t up = arg.empty() ? 1 : std::stoul(arg);
                    row = row >= top + up ? row - up : top;
                }
                // i lands on the final letter, and the loop's ++i steps past it.
                i = end;
            } else if (c == '\r') {
                // A CR only returns to column 0; what follows writes over the row's old cells.
                col = 0;
            } else if (c == '\n') {
                // An LF moves down a row and keeps the column, so only a CR before it starts the
                // next row at the left.
                down();
            } else if ((c & 0xc0) == 0x80) {
                // A UTF-8 continuation byte joins the cell before it, so a character such as "ü"
                // (two bytes) takes one column, as on the screen.
                if (col > 0) {
                    cells[row][col - 1] += static_cast<char>(c); // the rest of a UTF-8 character
                }
            } else if (c >= 0x20) {
                // The wrap happens only when a character arrives with the cursor already past
                // column 79. A row of exactly 80 characters followed by CR LF therefore counts no
                // wrap.
                if (col == 80) {
                    ++wrapped;
                    down();
                    col = 0;
                }
                // Pads with blanks when the cursor stands past the row's end, for example after a
                // K cut the row short.
                if (cells[row].size() <= col) {
                    cells[row].resize(col + 1, " ");
                }
                // Each cell holds a string, so a multi-byte character fits in one cell.
                cells[row][col++] = std::string(1, static_cast<char>(c));
            }
        }
    }
    // Rows are never removed: moving past the last one appends a row, so cells keeps the
    // scrolled-off rows too, and the screen's top is derived from its size.
    void down()
    {
        if (++row == cells.size()) {
            cells.emplace_back();
        }
    }
    // Each row's cells joined, with trailing blanks cut. An all-blank row gives npos from
    // find_last_not_of; npos + 1 wraps to 0, so the row comes out empty.
    std::vector<std::string> rows() const
    {
        std::vector<std::string> out;
        for (const auto &r : cells) {
            std::string line;
            for (const auto &cell : r) {
                line += cell;
            }
            out.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
        }
        return out;
    }
    // The rows run together, a blank between rows and in place of every
    // run of blanks.
    std::string joined() const
    {
        // A question the program broke over several rows compares equal to its one-line text: rows
        // "a  b" and "c" become "a b c ".
        std::string all;
        for (const std::string &r : rows()) {
            all += r + " ";
        }
        return squeeze(all);
    }
    // Drops leading blanks and shrinks every run of blanks to one; a single trailing blank may
    // remain. "  a   b " becomes "a b ".
    static std::string squeeze(const std::string &text)
    {
        std::string out;
        for (char c : text) {
            if (c != ' ' || (!out.empty() && out.back() != ' ')) {
                out += c;
            }
        }
        return out;
    }

    // Starts with one empty row, so row 0 exists before the first byte.
    std::vector<std::vector<std::string>> cells{1};
    size_t row = 0, col = 0;
    // The number of printable characters that arrived at column 80, each one a row the program did
    // not break itself.
    int wrapped = 0;
};

// A gateway with the given slot, label and address and the model GWM0202, which the live-line
// checks below expect.
GatewayInfo member(int slot, const std::string &label, const std::string &host, const std::string &mac = "")
{
    GatewayInfo m;
    m.slot = slot;
    m.label = label;
    m.host = host;
    m.mac = mac;
    m.model = "GWM0202";
    return m;
}

Event about(EventKind kind, const GatewayInfo &gateway)
{
    Event e = event(kind);
    e.gateway = gateway;
    return e;
}

// A question as the engine asks it: about one gateway (`members` empty, as
// an engine without gangs asks, or one) or a gang.
Event question(catalogue::Operator op, uint64_t id, const std::vector<GatewayInfo> &members, const std::string &text)
{
    // With no members, the event's gateway stays default-built. A button question gets its own
    // code, its own name and a 10000 ms countdown; every other kind is asked as the LED test with
    // no countdown. The gang name is built from the id, so each question has a gang of its own.
    Event e = about(EventKind::kPromptNeeded, members.empty() ? GatewayInfo{} : members.front());
    e.prompt = op;
    e.promptId = id;
    e.question = text;
    e.code = op == catalogue::Operator::kPressButton ? 0x0603 : 0x0701;
    e.name = op == catalogue::Operator::kPressButton ? "button" : "led-power";
    e.gang = "line-20261210T120000Z-g" + std::to_string(id);
    e.members = members;
    e.countdownMs = op == catalogue::Operator::kPressButton ? 10000 : 0;
    return e;
}

// The members' labels in order, one blank between, as the question texts name a gang: "A1 A2 A3".
std::string labels(const std::vector<GatewayInfo> &members)
{
    std::string out;
    for (const GatewayInfo &m : members) {
        out += (out.empty() ? "" : " ") + m.label;
    }
    return out;
}

// The answers a TtyPrompter gave: the prompt and the slots answered no.
struct Answers {
    // The callback records each prompt id with its no-slots under the mutex, since the test reads
    // given while the prompter may still be adding to it. The lambda keeps this, so the Answers
    // must outlive the prompter it is given to.
    station::TtyPrompter::Answer function()
    {
        return [this](uint64_t id, const std::vector<int> &noSlots) {
            std::lock_guard lock(mutex);
            given.emplace_back(id, noSlots);
            return true;
        };
    }
    // A copy taken under the lock, so callers can index it while new answers come in.
    std::vector<std::pair<uint64_t, std::vector<int>>> all()
    {
        std::lock_guard lock(mutex);
        return given;
    }
    // True once at least count answers have come in, or false when waitUntil gives up.
    bool waitFor(size_t count)
    {
        return sandbox::waitUntil([&] { return all().size() >= count; }, 10000);
    }
    std::mutex mutex;
    std::vector<std::pair<uint64_t, std::vector<int>>> given;
};

// For each case, a fresh pty, sink and prompter. The members and six bystanders each start a test;
// then the question is asked. It must be shown whole, with no row wrapped, and the typed text must
// stay at the end while other events redraw. The answer must name the right slots. Once answered,
// the question must be gone, each live line must appear at most once, and each member's answer
// must be printed.
TEST(Terminal, EveryQuestionIsShownWholeOnAn80By24Terminal)
{
    using Op = catalogue::Operator;
    // The long IPv6 address, printed in brackets with a port, makes the gateways' names long
    // enough to test breaking rows.
    const std::string v6 = "fd00:1234:5678:9abc:def0:1234:5678:9abc";
    const GatewayInfo plain = member(0, "", "10.213.0.2", "02:47:57:01:01:00");
    // A long label and a label with multi-byte characters, whose width must be counted in
    // characters, not bytes.
    const GatewayInfo longV6 = member(3, "rack-B7-shelf-3-left-position-12", v6, "02:47:57:04:04:03");
    const GatewayInfo utf8 = member(4, "Prüfstand-Ü7-Rückseite-oben", "fd00::a:7", "02:47:57:04:04:04");
    std::vector<GatewayInfo> four;
    // Slots 1, 3, 5 and 7, so typing the second label must give slot 3, not its place 2.
    for (int i = 0; i < 4; ++i) {
        four.push_back(member(2 * i + 1, "line-3-rack-A-shelf-" + std::to_string(i + 1) + "-left",
                              "10.213.0." + std::to_string(10 + i)));
    }
    // The second member has no label, so this gang is named by numbers; typing "2" names the
    // second place, whose slot happens to be 2 as well.
    const std::vector<GatewayInfo> numbered = {member(1, "A1", "fd00::a:1"), member(2, "", v6),
                                               member(5, "A5", "10.213.0.4")};
    std::vector<GatewayInfo> sixteen;
    for (int i = 0; i < 16; ++i) {
        sixteen.push_back(member(i, "station-7-A" + std::to_string(i + 1), "10.213.1." + std::to_string(i + 2)));
    }
    struct Case {
        const char *what;
        Op op;
        std::vector<GatewayInfo> members; // the first only, with `alone`
        bool alone;                       // an engine without gangs: no members on the event
        std::string question;
        std::string typed;        // the answer typed (yes/no questions)
        std::vector<int> noSlots; // what it says
    };
    std::string sixteenTyped; // runs past the edge of the row it is typed on
    std::vector<int> sixteenNo;
    // Every second label (i = 1, 3, ... 15) in lower case, where the labels have a capital A, so
    // slots 1, 3, ... 15 are named case-insensitively. Eight such labels run past 80 columns.
    for (int i = 1; i < 16; i += 2) {
        sixteenTyped += "station-7-a" + std::to_string(i + 1) + " ";
        sixteenNo.push_back(i);
    }
    // For a gateway alone, "n" gives that gateway's slot (3 for the long IPv6 one), and "Y" or
    // "yes" gives none. Button cases type nothing.
    const Case cases[] = {
        {"LED, one gateway by address",
         Op::kLedLit,
         {plain},
         true,
         "did the power LED of " + plain.display() + " light for two seconds? [y/n]",
         "Y",
         {}},
        {"blink, long label, IPv6",
         Op::kAllBlinking,
         {longV6},
         false,
         "are all LEDs of " + longV6.display() + " blinking? [y/n]",
         "n",
         {3}},
        {"restore, UTF-8 label",
         Op::kAllRestored,
         {utf8},
         false,
         "are all LEDs of " + utf8.display() + " back to normal? [y/n]",
         "yes",
         {}},
        {"button, one gateway", Op::kPressButton, {longV6}, false, "press the button of " + longV6.display(), "", {}},
        {"LED, a gang of four",
         Op::kLedLit,
         four,
         false,
         "did the power LED light for two seconds on " + labels(four) +
             "? [y = all lit, or type the labels that stayed dark]",
         "LINE-3-rack-a-shelf-2-left",
         {3}},
        {"blink, a gang named by numbers",
         Op::kAllBlinking,
         numbered,
         false,
         "are all LEDs blinking on 1 ([fd00::a:1]:6666) 2 ([" + v6 +
             "]:6666) 3 (10.213.0.4:6666)? "
             "[y = all blinking, or type the numbers that are not]",
         "2",
         {2}},
        {"restore, a gang of sixteen", Op::kAllRestored, sixteen, false,
         "are all LEDs back to normal on " + labels(sixteen) +
             "? [y = all back to normal, or type the labels that are not]",
         sixteenTyped, sixteenNo},
        {"button, a gang of four", Op::kPressButton, four, false, "press the buttons of " + labels(four), "", {}},
    };
    // A new id for each case, so each question and its gang are distinct.
    uint64_t id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        const bool button = c.op == Op::kPressButton;
        Pty pty;
        Answers answers;
        // Both fields of the style are true, so the sink draws as it would on a colour terminal.
        auto sink = std::make_unique<station::TerminalSink>(pty.out(), station::TerminalStyle{true, true});
        // With false and the sink passed, the question is drawn by the sink's block, unlike the
        // prompter at 705, which says it itself.
        auto prompter = std::make_unique<station::TtyPrompter>(answers.function(), pty.fd(), false, sink.get());
        sandbox::EventFeed feed;
        // Each event is stamped once and given to the sink and the prompter alike, so both see the
        // same event in the same order.
        const auto both = [&](const Event &e) {
            const Event stamped = feed.stamped(e);
            sink->onEvent(stamped);
            prompter->onEvent(stamped);
        };
        both(event(EventKind::kBatchStarted));
        std::vector<GatewayInfo> everyone = c.members;
        for (int i = 0; i < 6; ++i) { // busy with tests of their own: with the sixteen, more than the rows
            everyone.push_back(member(30 + i, "bystander-with-a-long-name-on-shelf-" + std::to_string(i), v6));
        }
        for (const GatewayInfo &gw : everyone) {
            both(about(EventKind::kRunStarted, gw));
            Event started = about(EventKind::kTestStarted, gw);
            started.name = button ? "button" : "led-power";
            started.code = button ? 0x0603 : 0x0701;
            started.expectedMs = 2000;
            both(started);
        }
        // For the alone cases, the event carries no members; the gateway is set to the first
        // member anyway, so the question still names it.
        Event ask = question(c.op, id, c.alone ? std::vector<GatewayInfo>{} : c.members, c.question);
        ask.gateway = c.members.front();
        both(ask);

        // The screen once it shows all of `parts` (or after a while).
        const auto screenWith = [&](const std::vector<std::string> &parts) {
            // Rebuilds the screen from all bytes on each poll until every part is in the joined
            // text. After a timeout, the failures print the rows, and a wrapped row fails on its
            // own.
            std::optional<Screen> seen;
            sandbox::waitUntil(
                [&] {
                    seen.emplace(pty.text());
                    const std::string joined = seen->joined();
                    return std::all_of(parts.begin(), parts.end(),
                                       [&](const std::string &p) { return joined.find(p) != std::string::npos; });
                },
                10000);
            for (const std::string &p : parts) {
                EXPECT_THAT(seen->joined(), HasSubstr(p)) << ::testing::PrintToString(seen->rows());
            }
            EXPECT_EQ(seen->wrapped, 0) << "a row ran past the edge: " << ::testing::PrintToString(seen->rows());
            return *seen;
        };
        // Squeezed because joined() shrinks runs of blanks too; otherwise a question with two
        // blanks in a row would never match.
        const std::string whole = Screen::squeeze(c.question);
        // A button question is followed by ": " and its countdown rather than by typed text.
        screenWith({button ? whole + ": " : whole});

        // The answer carries the question's id, name, code, gang and members, so the sink and the
        // prompter can match it to what was asked.
        Event answered = about(EventKind::kPromptAnswered, c.members.front());
        answered.prompt = c.op;
        answered.promptId = id;
        answered.name = ask.name;
        answered.code = ask.code;
        answered.members = ask.members;
        answered.gang = ask.gang;
        if (button) {
            // The presses come in one by one and the countdown stays.
            for (size_t i = 0; i < c.members.size(); i += 2) {
                Event pressed = about(EventKind::kTestFinished, c.members[i]);
                pressed.name = "button";
                pressed.code = 0x0603;
                both(pressed);
            }
            if (c.members.size() > 1) {
                screenWith({whole + ": ", " s left, pressed: " + c.members[0].label + " " + c.members[2].label});
            }
            answered.answer = station::OperatorAnswer{"", 4000};
        } else {
            // What the person types stays on the screen while the other
            // gateways go on with their tests.
            const std::string firstWord = c.typed.substr(0, c.typed.find(' '));
            pty.type(firstWord);
            // A test starting on another gateway makes the live block redraw while the typed word
            // is pending.
            Event other = about(EventKind::kTestStarted, everyone.back());
            other.name = "wan";
            other.code = 0x0101;
            both(other);
            // Gives the redraw time to start before quiet() waits for the output to settle.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::vector<std::string> rows = Screen(pty.quiet()).rows();
            // If the typed line ran past the edge, the word may be split over the last two rows,
            // so both are joined before checking its end.
            std::string end = rows.size() > 1 ? rows[rows.size() - 2] : ""; // typed past the edge
            end += rows.back();
            EXPECT_THAT(end, ::testing::EndsWith(firstWord)) << ::testing::PrintToString(rows);
            // The rest of the typed text and a CR, the Enter that sends the line.
            pty.type(c.typed.substr(firstWord.size()) + "\r");
            ASSERT_TRUE(answers.waitFor(1));
            EXPECT_EQ(answers.all()[0].first, id);
            EXPECT_EQ(answers.all()[0].second, c.noSlots);
            answered.noSlots = c.noSlots;
            // "yes" only when no slot said no; the 1500 ms comes back as "after 1.5 s" in the
            // check at 615.
            answered.answer = station::OperatorAnswer{c.noSlots.empty() ? "yes" : "no", 1500};
        }
        both(answered);
        // The prompter is ended first, then the sink, whose end writes out whatever it still held.
        prompter.reset();
        sink.reset(); // everything written
        const std::string text = pty.quiet();
        const Screen after(text);
        // The question and the line typed after it are gone with the answer:
        // the block knew how many rows they took.
        EXPECT_THAT(after.joined(), Not(HasSubstr(whole.substr(0, 30)))) << ::testing::PrintToString(after.rows());
        for (const std::string &row : after.rows()) {
            // Skipped for the button cases, whose typed text is empty and would end every row.
            if (!c.typed.empty()) {
                EXPECT_THAT(row, Not(::testing::EndsWith(c.typed.substr(0, c.typed.find(' ')))))
                    << ::testing::PrintToString(after.rows());
            }
        }
        // Each gateway's live line once: no block grew taller than the
        // screen, leaving its top behind when it was drawn again.
        for (const GatewayInfo &gw : everyone) {
            // A live line starts with the label and the address (or the address alone) and the
            // model. A second copy would mean a redraw left an old block's top behind.
            const std::string line = (gw.label.empty() ? gw.address() : gw.label + " " + gw.address()) + " GWM0202 ";
            const auto rows = after.rows();
            EXPECT_LE(
                std::count_if(rows.begin(), rows.end(), [&](const std::string &r) { return r.starts_with(line); }), 1)
                << line << ::testing::PrintToString(rows);
        }
        if (!button) {
            // Each gateway's own answer, above the live lines.
            for (const GatewayInfo &m : c.members) {
                // Each member's answer line says "no" only for the slots in noSlots.
                const bool no = std::find(c.noSlots.begin(), c.noSlots.end(), m.slot) != c.noSlots.end();
                const std::string who = m.label.empty() ? m.address() : m.label + " " + m.address();
                EXPECT_THAT(text, HasSubstr(who + ": led-power: " + (no ? "no" : "yes") + " after 1.5 s"));
            }
        }
    }
}

// --- answers typed to a gang's question -------------------------------------------

TEST(GangAnswer, LabelsNumbersAndAddressesNameTheOnesThatAreNot)
{
    // Slots are not places in the list: a number is the place, the answer is slots.
    const std::vector<GatewayInfo> labelled = {member(2, "A1", "10.213.0.2"), member(5, "A2", "10.213.0.3"),
                                               member(6, "b-7", "fd00::7"), member(9, "12", "10.213.0.5")};
    // Two members without labels make this gang one named by numbers 1 to 3 or by addresses. "C"
    // still names slot 4, but "4" is no place and no label, though a slot 4 exists.
    const std::vector<GatewayInfo> unlabelled = {member(0, "", "10.213.0.2"), member(1, "", "fd00::1"),
                                                 member(4, "C", "10.213.0.9")};
    struct Case {
        const char *typed;
        const std::vector<GatewayInfo> &members;
        bool understood;
        std::vector<int> noSlots;
        const char *notUnderstood;
    };
    // Numbers are places: "4" is the fourth member, slot 9, and "2,3" gives slots 5 and 6. Repeats
    // name a slot once ("A2 a2 2" gives 5), and "12" matches the label first. "n" or "No" alone
    // and "y" with names are refused. "A1 x 5 0" lists "x 5 0" as not understood, as 5 and 0 fall
    // outside 1 to 4, and a number too large for any place is refused, not overflowed.
    const Case cases[] = {
        {"", labelled, true, {}, ""},
        {"   ", labelled, true, {}, ""},
        {"y", labelled, true, {}, ""},
        {"YES", labelled, true, {}, ""},
        {"a2", labelled, true, {5}, ""},
        {"B-7 a1", labelled, true, {2, 6}, ""}, // in the members' order
        {"2,3", labelled, true, {5, 6}, ""},
        {"A2 a2 2", labelled, true, {5}, ""},
        {"12", labelled, true, {9}, ""},   // a label before a number
        {"4", labelled, true, {9}, ""},    // and the number of that gateway
        {"n A1", labelled, true, {2}, ""}, // "no: A1"
        {"no A1 A2", labelled, true, {2, 5}, ""},
        {"10.213.0.3:6666", labelled, true, {5}, ""},
        {"[FD00::7]:6666", labelled, true, {6}, ""},
        {"n", labelled, false, {}, "n alone (it does not say which)"},
        {"No", labelled, false, {}, "No alone (it does not say which)"},
        {"A9", labelled, false, {}, "A9"},
        {"A1 x 5 0", labelled, false, {}, "x 5 0"},
        {"y A1", labelled, false, {}, "y"},
        {"1 3", unlabelled, true, {0, 4}, ""},
        {"fd00::1", unlabelled, true, {1}, ""},
        {"c", unlabelled, true, {4}, ""},
        {"4", unlabelled, false, {}, "4"},
        {"99999999999999999999", unlabelled, false, {}, "99999999999999999999"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        // Each case checks the three results: understood, the slots and the text not understood.
        const station::GangAnswer read = station::readGangAnswer(c.typed, c.members);
        EXPECT_EQ(read.understood, c.understood);
        EXPECT_EQ(read.noSlots, c.noSlots);
        EXPECT_EQ(read.notUnderstood, c.notUnderstood);
    }
    // accepted names the labels only when every member has one. The unlabelled gang gets only the
    // range of numbers, though its third member has a label.
    EXPECT_EQ(station::readGangAnswer("x", labelled).accepted,
              "Enter or y for all, or the labels (A1 A2 b-7 12) or numbers (1 to 4) of those that are not, parted "
              "by blanks");
    EXPECT_EQ(station::readGangAnswer("x", unlabelled).accepted,
              "Enter or y for all, or the numbers (1 to 3) of those that are not, parted by blanks");
}

TEST(TtyPrompter, AGangIsAnsweredByNameAndAWordThatNamesNoneIsAskedAgain)
{
    // Four members with slots 2, 5, 6 and 9, so the answers give slots and not places 1 to 4.
    const std::vector<GatewayInfo> four = {member(2, "A1", "10.213.0.2"), member(5, "A2", "10.213.0.3"),
                                           member(6, "A3", "10.213.0.4"), member(9, "A4", "10.213.0.5")};
    const std::string led = "did the power LED light for two seconds on A1 A2 A3 A4? "
                            "[y = all lit, or type the labels that stayed dark]";
    struct Case {
        std::vector<std::string> lines; // typed one after the other
        std::vector<std::string> said;  // what the person is told after the question
        std::vector<int> noSlots;       // the one answer given
    };
    const Case cases[] = {
        {{""}, {}, {}},
        {{"Y"}, {}, {}},
        {{"a2 4"}, {}, {5, 9}},
        {{"A9", "A4"},
         {"not understood: A9; type Enter or y for all, or the labels (A1 A2 A3 A4) or numbers (1 to 4)"},
         {9}},
        {{"n", "n 1"}, {"not understood: n alone (it does not say which); type Enter"}, {2}},
        {{"A1 A 2", "5", "1 2 3 4"}, {"not understood: A;", "not understood: 5;"}, {2, 5, 6, 9}},
    };
    // Ids from 101 up, one per case.
    uint64_t id = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines.front());
        ++id;
        Pty pty;
        Answers answers;
        // As with --json: the prompter says the question on the terminal itself.
        station::TtyPrompter prompter(answers.function(), pty.fd(), true, nullptr);
        prompter.onEvent(question(catalogue::Operator::kLedLit, id, four, led));
        // The question ends with "stayed dark] ", the point after which typing starts.
        ASSERT_TRUE(pty.waitFor("stayed dark] "));
        // Wrapped at a blank, whole.
        const Screen asked(pty.text());
        EXPECT_EQ(asked.wrapped, 0);
        EXPECT_THAT(asked.joined(), HasSubstr(led));
        // Each refused line is answered with a message; the last line, understood, has none, so
        // said may be shorter than lines.
        for (size_t i = 0; i < c.lines.size(); ++i) {
            pty.type(c.lines[i] + "\r");
            if (i < c.said.size()) {
                EXPECT_TRUE(sandbox::waitUntil(
                    [&] { return Screen(pty.text()).joined().find(c.said[i]) != std::string::npos; }, 10000))
                    << c.said[i] << "\n"
                    << pty.text();
            }
        }
        ASSERT_TRUE(answers.waitFor(1));
        // The reply uses the question's own event with its kind changed, so id, gang and members
        // match.
        Event answered = question(catalogue::Operator::kLedLit, id, four, led);
        answered.kind = EventKind::kPromptAnswered;
        answered.noSlots = c.noSlots;
        answered.answer = station::OperatorAnswer{c.noSlots.empty() ? "yes" : "no", 1500};
        prompter.onEvent(answered);
        // Each gateway's answer said back.
        std::string back = "led-power:";
        for (const GatewayInfo &m : four) {
            back += " " + m.label +
                    (std::find(c.noSlots.begin(), c.noSlots.end(), m.slot) != c.noSlots.end() ? " no" : " yes");
            back += m.slot == 9 ? "" : ",";
        }
        EXPECT_TRUE(pty.waitFor(back)) << back << "\n" << pty.text();
        // A stray Enter after the answer must not give a second answer.
        pty.type("\r"); // a stray Enter once it is answered answers nothing
        pty.quiet();
        ASSERT_EQ(answers.all().size(), 1U) << "asked again when it was understood, or answered twice";
        EXPECT_EQ(answers.all()[0].first, id);
        EXPECT_EQ(answers.all()[0].second, c.noSlots);
    }
}

// A real engine with a fake gateway, and the desk as the prompter's answerer. Each question the
// recorder sees is answered by typing into the pty. The first gets two lines that are neither yes
// nor no, then "N o", read as no.
TEST(TtyPrompter, AGatewayAloneIsAskedYesOrNoAsEver)
{
    // A real engine and desk, the gateway a fake: every LED question is
    // answered through the terminal, the first with a no after two lines
    // that are neither yes nor no.
    sandbox::FakeGateway gw("gwm0101\n");
    station::RunOptions options;
    options.op = station::OperatorMode::kAsk;
    options.marginMs = 0;
    options.connectTimeoutMs = 1000;
    options.station = "bench-1";
    station::OperatorDesk desk;
    station::Engine engine(options, desk);
    Pty pty;
    station::TtyPrompter prompter(desk, pty.fd(), true, nullptr);
    engine.subscribe(&prompter);
    sandbox::EventRecorder rec;
    int asked = 0;
    rec.answerer = [&](const Event &e) {
        // A gateway run alone carries at most one member on its questions.
        EXPECT_TRUE(e.members.size() <= 1);
        // The first question gets "maybe", an empty line and "N o"; every later one gets "yes".
        pty.type(++asked == 1 ? "maybe\r\rN o\r" : "yes\r");
    };
    engine.subscribe(&rec);
    const station::RunSummary summary = engine.run({gw.target("A1")});
    // The led-power test fails on the no, and the run exits with status 1.
    EXPECT_EQ(summary.exitStatus, 1);
    EXPECT_GE(asked, 2);
    const auto results = rec.results(0);
    ASSERT_TRUE(results.count("led-power"));
    EXPECT_EQ(results.at("led-power").outcome, Outcome::kFail);
    EXPECT_EQ(results.at("led-power").message, "the operator answered no");
    int passedLeds = 0;
    // Each test other than led-power that was answered yes must have passed.
    for (const auto &[name, e] : results) {
        if (name != "led-power" && e.answer && e.answer->answer == "yes") {
            EXPECT_EQ(e.outcome, Outcome::kPass) << name;
            ++passedLeds;
        }
    }
    // The first question, answered no, is led-power's, so the other questions asked count the
    // passing LED tests.
    EXPECT_EQ(passedLeds, asked - 1);
    const std::string text = pty.quiet();
    size_t again = 0;
    // Counts each place the re-asking text appears; searching from at + 1 moves past the previous
    // find.
    for (size_t at = text.find("please answer y or n: "); at != std::string::npos;
         at = text.find("please answer y or n: ", at + 1)) {
        ++again;
    }
    EXPECT_EQ(again, 2U) << text; // "maybe" and the empty line; "N o" is no
    EXPECT_THAT(text, HasSubstr("did the power LED of A1 (127.0.0.1:"));
    // A gateway alone is asked yes or no, so the gang's "not understood" reply never appears.
    EXPECT_THAT(text, Not(HasSubstr("not understood")));
}

TEST(Terminal, PlainOutputShowsAGangsQuestionOnceAndEachAnswer)
{
    // Three members with slots 0 to 2; the third has an IPv6 address, printed in brackets.
    const std::vector<GatewayInfo> three = {member(0, "A1", "10.213.0.2"), member(1, "A2", "10.213.0.3"),
                                            member(2, "A3", "fd00::3")};
    Capture out;
    {
        station::TerminalSink terminal(out.file(), station::TerminalStyle{});
        sandbox::EventFeed sink(terminal);
        sink.onEvent(event(EventKind::kBatchStarted));
        // The button question's 10000 ms countdown is printed as "within 10.0 s".
        Event button = question(catalogue::Operator::kPressButton, 1, three, "press the buttons of A1 A2 A3");
        sink.onEvent(button);
        for (const GatewayInfo &m : three) {
            Event pressed = about(EventKind::kTestFinished, m);
            pressed.name = "button";
            pressed.code = 0x0603;
            pressed.gang = button.gang;
            // Only A2, slot 1, fails its press.
            pressed.outcome = m.slot == 1 ? Outcome::kFail : Outcome::kPass;
            sink.onEvent(pressed);
        }
        // The same event, reused as the answer: the button question carries no answer text.
        button.kind = EventKind::kPromptAnswered;
        sink.onEvent(button);
        Event led = question(catalogue::Operator::kLedLit, 2, three,
                             "did the power LED light for two seconds on A1 A2 A3? [y = all lit, or type the labels "
                             "that stayed dark]");
        sink.onEvent(led);
        led.kind = EventKind::kPromptAnswered;
        // Slot 2 is A3, the only "no"; 2500 ms is printed as "after 2.5 s".
        led.noSlots = {2};
        led.answer = station::OperatorAnswer{"no", 2500};
        sink.onEvent(led);
    }
    const std::string text = out.text();
    EXPECT_THAT(text, HasSubstr("press the buttons of A1 A2 A3 within 10.0 s\n"));
    EXPECT_THAT(text, HasSubstr("A2 10.213.0.3:6666: button fail"));
    EXPECT_THAT(text, HasSubstr("\ndid the power LED light for two seconds on A1 A2 A3? [y = all lit, or type the "
                                "labels that stayed dark]\n"
                                "A1 10.213.0.2:6666: led-power: yes after 2.5 s\n"
                                "A2 10.213.0.3:6666: led-power: yes after 2.5 s\n"
                                "A3 [fd00::3]:6666: led-power: no after 2.5 s\n"));
    // The first and last finds agree, and HasSubstr above shows the text is there, so the button
    // question appears exactly once.
    EXPECT_EQ(text.find("press the buttons"), text.rfind("press the buttons")); // once
}

// --scan on a terminal: the label's question stands below the live lines;
// a scan the station does not take is said with why and asked again, and
// once one is taken nothing of the question or the refusal is left above.
TEST(TtyPrompter, ALabelIsScannedBesideTheLiveLinesAndARefusedScanIsAskedAgain)
{
    Pty pty;
    Answers answers;
    std::mutex mutex;
    std::vector<std::string> scanned;
    // Only one serial is taken. Any other gets a reason in why and false, and is asked again; each
    // serial passed is recorded under the lock for the checks below.
    const auto scan = [&](uint64_t id, const std::string &serial, std::string &why) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(id, 41U);
        scanned.push_back(serial);
        if (serial != "GW00000001") {
            why = "'" + serial + "' is not a serial number of this line (^GW[0-9]{8}$, from line.toml)";
            return false;
        }
        return true;
    };
    auto sink = std::make_unique<station::TerminalSink>(pty.out(), station::TerminalStyle{true, true});
    // Set before any event, so the live lines show each gateway's label state: "scan its label"
    // for the one asked, "waits for its label" for the other.
    sink->askForLabels();
    // The scan callback is the prompter's last argument; answers stays unused for serials.
    auto prompter = std::make_unique<station::TtyPrompter>(answers.function(), pty.fd(), false, sink.get(), scan);
    sandbox::EventFeed feed;
    const auto both = [&](const Event &e) {
        const Event stamped = feed.stamped(e);
        sink->onEvent(stamped);
        prompter->onEvent(stamped);
    };
    const GatewayInfo a1 = member(0, "A1", "10.213.0.2");
    const GatewayInfo a2 = member(1, "A2", "10.213.0.3");
    both(event(EventKind::kBatchStarted));
    both(about(EventKind::kRunStarted, a1));
    both(about(EventKind::kRunStarted, a2));
    Event ask = about(EventKind::kSerialNeeded, a1);
    ask.promptId = 41;
    ask.question = "scan the label of " + a1.display();
    both(ask);
    const auto shows = [&](const std::string &what) {
        return sandbox::waitUntil([&] { return Screen(pty.text()).joined().find(what) != std::string::npos; }, 10000);
    };
    ASSERT_TRUE(shows("scan the label of A1 (10.213.0.2:6666):")) << pty.text();
    EXPECT_THAT(Screen(pty.text()).joined(), HasSubstr("A1 10.213.0.2:6666 GWM0202 0/0 scan its label"));
    EXPECT_THAT(Screen(pty.text()).joined(), HasSubstr("A2 10.213.0.3:6666 GWM0202 0/0 waits for its label"));

    // A refused scan: the reason, followed by the question again, ending in "again:".
    pty.type("XX-17\r");
    ASSERT_TRUE(shows("again:")) << pty.text();
    EXPECT_THAT(Screen(pty.text()).joined(),
                HasSubstr("'XX-17' is not a serial number of this line (^GW[0-9]{8}$, from line.toml); scan the "
                          "label of A1 (10.213.0.2:6666) again:"));
    // The serial reaches the callback without the blanks around it.
    pty.type("  GW00000001 \r"); // a scanner's blanks are not the serial number's
    ASSERT_TRUE(sandbox::waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return scanned.size() == 2;
        },
        10000));
    EXPECT_EQ(scanned, (std::vector<std::string>{"XX-17", "GW00000001"}));

    // The taken serial, with 2300 ms, printed as "after 2.3 s".
    Event given = about(EventKind::kSerialGiven, a1);
    given.promptId = 41;
    given.serial = "GW00000001";
    given.durationMs = 2300;
    both(given);
    Event started = about(EventKind::kTestStarted, a1);
    started.name = "wan";
    started.code = 0x0101;
    started.expectedMs = 2000;
    both(started);
    // A1's live line now shows 0/1 and the wan test, so the block was redrawn after the question
    // left.
    ASSERT_TRUE(shows("A1 10.213.0.2:6666 GWM0202 0/1 wan")) << pty.text();
    pty.type("\r");                                              // a stray Enter once it is taken scans nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the live lines keep moving: no quiet
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(scanned.size(), 2U);
    }
    // A serial is never reported through the answers callback.
    EXPECT_TRUE(answers.all().empty());
    const Screen after(pty.text());
    EXPECT_THAT(after.joined(), HasSubstr("A1 10.213.0.2:6666: serial GW00000001 after 2.3 s"));
    // Neither the question nor the refusal is left anywhere on the screen once the scan is taken.
    EXPECT_THAT(after.joined(), Not(HasSubstr("scan the label"))) << ::testing::PrintToString(after.rows());
    EXPECT_THAT(after.joined(), Not(HasSubstr("not a serial number"))) << ::testing::PrintToString(after.rows());
    EXPECT_EQ(after.wrapped, 0);
}

TEST(TtyPrompter, OneEnterSentAsCrLfIsOneLine)
{
    // A terminal line that sends CR LF for Enter (no ICRNL): the line after
    // a typo is not an empty one, which would answer yes for the whole gang.
    int pair[2];
    // A socket pair, unlike a pty, has no line discipline: "\r\n" reaches the prompter as two
    // bytes, as from a line without ICRNL.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::vector<GatewayInfo> two = {member(3, "A1", "10.213.0.2"), member(4, "A2", "10.213.0.3")};
    Answers answers;
    {
        // The prompter takes pair[1] and closes it, so only pair[0] is closed after the block.
        station::TtyPrompter prompter(answers.function(), pair[1], false, nullptr);
        prompter.onEvent(
            question(catalogue::Operator::kAllBlinking, 7, two,
                     "are all LEDs blinking on A1 A2? [y = all blinking, or type the labels that are not]"));
        ASSERT_EQ(write(pair[0], "A7\r\n", 4), 4);
        std::string said;
        // MSG_DONTWAIT makes recv return -1 when nothing has come yet; taking the max with 0 keeps
        // the append length from going negative.
        EXPECT_TRUE(sandbox::waitUntil([&] {
            char buf[512];
            const ssize_t n = recv(pair[0], buf, sizeof buf, MSG_DONTWAIT);
            said.append(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
            // Waits until the whole re-asking message, ending with "parted by blanks: ", has
            // arrived.
            return said.find("parted by blanks: ") != std::string::npos;
        }));
        EXPECT_THAT(said, ::testing::StartsWith("not understood: A7; type"));
        ASSERT_EQ(write(pair[0], "a2\r\n", 4), 4);
        ASSERT_TRUE(answers.waitFor(1));
        // Gives time for a second answer, such as one from a stray LF, to be recorded before the
        // prompter ends, so the count of one below is meaningful.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    close(pair[0]);
    ASSERT_EQ(answers.all().size(), 1U);
    // "a2" names the second member, slot 4.
    EXPECT_EQ(answers.all()[0].second, std::vector<int>{4});
}

} // namespace
