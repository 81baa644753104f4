// gwtest run: the plans of one or more gateways at once, with live progress,
// the operator's questions, the records and a summary.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <jansson.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

#include "catalogue.h"
#include "engine/engine.h"
#include "front/catalogueJson.h"
#include "front/commands.h"
#include "front/lineOptions.h"
#include "front/session.h"
#include "front/stationConfig.h"
#include "front/terminal.h"
#include "front/unitCheck.h"
#include "input/input.h"
#include "records/json.h"
#include "records/records.h"
#include "text/text.h"
#include "wire/connection.h"

namespace station::cli {

namespace {

// One JSON object a line per event on standard output (--json).
class JsonSink : public EventSink {
public:
    JsonSink() : writer_(stdout) {}

    void onEvent(const Event &ev) override
    {
        json_t *o = json_object();
        json_object_set_new(o, "event", json_string(std::string(eventKindName(ev.kind)).c_str()));
        json_object_set_new(o, "station", json_string(ev.station.c_str()));
        json_object_set_new(o, "batch", json_string(ev.batchId.c_str()));
        json_object_set_new(o, "unix_ms", json_integer(ev.unixMs));
        if (ev.kind == EventKind::kBatchStarted || ev.kind == EventKind::kBatchFinished) {
            json_object_set_new(o, "gateways", json_integer(ev.total));
            if (ev.kind == EventKind::kBatchFinished) {
                json_object_set_new(o, "passed", json_integer(ev.passed));
                json_object_set_new(o, "failed", json_integer(ev.failed));
            }
            print(o);
            return;
        }
        json_object_set_new(o, "run", json_string(ev.runId.c_str()));
        json_t *gw = json_object();
        json_object_set_new(gw, "slot", json_integer(ev.gateway.slot));
        json_object_set_new(gw, "address", json_string(ev.gateway.address().c_str()));
        json_object_set_new(gw, "host", json_string(ev.gateway.host.c_str()));
        json_object_set_new(gw, "port", json_integer(ev.gateway.port));
        json_object_set_new(gw, "label", json_string(ev.gateway.label.c_str()));
        json_object_set_new(gw, "model", json_string(ev.gateway.model.c_str()));
        json_object_set_new(gw, "mac", json_string(ev.gateway.mac.c_str()));
        json_object_set_new(o, "gateway", gw);
        if (ev.kind == EventKind::kRunStarted || ev.kind == EventKind::kRunFinished) {
            // "" while not known (scanned later, or never given).
            json_object_set_new(o, "serial", json_string(ev.serial.c_str()));
        }
        switch (ev.kind) {
        case EventKind::kPlanKnown: {
            json_t *plan = json_array();
            for (uint16_t code : ev.plan) {
                const catalogue::Test *row = catalogue::findAny(code);
                json_array_append_new(plan, json_string(row != nullptr ? std::string(row->name).c_str() : "?"));
            }
            json_object_set_new(o, "plan", plan);
            json_object_set_new(o, "total", json_integer(ev.total));
            break;
        }
        case EventKind::kTestStarted:
        case EventKind::kTestFinished:
            json_object_set_new(o, "code", json_integer(ev.code));
            json_object_set_new(o, "name", json_string(ev.name.c_str()));
            json_object_set_new(o, "title", json_string(ev.title.c_str()));
            json_object_set_new(o, "index", json_integer(ev.index));
            json_object_set_new(o, "total", json_integer(ev.total));
            json_object_set_new(o, "attempt", json_integer(ev.attempt));
            json_object_set_new(o, "expected_ms", json_integer(ev.expectedMs));
            if (ev.kind == EventKind::kTestStarted) {
                // The gang the test goes with; a result carries it in the records' shape.
                json_object_set_new(o, "gang", ev.gang.empty() ? json_null() : json_string(ev.gang.c_str()));
            }
            if (ev.kind == EventKind::kTestFinished) {
                // The result in the records' one shape (run_id, data_hex
                // without blanks, data_text, ...), then what only the
                // event knows.
                json_t *result = records::resultJson(records::resultOf(ev));
                json_object_update(o, result);
                json_decref(result);
                json_object_set_new(o, "message", json_string(ev.message.c_str()));
            }
            break;
        case EventKind::kPromptNeeded:
        case EventKind::kPromptAnswered:
            json_object_set_new(o, "prompt_id", json_integer(static_cast<json_int_t>(ev.promptId)));
            json_object_set_new(o, "prompt", json_string(std::string(catalogue::operatorName(ev.prompt)).c_str()));
            json_object_set_new(o, "name", json_string(ev.name.c_str()));
            if (!ev.gang.empty()) {
                // A gang's question: every gateway it asks about.
                json_object_set_new(o, "gang", json_string(ev.gang.c_str()));
                json_t *members = json_array();
                for (const GatewayInfo &m : ev.members) {
                    json_t *g = json_object();
                    json_object_set_new(g, "slot", json_integer(m.slot));
                    json_object_set_new(g, "address", json_string(m.address().c_str()));
                    json_object_set_new(g, "label", json_string(m.label.c_str()));
                    json_object_set_new(g, "mac", json_string(m.mac.c_str()));
                    json_array_append_new(members, g);
                }
                json_object_set_new(o, "members", members);
                if (ev.kind == EventKind::kPromptAnswered) {
                    json_t *no = json_array();
                    for (int slot : ev.noSlots) {
                        json_array_append_new(no, json_integer(slot));
                    }
                    json_object_set_new(o, "no_slots", no);
                }
            }
            if (ev.kind == EventKind::kPromptNeeded) {
                json_object_set_new(o, "question", json_string(ev.question.c_str()));
                json_object_set_new(o, "countdown_ms", json_integer(ev.countdownMs));
            } else if (ev.answer) {
                json_object_set_new(o, "answer", json_string(ev.answer->answer.c_str()));
                json_object_set_new(o, "ms", json_integer(ev.answer->ms));
            }
            break;
        case EventKind::kSerialNeeded:
            json_object_set_new(o, "prompt_id", json_integer(static_cast<json_int_t>(ev.promptId)));
            json_object_set_new(o, "question", json_string(ev.question.c_str()));
            break;
        case EventKind::kSerialGiven:
            json_object_set_new(o, "prompt_id", json_integer(static_cast<json_int_t>(ev.promptId)));
            json_object_set_new(o, "serial", json_string(ev.serial.c_str()));
            json_object_set_new(o, "ms", json_integer(ev.durationMs));
            break;
        case EventKind::kRunFinished:
            json_object_set_new(o, "outcome", json_string(std::string(runOutcomeName(ev.runOutcome)).c_str()));
            json_object_set_new(o, "total", json_integer(ev.total));
            json_object_set_new(o, "passed", json_integer(ev.passed));
            json_object_set_new(o, "failed", json_integer(ev.failed));
            json_object_set_new(o, "no_reply", json_integer(ev.noReply));
            json_object_set_new(o, "connection_lost", json_integer(ev.connectionLost));
            json_object_set_new(o, "not_run", json_integer(ev.notRun));
            json_object_set_new(o, "skipped", json_integer(ev.skipped));
            json_object_set_new(o, "message", json_string(ev.message.c_str()));
            break;
        case EventKind::kNotice:
        case EventKind::kConnectionLost:
            json_object_set_new(o, "message", json_string(ev.message.c_str()));
            break;
        default:
            break;
        }
        print(o);
    }

private:
    void print(json_t *o)
    {
        const std::string text = dump(o, JSON_COMPACT | JSON_ENSURE_ASCII);
        json_decref(o);
        if (!text.empty()) {
            writer_.write(text + "\n");
        }
    }

    AsyncWriter writer_;
};

struct RunArgs {
    SessionArgs session;
    std::string op = "tty";
    bool json = false;
    std::string operatorId;
    std::vector<std::string> serials; // LABEL=SN
};

// --serial LABEL=SN: each given to the gateway of that label, checked as a
// serial number and against the line's profile. One serial per gateway and
// one gateway per serial: one unit cannot stand in two places.
bool giveSerials(const std::vector<std::string> &given, const Profile *profile, std::vector<Target> &targets,
                 std::string &error)
{
    std::set<std::string> seen;
    for (const std::string &text : given) {
        const size_t eq = text.find('=');
        if (eq == std::string::npos) {
            error = "--serial " + text + ": expected LABEL=SN, the gateway's label and its serial number";
            return false;
        }
        const std::string label = text.substr(0, eq);
        const std::string serial = text.substr(eq + 1);
        auto target = std::find_if(targets.begin(), targets.end(), [&](const Target &t) { return t.label == label; });
        if (target == targets.end()) {
            error = "--serial " + text + ": no gateway is labelled '" + label + "' (HOST=LABEL)";
            return false;
        }
        std::string why;
        if (!checkSerial(serial, profile, why)) {
            error = "--serial " + text + ": " + why;
            return false;
        }
        if (!target->serial.empty()) {
            error = "--serial " + text + ": " + label + " has a serial number already";
            return false;
        }
        if (!seen.insert(serial).second) {
            error = "--serial " + text + ": " + serial + " is given to two gateways";
            return false;
        }
        target->serial = serial;
    }
    return true;
}

int run(RunArgs &args, const CLI::App &cmd)
{
    // The settings of --config: the session's and run's own.
    std::vector<std::string> errors;
    const std::array<ConfigSetting, 2> own{{
        {"operator", "--operator", &args.op, 0, 0, "tty|yes|unattended"},
        {"operator_id", "--operator-id", &args.operatorId},
    }};
    readSessionConfig(args.session, cmd, own, errors);
    if (errors.empty() && args.session.gateways.empty()) {
        errors.push_back(std::string("no gateway to test: give them as HOST[:PORT][=LABEL]") +
                         (args.session.config.empty() ? "" : ", or as gateways in the configuration file"));
    }
    RunOptions options;
    if (errors.empty()) {
        sessionRunOptions(args.session, options, errors);
    }
    if (!errors.empty()) {
        for (const std::string &line : errors) {
            std::fprintf(stderr, "gwtest: %s\n", line.c_str());
        }
        return kExitUsage;
    }
    std::string error;
    if (!args.operatorId.empty() && !validOperatorId(args.operatorId, error)) {
        std::fprintf(stderr, "gwtest: --operator-id: %s\n", error.c_str());
        return kExitUsage;
    }
    options.operatorId = args.operatorId;
    std::vector<Target> targets;
    std::set<std::string> seen;
    for (const std::string &text : args.session.gateways) {
        Target target;
        if (!parseTarget(text, target, error)) {
            std::fprintf(stderr, "gwtest: %s\n", error.c_str());
            return kExitUsage;
        }
        GatewayInfo info;
        info.host = target.host;
        info.port = target.port;
        if (!seen.insert(info.address()).second) {
            std::fprintf(stderr, "gwtest: %s given twice (a gateway serves one connection at a time)\n",
                         info.address().c_str());
            return kExitUsage;
        }
        targets.push_back(target);
    }
    if (!giveSerials(args.serials, options.profile.get(), targets, error)) {
        std::fprintf(stderr, "gwtest: %s\n", error.c_str());
        return kExitUsage;
    }
    options.op = args.op == "yes"          ? OperatorMode::kYes
                 : args.op == "unattended" ? OperatorMode::kUnattended
                                           : OperatorMode::kAsk;

    if (options.scan && options.op != OperatorMode::kAsk) {
        std::fprintf(stderr, "gwtest: --scan needs a person to scan the labels: use it with --operator tty\n");
        return kExitUsage;
    }

    int ttyFd = -1;
    if (options.op == OperatorMode::kAsk) {
        ttyFd = TtyPrompter::openTerminal();
        if (ttyFd < 0) {
            std::fprintf(stderr, "gwtest: --operator tty needs a terminal to ask the operator on; without one, "
                                 "use --operator yes or --operator unattended\n");
            return kExitUsage;
        }
    }

    // Before the first thread (the records' writer may have one).
    StopSignals signals;
    if (!signals.error().empty()) {
        std::fprintf(stderr, "gwtest: cannot watch for Ctrl-C (%s)\n", signals.error().c_str());
        return kExitSoftware;
    }
    // A record that could not be written is said above the live lines while
    // they show (on standard error otherwise, keeping --json's output pure).
    std::atomic<TerminalSink *> warnTo{nullptr};
    const RecordsWarning warn = [&warnTo](const std::string &message) {
        if (TerminalSink *terminal = warnTo.load()) {
            terminal->note("gwtest: " + message);
        } else {
            std::fprintf(stderr, "gwtest: %s\n", message.c_str());
        }
    };
    SessionRecords session;
    if (const int status = openSession(args.session, options, session, warn); status != 0) {
        if (ttyFd >= 0) {
            ::close(ttyFd);
        }
        return status;
    }
    std::unique_ptr<RecordsSink> &records = session.records;
    std::unique_ptr<line::LineForwarder> &lineDb = session.line;

    OperatorDesk desk;
    Engine engine(options, desk);
    engine.subscribe(records.get());
    if (lineDb) {
        engine.subscribe(lineDb.get()); // after the records: it reads what they committed
    }
    std::unique_ptr<TerminalSink> terminal;
    JsonSink json;
    if (args.json) {
        engine.subscribe(&json);
    } else {
        terminal = std::make_unique<TerminalSink>(stdout, TerminalStyle::of(stdout));
        if (options.scan) {
            terminal->askForLabels();
        }
        engine.subscribe(terminal.get());
        warnTo = terminal.get();
    }
    std::unique_ptr<TtyPrompter> prompter;
    if (ttyFd >= 0) {
        prompter = std::make_unique<TtyPrompter>(desk, ttyFd, args.json, terminal.get());
        engine.subscribe(prompter.get());
    }

    signals.watch([&engine] { engine.stop(); },
                  "\ngwtest: stopping: the tests in flight end, then the summary (again to stop at once)\n");
    const RunSummary summary = engine.run(targets);
    signals.done();
    prompter.reset();
    // The records closed (and said so if need be) before the summary.
    records.reset();
    if (lineDb) {
        lineDb->finish(line::kFinishMs); // what the records hold, sent to the line
    }
    warnTo = nullptr;
    if (terminal) {
        terminal->printSummary();
        std::printf("\nrecords: %s\n", args.session.records.c_str());
    }
    return summary.exitStatus;
}

} // namespace

void addRunCommand(CLI::App &app, int &status)
{
    auto *cmd = app.add_subcommand("run", "run each gateway's test plan, all gateways at once");
    cmd->footer("Exit status: the worst outcome of all gateways: 0 pass, 1 a test failed (or the model is not the "
                "one given, or the run was stopped), 2 a test got no reply, 3 a gateway was unreachable or "
                "dropped the connection, 64 usage error, 70 the records could not be written or the line's database "
                "(--db) refused the station.");
    static RunArgs args;
    addSessionOptions(cmd, args.session);
    cmd->add_option("--operator", args.op,
                    "tty: ask the person at this terminal; yes: answer yes to every question (simulators, CI); "
                    "unattended: ask nothing, record that nobody looked")
        ->check(CLI::IsMember({"tty", "yes", "unattended"}))
        ->capture_default_str();
    cmd->add_option("--serial", args.serials,
                    "LABEL=SN: the serial number on the label of the gateway HOST=LABEL (repeatable); instead of "
                    "--scan");
    cmd->add_option("--operator-id", args.operatorId, "the id of the person at the station, kept with every run");
    cmd->add_flag("--json", args.json, "one JSON object per event on standard output instead of the progress");
    cmd->callback([&status, cmd] { status = run(args, *cmd); });
}

} // namespace station::cli
