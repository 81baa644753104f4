// The live side of the station page: what every slot is doing, kept from the
// engine's events, and the Server-Sent Events streams of the open pages.
//
// The engine's threads call onEvent(): it updates the slots and appends one
// message to every page's queue under a short lock, and returns. Pages read
// their queues on the HTTP server's threads. A page that falls too far
// behind loses its stream (its browser reconnects and gets a fresh
// snapshot); the engine never waits for a page.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/events.h"
#include "engine/view.h"
#include "text/text.h"

namespace station::web {

// kHeld: the unit was stopped before its plan (or after a rerun) by the
// factory's MES or the line's rules: held, scrapped, attempts-exhausted,
// golden-due (the outcome and its message say which and why).
enum class SlotState : uint8_t { kIdle, kRunning, kPass, kFail, kUnreachable, kHeld };
// "idle", "running", "pass", "fail", "unreachable", "held".
const char *slotStateName(SlotState state);

struct SlotPrompt {
    uint64_t id = 0;
    catalogue::Operator kind = catalogue::Operator::kLedLit;
    std::string question; // the terminal's, naming the gateway and the keys
    std::string text;     // the card's: "Did the power LED light for two seconds?"
    int countdownMs = 0;
    int64_t askedUnixMs = 0;
    // The gang's id when the question is a gang's (empty when the gateway
    // is asked alone), and how many gateways it asks about: a slot of a
    // gang of two or more is answered on the gang's card.
    std::string gang;
    int members = 1;
};

// A gateway a gang's question asks about.
struct GangMember {
    int slot = 0; // the page's slot id
    std::string label;
    std::string address;
    std::string mac;
    // The button: its reply to the gang's step has come (its own 10 s
    // window), pressed when it passed.
    bool replied = false;
    bool pressed = false;
    bool ended = false; // its run has ended (stopped) while the question was open
};

// An open question about a gang: from its kPromptNeeded to its
// kPromptAnswered (or until every member's run has ended, on a stop).
struct GangPrompt {
    uint64_t id = 0;
    std::string gang; // "<batchId>-g<n>"
    catalogue::Operator kind = catalogue::Operator::kLedLit;
    uint16_t code = 0;
    std::string name; // the test's short name: "led-power"
    std::string question;
    int countdownMs = 0;
    int64_t askedUnixMs = 0;
    std::vector<GangMember> members; // in slot order
};

// What became of the label of a slot's last run, as the printer's thread
// told it: waiting|printed|refused|uncertain|skipped, and its line for the person.
struct SlotLabel {
    std::string state;
    std::string message;
};

// One gateway of the station as the page shows it.
struct Slot {
    int id = 0;
    Target target;
    std::string model;
    std::string mac;
    SlotState state = SlotState::kIdle;
    std::optional<SlotPrompt> prompt;
    // --scan: the unit's label is asked for (the desk's prompt id and the
    // question), and the serial number it gave.
    struct LabelAsk {
        uint64_t id = 0;
        std::string question;
    };
    std::optional<LabelAsk> scan;
    std::string message;
    // What the test in flight usually takes on this station (0: not known
    // yet): the scale of its card's bar, which the test's longest time is
    // not (a ping of 3 s that may take 13).
    int typicalMs = 0;
    // Its last run as the engine showed it (engine/view.h); null before the
    // first, and from a start until the run begins.
    std::shared_ptr<const GatewayView> view;
    // The label of its last run (the station prints labels): from the run's
    // end, or from the printer's news that came first. Shown only while the
    // run proves its unit: a unit not proven good never has a label.
    std::optional<SlotLabel> label;

    // The last run's outcome as the records spell it, "" while it runs.
    std::string outcome() const;
    std::string runId() const;
    std::string batchId() const;
    std::string serial() const; // given or scanned
    // The test in flight (its kTestStarted), null between tests.
    const Event *test() const;
    int total() const; // the plan's tests, 0 until known
    int done() const;  // less those left out or not run
    // The plan's tests less those left out (--only, --skip).
    int planned() const;
    std::vector<std::string> failedTests() const;
    std::vector<std::string> marginalTests() const;
    // Whether the last run, ended, proves its unit good and so gets its
    // label: it passed (or the line could not be asked), and the unit's MAC
    // and serial number are both known (records::provesUnit, as the page
    // sees it).
    bool provesUnit() const;
    // Forgets the last run, as a new one is started.
    void clearRun();
};

// The JSON the page reads for a slot, with times relative to `nowUnixMs`.
// Its "print" is the label of its last run and where the page fetches its
// preview, when it has one.
std::string slotJson(const Slot &slot, int64_t nowUnixMs);
// The path of a run's label preview: "/api/label.svg?run=RUN".
std::string labelPreviewPath(const std::string &runId);
// The JSON the page reads for a gang's question.
std::string gangJson(const GangPrompt &gang, int64_t nowUnixMs);

class Hub : public EventSink {
public:
    static constexpr size_t kMaxStreams = 16;
    static constexpr size_t kMaxQueued = 2000;

    explicit Hub(bool tokenRequired = false);
    // serve --scan: each run without a serial number waits for its label
    // at the desk, and its card says so until its turn comes.
    void askForLabels();
    // serve --printer: each run that proves its unit gets its label, shown
    // on its card from the run's end on.
    void printLabels();
    bool labelsOn() const;
    // The printer's news of a run's label (waiting|printed|refused|
    // uncertain, and its line), on the card of the slot whose last run it
    // is; news of an older run is not for any card.
    void labelNews(const std::string &runId, const std::string &state, const std::string &message);
    // A line the printer's thread says to the person (the printer is away,
    // answers again, labels left from before): every open page shows the
    // latest.
    void labelNotice(const std::string &line);
    // A state of the station the person must know of until it changes: the
    // MES out of reach with events waiting ("mes"), a golden unit due before
    // production ("golden"). "" clears it. Every open page shows them all.
    void stationNotice(const std::string &key, const std::string &line);

    // Slots.
    int addSlot(const Target &target);
    size_t slotCount() const;
    std::optional<Slot> slot(int id) const;
    std::vector<Slot> slots() const;
    // Marks the slots running before their run starts, so that two starts of
    // one slot cannot both go; false (nothing marked) when one already runs.
    bool reserve(const std::vector<int> &ids, std::string &error);
    // The ids of the slots that are not running.
    std::vector<int> idleSlots() const;
    // After a batch has ended: a slot still shown running (its run ended
    // without a final event) goes back to idle with `why`.
    void release(const std::vector<int> &ids, const std::string &why);

    // The person signed in on the page ("" when none): kept with every run
    // started from then on. Said to every open page.
    void signIn(const std::string &operatorId);
    std::string operatorId() const;

    // The open questions about gangs, oldest first, and the one of a prompt.
    std::vector<GangPrompt> gangs() const;
    std::optional<GangPrompt> gang(uint64_t promptId) const;
    // Those as a JSON array.
    std::string gangsJson(int64_t nowUnixMs) const;
    // The page's whole state: whether actions need the token, every slot,
    // the open gang questions and the person signed in. A page's first
    // message and GET /api/slots are this one document.
    std::string stateJson(int64_t nowUnixMs) const;

    // The engine's events, gateway.slot (and a gang's members' slots) being
    // the page's slot ids.
    void onEvent(const Event &event) override;

    // What a model's test usually takes, from the records before this
    // start: the first value of its typical time, which the passes seen
    // from then on take over.
    void seedTypical(const std::string &model, uint16_t code, int ms);
    // The median of the latest passes of a model's test (0 when none).
    int typicalMs(const std::string &model, uint16_t code) const;

    // A page's stream. The first message is the snapshot of every slot.
    class Stream {
    public:
        // Waits up to `waitMs` for messages; empty when none came. False once
        // the stream is over (hub closed, or the page fell behind).
        bool take(std::string &out, int waitMs);

    private:
        friend class Hub;
        std::deque<std::string> queue_;
        bool over_ = false;
        std::condition_variable cv_;
        Hub *hub_ = nullptr;
    };
    // Null when kMaxStreams are open already.
    std::shared_ptr<Stream> openStream();
    void closeStream(const std::shared_ptr<Stream> &stream);
    size_t streamCount() const;
    // Ends every stream (server shutting down).
    void close();

private:
    void broadcastLocked(const std::string &message);
    std::string stateJsonLocked(int64_t nowUnixMs) const;
    std::string slotMessageLocked(const Slot &slot, int64_t nowUnixMs) const;
    std::string gangsJsonLocked(int64_t nowUnixMs) const;
    Slot *slotLocked(int id);
    // A gang's question opens, a member's reply comes, the question closes;
    // true when the open gangs changed.
    bool gangEventLocked(const Event &event);
    // A member's run has ended; true when the open gangs changed.
    bool memberEndedLocked(int slot);
    // kPromptNeeded and kPromptAnswered on the cards of those asked.
    void promptLocked(Slot &slot, const Event &event, int64_t now);

    int typicalLocked(const std::string &model, uint16_t code) const;

    // The latest durations of passes, by model and test: the last kTypicalOf.
    static constexpr size_t kTypicalOf = 31;
    std::map<std::pair<std::string, uint16_t>, std::deque<int>> passes_;

    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::vector<GangPrompt> gangs_;
    std::vector<std::shared_ptr<Stream>> streams_;
    bool closed_ = false;
    bool tokenRequired_ = false;
    bool labelsAsked_ = false;
    bool labelsPrinted_ = false;
    std::string labelNotice_;
    std::map<std::string, std::string> stationNotices_;
    std::string stationNoticesJsonLocked() const;
    std::string operatorId_;
};

} // namespace station::web
