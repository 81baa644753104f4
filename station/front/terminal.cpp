// The terminal front end: progress, questions, summary.
#include "front/terminal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "text/text.h"

namespace station {

namespace {

constexpr const char *kGreen = "32";
constexpr const char *kRed = "1;31";
constexpr const char *kYellow = "33";

// A pass the line could not confirm yet is a pass, said in yellow.
// Green for a unit to ship; yellow for one neither passed nor failed (a
// pass the line's database could not check, a unit held at the gate or
// refused by the line's rules); red for the rest.
const char *colourOf(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::kPass:
        return kGreen;
    case RunOutcome::kUncheckedLine:
    case RunOutcome::kHeld:
    case RunOutcome::kAttemptsExhausted:
    case RunOutcome::kGoldenDue:
        return kYellow;
    default:
        return kRed;
    }
}
constexpr const char *kBold = "1";

// A question the person answers by typing a line: yes or no, or a label
// scanned (a countdown of the button is only watched).
bool typedAnswer(const Event &question)
{
    return question.kind == EventKind::kSerialNeeded || isYesNo(question.prompt);
}

} // namespace

bool isYesNo(catalogue::Operator kind) { return kind != catalogue::Operator::kPressButton; }

std::vector<GatewayInfo> membersOf(const Event &event)
{
    return event.members.empty() ? std::vector<GatewayInfo>{event.gateway} : event.members;
}

bool hasSlot(const std::vector<GatewayInfo> &members, int slot)
{
    return std::any_of(members.begin(), members.end(), [slot](const GatewayInfo &m) { return m.slot == slot; });
}

bool hasSlot(const std::vector<int> &slots, int slot)
{
    return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

std::pair<int, int> terminalSize(int fd)
{
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        return {ws.ws_col, ws.ws_row};
    }
    return {80, 24};
}

TerminalStyle TerminalStyle::of(FILE *stream)
{
    TerminalStyle style;
    style.live = isatty(fileno(stream)) != 0;
    style.colour = colourWanted(fileno(stream));
    return style;
}

// --- output that never holds up the engine ----------------------------------------

AsyncWriter::AsyncWriter(FILE *out) : out_(out)
{
    thread_ = std::thread([this] { drain(); });
}

AsyncWriter::~AsyncWriter()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void AsyncWriter::write(const std::string &text)
{
    {
        std::lock_guard lock(mutex_);
        pending_ += text;
    }
    changed_.notify_all();
}

void AsyncWriter::flush()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return pending_.empty() && !writing_; });
}

void AsyncWriter::drain()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !pending_.empty() || quit_; });
        if (pending_.empty()) {
            return; // quit, all written
        }
        std::string text;
        text.swap(pending_);
        writing_ = true;
        lock.unlock();
        std::fwrite(text.data(), 1, text.size(), out_);
        std::fflush(out_);
        lock.lock();
        writing_ = false;
        changed_.notify_all();
    }
}

TerminalSink::TerminalSink(FILE *out, TerminalStyle style) : out_(out), style_(style), writer_(out)
{
    if (style_.live) {
        ticker_ = std::thread([this] { ticker(); });
    }
}

TerminalSink::~TerminalSink()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    if (ticker_.joinable()) {
        ticker_.join();
    }
    writer_.flush();
}

// Redraws the live lines while tests run: elapsed times and the button's
// countdown move on their own. Not while a yes/no question waits for its
// answer: the person is typing on that line.
void TerminalSink::ticker()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::lock_guard lock(mutex_);
        if (quit_) {
            return;
        }
        if (running_ && !(prompt_ && typedAnswer(*prompt_))) {
            drawBlock(unixMsNow());
        }
    }
}

std::string TerminalSink::paint(const std::string &text, const char *sgr) const
{
    if (!style_.colour) {
        return text;
    }
    return std::string("\033[") + sgr + "m" + text + "\033[0m";
}

std::string TerminalSink::outcomeText(Outcome outcome) const
{
    std::string name(outcomeName(outcome));
    if (outcome == Outcome::kNotRun) {
        name = "not run";
    }
    switch (outcome) {
    case Outcome::kPass:
        return paint(name, kGreen);
    case Outcome::kFail:
    case Outcome::kNoReply:
    case Outcome::kConnectionLost:
        return paint(name, kRed);
    case Outcome::kSkipped:
    case Outcome::kNotRun:
        break;
    }
    return paint(name, kYellow);
}

std::string TerminalSink::nameOf(const GatewayInfo &info) const
{
    return info.label.empty() ? info.address() : info.label + " " + info.address();
}

void TerminalSink::lineTyped(const std::string &typed)
{
    std::lock_guard lock(mutex_);
    if (style_.live && drawn_ > 0) {
        // The echoed line now belongs to the block: the typing began where
        // the question ended, ran on to the next row past the edge, and
        // Enter took the cursor down one more.
        const int columns = terminalSize(fileno(out_)).first;
        const int end = lastColumn_ + displayWidth(typed);
        drawn_ += end > 0 ? (end - 1) / columns + 1 : 1;
        lastColumn_ = 0;
    }
}

void TerminalSink::saidAtPrompt(const std::string &text)
{
    std::lock_guard lock(mutex_);
    if (!style_.live || drawn_ == 0) {
        return;
    }
    const int columns = std::max(1, terminalSize(fileno(out_)).first);
    size_t from = 0;
    for (;;) {
        const size_t newline = text.find('\n', from);
        const int end = lastColumn_ + displayWidth(text.substr(from, newline - from));
        if (newline == std::string::npos) {
            // The cursor stays on the row where the text ends.
            const int wrapped = end > 0 ? (end - 1) / columns : 0;
            drawn_ += wrapped;
            lastColumn_ = end - wrapped * columns;
            return;
        }
        drawn_ += end > 0 ? (end - 1) / columns + 1 : 1;
        lastColumn_ = 0;
        from = newline + 1;
    }
}

bool TerminalSink::asks(int slot) const { return prompt_ && typedAnswer(*prompt_) && hasSlot(prompt_->members, slot); }

void TerminalSink::note(const std::string &line)
{
    std::lock_guard lock(mutex_);
    print(paint(line, kRed));
}

void TerminalSink::clearBlock()
{
    if (drawn_ == 0) {
        return;
    }
    std::string seq = "\r\033[K";
    for (int i = 1; i < drawn_; ++i) {
        seq += "\033[A\033[K";
    }
    writer_.write(seq);
    drawn_ = 0;
}

std::vector<std::string> TerminalSink::liveLines(int64_t now) const
{
    std::vector<std::string> lines;
    for (const auto &[slot, view] : gateways_) {
        const GatewayView &gw = *view;
        std::string line = nameOf(gw.gateway);
        if (!gw.gateway.model.empty()) {
            line += " " + gw.gateway.model;
        }
        const int finished = gw.finishedCount();
        line += "  " + std::to_string(finished) + "/" + std::to_string(gw.tests.size());
        if (gw.ended) {
            line += "  " + paint(std::string(runOutcomeName(gw.ended->runOutcome)), colourOf(gw.ended->runOutcome));
        } else if (asks(slot) && prompt_->kind == EventKind::kSerialNeeded) {
            line += "  scan its label";
        } else if (gw.current && asks(slot)) {
            line += "  " + gw.current->name + ": asking the operator";
        } else if (gw.current) {
            line += "  " + gw.current->name + " " + seconds(now - gw.current->unixMs, 1) + " of " +
                    seconds(gw.current->expectedMs, 1);
            if (gw.current->attempt > 1) {
                line += " (attempt " + std::to_string(gw.current->attempt) + ")";
            }
        } else {
            if (finished == 0) {
                // With --scan, a gateway first waits its turn at the desk.
                line += labelsAsked_ && gw.serial.empty() ? "  waits for its label" : "  connecting";
            }
        }
        if (const int failures = gw.failureCount(); failures > 0) {
            line += "  " + paint(std::to_string(failures) + " failed", kRed);
        }
        lines.push_back(line);
    }
    return lines;
}

// The open question as the person reads it; the button's counts down and,
// for a gang, names the gateways whose press came in.
std::string TerminalSink::promptText(int64_t now) const
{
    if (prompt_->kind == EventKind::kSerialNeeded) {
        return prompt_->question + ":";
    }
    std::string text = prompt_->question;
    if (prompt_->prompt == catalogue::Operator::kPressButton) {
        const int64_t left = prompt_->countdownMs - (now - promptSinceMs_);
        text += ": ";
        text += std::to_string(left > 0 ? (left + 999) / 1000 : 0);
        text += " s left";
        if (prompt_->members.size() > 1 && !pressed_.empty()) {
            text += ", pressed:";
            for (size_t i = 0; i < prompt_->members.size(); ++i) {
                if (hasSlot(pressed_, prompt_->members[i].slot)) {
                    text += ' ';
                    text += memberName(prompt_->members, i);
                }
            }
        }
    }
    return text;
}

namespace {

// The line cut to `columns` columns (colour sequences take none), so that
// no live line wraps: a wrapped line would throw off the count of lines to
// go back up.
std::string fitWidth(const std::string &line, int columns)
{
    std::string out;
    int visible = 0;
    bool cut = false;
    for (size_t i = 0; i < line.size();) {
        if (line[i] == '\033') {
            const size_t end = line.find('m', i);
            if (end == std::string::npos) {
                break;
            }
            out.append(line, i, end - i + 1);
            i = end + 1;
            continue;
        }
        const size_t from = i;
        const int w = charWidth(nextChar(line, i));
        if (cut || visible + w > columns) {
            cut = true;
            continue;
        }
        out.append(line, from, i - from);
        visible += w;
    }
    if (cut && line.find('\033') != std::string::npos) {
        out += "\033[0m";
    }
    return out;
}

} // namespace

void TerminalSink::drawBlock(int64_t now)
{
    clearBlock();
    std::vector<std::string> lines = liveLines(now);
    // More gateways than the terminal has rows: the first ones, and a count
    // of the rest (the summary lists every one at the end).
    const auto [columns, rows] = terminalSize(fileno(out_));
    for (std::string &line : lines) {
        line = fitWidth(line, columns - 1);
    }
    // The question is never cut: it wraps at blanks, and the key hint at
    // its end is always seen. A yes/no question leaves the cursor a blank
    // after it, where the person types.
    std::vector<std::string> question;
    if (prompt_) {
        question = wrapText(promptText(now), columns - 1);
        for (std::string &line : question) {
            line = paint(line, kBold);
        }
        if (typedAnswer(*prompt_)) {
            question.back() += ' ';
        }
    }
    const int room = rows - 2 - static_cast<int>(question.size()); // a row spare for the cursor
    if (room > 0 && static_cast<int>(lines.size()) > room) {
        const size_t more = lines.size() - static_cast<size_t>(room - 1);
        lines.resize(static_cast<size_t>(room - 1));
        lines.push_back("... and " + std::to_string(more) + " more gateways");
    }
    lines.insert(lines.end(), question.begin(), question.end());
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        if (i + 1 < lines.size()) {
            text += "\n";
        }
    }
    writer_.write(text);
    drawn_ = static_cast<int>(lines.size());
    lastColumn_ = lines.empty() ? 0 : displayWidth(lines.back());
}

void TerminalSink::print(const std::string &line)
{
    if (style_.live) {
        clearBlock();
    }
    writer_.write(line + "\n");
    if (style_.live && running_) {
        drawBlock(unixMsNow());
    }
}

std::string TerminalSink::plainLine(const Event &ev)
{
    const std::string who = nameOf(ev.gateway);
    switch (ev.kind) {
    case EventKind::kBatchStarted:
        return "batch " + ev.batchId + ": " + std::to_string(ev.total) + (ev.total == 1 ? " gateway" : " gateways");
    case EventKind::kRunStarted:
        return who + ": connecting";
    case EventKind::kPlanKnown:
        return who + ": " + ev.gateway.model + ", " + std::to_string(ev.total) + " tests";
    case EventKind::kTestStarted: {
        std::string line = who + ": " + ev.name + " (" + ev.title + ", up to " + seconds(ev.expectedMs, 1) + ")";
        if (ev.attempt > 1) {
            line += " attempt " + std::to_string(ev.attempt);
        }
        return line;
    }
    case EventKind::kTestFinished: {
        std::string line = who + ": ";
        if (ev.total > 0) {
            line += "[" + std::to_string(ev.index + 1) + "/" + std::to_string(ev.total) + "] ";
        }
        line += ev.name + " " + outcomeText(ev.outcome);
        if (ev.outcome != Outcome::kSkipped && ev.outcome != Outcome::kNotRun) {
            line += " " + seconds(ev.durationMs, 1);
        }
        if (!ev.decoded.empty()) {
            line += "  " + ev.decoded;
        }
        if (ev.answer && !ev.answer->answer.empty()) {
            line += "  operator: " + ev.answer->answer;
        }
        if (!ev.message.empty() && ev.outcome != Outcome::kPass) {
            line += "  (" + ev.message + ")";
        }
        if (ev.marginal) {
            line += "  marginal: " + ev.limit;
        }
        if (!ev.hint.empty()) {
            line += "  hint: " + ev.hint;
        }
        return line;
    }
    case EventKind::kPromptNeeded:
        if (ev.prompt == catalogue::Operator::kPressButton) {
            return ev.question + " within " + seconds(ev.countdownMs, 1);
        }
        return ev.question;
    case EventKind::kPromptAnswered: {
        if (ev.prompt == catalogue::Operator::kPressButton) {
            return "";
        }
        // Each gateway's own answer, a line each.
        const std::string given = ev.answer ? ev.answer->answer : std::string();
        std::string lines;
        for (const GatewayInfo &member : membersOf(ev)) {
            std::string answer = given;
            if (ev.members.size() > 1) {
                answer = hasSlot(ev.noSlots, member.slot) ? "no" : given.empty() || given == "no" ? "yes" : given;
            }
            lines += lines.empty() ? "" : "\n";
            lines += nameOf(member);
            lines += ": ";
            lines += ev.name;
            lines += ": ";
            lines += answer;
            lines += " after ";
            lines += seconds(ev.answer ? ev.answer->ms : 0, 1);
        }
        return lines;
    }
    case EventKind::kSerialNeeded:
        return ev.question + ":";
    case EventKind::kSerialGiven:
        return who + ": serial " + ev.serial + " after " + seconds(ev.durationMs, 1);
    case EventKind::kConnectionLost:
        return who + ": " + paint(ev.message, kRed);
    case EventKind::kNotice:
        return ev.transient ? "" : who + ": " + ev.message;
    case EventKind::kRunFinished: {
        std::string line = who + ": " + paint(std::string(runOutcomeName(ev.runOutcome)), colourOf(ev.runOutcome));
        if (ev.golden) {
            line += " (golden unit)";
        }
        line += ", " + std::to_string(ev.passed) + " passed, " + std::to_string(ev.failed) + " failed";
        if (ev.noReply > 0) {
            line += ", " + std::to_string(ev.noReply) + " no reply";
        }
        if (ev.connectionLost > 0) {
            line += ", " + std::to_string(ev.connectionLost) + " connection lost";
        }
        if (ev.notRun > 0) {
            line += ", " + std::to_string(ev.notRun) + " not run";
        }
        if (!ev.message.empty()) {
            line += " (" + ev.message + ")";
        }
        return line;
    }
    case EventKind::kBatchFinished:
        return "batch " + ev.batchId + " finished: " + std::to_string(ev.passed) + " of " + std::to_string(ev.total) +
               " gateways passed";
    }
    return "";
}

// The question open on the terminal: asked, answered, or gone with its
// test (the button's countdown with the last member's test).
void TerminalSink::trackPrompt(const Event &ev, int64_t now)
{
    switch (ev.kind) {
    case EventKind::kTestFinished:
        if (prompt_ && hasSlot(prompt_->members, ev.gateway.slot) && (prompt_->code == 0 || prompt_->code == ev.code)) {
            // The button's presses come in one by one; its countdown
            // ends with the gang's answer, or when every member's test
            // has ended. A yes/no question left open (the run was
            // stopped while it waited) goes with its test.
            if (prompt_->prompt == catalogue::Operator::kPressButton) {
                if (ev.outcome == Outcome::kPass) {
                    pressed_.push_back(ev.gateway.slot);
                }
                ended_.push_back(ev.gateway.slot);
                if (ended_.size() >= prompt_->members.size()) {
                    prompt_.reset();
                }
            } else {
                prompt_.reset();
            }
        }
        break;
    case EventKind::kPromptNeeded:
    case EventKind::kSerialNeeded:
        prompt_ = ev;
        prompt_->members = membersOf(ev);
        promptSinceMs_ = now;
        pressed_.clear();
        ended_.clear();
        break;
    case EventKind::kPromptAnswered:
    case EventKind::kSerialGiven:
        if (prompt_ && prompt_->promptId == ev.promptId) {
            prompt_.reset();
        }
        break;
    default:
        break;
    }
}

void TerminalSink::onEvent(const Event &ev)
{
    std::lock_guard lock(mutex_);
    const int64_t now = unixMsNow();
    if (ev.view) {
        gateways_[ev.gateway.slot] = ev.view;
    }
    trackPrompt(ev, now);
    if (ev.kind == EventKind::kBatchStarted) {
        batchId_ = ev.batchId;
        running_ = true;
    }
    if (ev.kind == EventKind::kBatchFinished) {
        running_ = false;
    }

    if (!style_.live) {
        const std::string line = plainLine(ev);
        if (!line.empty()) {
            writer_.write(line + "\n");
        }
        return;
    }
    // On a terminal: the lines worth keeping above the live block, the rest
    // is the block itself.
    switch (ev.kind) {
    case EventKind::kTestFinished:
        if (ev.outcome == Outcome::kFail || ev.outcome == Outcome::kNoReply || ev.outcome == Outcome::kConnectionLost ||
            ev.marginal) {
            print(plainLine(ev));
            return;
        }
        break;
    case EventKind::kBatchStarted:
    case EventKind::kPromptAnswered:
    case EventKind::kSerialGiven:
    case EventKind::kConnectionLost:
    case EventKind::kNotice:
    case EventKind::kRunFinished: {
        const std::string line = plainLine(ev);
        if (!line.empty()) {
            print(line);
            return;
        }
        break;
    }
    case EventKind::kBatchFinished:
        clearBlock();
        for (const std::string &line : liveLines(now)) {
            writer_.write(line + "\n");
        }
        writer_.write(plainLine(ev) + "\n");
        return;
    default:
        break;
    }
    // While a yes/no question waits, the person types on its last row:
    // the block stands still (as it does for the ticker) rather than wipe
    // what they typed on each event of the other gateways. Lines kept above
    // it (a failure, a notice) still redraw it.
    const bool typing =
        prompt_ && typedAnswer(*prompt_) && ev.kind != EventKind::kPromptNeeded && ev.kind != EventKind::kSerialNeeded;
    if (running_ && !typing) {
        drawBlock(now);
    }
}

void TerminalSink::printSummary()
{
    std::lock_guard lock(mutex_);
    std::string text = "\n" + paint("summary", kBold) + " of batch " + batchId_ + "\n";
    for (const auto &[slot, view] : gateways_) {
        const GatewayView &gw = *view;
        text += "\n" + paint(gw.gateway.display(), kBold);
        if (!gw.gateway.model.empty()) {
            text += " " + gw.gateway.model;
        }
        if (gw.ended && !gw.ended->serial.empty()) {
            text += " serial " + gw.ended->serial;
        }
        if (gw.ended) {
            const Event &f = *gw.ended;
            text += ": " + paint(std::string(runOutcomeName(f.runOutcome)), colourOf(f.runOutcome));
            text += ", " + std::to_string(f.passed) + " of " + std::to_string(gw.tests.size()) + " passed in " +
                    seconds(f.unixMs - gw.startedUnixMs, 1);
            if (!f.message.empty()) {
                text += " (" + f.message + ")";
            }
        }
        text += "\n";
        if (gw.tests.empty()) {
            continue; // stopped before its plan was known: no table to head
        }
        char head[128];
        std::snprintf(head, sizeof head, "  %-3s %-16s %-16s %8s  %s\n", "#", "test", "outcome", "time", "data, hint");
        text += head;
        int index = 0;
        for (const TestView &t : gw.tests) {
            ++index;
            std::string name = t.name;
            Outcome outcome = Outcome::kNotRun;
            std::string time;
            std::string more;
            if (t.finished) {
                const Event &f = *t.finished;
                name = f.name;
                outcome = f.outcome;
                if (outcome != Outcome::kNotRun && outcome != Outcome::kSkipped) {
                    time = seconds(f.durationMs, 1);
                }
                more = f.decoded;
                if (f.attempt > 1) {
                    more += (more.empty() ? "" : "  ") + std::string("attempt ") + std::to_string(f.attempt);
                }
                if (f.answer && !f.answer->answer.empty()) {
                    more += (more.empty() ? "" : "  ") + std::string("operator: ") + f.answer->answer;
                }
                if (!f.message.empty() && outcome != Outcome::kPass) {
                    more += (more.empty() ? "" : "  ") + f.message;
                }
                if (f.marginal) {
                    more += (more.empty() ? "" : "  ") + std::string("marginal: ") + f.limit;
                }
                if (!f.hint.empty()) {
                    more += (more.empty() ? "" : "  ") + std::string("hint: ") + f.hint;
                }
            }
            if (name.empty()) {
                name = codeText(t.code);
            }
            // The outcome padded by its visible width (colour codes take none).
            std::string shown = outcomeText(outcome);
            const size_t visible = outcome == Outcome::kNotRun ? 7 : outcomeName(outcome).size();
            shown += std::string(visible < 16 ? 16 - visible : 0, ' ');
            char row[160];
            std::snprintf(row, sizeof row, "  %-3d %-16s ", index, name.c_str());
            char timeCol[16];
            std::snprintf(timeCol, sizeof timeCol, " %8s", time.c_str());
            text += row + shown + timeCol + "  " + more + "\n";
        }
    }
    writer_.write(text);
    writer_.flush();
}

} // namespace station
