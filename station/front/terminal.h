// The terminal front end of `gwtest run`: live progress (a line per gateway
// redrawn in place on a terminal, a plain line per event elsewhere), the
// operator's questions, and the summary table at the end. It only listens
// to the engine's events; answers typed by the person go back through the
// OperatorDesk.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/events.h"
#include "engine/view.h"
#include "front/prompter.h"

namespace station {

// Shared with the prompter (front/prompter.h).
// A yes/no question (the button's only counts down).
bool isYesNo(catalogue::Operator kind);
// The gateways a question is about: its members, or the one gateway of a
// question that names none.
std::vector<GatewayInfo> membersOf(const Event &event);
bool hasSlot(const std::vector<GatewayInfo> &members, int slot);
bool hasSlot(const std::vector<int> &slots, int slot);
// The terminal's columns and rows; 80 x 24 when it cannot tell.
std::pair<int, int> terminalSize(int fd);

struct TerminalStyle {
    bool live = false;   // a terminal: lines redrawn in place
    bool colour = false; // a terminal, and NO_COLOR not set
    // The style for a stream: live and colour on a terminal; colour never
    // with NO_COLOR in the environment.
    static TerminalStyle of(FILE *stream);
};

// Writes text to a stream on a thread of its own, so that a terminal that
// is slow, or a pipe that nobody reads for a while, holds up no gateway:
// the engine's threads only append to a buffer.
class AsyncWriter {
public:
    explicit AsyncWriter(FILE *out);
    ~AsyncWriter(); // writes what is left
    AsyncWriter(const AsyncWriter &) = delete;
    AsyncWriter &operator=(const AsyncWriter &) = delete;

    void write(const std::string &text);
    // Waits until everything written so far is out.
    void flush();

private:
    void drain();

    FILE *out_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;
    bool writing_ = false;
    bool quit_ = false;
    std::thread thread_;
};

class TerminalSink : public EventSink {
public:
    TerminalSink(FILE *out, TerminalStyle style);
    ~TerminalSink() override;
    TerminalSink(const TerminalSink &) = delete;
    TerminalSink &operator=(const TerminalSink &) = delete;

    void onEvent(const Event &event) override;
    // The table of every gateway and test, `not run` rows included.
    void printSummary();
    // The person typed a line after the question (its echo took a line, or
    // more when it ran past the terminal's edge).
    void lineTyped(const std::string &typed);
    // The prompter wrote this after it (a question asked again, saying why):
    // the block counts its rows too, to clear them with it.
    void saidAtPrompt(const std::string &text);
    // A line of the station's own (a records warning), above the live lines.
    void note(const std::string &line);
    // --scan: a gateway's label is asked for before its plan, so one that
    // has none yet waits for it rather than connects.
    void askForLabels() { labelsAsked_ = true; }

private:
    std::string nameOf(const GatewayInfo &info) const;
    std::string paint(const std::string &text, const char *sgr) const;
    std::string outcomeText(Outcome outcome) const;
    std::string plainLine(const Event &event);
    std::vector<std::string> liveLines(int64_t nowMs) const;
    std::string promptText(int64_t nowMs) const;
    bool asks(int slot) const; // a yes/no question about this gateway is open
    void trackPrompt(const Event &ev, int64_t nowMs);
    void clearBlock();
    void drawBlock(int64_t nowMs);
    void print(const std::string &line);
    void ticker();

    FILE *out_;
    TerminalStyle style_;
    std::mutex mutex_;
    std::map<int, std::shared_ptr<const GatewayView>> gateways_; // by slot, as the engine last showed it
    std::optional<Event> prompt_;                                // the open prompt, its members filled in
    int64_t promptSinceMs_ = 0;
    std::vector<int> pressed_; // the button: slots whose press came in
    std::vector<int> ended_;   // slots whose test of the open prompt ended
    int drawn_ = 0;
    int lastColumn_ = 0; // where the last line drawn ends
    bool running_ = false;
    bool labelsAsked_ = false;
    bool quit_ = false;
    std::string batchId_;
    AsyncWriter writer_;
    std::thread ticker_;
};

} // namespace station
