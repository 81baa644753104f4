// One gateway's run, on its own thread: the model asked, the plan chosen,
// each test sent and judged with its retries, the connection opened anew when
// it dropped or idled, the operator asked, and the run's outcome told.
#include <algorithm>
#include <cerrno>

#include "engine/parts.h"
#include "text/text.h"
#include "wire/decode.h"

namespace station {

int msSince(Clock::time_point t0)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// "power LED" -> "power"
std::string ledName(const catalogue::Test &row)
{
    std::string title(row.title);
    const auto at = title.rfind(" LED");
    return at == std::string::npos ? title : title.substr(0, at);
}

std::string questionOf(const catalogue::Test &row, const std::string &gateway)
{
    switch (row.op) {
    case catalogue::Operator::kPressButton:
        return "press the button of " + gateway;
    case catalogue::Operator::kLedLit:
        return "did the " + ledName(row) + " LED of " + gateway + " light for two seconds? [y/n]";
    case catalogue::Operator::kAllBlinking:
        return "are all LEDs of " + gateway + " blinking? [y/n]";
    case catalogue::Operator::kAllRestored:
        return "are all LEDs of " + gateway + " back to normal? [y/n]";
    case catalogue::Operator::kNone:
        break;
    }
    return "";
}

std::string cardQuestionOf(catalogue::Operator op, uint16_t code)
{
    const catalogue::Test *row = catalogue::findAny(code);
    const std::string led = row != nullptr && row->op == op ? ledName(*row) + " LED" : "LED";
    switch (op) {
    case catalogue::Operator::kPressButton:
        return "Press the button";
    case catalogue::Operator::kLedLit:
        return "Did the " + led + " light for two seconds?";
    case catalogue::Operator::kAllBlinking:
        return "Are all LEDs blinking?";
    case catalogue::Operator::kAllRestored:
        return "Are all LEDs back to normal?";
    case catalogue::Operator::kNone:
        break;
    }
    return "";
}

// How a gang's question names a member: its label, else its address.
std::string memberName(const GatewayInfo &g) { return g.label.empty() ? g.address() : g.label; }

// Worse outcomes rank higher; the run's outcome is its worst test's.
int rankOf(Outcome outcome)
{
    switch (outcome) {
    case Outcome::kFail:
        return 1;
    case Outcome::kNoReply:
        return 2;
    case Outcome::kConnectionLost:
        return 3;
    case Outcome::kPass:
    case Outcome::kSkipped:
    case Outcome::kNotRun:
        break;
    }
    return 0;
}

bool GatewayRun::selected(uint16_t code) const
{
    if (code == catalogue::kModelQuery || (code == catalogue::kMacQuery && e_.options.alwaysMac)) {
        // Always asked: the model chooses and checks the plan, the MAC names
        // the unit in the records and to the person at the station.
        return true;
    }
    const auto &only = e_.options.only;
    const auto &skip = e_.options.skip;
    if (!only.empty() && std::find(only.begin(), only.end(), code) == only.end()) {
        return false;
    }
    return std::find(skip.begin(), skip.end(), code) == skip.end();
}

void GatewayRun::count(Outcome outcome)
{
    switch (outcome) {
    case Outcome::kPass:
        ++counts_.passed;
        break;
    case Outcome::kFail:
        ++counts_.failed;
        break;
    case Outcome::kNoReply:
        ++counts_.noReply;
        break;
    case Outcome::kConnectionLost:
        ++counts_.lost;
        break;
    case Outcome::kSkipped:
        ++counts_.skipped;
        break;
    case Outcome::kNotRun:
        ++counts_.notRun;
        break;
    }
    counts_.worst = std::max(counts_.worst, rankOf(outcome));
}

void GatewayRun::testFinished(const catalogue::Test &row, size_t index, Outcome outcome, const std::string &message)
{
    Event ev = event(EventKind::kTestFinished);
    ev.code = row.code;
    ev.name = std::string(row.name);
    ev.title = std::string(row.title);
    ev.index = static_cast<int>(index);
    ev.total = static_cast<int>(plan_.size());
    ev.expectedMs = static_cast<int>(row.longestMs);
    // A test left out or never reached is still a result of the run: on a
    // later pass through the plan it takes that pass's first attempt
    // number, so that the records keep one row per (run, test, attempt).
    ev.attempt = attemptBase_ + 1;
    ev.outcome = outcome;
    ev.message = message;
    emit(ev);
    count(outcome);
}

// Every test from `from` on ends without running: not-run (or skipped when
// it was left out anyway).
void GatewayRun::finishRest(size_t from, Outcome outcome, const std::string &message)
{
    for (size_t i = from; i < plan_.size(); ++i) {
        const catalogue::Test &row = rowAt(i);
        testFinished(row, i, selected(row.code) ? outcome : Outcome::kSkipped, message);
    }
}

void GatewayRun::planKnown()
{
    plan_ = Engine::planOf(modelBit_);
    planAnnounced_ = true;
    e_.movePlace(info_.slot, [this](GangPlace &place) {
        place.planKnown = true;
        for (size_t i = 0; i < plan_.size(); ++i) {
            const catalogue::Test &row = rowAt(i);
            if (row.op != catalogue::Operator::kNone && selected(row.code)) {
                place.operatorTests[std::string(row.name)] = i;
            }
        }
    });
    Event ev = event(EventKind::kPlanKnown);
    ev.plan = plan_;
    ev.total = static_cast<int>(plan_.size());
    emit(ev);
    // Tests asked for by name that this model does not have: said once, so
    // that a typo'd plan is not mistaken for a passed one.
    for (uint16_t code : e_.options.only) {
        if (std::find(plan_.begin(), plan_.end(), code) == plan_.end()) {
            const catalogue::Test *row = catalogue::findAny(code);
            notice(std::string(row != nullptr ? row->name : "?") + " is not a test of the " + info_.model +
                   ": left out");
        }
    }
}

GatewayRun::Link GatewayRun::ensureConnected()
{
    if (connected_) {
        return Link::kUp;
    }
    // The gateway dropped us (a reset, a crash, a service restart): keep
    // trying for a while, it may be coming back.
    const auto deadline = Clock::now() + std::chrono::milliseconds(e_.options.reconnectMs);
    std::string error;
    for (;;) {
        if (e_.stopped.load()) {
            return Link::kDown;
        }
        if (connect(error)) {
            connected_ = true;
            notice("connected again");
            return Link::kUp;
        }
        if (Clock::now() >= deadline || !e_.pause(250)) {
            lastError_ = error;
            return e_.stopped.load() ? Link::kDown : Link::kGone;
        }
    }
}

// The model's answer: the plan it selects (--model auto), or a mismatch
// with the plan given, which ends the run: the wrong plan would only
// wait out the time-outs of tests the gateway does not have.
void GatewayRun::judgeModel(Event &done)
{
    if (done.outcome != Outcome::kPass) {
        return;
    }
    // The model as the service itself matches it: upper case, ended at the
    // newline; a carriage return or a blank stays, as on the gateway, where
    // such a model matches no table.
    const std::string model = serviceModelName(done.data);
    const uint8_t bit = catalogue::modelBit(model);
    if (bit == 0) {
        mismatch_ = true;
        mismatchMessage_ = "the gateway reports the model '" + model +
                           "', which the station has no plan for (expected " + std::string(catalogue::kModelList) + ")";
    } else if (modelBit_ != 0 && bit != modelBit_) {
        mismatch_ = true;
        mismatchMessage_ = "model mismatch: the gateway is a " + model + ", the plan is for " + info_.model;
    } else {
        modelBit_ = bit;
        info_.model = model;
        return;
    }
    done.outcome = Outcome::kFail;
    done.message = mismatchMessage_;
}

Event GatewayRun::begin(const catalogue::Test &row, size_t index, int attemptNo, const std::string &gang)
{
    Event started = event(EventKind::kTestStarted);
    started.code = row.code;
    started.name = std::string(row.name);
    started.title = std::string(row.title);
    started.index = static_cast<int>(index);
    started.total = planAnnounced_ ? static_cast<int>(plan_.size()) : 0;
    started.attempt = attemptNo;
    started.expectedMs = static_cast<int>(row.longestMs);
    started.gang = gang;
    emit(started);
    Event done = started;
    done.kind = EventKind::kTestFinished;
    return done;
}

// The service closes a connection that has been silent for 60 s, and the
// station's own waits (the person at the desk, a gang forming) can be that
// long. A connection idle for idleReconnectMs is opened anew before the
// next test: quietly, since nothing was lost. False when the gateway does
// not take the new connection (its fault, as any dropped gateway's).
bool GatewayRun::freshen()
{
    if (msSince(lastTalk_) <= e_.options.idleReconnectMs) {
        return true;
    }
    conn_.close();
    const bool first = firstQuery_;
    std::string error;
    if (!connect(error)) {
        freshenError_ =
            "a new connection after " + std::to_string(msSince(lastTalk_) / 1000) + " s idle was not taken: " + error;
        return false;
    }
    firstQuery_ = first;
    return true;
}

// Sends the test and waits for its reply: the service's verdict in `done`.
void GatewayRun::exchange(const catalogue::Test &row, Event &done)
{
    const auto t0 = Clock::now();
    const int timeoutMs =
        e_.options.timeoutMs > 0 ? e_.options.timeoutMs : static_cast<int>(row.longestMs) + e_.options.marginMs;
    Reply reply;
    uint16_t stray = 0;
    auto waited = Connection::Wait::kClosed;
    freshenError_.clear();
    if (freshen() && conn_.sendRequest(row.code)) {
        lastTalk_ = Clock::now();
        if (firstQuery_ && e_.options.busyNoticeMs < timeoutMs) {
            waited = conn_.waitReply(row.code, e_.options.busyNoticeMs, e_.wakeFd, reply, stray);
            if (waited == Connection::Wait::kTimeout) {
                notice("no reply to the first query within " + std::to_string(e_.options.busyNoticeMs / 1000) +
                       " s: the gateway may be busy with another station");
                waited = conn_.waitReply(row.code, timeoutMs - msSince(t0), e_.wakeFd, reply, stray);
            }
        } else {
            waited = conn_.waitReply(row.code, timeoutMs, e_.wakeFd, reply, stray);
        }
    }
    done.durationMs = msSince(t0);

    switch (waited) {
    case Connection::Wait::kReply: {
        firstQuery_ = false;
        lastTalk_ = Clock::now();
        done.outcome = judgeReply(reply.payload, done.message);
        if (reply.payload.empty()) {
            break;
        }
        done.result = reply.payload[0];
        done.data.assign(reply.payload.begin() + 1, reply.payload.end());
        done.decoded = decodeData(row.decoder, done.data);
        if (row.code == catalogue::kMacQuery && done.outcome == Outcome::kPass) {
            info_.mac = macText(done.data).value_or("");
        }
        if (row.code == catalogue::kModelQuery) {
            judgeModel(done);
        }
        if (done.outcome == Outcome::kPass && e_.options.profile) {
            // The gateway passed it; the line's profile may still refuse
            // what it sent, as the person's "no" refuses a dark LED.
            const Judgement j = judge(*e_.options.profile, modelBit_, row.code, done.data, done.durationMs);
            done.limit = j.limits;
            done.marginal = j.marginal;
            if (j.failed) {
                done.outcome = Outcome::kFail;
                done.message = j.broken;
                // Not the gateway's own failure, which the catalogue's hint explains.
                done.hint = "the gateway passed it, but its data or time is outside the line's profile: the "
                            "firmware image, the unit's factory data, or a slow part";
            }
        }
        break;
    }
    case Connection::Wait::kTimeout:
        done.outcome = Outcome::kNoReply;
        done.message = "no reply within " + std::to_string(timeoutMs / 1000) + " s";
        if (stray != 0) {
            done.message += "; a reply came with code " + codeText(stray) + " instead of " +
                            codeText(static_cast<uint16_t>(row.code | 0x8000));
        }
        break;
    case Connection::Wait::kClosed:
        done.outcome = Outcome::kConnectionLost;
        done.message = freshenError_.empty() ? "the gateway closed the connection" : freshenError_;
        break;
    case Connection::Wait::kWoken:
        done.outcome = Outcome::kNotRun;
        done.message = "stopped while the test ran";
        break;
    }
}

// The attempt's end: its event, and a dropped connection said.
Outcome GatewayRun::conclude(const catalogue::Test &row, Event &done)
{
    if (done.outcome == Outcome::kFail || done.outcome == Outcome::kNoReply ||
        done.outcome == Outcome::kConnectionLost) {
        if (done.hint.empty()) {
            done.hint = std::string(row.hint);
        }
    }
    done.total = planAnnounced_ ? static_cast<int>(plan_.size()) : 0;
    done.gateway = info_;
    emit(done);

    if (done.outcome == Outcome::kConnectionLost) {
        connected_ = false;
        conn_.close();
        Event ev = event(EventKind::kConnectionLost);
        ev.code = row.code;
        ev.name = std::string(row.name);
        ev.message = "the connection dropped during " + std::string(row.name) + "; connecting again";
        emit(ev);
    }
    return done.outcome;
}

Outcome GatewayRun::attempt(const catalogue::Test &row, size_t index, int attemptNo)
{
    const bool asks = e_.options.op == OperatorMode::kAsk;
    const std::string who = info_.display();

    Event done = begin(row, index, attemptNo, "");

    uint64_t buttonPrompt = 0;
    if (row.op == catalogue::Operator::kPressButton && asks) {
        buttonPrompt = e_.desk.impl().openPrompt({info_.slot});
        Event ev = event(EventKind::kPromptNeeded);
        ev.code = row.code;
        ev.name = std::string(row.name);
        ev.promptId = buttonPrompt;
        ev.prompt = catalogue::Operator::kPressButton;
        ev.question = questionOf(row, who);
        ev.countdownMs = static_cast<int>(row.longestMs);
        emit(ev);
    }

    exchange(row, done);

    if (buttonPrompt != 0) {
        e_.desk.impl().closePrompt(buttonPrompt);
        Event ev = event(EventKind::kPromptAnswered);
        ev.code = row.code;
        ev.name = std::string(row.name);
        ev.promptId = buttonPrompt;
        ev.prompt = catalogue::Operator::kPressButton;
        ev.answer = OperatorAnswer{"", done.durationMs};
        emit(ev);
    }

    // What the service cannot see: the person looks at the LEDs.
    const bool looks = row.op != catalogue::Operator::kNone && row.op != catalogue::Operator::kPressButton;
    if (row.op != catalogue::Operator::kNone && e_.options.op == OperatorMode::kUnattended) {
        done.answer = OperatorAnswer{"unattended", 0};
    } else if (looks && done.outcome == Outcome::kPass) {
        Event ask = event(EventKind::kPromptNeeded);
        ask.code = row.code;
        ask.name = std::string(row.name);
        ask.prompt = row.op;
        ask.question = questionOf(row, who);
        Event answered = ask;
        answered.kind = EventKind::kPromptAnswered;
        if (e_.options.op == OperatorMode::kYes) {
            ask.promptId = answered.promptId = e_.desk.impl().newId();
            emit(ask);
            answered.answer = OperatorAnswer{"auto-yes", 0};
            emit(answered);
            done.answer = answered.answer;
        } else {
            ask.promptId = answered.promptId = e_.desk.impl().openPrompt({info_.slot});
            const auto asked = Clock::now();
            emit(ask);
            const std::optional<std::vector<int>> no = answerOf(e_.desk.impl().waitPrompt(ask.promptId, e_.stopped));
            if (!no) {
                done.outcome = Outcome::kNotRun;
                done.message = "stopped while the operator was asked";
            } else {
                const bool yes = no->empty();
                answered.answer = OperatorAnswer{yes ? "yes" : "no", msSince(asked)};
                emit(answered);
                done.answer = answered.answer;
                if (!yes) {
                    done.outcome = Outcome::kFail;
                    done.message = "the operator answered no";
                }
            }
        }
    }
    return conclude(row, done);
}

// Runs one test with its retries: the outcome of its last attempt, empty
// when no attempt began (stopped, or the gateway gone).
std::optional<Outcome> GatewayRun::runTest(size_t index)
{
    const catalogue::Test &row = rowAt(index);
    const bool ganged = e_.options.gangs && row.op != catalogue::Operator::kNone;
    // Without gangs the operator's tests of one gateway hold the desk together.
    if (!e_.options.gangs && row.op != catalogue::Operator::kNone && e_.options.op == OperatorMode::kAsk &&
        deskTicket_ == 0) {
        deskTicket_ = e_.desk.impl().acquire(e_.stopped, info_.display(), [this](const std::string &busyWith) {
            notice("waiting for the operator, who is busy with " + busyWith);
        });
        if (deskTicket_ == 0) {
            return std::nullopt;
        }
    } else if (row.op == catalogue::Operator::kNone && deskTicket_ != 0) {
        e_.desk.impl().release(deskTicket_);
        deskTicket_ = 0;
    }
    std::optional<Outcome> outcome;
    for (int attemptNo = 1; attemptNo <= 1 + e_.options.retries; ++attemptNo) {
        if (e_.stopped.load()) {
            break;
        }
        const Link link = ensureConnected();
        if (link == Link::kGone) {
            gone_ = true;
        }
        if (link != Link::kUp) {
            break;
        }
        if (ganged) {
            // A retry goes alone, at once: the others have moved on.
            const std::string name(row.name);
            const std::shared_ptr<Gang> gang =
                e_.joinGang(info_.slot, name, attemptNo > 1 || attemptBase_ > 0, [this, &name](size_t here, size_t of) {
                    waitingNotice("waiting for the gang: " + name + ", " + std::to_string(here) + " of " +
                                  std::to_string(of) + " here");
                });
            if (!gang) {
                break;
            }
            outcome = gangAttempt(row, index, attemptBase_ + attemptNo, *gang);
        } else {
            outcome = attempt(row, index, attemptBase_ + attemptNo);
        }
        if (outcome == Outcome::kPass || outcome == Outcome::kNotRun || mismatch_) {
            break;
        }
    }
    return outcome;
}

RunOutcome GatewayRun::finish(std::optional<RunOutcome> forced, const std::string &message)
{
    e_.movePlace(info_.slot, [](GangPlace &place) { place.running = false; });
    e_.desk.impl().release(deskTicket_);
    deskTicket_ = 0;
    conn_.close();
    RunOutcome outcome = RunOutcome::kPass;
    if (forced) {
        outcome = *forced;
    } else if (counts_.worst == 3) {
        outcome = RunOutcome::kConnectionLost;
    } else if (counts_.worst == 2) {
        outcome = RunOutcome::kNoReply;
    } else if (counts_.worst == 1) {
        outcome = RunOutcome::kFail;
    }
    std::string said = message;
    // A unit that passed every test is only good when it is the one unit of
    // its MAC and its serial number. Without a serial the station cannot
    // tell a retest from a second board: nothing is checked then. A golden
    // unit is tested again and again by design: not checked either.
    if (outcome == RunOutcome::kPass && e_.options.checkUnit && !info_.mac.empty() && !serial_.empty() && !golden_) {
        const UnitCheck check = e_.options.checkUnit(info_.mac, serial_);
        if (check.verdict == UnitCheck::Verdict::kDuplicate) {
            outcome = RunOutcome::kDuplicate;
        } else if (check.verdict == UnitCheck::Verdict::kUncheckedLine) {
            outcome = RunOutcome::kUncheckedLine;
        }
        said = check.message;
    }
    Event ev = event(EventKind::kRunFinished);
    ev.serial = serial_;
    ev.runOutcome = outcome;
    ev.total = static_cast<int>(plan_.size());
    ev.passed = counts_.passed;
    ev.failed = counts_.failed;
    ev.noReply = counts_.noReply;
    ev.connectionLost = counts_.lost;
    ev.notRun = counts_.notRun;
    ev.skipped = counts_.skipped;
    ev.message = said;
    ev.mesAction = word_.mesAction;
    emit(ev);
    return outcome;
}

// The unit's serial number from its label, before its plan: one label at
// a time at the desk, since the person holds one scanner. False when the
// run was stopped first.
bool GatewayRun::scanLabel()
{
    const uint64_t ticket = e_.desk.impl().acquire(e_.stopped, info_.display(), [](const std::string &) {});
    if (ticket == 0) {
        return false;
    }
    const GatewayInfo who = info_;
    Event ask = event(EventKind::kSerialNeeded);
    ask.promptId =
        e_.desk.impl().openLabelPrompt(info_.slot, [this, who](const std::string &serial, std::string &error) {
            return e_.claimSerial(serial, who, error);
        });
    ask.question = "scan the label of " + info_.display();
    const auto asked = Clock::now();
    emit(ask);
    const std::optional<OperatorDesk::Impl::Prompt> answered = e_.desk.impl().waitPrompt(ask.promptId, e_.stopped);
    if (answered) {
        // Said before the desk goes to the next label: one question open at a time.
        serial_ = answered->serial;
        serialKnown();
        Event given = event(EventKind::kSerialGiven);
        given.promptId = ask.promptId;
        given.serial = serial_;
        given.durationMs = msSince(asked);
        emit(given);
    }
    e_.desk.impl().release(ticket);
    return answered.has_value();
}

RunOutcome GatewayRun::go()
{
    {
        Event ev = event(EventKind::kRunStarted);
        ev.serial = serial_;
        emit(ev);
    }
    if (e_.allStarted != nullptr) {
        e_.allStarted->arrive_and_wait();
    }
    if (e_.options.scan && e_.options.op == OperatorMode::kAsk && serial_.empty() && !scanLabel()) {
        return finish(RunOutcome::kStopped, "stopped before its label was scanned");
    }
    const bool automatic = e_.options.model == "auto";
    if (!automatic) {
        modelBit_ = catalogue::modelBit(e_.options.model);
        info_.model = e_.options.model;
        planKnown();
    } else {
        plan_ = {catalogue::kModelQuery};
    }

    std::string error;
    const bool up = connect(error);
    if (!up && e_.stopped.load()) {
        if (planAnnounced_) {
            finishRest(0, Outcome::kNotRun, "stopped");
        }
        return finish(RunOutcome::kStopped, "stopped");
    }
    if (!up) {
        const std::string why = "cannot connect to " + info_.address() + ": " + error;
        if (planAnnounced_) {
            finishRest(0, Outcome::kNotRun, why);
        }
        return finish(RunOutcome::kUnreachable, why);
    }
    connected_ = true;

    // The model first: it says which plan applies (--model auto) or that
    // the plan given is the wrong one.
    const std::optional<Outcome> model = runTest(0);
    if (model) {
        count(*model);
    }
    if (mismatch_) {
        finishRest(1, Outcome::kNotRun, mismatchMessage_);
        return finish(RunOutcome::kModelMismatch, mismatchMessage_);
    }
    if (model != Outcome::kPass) {
        std::string why;
        if (e_.stopped.load()) {
            why = "stopped";
        } else if (gone_) {
            why = "the gateway did not come back: " + lastError_;
        } else {
            why = "the model query was not answered: the plan cannot be chosen";
        }
        if (planAnnounced_) {
            finishRest(model ? 1 : 0, Outcome::kNotRun, why);
        }
        if (e_.stopped.load()) {
            return finish(RunOutcome::kStopped, why);
        }
        return finish(gone_ ? std::optional(RunOutcome::kConnectionLost) : std::nullopt, why);
    }
    if (!planAnnounced_) {
        planKnown();
    }

    std::string why;
    if (const std::optional<RunOutcome> ended = runPlan(1, why)) {
        return finish(ended, why);
    }
    // "rerun": the plan has run again; the MES is asked again, with how it
    // went, until it says go, hold or scrap.
    bool rerun = word_.action == Admission::Action::kRerun;
    while (rerun) {
        if (const std::optional<RunOutcome> ended = askAgain(why, rerun)) {
            return finish(ended, why);
        }
    }
    return finish(std::nullopt, "");
}

// Runs the plan from `from` on, asking the gate once the MAC query has
// answered. The run's outcome when it ended early (stopped, the gateway
// gone, refused at the gate), with why; nullopt when every test ran.
std::optional<RunOutcome> GatewayRun::runPlan(size_t from, std::string &why)
{
    for (size_t i = from; i < plan_.size(); ++i) {
        if (e_.stopped.load()) {
            finishRest(i, Outcome::kNotRun, "stopped");
            why = "stopped";
            return RunOutcome::kStopped;
        }
        e_.movePlace(info_.slot, [i](GangPlace &place) { place.next = i; });
        const catalogue::Test &row = rowAt(i);
        if (!selected(row.code)) {
            testFinished(row, i, Outcome::kSkipped, "");
            continue;
        }
        const std::optional<Outcome> outcome = runTest(i);
        if (outcome) {
            count(*outcome);
        }
        if (e_.stopped.load()) {
            finishRest(outcome ? i + 1 : i, Outcome::kNotRun, "stopped");
            why = "stopped";
            return RunOutcome::kStopped;
        }
        if (gone_) {
            why = "the gateway did not come back: " + lastError_;
            finishRest(outcome ? i + 1 : i, Outcome::kNotRun, why);
            return RunOutcome::kConnectionLost;
        }
        if (!gated_ && row.code == catalogue::kMacQuery && e_.options.admitUnit && e_.options.alwaysMac) {
            if (const std::optional<RunOutcome> ended = gate(i + 1, why)) {
                return ended;
            }
        }
    }
    return std::nullopt;
}

UnitAtGate GatewayRun::atGate() const
{
    UnitAtGate unit;
    unit.runId = runId_;
    unit.gateway = info_;
    unit.serial = serial_;
    unit.golden = golden_;
    unit.pass = passes_;
    return unit;
}

// The start gate, once the model, the MAC and the serial number are known:
// the rest of the plan (from `next`) runs only on the line's word.
std::optional<RunOutcome> GatewayRun::gate(size_t next, std::string &why)
{
    gated_ = true;
    afterGate_ = next;
    atGateCounts_ = counts_;
    waitingNotice("at the start gate: asking whether to test this unit");
    const Admission word = e_.options.admitUnit(atGate());
    if (e_.stopped.load()) {
        // Stopped while the line was asked: the person's word, not the line's.
        why = "stopped";
        finishRest(next, Outcome::kNotRun, why);
        return RunOutcome::kStopped;
    }
    return admitted(word, next, why);
}

// After a pass through the plan that the MES asked for: asks again, with
// how it went. `rerun` stays true when the plan is to run once more (and has
// run, when this returns nullopt).
std::optional<RunOutcome> GatewayRun::askAgain(std::string &why, bool &rerun)
{
    // The person may be held at the desk by the plan's last operator tests:
    // freed before the gate's wait (the MES may take its time), as the
    // next gateway's tests need the person meanwhile.
    e_.desk.impl().release(deskTicket_);
    deskTicket_ = 0;
    UnitAtGate unit = atGate();
    unit.pass = ++passes_;
    unit.outcome = counts_.worst == 3   ? RunOutcome::kConnectionLost
                   : counts_.worst == 2 ? RunOutcome::kNoReply
                   : counts_.worst == 1 ? RunOutcome::kFail
                                        : RunOutcome::kPass;
    unit.passed = counts_.passed;
    unit.failed = counts_.failed + counts_.noReply + counts_.lost;
    waitingNotice("at the start gate: asking again after the plan's pass " + std::to_string(passes_ - 1));
    Admission word = e_.options.admitUnit(unit);
    // passes_ - 1 passes through the plan are behind the unit now.
    const int planPasses = passes_ - 1;
    if (word.action == Admission::Action::kRerun && planPasses >= kMaxPlanPasses) {
        // Held rather than tested for ever; the plan's passes are recorded.
        word.action = Admission::Action::kHold;
        word.message = "held: the plan ran " + std::to_string(planPasses) +
                       " times and the MES asked for it again; a person looks at this unit" +
                       (word.message.empty() ? "" : " (" + word.message + ")");
    }
    rerun = word.action == Admission::Action::kRerun;
    if (word.action == Admission::Action::kGo) {
        word_ = word;
        goNotice(word);
        return std::nullopt;
    }
    if (!rerun) {
        // The plan has run: its results stand, and the run ends as the word
        // says (the rest of the plan is not left to mark).
        word_ = word;
        why = word.message;
        return refusal(word.action);
    }
    // The plan again, after the gate, counted anew; each attempt keeps a
    // number of its own, and operator tests go alone (the gang has moved on).
    counts_ = atGateCounts_;
    attemptBase_ += 1 + e_.options.retries;
    return admitted(word, afterGate_, why);
}

// Acts on the line's word at the gate. The run's outcome when it ends here
// (the rest of the plan not run, with the word's message), nullopt when the
// plan goes on from `next` (run here, for a rerun after a pass).
std::optional<RunOutcome> GatewayRun::admitted(const Admission &word, size_t next, std::string &why)
{
    word_ = word;
    switch (word.action) {
    case Admission::Action::kGo:
        goNotice(word);
        return std::nullopt;
    case Admission::Action::kRerun:
        if (passes_ > 1) {
            return runPlan(next, why);
        }
        return std::nullopt;
    case Admission::Action::kHold:
    case Admission::Action::kScrap:
    case Admission::Action::kAttemptsExhausted:
    case Admission::Action::kGoldenDue:
        break;
    }
    why = word.message;
    finishRest(next, Outcome::kNotRun, word.message);
    return refusal(word.action);
}

// The run's outcome of a word that stops the unit.
RunOutcome GatewayRun::refusal(Admission::Action action)
{
    switch (action) {
    case Admission::Action::kScrap:
        return RunOutcome::kScrapped;
    case Admission::Action::kAttemptsExhausted:
        return RunOutcome::kAttemptsExhausted;
    case Admission::Action::kGoldenDue:
        return RunOutcome::kGoldenDue;
    case Admission::Action::kHold:
    case Admission::Action::kGo:
    case Admission::Action::kRerun:
        break;
    }
    return RunOutcome::kHeld;
}

// A "go" that says something (the MES's words, or what the rules could not
// check: "attempts not checked against the line: ...") is told to the
// person; the unit goes on all the same.
void GatewayRun::goNotice(const Admission &word)
{
    if (!word.message.empty()) {
        notice(word.message);
    }
}

} // namespace station
