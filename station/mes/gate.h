// The MES's start gate: before a unit's plan (and again after a pass the
// MES asked for), the station asks the factory's MES whether to test it, by
// a signed unit.ready event it sends at once and whose answer it waits for:
//   {"action": "go"|"hold"|"scrap"|"rerun", "message": "..."}
// This is the one wait of testing on the factory, so it is bounded: no
// answer within the gate's time-out, no connection, a status other than
// 2xx, or an answer that is not the above, and the line's rule for a MES
// that fails decides (hold the unit, by default, or test it anyway). The
// run records which it was, and why.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/engine.h"
#include "mes/post.h"

namespace station::mes {

// What a station does with a unit when the MES does not give its word.
enum class OnGateFailure : uint8_t {
    kHold, // fail closed: the unit is held, a person looks at it
    kGo,   // the unit is tested all the same
};
// "hold" or "go" (station.toml's on_gate_failure); false with why.
bool parseOnGateFailure(const std::string &text, OnGateFailure &rule, std::string &error);

struct GateOptions {
    MesTarget target;
    // Told with every question: the station, its software, the person at
    // it, the line's profile (SHA-256).
    std::string station;
    std::string version;
    std::string operatorId;
    std::string profileHash;
    int timeoutMs = 10000; // gate_timeout_s
    OnGateFailure onFailure = OnGateFailure::kHold;
};

class Gate {
public:
    // Checks the target (URL, secret, CA file). Null with why.
    static std::unique_ptr<Gate> make(GateOptions options, std::string &error);
    ~Gate();
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    // Asks the MES about a unit (from any gateway's thread, several at
    // once) and waits for its word, at most about the gate's time-out.
    // `attempts` is a JSON object the caller adds to the question as
    // "attempts" (the runs of the unit that failed, as the station knows
    // them); "" for none, and text that is not an object is left out.
    // Never throws.
    Admission ask(const UnitAtGate &unit, const std::string &attempts = "");
    // Ends every question on its way at once, and later ones before they
    // are sent, each taken as a failure of the MES (Ctrl-C).
    void cancel();

    // The question's body: {"type": "unit.ready", "timestamp", "data"}.
    std::string body(const UnitAtGate &unit, const std::string &attempts) const;

private:
    Gate(GateOptions options, Link link);

    GateOptions options_;
    Link link_;
    std::mutex mutex_;
    std::set<Poster *> asking_;
    bool cancelled_ = false;
};

// The MES's answer as the engine takes it; false with why (one line) when
// it is not {"action": one of the four, "message": text (may be missing)}.
bool parseGateAnswer(const std::string &body, Admission &admission, std::string &why);

} // namespace station::mes
