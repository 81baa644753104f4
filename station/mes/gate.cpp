// The MES's start gate (see gate.h).
#include "mes/gate.h"

#include <openssl/rand.h>

#include <atomic>

#include "records/mesEvents.h"
#include "text/text.h"
#include "json/json.h"

namespace station::mes {

namespace {

// The card and the terminal show the MES's words on one line.
constexpr size_t kMessageBytes = 200;

struct Word {
    const char *name;
    Admission::Action action;
};
constexpr Word kWords[] = {{"go", Admission::Action::kGo},
                           {"hold", Admission::Action::kHold},
                           {"scrap", Admission::Action::kScrap},
                           {"rerun", Admission::Action::kRerun}};

// A webhook-id of its own for each question: two questions about one unit
// (after a rerun, or a station asking again) are two events to the MES.
std::string questionId()
{
    // Sixteen random bytes become "msg_" and 32 hex digits. If RAND_bytes fails, the id is built
    // from the current time and a counter, so two questions still get different ids.
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The counter is shared by every thread that asks, and being atomic, no two fallback ids
        // take the same count.
        static std::atomic<int64_t> count{0};
        return records::mesEventKey(isoTime(unixMsNow()), std::to_string(count++), records::kUnitReady);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "msg_";
    for (const unsigned char b : bytes) {
        // The high nibble is written first, then the low one, so byte 0xa3 becomes "a3".
        id += kHex[b >> 4];
        id += kHex[b & 0xf];
    }
    return id;
}

} // namespace

// Only the exact lower-case words are taken, so "Hold" is refused; the error quotes the text as
// one line of at most 40.
bool parseOnGateFailure(const std::string &text, OnGateFailure &rule, std::string &error)
{
    if (text == "hold") {
        rule = OnGateFailure::kHold;
        return true;
    }
    if (text == "go") {
        rule = OnGateFailure::kGo;
        return true;
    }
    error = "on_gate_failure is \"hold\" or \"go\", not \"" + oneLine(text, 40) + "\"";
    return false;
}

bool parseGateAnswer(const std::string &body, Admission &admission, std::string &why)
{
    const Json o = parseObject(body);
    // A body that is not a JSON object (an array, a number, bad JSON) ends here, before any field
    // of the admission is touched.
    if (!o) {
        why = body.empty() ? "an empty answer" : "not a JSON object: " + oneLine(body, 60);
        return false;
    }
    const json_t *action = json_object_get(o.get(), "action");
    if (!json_is_string(action)) {
        why = "no action";
        return false;
    }
    const std::string word = json_string_value(action);
    const Word *found = nullptr;
    // The loop does not break, but the four names differ, so at most one entry matches.
    for (const Word &w : kWords) {
        found = word == w.name ? &w : found;
    }
    if (found == nullptr) {
        why = "action \"" + oneLine(word, 40) + "\" is none of go, hold, scrap, rerun";
        return false;
    }
    const json_t *message = json_object_get(o.get(), "message");
    // A missing or null message is taken as none; any other non-text value makes the whole answer
    // not understood.
    if (message != nullptr && !json_is_string(message) && !json_is_null(message)) {
        why = "its message is not text";
        return false;
    }
    admission.action = found->action;
    admission.mesAction = found->name;
    admission.message = json_is_string(message) ? oneLine(json_string_value(message), kMessageBytes) : "";
    // A hold, scrap or rerun without a message gets one naming the word, such as "the MES said
    // scrap"; a go may stay silent.
    if (admission.message.empty() && found->action != Admission::Action::kGo) {
        admission.message = std::string("the MES said ") + found->name;
    }
    return true;
}

std::unique_ptr<Gate> Gate::make(GateOptions options, std::string &error)
{
    Link link;
    // makeLink checks the target before a Gate exists, and the constructor is private, so every
    // Gate has a usable link.
    if (!makeLink(options.target, options.version, options.timeoutMs, link, error)) {
        return nullptr;
    }
    return std::unique_ptr<Gate>(new Gate(std::move(options), std::move(link)));
}

Gate::Gate(GateOptions options, Link link) : options_(std::move(options)), link_(std::move(link)) {}

// Cancelling here ends any question still on its way before the mutex and the set of posters are
// destroyed.
Gate::~Gate() { cancel(); }

std::string Gate::body(const UnitAtGate &unit, const std::string &attempts) const
{
    json_t *data = json_object();
    put(data, "run_id", unit.runId);
    put(data, "station", options_.station);
    put(data, "station_version", options_.version);
    put(data, "operator_id", options_.operatorId);
    put(data, "profile_hash", options_.profileHash);
    put(data, "label", unit.gateway.label);
    put(data, "model", unit.gateway.model);
    put(data, "mac", unit.gateway.mac);
    put(data, "serial", unit.serial);
    putBool(data, "golden", unit.golden);
    put(data, "pass", static_cast<int64_t>(unit.pass));
    if (unit.outcome) {
        put(data, "outcome", runOutcomeName(*unit.outcome));
        put(data, "passed", static_cast<int64_t>(unit.passed));
        put(data, "failed", static_cast<int64_t>(unit.failed));
    }
    // Attempts that do not parse as an object are dropped without a word; the question is still
    // sent.
    if (!attempts.empty()) {
        if (Json given = parseObject(attempts)) {
            put(data, "attempts", given.release());
        }
    }
    return records::mesEventBody(records::kUnitReady, isoTime(unixMsNow()), data);
}

Admission Gate::ask(const UnitAtGate &unit, const std::string &attempts)
{
    Answer answer;
    Admission word;
    std::string notUnderstood;
    try {
        const std::string question = body(unit, attempts);
        Poster poster(link_);
        bool cancelled = false;
        {
            // Reading cancelled_ and registering the poster under one lock means either cancel()
            // sees this poster or this ask sees the flag, so no question slips past a Ctrl-C.
            std::lock_guard lock(mutex_);
            cancelled = cancelled_;
            asking_.insert(&poster);
        }
        if (cancelled) {
            // A poster cancelled before posting answers "stopped" without sending, and that takes
            // the stopped branch below.
            poster.cancel();
        }
        answer = poster.post(questionId(), question);
        {
            std::lock_guard lock(mutex_);
            // The poster leaves the set before it goes out of scope, so cancel() never reaches a
            // destroyed one.
            asking_.erase(&poster);
        }
        if (answer.verdict == Verdict::kDelivered && parseGateAnswer(answer.body, word, notUnderstood)) {
            return word;
        }
    } catch (...) {
        answer = Answer{};
        answer.error = "cannot ask the MES";
    }

    // No word from the MES: the line's rule, and why, on the card and in
    // the records.
    const std::string within = seconds(link_.timeoutMs, 1, true);
    std::string reason;
    std::string said;
    // A delivered answer that reached here failed to parse; a non-zero status otherwise means a
    // reply other than 2xx.
    if (answer.verdict == Verdict::kDelivered) {
        reason = "answer not understood: " + notUnderstood;
        said = "the MES's answer was not understood (" + notUnderstood + ")";
    } else if (answer.timedOut) {
        reason = "no answer within " + within;
        said = "the MES did not answer within " + within;
    } else if (answer.status != 0) {
        reason = "refused: HTTP " + std::to_string(answer.status);
        said = "the MES refused the question (" + answer.error + ")";
    } else if (answer.error == "stopped") {
        reason = "stopped";
        said = "the station stopped before the MES answered";
    } else {
        reason = "unreachable: " + answer.error;
        said = "the MES could not be asked (" + answer.error + ")";
    }
    // The line's rule decides; mesAction reads, for example, "hold (refused: HTTP 503)".
    const bool go = options_.onFailure == OnGateFailure::kGo;
    Admission failure;
    failure.action = go ? Admission::Action::kGo : Admission::Action::kHold;
    failure.mesAction = oneLine(std::string(go ? "go" : "hold") + " (" + reason + ")", kMessageBytes);
    const std::string rule = go ? ": tested without its word" : ": held";
    // The MES's words are cut so the rule still fits: with ": held" (6 bytes), at most 194 of the
    // 200 are kept.
    failure.message = oneLine(said, kMessageBytes - rule.size()) + rule;
    return failure;
}

void Gate::cancel()
{
    // The flag is set under the same lock ask takes, then every registered question is ended.
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (Poster *poster : asking_) {
        poster->cancel();
    }
}

} // namespace station::mes
