// What the engine's parts share: the operator's desk, the gangs, one
// gateway's run and the engine itself (Engine::Impl). Not for the rest of the
// station: engine.h is the engine's face.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalogue.h"
#include "engine/engine.h"
#include "engine/view.h"
#include "wire/connection.h"

namespace station {

using Clock = std::chrono::steady_clock;

// Milliseconds since t0.
int msSince(Clock::time_point t0);
// "power LED" -> "power"
std::string ledName(const catalogue::Test &row);
// The question about one gateway, named as the person knows it.
std::string questionOf(const catalogue::Test &row, const std::string &gateway);
// The question about two or more gateways at once (gangs.cpp).
std::string gangQuestionOf(const catalogue::Test &row, const std::vector<GatewayInfo> &members);
// How a gang's question names a member: its label, else its address.
std::string memberName(const GatewayInfo &g);
// Worse outcomes rank higher; the run's outcome is its worst test's.
int rankOf(Outcome outcome);

// --- the operator's desk (desk.cpp) ----------------------------------------------

// One gateway at a time holds the desk (first come, first served) for its
// whole block of operator tests, so the person finishes one gateway before
// the next one asks. Engines of one process share it.
struct OperatorDesk::Impl {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<uint64_t> queue; // holders waiting, the front one holds the desk
    std::string holder;         // how the person names the gateway at the desk
    uint64_t nextTicket = 1;
    uint64_t nextPrompt = 1;
    // What a serial number given for a label must be (engine.cpp's check).
    using SerialCheck = std::function<bool(const std::string &serial, std::string &error)>;
    struct Prompt {
        bool answered = false;
        std::vector<int> members; // the slots asked about
        std::vector<int> no;      // those answered no
        SerialCheck check;        // a label's prompt: what it takes
        std::string serial;       // and what it was given
        // A scan being checked, outside the desk's lock. The check belongs
        // to the gateway's run: the prompt, and so the run, waits for it to
        // end before it goes, even when the batch is stopped meanwhile.
        bool checking = false;
    };
    std::map<uint64_t, Prompt> open;

    // Waits for the desk; 0 when `stopped` became true first. `waiting`
    // is told whom the person is busy with when the desk is taken.
    template <typename Waiting>
    uint64_t acquire(const std::atomic<bool> &stopped, const std::string &name, Waiting waiting)
    {
        std::unique_lock lock(mutex);
        const uint64_t ticket = nextTicket++;
        queue.push_back(ticket);
        if (queue.front() != ticket) {
            const std::string busyWith = holder;
            lock.unlock();
            waiting(busyWith);
            lock.lock();
        }
        changed.wait(lock, [&] { return queue.front() == ticket || stopped.load(); });
        if (queue.front() != ticket) {
            queue.erase(std::find(queue.begin(), queue.end(), ticket));
            changed.notify_all();
            return 0;
        }
        holder = name;
        return ticket;
    }

    void release(uint64_t ticket)
    {
        if (ticket == 0) {
            return;
        }
        std::lock_guard lock(mutex);
        const auto at = std::find(queue.begin(), queue.end(), ticket);
        if (at != queue.end()) {
            queue.erase(at);
        }
        changed.notify_all();
    }

    uint64_t newId()
    {
        std::lock_guard lock(mutex);
        return nextPrompt++;
    }

    // A question about the gateways of these slots.
    uint64_t openPrompt(std::vector<int> members)
    {
        std::lock_guard lock(mutex);
        const uint64_t id = nextPrompt++;
        open[id] = Prompt{false, std::move(members), {}, {}, {}, false};
        return id;
    }

    // A label's prompt: answered by giveSerial with what `check` takes.
    uint64_t openLabelPrompt(int slot, SerialCheck check)
    {
        std::lock_guard lock(mutex);
        const uint64_t id = nextPrompt++;
        open[id] = Prompt{false, {slot}, {}, std::move(check), {}, false};
        return id;
    }

    // The prompt as answered, and closed; empty when `stopped` came first.
    // Either way not while a scan is being checked for it.
    std::optional<Prompt> waitPrompt(uint64_t id, const std::atomic<bool> &stopped)
    {
        std::unique_lock lock(mutex);
        const auto at = open.find(id);
        if (at == open.end()) {
            return std::nullopt;
        }
        changed.wait(lock, [&] { return (at->second.answered || stopped.load()) && !at->second.checking; });
        std::optional<Prompt> prompt;
        if (at->second.answered) {
            prompt = std::move(at->second);
        }
        open.erase(at);
        return prompt;
    }

    void closePrompt(uint64_t id)
    {
        std::lock_guard lock(mutex);
        open.erase(id);
    }

    void wakeAll()
    {
        std::lock_guard lock(mutex);
        changed.notify_all();
    }
};

// The slots answered no to a question; empty when the run was stopped first.
std::optional<std::vector<int>> answerOf(std::optional<OperatorDesk::Impl::Prompt> prompt);

// --- gangs (gangs.cpp) ------------------------------------------------------------------------
//
// With gangs on, each operator test is a gang step: the gateways of the batch
// that reach the same operator test (by its short name, so that models
// whose codes differ still meet) are sent it at the same moment, and the
// person is asked once about all of them. One person looking at a rack
// confirms four power LEDs in the time one took.

// One gang step, shared by its members' threads (under Engine::Impl::gangMutex).
struct Gang {
    std::string id;   // "<batchId>-g<n>"
    std::string name; // the test's short name
    Clock::time_point firstArrival;
    bool started = false;
    std::vector<int> members; // batch indexes; in slot order once started
    // The step.
    bool setUp = false; // the desk is held and the button's prompt is open
    bool settingUp = false;
    uint64_t deskTicket = 0;
    uint64_t buttonPrompt = 0;
    Clock::time_point buttonAt;
    std::map<int, GatewayInfo> infos;   // by batch index, as each member reports
    std::map<int, Outcome> outcomes;    // the service's verdict, by batch index
    bool asked = false;                 // the question is over (or was not needed)
    bool asking = false;                // a member is asking it
    std::optional<std::vector<int>> no; // the slots answered no; empty when stopped
    std::optional<OperatorAnswer> answer;
};

// Where a gateway of the batch is, for a forming gang to know whom to wait for.
struct GangPlace {
    bool running = true;
    bool planKnown = false;
    std::map<std::string, size_t> operatorTests; // chosen operator tests: name -> place in the plan
    size_t next = 0;                             // the place of the test it runs or is about to run
    std::set<std::string> joined;                // the operator tests it has gone to a gang for
};

// --- the engine (engine.cpp) -------------------------------------------------------

struct Engine::Impl {
    RunOptions options;
    OperatorDesk &desk;
    std::vector<EventSink *> sinks;
    std::mutex emitMutex;
    GatewayViews views; // under emitMutex
    std::atomic<bool> stopped{false};
    int wakeFd = -1;
    std::string batchId;

    std::mutex gangMutex;
    std::condition_variable gangChanged;
    std::vector<GangPlace> places;                        // by batch index
    std::map<std::string, std::shared_ptr<Gang>> forming; // by test name
    int gangsFormed = 0;

    // The serial numbers of the batch's units, given or scanned, by slot:
    // one unit cannot stand in two places.
    std::mutex serialsMutex;
    std::map<std::string, GatewayInfo> serials;
    // With --scan, every run of the batch says it started before the first
    // label is asked for: the person sees the whole batch waiting, not only
    // the gateway that reached the desk first.
    std::latch *allStarted = nullptr;

    // A scanned serial number for the unit `who`: one of the line's, and no
    // other unit's of the batch. Taken for it when it is.
    bool claimSerial(const std::string &serial, const GatewayInfo &who, std::string &error)
    {
        if (!checkSerial(serial, options.profile.get(), error)) {
            return false;
        }
        std::lock_guard lock(serialsMutex);
        const auto [at, fresh] = serials.emplace(serial, who);
        if (!fresh && at->second.slot != who.slot) {
            error = serial + " is the serial number of " + at->second.display() + " already";
            return false;
        }
        return true;
    }

    Impl(RunOptions o, OperatorDesk &d);
    ~Impl();
    // Stamps an event with the batch and station (and, at a start, the
    // profile, version and operator) and gives it to every sink.
    void emit(Event &event);
    // Sleeps, woken early by stop(); false when stopped.
    bool pause(int ms);

    // A gateway's place, for the gangs forming.
    template <typename Change>
    void movePlace(int index, Change change)
    {
        std::lock_guard lock(gangMutex);
        change(places[static_cast<size_t>(index)]);
        gangChanged.notify_all();
    }

    // Whether gateway `index` may still come to the test `name`.
    bool mayCome(size_t index, const std::string &name) const;
    // Starts a gang (under gangMutex): its members in slot order, its id.
    void startLocked(const std::shared_ptr<Gang> &gang);
    // Gateway `index` has come to the operator test `name`: waits until its
    // gang starts (everyone who may come has come, or the first has waited
    // gangWaitMs) and returns it; `alone`: a gang of one at once (a retry).
    // Null when stopped first. While it waits, `waiting` hears how many of
    // the gang are here and how many it waits for, each time that changes
    // (called without the lock held).
    std::shared_ptr<Gang> joinGang(int index, const std::string &name, bool alone,
                                   const std::function<void(size_t here, size_t of)> &waiting = {});
};

// --- one gateway's run (gatewayRun.cpp; its gang steps in gangs.cpp) ------------

// One gateway's run, on its own thread.
class GatewayRun {
public:
    GatewayRun(Engine::Impl &engine, const Target &target, int slot) : e_(engine)
    {
        info_.slot = slot;
        info_.host = target.host;
        info_.port = target.port;
        info_.label = target.label;
        serial_ = target.serial;
        runId_ = e_.batchId + "-" + std::to_string(slot);
        serialKnown();
    }

    RunOutcome go();
    // 0, or the exit status of the worst test outcome (1 fail, 2 no reply,
    // 3 connection lost).
    int worstRank() const { return counts_.worst; }

private:
    enum class Link : uint8_t { kUp, kDown, kGone };

    Event event(EventKind kind) const
    {
        Event ev;
        ev.kind = kind;
        ev.runId = runId_;
        ev.gateway = info_;
        ev.golden = golden_;
        return ev;
    }
    void emit(Event &ev) { e_.emit(ev); }
    void notice(const std::string &text)
    {
        Event ev = event(EventKind::kNotice);
        ev.message = text;
        emit(ev);
    }
    // A state of the moment, for the views of the present (the page's card):
    // the terminal keeps no line of it.
    void waitingNotice(const std::string &text)
    {
        Event ev = event(EventKind::kNotice);
        ev.message = text;
        ev.transient = true;
        emit(ev);
    }

    bool connect(std::string &error)
    {
        if (!conn_.open(info_.host, info_.port, e_.options.connectTimeoutMs, e_.wakeFd, error)) {
            return false;
        }
        firstQuery_ = true;
        lastTalk_ = Clock::now();
        return true;
    }
    Link ensureConnected();
    bool scanLabel();
    void serialKnown() { golden_ = e_.options.profile && e_.options.profile->isGolden(serial_); }
    std::optional<RunOutcome> runPlan(size_t from, std::string &why);
    std::optional<RunOutcome> gate(size_t next, std::string &why);
    std::optional<RunOutcome> askAgain(std::string &why, bool &rerun);
    std::optional<RunOutcome> admitted(const Admission &word, size_t next, std::string &why);
    static RunOutcome refusal(Admission::Action action);
    void goNotice(const Admission &word);
    UnitAtGate atGate() const;
    void planKnown();
    const catalogue::Test &rowAt(size_t index) const
    {
        return *catalogue::find(plan_[index],
                                modelBit_ != 0 ? modelBit_ : static_cast<uint8_t>(catalogue::kEveryModel));
    }
    void judgeModel(Event &done);
    std::optional<Outcome> runTest(size_t index);
    Event begin(const catalogue::Test &row, size_t index, int attemptNo, const std::string &gang);
    bool freshen();
    void exchange(const catalogue::Test &row, Event &done);
    Outcome conclude(const catalogue::Test &row, Event &done);
    Outcome attempt(const catalogue::Test &row, size_t index, int attemptNo);
    Event gangPrompt(EventKind kind, const catalogue::Test &row, const Gang &gang,
                     const std::vector<GatewayInfo> &asked) const;
    Outcome gangAttempt(const catalogue::Test &row, size_t index, int attemptNo, Gang &gang);
    void gangSetUp(const catalogue::Test &row, Gang &gang);
    Outcome gangButtonDone(const catalogue::Test &row, Gang &gang, Event &done);
    void gangAsk(const catalogue::Test &row, Gang &gang, const std::vector<GatewayInfo> &asked);
    bool selected(uint16_t code) const;
    void finishRest(size_t from, Outcome outcome, const std::string &message);
    void testFinished(const catalogue::Test &row, size_t index, Outcome outcome, const std::string &message);
    void count(Outcome outcome);
    RunOutcome finish(std::optional<RunOutcome> forced, const std::string &message);

    Engine::Impl &e_;
    GatewayInfo info_;
    std::string runId_;
    std::string serial_; // the unit's serial number, "" while not known
    Connection conn_;
    bool connected_ = false;
    bool firstQuery_ = true;
    Clock::time_point lastTalk_ = Clock::now(); // the last request or reply on the connection
    std::string freshenError_;
    uint8_t modelBit_ = 0;
    std::vector<uint16_t> plan_;
    bool planAnnounced_ = false;
    uint64_t deskTicket_ = 0;
    bool gone_ = false; // the connection dropped and did not come back
    std::string lastError_;
    bool mismatch_ = false; // the gateway is not the model the plan is for
    std::string mismatchMessage_;
    // The run's counts, of each test's last attempt: a rerun of the plan
    // takes them back to what they were at the gate.
    struct Counts {
        int worst = 0;
        int passed = 0, failed = 0, noReply = 0, lost = 0, notRun = 0, skipped = 0;
    };
    Counts counts_;
    // The start gate: whether it was asked, where the plan goes on after it,
    // the counts there, the last word and how many passes the plan had.
    bool gated_ = false;
    size_t afterGate_ = 0;
    Counts atGateCounts_;
    Admission word_;
    int passes_ = 1;
    // Added to a test's attempt number on the plan's later passes, so that
    // every attempt of a run keeps a number of its own.
    int attemptBase_ = 0;
    bool golden_ = false;
};

} // namespace station
