// What the operator types at the terminal: answers to the engine's
// questions and, with --scan, the labels a barcode scanner types.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/events.h"

namespace station {

class TerminalSink;

// How a gateway of a question is named by the person: its label, or its
// number (from 1, its place in the question) when any member has no label,
// as the engine's question names them.
std::string memberName(const std::vector<GatewayInfo> &members, size_t index);

// A line typed to a question about a gang of gateways (`members` in their
// order in the question): Enter, "y" or "yes" for all alike; else labels
// (any case), numbers (from 1) or addresses, parted by blanks or commas, of
// the gateways answered no, the others yes. A leading "n" or "no" before
// them is allowed; "n" alone does not say which, and is asked again.
struct GangAnswer {
    bool understood = false;
    std::vector<int> noSlots;  // the slots answered no, in the members' order
    std::string notUnderstood; // the words that named no member
    std::string accepted;      // what may be typed, to say when asking again
};
GangAnswer readGangAnswer(const std::string &typed, const std::vector<GatewayInfo> &members);

// Reads the operator's answers from a terminal on a thread of its own and
// hands them to the desk. About one gateway: "y"/"yes" or "n"/"no" (any
// case), then Enter. About a gang of several: as readGangAnswer reads it;
// what it cannot read is asked again, saying why. A label (--scan): the
// line a barcode scanner types, Enter and all; one the desk refuses is
// asked for again, saying why.
class TtyPrompter : public EventSink {
public:
    // Where an answer goes: the prompt, the slots answered no (the others
    // yes); false when the prompt is no longer open.
    using Answer = std::function<bool(uint64_t promptId, const std::vector<int> &noSlots)>;
    // Where a scanned label goes (--scan): false with why when it was not
    // taken, and the label is asked again.
    using Scan = std::function<bool(uint64_t promptId, const std::string &serial, std::string &error)>;

    // The terminal to read: standard input when it is a terminal, else
    // /dev/tty; -1 when there is none.
    static int openTerminal();

    // `echo`: write each question to the terminal too (when no
    // TerminalSink shows them, as with --json).
    TtyPrompter(OperatorDesk &desk, int fd, bool echo, TerminalSink *terminal);
    TtyPrompter(Answer answer, int fd, bool echo, TerminalSink *terminal, Scan scan = {});
    ~TtyPrompter() override;
    TtyPrompter(const TtyPrompter &) = delete;
    TtyPrompter &operator=(const TtyPrompter &) = delete;

    void onEvent(const Event &event) override;

private:
    void reader();
    void typed(const std::string &line);
    void say(const std::string &text);
    // A question, wrapped to the terminal's width at blanks.
    void sayQuestion(const std::string &question, const std::string &end);

    Answer answer_;
    Scan scan_;
    int fd_;
    bool echo_;
    TerminalSink *terminal_;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    uint64_t open_ = 0;                // the yes/no prompt waiting for an answer
    bool label_ = false;               // it asks for a label's serial number (--scan)
    std::vector<GatewayInfo> members_; // and the gateways it is about
    uint16_t openCode_ = 0;            // of the test it asks about
    std::thread thread_;
};

} // namespace station
