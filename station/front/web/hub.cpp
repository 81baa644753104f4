// The slots as the page shows them, and the page streams.
#include "front/web/hub.h"

#include <algorithm>
#include <chrono>

#include "catalogue.h"
#include "json/json.h"

namespace station::web {

namespace {

// Maps how a run ended to the colour its card shows. An unchecked line counts as a pass. A stopped
// run goes back to idle rather than fail. Every refusal before or after the plan (held, scrapped,
// attempts exhausted, golden unit due) shows as held. The return after the switch covers a value
// outside the enum.
SlotState stateOf(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::kPass:
    case RunOutcome::kUncheckedLine:
        return SlotState::kPass;
    case RunOutcome::kFail:
    case RunOutcome::kDuplicate:
    case RunOutcome::kNoReply:
    case RunOutcome::kModelMismatch:
        return SlotState::kFail;
    case RunOutcome::kConnectionLost:
    case RunOutcome::kUnreachable:
        return SlotState::kUnreachable;
    case RunOutcome::kStopped:
        return SlotState::kIdle;
    case RunOutcome::kHeld:
    case RunOutcome::kScrapped:
    case RunOutcome::kAttemptsExhausted:
    case RunOutcome::kGoldenDue:
        return SlotState::kHeld;
    }
    return SlotState::kIdle;
}

std::string addressOf(const Target &target)
{
    if (target.host.find(':') != std::string::npos) {
        return "[" + target.host + "]:" + std::to_string(target.port);
    }
    return target.host + ":" + std::to_string(target.port);
}

// One server-sent event: the event name, one data line, and the blank line that ends the message
// so the page dispatches it.
std::string sse(const char *event, const std::string &data)
{
    return std::string("event: ") + event + "\ndata: " + data + "\n\n";
}

} // namespace

// The names the page's cards are styled by; a value outside the enum reads as idle.
const char *slotStateName(SlotState state)
{
    switch (state) {
    case SlotState::kIdle:
        return "idle";
    case SlotState::kRunning:
        return "running";
    case SlotState::kPass:
        return "pass";
    case SlotState::kFail:
        return "fail";
    case SlotState::kUnreachable:
        return "unreachable";
    case SlotState::kHeld:
        return "held";
    }
    return "idle";
}

// Drops only what belongs to the last run (its view, open question, serial scan and label). The
// slot's id, target, model, MAC, state, message and typical duration stay.
void Slot::clearRun()
{
    view.reset();
    prompt.reset();
    scan.reset();
    label.reset();
}

// Empty until the view holds the run's end, so a running or reserved slot reports no outcome.
std::string Slot::outcome() const
{
    return view && view->ended ? std::string(runOutcomeName(view->ended->runOutcome)) : "";
}
std::string Slot::runId() const { return view ? view->runId : ""; }
std::string Slot::batchId() const { return view ? view->batchId : ""; }
std::string Slot::serial() const { return view ? view->serial : ""; }
const Event *Slot::test() const { return view ? view->current.get() : nullptr; }
int Slot::total() const { return view ? view->total : 0; }
int Slot::done() const { return view ? view->doneCount() : 0; }
int Slot::planned() const { return view ? view->plannedCount() : 0; }
std::vector<std::string> Slot::failedTests() const { return view ? view->failedNames() : std::vector<std::string>{}; }
std::vector<std::string> Slot::marginalTests() const
{
    return view ? view->marginalNames() : std::vector<std::string>{};
}

// A run proves its unit only when it passed (or passed on an unchecked line) and the unit has both
// a serial and a MAC. A label is shown, and a waiting label set, only for such runs.
bool Slot::provesUnit() const
{
    if (!view || !view->ended) {
        return false;
    }
    const RunOutcome outcome = view->ended->runOutcome;
    return (outcome == RunOutcome::kPass || outcome == RunOutcome::kUncheckedLine) && !view->serial.empty() &&
           !view->gateway.mac.empty();
}

// Builds the label preview link for a run.
std::string labelPreviewPath(const std::string &runId)
{
    // A run's id is the station's name and a time; the station's name is
    // the person's, so anything but the plain characters is escaped.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string path = "/api/label.svg?run=";
    // Percent-encodes every byte outside letters, digits and "-_.~": a run id "st 1" gives
    // "/api/label.svg?run=st%201". The cast to unsigned char keeps the shifts right for bytes
    // above 0x7F, so 0xC3 becomes "%C3".
    for (const char c : runId) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            path += c;
        } else {
            path += '%';
            path += kHex[u >> 4];
            path += kHex[u & 0x0f];
        }
    }
    return path;
}

// The card of one slot as JSON, sent in the snapshot and in each "slot" event. "total" is the
// planned count, not the view's total. Each elapsed time is clamped at zero when the event's clock
// is ahead of nowUnixMs.
std::string slotJson(const Slot &slot, int64_t nowUnixMs)
{
    Json object(json_object());
    json_t *o = object.get();
    put(o, "id", int64_t{slot.id});
    put(o, "host", slot.target.host);
    put(o, "port", int64_t{slot.target.port});
    put(o, "address", addressOf(slot.target));
    put(o, "label", slot.target.label);
    put(o, "model", slot.model);
    put(o, "mac", slot.mac);
    put(o, "state", std::string(slotStateName(slot.state)));
    put(o, "outcome", slot.outcome());
    put(o, "run_id", slot.runId());
    put(o, "batch_id", slot.batchId());
    put(o, "done", int64_t{slot.done()});
    put(o, "total", int64_t{slot.planned()});
    // json_array_append_new takes over each text value, so only the arrays themselves are handed
    // to put.
    json_t *failures = json_array();
    for (const auto &name : slot.failedTests()) {
        json_array_append_new(failures, jsonText(name));
    }
    put(o, "failures", failures);
    json_t *marginal = json_array();
    for (const auto &name : slot.marginalTests()) {
        json_array_append_new(marginal, jsonText(name));
    }
    put(o, "marginal", marginal);
    put(o, "message", slot.message);
    put(o, "serial", slot.serial());
    if (slot.scan) {
        json_t *scan = json_object();
        // Sent as text for the same reason as a prompt's id below.
        put(scan, "id", std::to_string(slot.scan->id)); // as text, as a prompt's
        put(scan, "question", slot.scan->question);
        put(o, "scan", scan);
    } else {
        put(o, "scan", json_null());
    }
    if (const Event *current = slot.test()) {
        json_t *test = json_object();
        put(test, "code", int64_t{current->code});
        put(test, "name", current->name);
        put(test, "title", current->title);
        put(test, "attempt", int64_t{current->attempt});
        put(test, "expected_ms", int64_t{current->expectedMs});
        put(test, "typical_ms", int64_t{slot.typicalMs});
        put(test, "elapsed_ms", std::max<int64_t>(0, nowUnixMs - current->unixMs));
        put(o, "test", test);
    } else {
        put(o, "test", json_null());
    }
    if (slot.prompt) {
        json_t *prompt = json_object();
        // As text: a JavaScript number holds 53 bits only.
        put(prompt, "id", std::to_string(slot.prompt->id));
        put(prompt, "kind", std::string(catalogue::operatorName(slot.prompt->kind)));
        put(prompt, "question", slot.prompt->question);
        put(prompt, "text", slot.prompt->text);
        put(prompt, "countdown_ms", int64_t{slot.prompt->countdownMs});
        put(prompt, "elapsed_ms", std::max<int64_t>(0, nowUnixMs - slot.prompt->askedUnixMs));
        put(prompt, "gang", slot.prompt->gang);
        put(prompt, "members", int64_t{slot.prompt->members});
        put(o, "prompt", prompt);
    } else {
        put(o, "prompt", json_null());
    }
    // A label reaches the card only while its run still proves the unit, so a slot reused for a
    // failing run shows no stale print.
    if (slot.label && slot.provesUnit()) {
        json_t *print = json_object();
        put(print, "state", slot.label->state);
        put(print, "message", slot.label->message);
        put(print, "preview", labelPreviewPath(slot.runId()));
        put(o, "print", print);
    }
    // One of the line's golden units: tested to prove the station.
    putBool(o, "golden", slot.view && slot.view->golden);
    return dump(o);
}

// A gang's open question as the page's shared card: one member entry per gateway asked, with
// whether it has replied, whether that reply was a press, and whether its run has ended.
std::string gangJson(const GangPrompt &gang, int64_t nowUnixMs)
{
    Json object(json_object());
    json_t *o = object.get();
    put(o, "id", std::to_string(gang.id)); // as text, as a slot's prompt
    put(o, "gang", gang.gang);
    put(o, "kind", std::string(catalogue::operatorName(gang.kind)));
    put(o, "code", int64_t{gang.code});
    put(o, "name", gang.name);
    put(o, "question", gang.question);
    put(o, "countdown_ms", int64_t{gang.countdownMs});
    put(o, "elapsed_ms", std::max<int64_t>(0, nowUnixMs - gang.askedUnixMs));
    json_t *members = json_array();
    for (const GangMember &member : gang.members) {
        json_t *m = json_object();
        put(m, "slot", int64_t{member.slot});
        put(m, "label", member.label);
        put(m, "address", member.address);
        put(m, "mac", member.mac);
        putBool(m, "replied", member.replied);
        putBool(m, "pressed", member.pressed);
        putBool(m, "ended", member.ended);
        json_array_append_new(members, m);
    }
    put(o, "members", members);
    return dump(o);
}

// tokenRequired is only echoed in every snapshot, for the page to know whether to ask for one.
Hub::Hub(bool tokenRequired) : tokenRequired_(tokenRequired) {}

// Only makes new runs without a serial show "waits for its label"; it does not turn on label news.
void Hub::askForLabels()
{
    std::lock_guard lock(mutex_);
    labelsAsked_ = true;
}

// Turns on label news and the waiting label set at a proving run's end; until then labelNews does
// nothing.
void Hub::printLabels()
{
    std::lock_guard lock(mutex_);
    labelsPrinted_ = true;
}

bool Hub::labelsOn() const
{
    std::lock_guard lock(mutex_);
    return labelsPrinted_;
}

// The news goes to the first slot whose current run has that id. A run no slot shows any more (its
// slot already restarted) is dropped.
void Hub::labelNews(const std::string &runId, const std::string &state, const std::string &message)
{
    std::lock_guard lock(mutex_);
    if (!labelsPrinted_ || runId.empty()) {
        return; // a station that prints no labels shows none
    }
    for (Slot &slot : slots_) {
        if (slot.runId() == runId) {
            slot.label = SlotLabel{state, message};
            broadcastLocked(slotMessageLocked(slot, unixMsNow()));
            return;
        }
    }
}

// Kept so that streams opened later carry it in their snapshot, and sent at once to open streams.
void Hub::labelNotice(const std::string &line)
{
    std::lock_guard lock(mutex_);
    labelNotice_ = line;
    Json o(json_object());
    put(o.get(), "notice", line);
    broadcastLocked(sse("labels", dump(o.get())));
}

// An empty line withdraws the notice under its key. Nothing is broadcast when the set did not
// change: an unknown key withdrawn, or the same line set again.
void Hub::stationNotice(const std::string &key, const std::string &line)
{
    std::lock_guard lock(mutex_);
    if (line.empty()) {
        if (stationNotices_.erase(key) == 0) {
            return;
        }
    } else if (auto [it, added] = stationNotices_.try_emplace(key, line); !added) {
        if (it->second == line) {
            return;
        }
        it->second = line;
    }
    broadcastLocked(sse("notices", stationNoticesJsonLocked()));
}

// {"notices": ["...", ...]} in the order of their keys.
std::string Hub::stationNoticesJsonLocked() const
{
    Json o(json_object());
    json_t *list = json_array();
    // The map's key order, not the order the notices were raised.
    for (const auto &[key, line] : stationNotices_) {
        json_array_append_new(list, jsonText(line));
    }
    put(o.get(), "notices", list);
    return dump(o.get());
}

// Slot ids are indexes into slots_, as addSlot assigns them. The -1 the engine runner gives an
// unknown gateway, or any id past the end, yields null.
Slot *Hub::slotLocked(int id)
{
    if (id < 0 || static_cast<size_t>(id) >= slots_.size()) {
        return nullptr;
    }
    return &slots_[static_cast<size_t>(id)];
}

// Copies under the lock, so the caller can read them while events keep changing gangs_.
std::vector<GangPrompt> Hub::gangs() const
{
    std::lock_guard lock(mutex_);
    return gangs_;
}

std::optional<GangPrompt> Hub::gang(uint64_t promptId) const
{
    std::lock_guard lock(mutex_);
    for (const GangPrompt &gang : gangs_) {
        if (gang.id == promptId) {
            return gang;
        }
    }
    return std::nullopt;
}

std::string Hub::gangsJson(int64_t nowUnixMs) const
{
    std::lock_guard lock(mutex_);
    return gangsJsonLocked(nowUnixMs);
}

// A JSON array of the open gang questions in the order they were asked. The caller holds mutex_.
std::string Hub::gangsJsonLocked(int64_t nowUnixMs) const
{
    std::string json = "[";
    for (size_t i = 0; i < gangs_.size(); ++i) {
        if (i > 0) {
            json += ',';
        }
        json += gangJson(gangs_[i], nowUnixMs);
    }
    json += ']';
    return json;
}

// Keeps gangs_ in step with one event and returns whether it changed, so onEvent knows to
// broadcast "gangs".
bool Hub::gangEventLocked(const Event &event)
{
    switch (event.kind) {
    case EventKind::kPromptNeeded: {
        if (event.gang.empty()) {
            return false; // a gateway asked alone (--gang off): its card only
        }
        GangPrompt gang;
        gang.id = event.promptId;
        gang.gang = event.gang;
        gang.kind = event.prompt;
        gang.code = event.code;
        gang.name = event.name;
        gang.question = event.question;
        gang.countdownMs = event.countdownMs;
        // An event without a time takes the hub's own clock, so the countdown still runs.
        gang.askedUnixMs = event.unixMs != 0 ? event.unixMs : unixMsNow();
        // A gang question whose event names no members is shown with the gateway asked as its only
        // member.
        const std::vector<GatewayInfo> members =
            event.members.empty() ? std::vector<GatewayInfo>{event.gateway} : event.members;
        for (const GatewayInfo &info : members) {
            GangMember member;
            member.slot = info.slot;
            member.label = info.label;
            member.address = info.address();
            member.mac = info.mac;
            gang.members.push_back(member);
        }
        // The same prompt id asked again replaces the earlier entry rather than being listed
        // twice.
        std::erase_if(gangs_, [&](const GangPrompt &open) { return open.id == gang.id; });
        gangs_.push_back(std::move(gang));
        return true;
    }
    case EventKind::kPromptAnswered:
        return std::erase_if(gangs_, [&](const GangPrompt &open) { return open.id == event.promptId; }) > 0;
    case EventKind::kTestFinished:
        // A member's reply to the gang's step: the button shows each press
        // as it comes, the question stays open for the others.
        if (event.gang.empty()) {
            return false;
        }
        // The first unreplied member with this slot in the first gang of that name takes the
        // reply. Gang "A" asks slots 0 and 1; slot 1 finishing with a pass marks it replied and
        // pressed. A second finish from slot 1 changes nothing and returns false.
        for (GangPrompt &gang : gangs_) {
            if (gang.gang != event.gang) {
                continue;
            }
            for (GangMember &member : gang.members) {
                if (member.slot == event.gateway.slot && !member.replied) {
                    member.replied = true;
                    member.pressed = event.outcome == Outcome::kPass;
                    return true;
                }
            }
        }
        return false;
    default:
        return false;
    }
}

// Marks a slot's run as ended in every gang it belongs to. The return value says only whether any
// member was newly marked.
bool Hub::memberEndedLocked(int slot)
{
    bool changed = false;
    for (GangPrompt &gang : gangs_) {
        for (GangMember &member : gang.members) {
            if (member.slot == slot && !member.ended) {
                member.ended = true;
                changed = true;
            }
        }
    }
    // A question none of whose gateways still runs is never answered.
    std::erase_if(gangs_, [](const GangPrompt &gang) {
        return std::all_of(gang.members.begin(), gang.members.end(), [](const GangMember &m) { return m.ended; });
    });
    return changed;
}

// The id is the slot's index, which slotLocked relies on. Slots are never removed, so ids stay
// stable. The new card is broadcast at once.
int Hub::addSlot(const Target &target)
{
    std::lock_guard lock(mutex_);
    Slot slot;
    slot.id = static_cast<int>(slots_.size());
    slot.target = target;
    slots_.push_back(slot);
    broadcastLocked(slotMessageLocked(slots_.back(), unixMsNow()));
    return slot.id;
}

size_t Hub::slotCount() const
{
    std::lock_guard lock(mutex_);
    return slots_.size();
}

std::optional<Slot> Hub::slot(int id) const
{
    std::lock_guard lock(mutex_);
    if (id < 0 || static_cast<size_t>(id) >= slots_.size()) {
        return std::nullopt;
    }
    return slots_[static_cast<size_t>(id)];
}

std::vector<Slot> Hub::slots() const
{
    std::lock_guard lock(mutex_);
    return slots_;
}

// All ids are checked before any is marked, so one unknown or running slot leaves every slot as it
// was.
bool Hub::reserve(const std::vector<int> &ids, std::string &error)
{
    std::lock_guard lock(mutex_);
    if (ids.empty()) {
        error = "no slot to start";
        return false;
    }
    for (int id : ids) {
        if (id < 0 || static_cast<size_t>(id) >= slots_.size()) {
            error = "no slot " + std::to_string(id);
            return false;
        }
        if (slots_[static_cast<size_t>(id)].state == SlotState::kRunning) {
            error = "slot " + std::to_string(id) + " is running already";
            return false;
        }
    }
    const int64_t now = unixMsNow();
    for (int id : ids) {
        Slot &slot = slots_[static_cast<size_t>(id)];
        slot.state = SlotState::kRunning;
        slot.clearRun();
        slot.message = "starting";
        broadcastLocked(slotMessageLocked(slot, now));
    }
    return true;
}

// The engine runner reads this id at each batch's start, so a sign-in changes only batches started
// after it.
void Hub::signIn(const std::string &operatorId)
{
    std::lock_guard lock(mutex_);
    operatorId_ = operatorId;
    Json o(json_object());
    put(o.get(), "operator", operatorId);
    broadcastLocked(sse("operator", dump(o.get())));
}

std::string Hub::operatorId() const
{
    std::lock_guard lock(mutex_);
    return operatorId_;
}

// Every slot not running counts, whatever its last result.
std::vector<int> Hub::idleSlots() const
{
    std::lock_guard lock(mutex_);
    std::vector<int> ids;
    for (const Slot &slot : slots_) {
        if (slot.state != SlotState::kRunning) {
            ids.push_back(slot.id);
        }
    }
    return ids;
}

// Called when a batch's thread ends. Only slots still running go idle with the reason. A slot
// whose run already ended keeps its result and message.
void Hub::release(const std::vector<int> &ids, const std::string &why)
{
    std::lock_guard lock(mutex_);
    const int64_t now = unixMsNow();
    bool gangsChanged = false;
    for (int id : ids) {
        if (id < 0 || static_cast<size_t>(id) >= slots_.size()) {
            continue;
        }
        Slot &slot = slots_[static_cast<size_t>(id)];
        if (slot.state == SlotState::kRunning) {
            slot.state = SlotState::kIdle;
            // The view may be shared with events already sent, so a copy without the test in
            // flight replaces it instead of changing it in place.
            if (slot.view && slot.view->current) {
                // Its run ended without a word: no test is in flight now.
                auto view = std::make_shared<GatewayView>(*slot.view);
                view->current.reset();
                slot.view = std::move(view);
            }
            slot.prompt.reset();
            slot.message = why;
            broadcastLocked(slotMessageLocked(slot, now));
        }
        // Every valid id ends its gang membership, running or not, so questions left open by a
        // stop are removed.
        gangsChanged = memberEndedLocked(id) || gangsChanged;
    }
    if (gangsChanged) {
        broadcastLocked(sse("gangs", gangsJsonLocked(now)));
    }
}

// A question opens or is answered: the card of the gateway asked about and,
// for a gang, every member's card show it until then.
void Hub::promptLocked(Slot &slot, const Event &event, int64_t now)
{
    // members is at least 1 so a lone gateway's card counts itself. The other members' cards are
    // broadcast here, while onEvent broadcasts the asked slot's card after this returns.
    if (event.kind == EventKind::kPromptNeeded) {
        SlotPrompt prompt{event.promptId,    event.prompt,
                          event.question,    cardQuestionOf(event.prompt, event.code),
                          event.countdownMs, event.unixMs != 0 ? event.unixMs : now,
                          event.gang,        std::max(1, static_cast<int>(event.members.size()))};
        slot.prompt = prompt;
        for (const GatewayInfo &member : event.members) {
            Slot *other = member.slot != slot.id ? slotLocked(member.slot) : nullptr;
            if (other != nullptr) {
                other->prompt = prompt;
                broadcastLocked(slotMessageLocked(*other, now));
            }
        }
        return;
    }
    // Only a question with the same id is cleared, so an answer arriving after a newer question
    // leaves the newer one standing.
    if (slot.prompt && slot.prompt->id == event.promptId) {
        slot.prompt.reset();
    }
    for (const GatewayInfo &member : event.members) {
        Slot *other = member.slot != slot.id ? slotLocked(member.slot) : nullptr;
        if (other != nullptr && other->prompt && other->prompt->id == event.promptId) {
            other->prompt.reset();
            broadcastLocked(slotMessageLocked(*other, now));
        }
    }
}

// Applies one engine event to the cards and gang questions and tells every open stream what
// changed. Gangs are updated first for every event but batch events, even when the slot is
// unknown. The slot's card is then sent, then the gangs, and after a run's end the "history"
// event.
void Hub::onEvent(const Event &event)
{
    std::lock_guard lock(mutex_);
    const int64_t now = unixMsNow();
    const int id = event.gateway.slot;
    bool gangsChanged = false;
    if (event.kind != EventKind::kBatchStarted && event.kind != EventKind::kBatchFinished) {
        gangsChanged = gangEventLocked(event);
    }
    const auto sendGangs = [&] {
        if (gangsChanged) {
            broadcastLocked(sse("gangs", gangsJsonLocked(now)));
        }
    };
    Slot *found = slotLocked(id);
    if (found == nullptr) {
        sendGangs();
        return; // batch events, or a slot this page does not know
    }
    Slot &slot = *found;
    // Model and MAC are kept from earlier events when this one carries none.
    if (!event.gateway.model.empty()) {
        slot.model = event.gateway.model;
    }
    if (!event.gateway.mac.empty()) {
        slot.mac = event.gateway.mac;
    }
    if (event.view) {
        slot.view = event.view;
    }
    bool ran = false;
    switch (event.kind) {
    case EventKind::kBatchStarted:
    case EventKind::kBatchFinished:
        sendGangs();
        return;
    case EventKind::kRunStarted:
        slot.state = SlotState::kRunning;
        slot.prompt.reset();
        slot.scan.reset();
        slot.label.reset();
        // A run without a serial, on a station asked for labels, waits for one to be scanned.
        slot.message = labelsAsked_ && event.serial.empty() ? "waits for its label" : "";
        break;
    case EventKind::kSerialNeeded:
        slot.scan = Slot::LabelAsk{event.promptId, event.question};
        slot.message.clear();
        break;
    case EventKind::kSerialGiven:
        slot.scan.reset();
        break;
    case EventKind::kPlanKnown:
        break; // the view has the plan
    case EventKind::kTestStarted:
        slot.state = SlotState::kRunning;
        slot.message.clear();
        // The median of recent passes of this test on this model, 0 when none is known yet.
        slot.typicalMs = typicalLocked(slot.model, event.code);
        // A gang's button question may come before every member's request
        // is on its way: it stays.
        if (slot.prompt && slot.prompt->kind == catalogue::Operator::kPressButton &&
            (slot.prompt->gang.empty() || slot.prompt->gang != event.gang)) {
            slot.prompt.reset();
        }
        break;
    case EventKind::kTestFinished:
        // Only passes with a known model and a positive duration feed the window. It holds the
        // latest kTypicalOf durations, and the oldest is dropped first.
        if (event.outcome == Outcome::kPass && !slot.model.empty() && event.durationMs > 0) {
            std::deque<int> &passes = passes_[{slot.model, event.code}];
            passes.push_back(event.durationMs);
            if (passes.size() > kTypicalOf) {
                passes.pop_front();
            }
        }
        // Any button question ends with the test it belonged to, gang or not.
        if (slot.prompt && slot.prompt->kind == catalogue::Operator::kPressButton) {
            slot.prompt.reset();
        }
        break;
    case EventKind::kPromptNeeded:
    case EventKind::kPromptAnswered:
        promptLocked(slot, event, now);
        break;
    case EventKind::kConnectionLost:
        // Shown unreachable while the engine tries again; the next test
        // started shows it running again.
        slot.state = SlotState::kUnreachable;
        slot.prompt.reset();
        slot.message = event.message.empty() ? "connection lost" : event.message;
        break;
    case EventKind::kNotice:
        slot.message = event.message;
        break;
    case EventKind::kRunFinished:
        slot.state = stateOf(event.runOutcome);
        slot.prompt.reset();
        slot.scan.reset();
        slot.message = event.message;
        // The records put its label in the outbox with the run's end: it
        // waits for the printer's thread, unless that has spoken already.
        if (labelsPrinted_ && slot.provesUnit() && !slot.label) {
            const std::string unit = slot.target.label.empty() ? slot.serial() : slot.target.label;
            slot.label = SlotLabel{"waiting", "label of " + unit + " on its way to the printer"};
        }
        ran = true;
        gangsChanged = memberEndedLocked(id) || gangsChanged;
        break;
    }
    broadcastLocked(slotMessageLocked(slot, now));
    sendGangs();
    if (ran) {
        // A run's records are complete: open history views fetch anew.
        broadcastLocked(sse("history", "{\"run_id\":" + dump(Json(jsonText(event.runId)).get()) + "}"));
    }
}

// Used only before any pass is known for this model and test. The seed then sits in the window
// like a pass until kTypicalOf real passes push it out.
void Hub::seedTypical(const std::string &model, uint16_t code, int ms)
{
    std::lock_guard lock(mutex_);
    std::deque<int> &passes = passes_[{model, code}];
    if (passes.empty() && ms > 0) {
        passes.push_back(ms);
    }
}

int Hub::typicalMs(const std::string &model, uint16_t code) const
{
    std::lock_guard lock(mutex_);
    return typicalLocked(model, code);
}

// The upper median of the window: {100, 300, 200} gives 200. For an even count {100, 300, 200,
// 400}, index 2 of the sorted values gives 300. nth_element only places that one value, and the
// copy leaves the window's order alone.
int Hub::typicalLocked(const std::string &model, uint16_t code) const
{
    const auto at = passes_.find({model, code});
    if (at == passes_.end() || at->second.empty()) {
        return 0;
    }
    std::vector<int> sorted(at->second.begin(), at->second.end());
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    return sorted[sorted.size() / 2];
}

std::string Hub::slotMessageLocked(const Slot &slot, int64_t nowUnixMs) const
{
    return sse("slot", slotJson(slot, nowUnixMs));
}

std::string Hub::stateJson(int64_t nowUnixMs) const
{
    std::lock_guard lock(mutex_);
    return stateJsonLocked(nowUnixMs);
}

// The snapshot a new stream starts from: token_required, every slot's card, the gang questions,
// the label notice, the station notices and the signed-in operator.
std::string Hub::stateJsonLocked(int64_t nowUnixMs) const
{
    std::string data = "{\"token_required\":";
    data += tokenRequired_ ? "true" : "false";
    data += ",\"slots\":[";
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (i > 0) {
            data += ',';
        }
        data += slotJson(slots_[i], nowUnixMs);
    }
    data += "],\"gangs\":";
    data += gangsJsonLocked(nowUnixMs);
    data += ",\"label_notice\":";
    Json notice(jsonText(labelNotice_));
    data += dump(notice.get());
    data += ",\"station_notices\":";
    data += stationNoticesJsonLocked();
    data += ",\"operator\":";
    Json id(jsonText(operatorId_));
    data += dump(id.get());
    data += '}';
    return data;
}

// Each stream's queue is bounded by kMaxQueued. A stream that reaches it is marked over and
// emptied rather than sent a partial history, and its take then returns false. Streams already
// over are skipped.
void Hub::broadcastLocked(const std::string &message)
{
    for (const auto &stream : streams_) {
        if (stream->over_) {
            continue;
        }
        if (stream->queue_.size() >= kMaxQueued) {
            // Fallen behind: its page reconnects and starts from a snapshot.
            stream->over_ = true;
            stream->queue_.clear();
        } else {
            stream->queue_.push_back(message);
        }
        stream->cv_.notify_one();
    }
}

// The snapshot is queued under the same lock that broadcasts take, so no event can fall between
// the snapshot and the stream joining the list. Null once the hub is closed or kMaxStreams are
// open.
std::shared_ptr<Hub::Stream> Hub::openStream()
{
    std::lock_guard lock(mutex_);
    if (closed_ || streams_.size() >= kMaxStreams) {
        return nullptr;
    }
    auto stream = std::make_shared<Stream>();
    stream->hub_ = this;
    stream->queue_.push_back(sse("snapshot", stateJsonLocked(unixMsNow())));
    streams_.push_back(stream);
    return stream;
}

// Wakes a take waiting on this stream so its thread can return.
void Hub::closeStream(const std::shared_ptr<Stream> &stream)
{
    std::lock_guard lock(mutex_);
    std::erase(streams_, stream);
    stream->over_ = true;
    stream->cv_.notify_all();
}

size_t Hub::streamCount() const
{
    std::lock_guard lock(mutex_);
    return streams_.size();
}

// Ends every open stream and refuses new ones; the streams stay listed until closed.
void Hub::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto &stream : streams_) {
        stream->over_ = true;
        stream->cv_.notify_all();
    }
}

// Waits up to waitMs on the hub's own mutex, which also guards queue_. On a timeout it returns
// true with out empty. Once the stream is over it returns false even if messages are still queued.
// Otherwise every queued message is joined into one string.
bool Hub::Stream::take(std::string &out, int waitMs)
{
    out.clear();
    std::unique_lock lock(hub_->mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return over_ || !queue_.empty(); });
    if (over_) {
        return false;
    }
    while (!queue_.empty()) {
        out += queue_.front();
        queue_.pop_front();
    }
    return true;
}

} // namespace station::web
