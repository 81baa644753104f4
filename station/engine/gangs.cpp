// Gang steps: the gateways of a batch that reach the same operator test go
// to it together, and the person is asked once about all of them.
#include <algorithm>

#include "engine/parts.h"

namespace station {

// The question about two or more gateways at once: "did the power LED light
// for two seconds on A1 A2 A3? [y = all lit, or type the labels that stayed
// dark]". When one has no label, each is named by its number in the list
// and its address, and the person types numbers.
std::string gangQuestionOf(const catalogue::Test &row, const std::vector<GatewayInfo> &members)
{
    const bool labelled =
        std::all_of(members.begin(), members.end(), [](const GatewayInfo &g) { return !g.label.empty(); });
    std::string names;
    for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) {
            names += ' ';
        }
        if (labelled) {
            names += members[i].label;
        } else {
            names += std::to_string(i + 1);
            names += " (";
            names += members[i].address();
            names += ')';
        }
    }
    const std::string typed = labelled ? "labels" : "numbers";
    switch (row.op) {
    case catalogue::Operator::kPressButton:
        return "press the buttons of " + names;
    case catalogue::Operator::kLedLit:
        return "did the " + ledName(row) + " LED light for two seconds on " + names + "? [y = all lit, or type the " +
               typed + " that stayed dark]";
    case catalogue::Operator::kAllBlinking:
        return "are all LEDs blinking on " + names + "? [y = all blinking, or type the " + typed + " that are not]";
    case catalogue::Operator::kAllRestored:
        return "are all LEDs back to normal on " + names + "? [y = all back to normal, or type the " + typed +
               " that are not]";
    case catalogue::Operator::kNone:
        break;
    }
    return "";
}

// Whether gateway `index` may still come to the test `name`.
bool Engine::Impl::mayCome(size_t index, const std::string &name) const
{
    const GangPlace &p = places[index];
    if (!p.running) {
        return false;
    }
    if (p.joined.count(name) != 0) {
        return false;
    }
    if (!p.planKnown) {
        return true;
    }
    const auto at = p.operatorTests.find(name);
    return at != p.operatorTests.end() && p.next <= at->second;
}

// Starts a gang (under gangMutex): its members in slot order, its id.
void Engine::Impl::startLocked(const std::shared_ptr<Gang> &gang)
{
    gang->started = true;
    std::sort(gang->members.begin(), gang->members.end());
    gang->id = batchId + "-g" + std::to_string(++gangsFormed);
    const auto at = forming.find(gang->name);
    if (at != forming.end() && at->second == gang) {
        forming.erase(at);
    }
    gangChanged.notify_all();
}

// Gateway `index` has come to the operator test `name`: waits until its
// gang starts (everyone who may come has come, or the first has waited
// gangWaitMs) and returns it; `alone`: a gang of one at once (a retry).
// Null when stopped first.
std::shared_ptr<Gang> Engine::Impl::joinGang(int index, const std::string &name, bool alone,
                                             const std::function<void(size_t here, size_t of)> &waiting)
{
    std::unique_lock lock(gangMutex);
    places[static_cast<size_t>(index)].joined.insert(name);
    if (alone) {
        auto gang = std::make_shared<Gang>();
        gang->name = name;
        gang->members = {index};
        startLocked(gang);
        return gang;
    }
    std::shared_ptr<Gang> &slot = forming[name];
    if (!slot) {
        slot = std::make_shared<Gang>();
        slot->name = name;
        slot->firstArrival = Clock::now();
    }
    const std::shared_ptr<Gang> gang = slot;
    gang->members.push_back(index);
    gangChanged.notify_all();
    const auto deadline = gang->firstArrival + std::chrono::milliseconds(options.gangWaitMs);
    std::pair<size_t, size_t> told{0, 0}; // the count `waiting` heard last
    while (!gang->started) {
        if (stopped.load()) {
            gang->members.erase(std::find(gang->members.begin(), gang->members.end(), index));
            if (gang->members.empty()) {
                forming.erase(name);
            }
            gangChanged.notify_all();
            return nullptr;
        }
        size_t coming = 0; // of those not here yet
        for (size_t i = 0; i < places.size(); ++i) {
            const bool here =
                std::find(gang->members.begin(), gang->members.end(), static_cast<int>(i)) != gang->members.end();
            coming += !here && mayCome(i, name) ? 1 : 0;
        }
        if (coming == 0 || Clock::now() >= deadline) {
            startLocked(gang);
            break;
        }
        // The card of a gateway that waits says for what, rather than
        // "running" with no test: the operator sees which gateway holds
        // the gang back.
        const std::pair<size_t, size_t> count{gang->members.size(), gang->members.size() + coming};
        if (waiting && count != told) {
            told = count;
            lock.unlock();
            waiting(count.first, count.second);
            lock.lock();
            continue; // the gang may have moved meanwhile
        }
        gangChanged.wait_until(lock, deadline);
    }
    return gang;
}

// The gang's question, one event for all it asks about (`asked`, in slot order).
Event GatewayRun::gangPrompt(EventKind kind, const catalogue::Test &row, const Gang &gang,
                             const std::vector<GatewayInfo> &asked) const
{
    Event ev = event(kind);
    if (!asked.empty()) {
        // Told as the first member's, like its gateway.
        ev.gateway = asked.front();
        ev.runId = e_.batchId + "-" + std::to_string(ev.gateway.slot);
    }
    ev.code = row.code;
    ev.name = std::string(row.name);
    ev.prompt = row.op;
    ev.gang = gang.id;
    ev.members = asked;
    ev.question = asked.size() == 1 ? questionOf(row, asked.front().display()) : gangQuestionOf(row, asked);
    return ev;
}

// The gang's step set up, once, by its first member through (the leader):
// it waits for every member to come, takes the desk for the step and opens
// the button's countdown. The others wait until it has.
void GatewayRun::gangSetUp(const catalogue::Test &row, Gang &gang)
{
    const bool button = row.op == catalogue::Operator::kPressButton;
    std::mutex &m = e_.gangMutex;
    auto &cv = e_.gangChanged;
    bool leader = false;
    {
        std::unique_lock lock(m);
        gang.infos[info_.slot] = info_;
        cv.notify_all();
        if (!gang.setUp && !gang.settingUp) {
            gang.settingUp = leader = true;
            cv.wait(lock, [&] { return gang.infos.size() == gang.members.size() || e_.stopped.load(); });
        } else {
            cv.wait(lock, [&] { return gang.setUp || e_.stopped.load(); });
        }
    }
    if (!leader) {
        return;
    }
    std::vector<GatewayInfo> all;
    {
        std::lock_guard lock(m);
        for (const auto &[slot, info] : gang.infos) {
            all.push_back(info);
        }
    }
    if (e_.options.op == OperatorMode::kAsk) {
        std::string names;
        for (const GatewayInfo &g : all) {
            if (!names.empty()) {
                names += ' ';
            }
            names += memberName(g);
        }
        gang.deskTicket = e_.desk.impl().acquire(e_.stopped, names, [this](const std::string &busyWith) {
            notice("waiting for the operator, who is busy with " + busyWith);
        });
        if (button && gang.deskTicket != 0) {
            std::vector<int> slots;
            for (const GatewayInfo &g : all) {
                slots.push_back(g.slot);
            }
            gang.buttonPrompt = e_.desk.impl().openPrompt(slots);
            gang.buttonAt = Clock::now();
            Event ev = gangPrompt(EventKind::kPromptNeeded, row, gang, all);
            ev.promptId = gang.buttonPrompt;
            ev.countdownMs = static_cast<int>(row.longestMs);
            emit(ev);
        }
    }
    std::lock_guard lock(m);
    gang.setUp = true;
    cv.notify_all();
}

// The button's step, after this member's reply: the last member in closes
// the countdown (told with how long the gang took) and frees the desk.
Outcome GatewayRun::gangButtonDone(const catalogue::Test &row, Gang &gang, Event &done)
{
    std::mutex &m = e_.gangMutex;
    const Outcome outcome = conclude(row, done);
    bool last = false;
    {
        std::lock_guard lock(m);
        gang.outcomes[info_.slot] = outcome;
        last = gang.outcomes.size() == gang.members.size();
    }
    if (last) {
        if (gang.buttonPrompt != 0) {
            e_.desk.impl().closePrompt(gang.buttonPrompt);
            std::vector<GatewayInfo> members;
            {
                std::lock_guard lock(m);
                for (const auto &[slot, info] : gang.infos) {
                    members.push_back(info);
                }
            }
            Event ev = gangPrompt(EventKind::kPromptAnswered, row, gang, members);
            ev.promptId = gang.buttonPrompt;
            ev.answer = OperatorAnswer{"", msSince(gang.buttonAt)};
            emit(ev);
        }
        e_.desk.impl().release(gang.deskTicket);
    }
    return outcome;
}

// The LEDs' one question, asked by the last member whose reply came in,
// about the members that passed (`asked`); the answer is left in the gang
// for every member, and the desk freed.
void GatewayRun::gangAsk(const catalogue::Test &row, Gang &gang, const std::vector<GatewayInfo> &asked)
{
    const OperatorMode mode = e_.options.op;
    std::optional<std::vector<int>> no = std::vector<int>{};
    std::optional<OperatorAnswer> answer;
    if (!asked.empty() && mode == OperatorMode::kYes) {
        Event ask = gangPrompt(EventKind::kPromptNeeded, row, gang, asked);
        ask.promptId = e_.desk.impl().newId();
        emit(ask);
        Event answered = ask;
        answered.kind = EventKind::kPromptAnswered;
        answered.answer = answer = OperatorAnswer{"auto-yes", 0};
        emit(answered);
    } else if (!asked.empty() && mode == OperatorMode::kAsk) {
        std::vector<int> slots;
        for (const GatewayInfo &g : asked) {
            slots.push_back(g.slot);
        }
        Event ask = gangPrompt(EventKind::kPromptNeeded, row, gang, asked);
        ask.promptId = e_.desk.impl().openPrompt(slots);
        const auto at = Clock::now();
        emit(ask);
        no = answerOf(e_.desk.impl().waitPrompt(ask.promptId, e_.stopped));
        if (no) {
            Event answered = ask;
            answered.kind = EventKind::kPromptAnswered;
            answered.noSlots = *no;
            answered.answer = answer = OperatorAnswer{no->empty() ? "yes" : "no", msSince(at)};
            emit(answered);
        }
    }
    e_.desk.impl().release(gang.deskTicket);
    std::lock_guard lock(e_.gangMutex);
    gang.no = no;
    gang.answer = answer;
    gang.asked = true;
    e_.gangChanged.notify_all();
}

// One member's part of a gang step. The first member through takes the desk
// for the step (and opens the button's countdown); every member sends its
// request at once; for the LEDs the last reply in asks the one question.
Outcome GatewayRun::gangAttempt(const catalogue::Test &row, size_t index, int attemptNo, Gang &gang)
{
    const OperatorMode mode = e_.options.op;
    std::mutex &m = e_.gangMutex;
    auto &cv = e_.gangChanged;

    gangSetUp(row, gang);
    Event done = begin(row, index, attemptNo, gang.id);
    exchange(row, done);
    if (mode == OperatorMode::kUnattended) {
        done.answer = OperatorAnswer{"unattended", 0};
    }
    if (row.op == catalogue::Operator::kPressButton) {
        return gangButtonDone(row, gang, done);
    }

    // The LEDs: the person looks once every reply is in.
    bool asker = false;
    std::vector<GatewayInfo> asked;
    {
        std::unique_lock lock(m);
        gang.outcomes[info_.slot] = done.outcome;
        gang.infos[info_.slot] = info_;
        cv.notify_all();
        if (gang.outcomes.size() == gang.members.size() && !gang.asking) {
            gang.asking = asker = true;
            for (const auto &[slot, outcome] : gang.outcomes) {
                if (outcome == Outcome::kPass) {
                    asked.push_back(gang.infos[slot]);
                }
            }
        } else {
            cv.wait(lock, [&] { return gang.asked || e_.stopped.load(); });
        }
    }
    if (asker) {
        gangAsk(row, gang, asked);
    }

    if (done.outcome == Outcome::kPass && mode != OperatorMode::kUnattended) {
        std::lock_guard lock(m);
        if (!gang.asked || !gang.no) {
            done.outcome = Outcome::kNotRun;
            done.message = "stopped while the operator was asked";
        } else if (gang.answer) {
            const bool yes = std::find(gang.no->begin(), gang.no->end(), info_.slot) == gang.no->end();
            done.answer = *gang.answer;
            if (mode == OperatorMode::kAsk) {
                done.answer->answer = yes ? "yes" : "no";
            }
            if (!yes) {
                done.outcome = Outcome::kFail;
                done.message = "the operator answered no";
            }
        }
    }
    return conclude(row, done);
}

} // namespace station
