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
#include "front/unitGate.h"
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

    void onEvent(const Event &ev) override { print(records::eventJson(ev)); }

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

// The gateways as given (HOST[:PORT][=LABEL]), each once: a gateway serves
// one connection at a time.
bool readTargets(const std::vector<std::string> &given, std::vector<Target> &targets, std::string &error)
{
    std::set<std::string> seen;
    for (const std::string &text : given) {
        Target target;
        if (!parseTarget(text, target, error)) {
            return false;
        }
        GatewayInfo info;
        info.host = target.host;
        info.port = target.port;
        if (!seen.insert(info.address()).second) {
            error = info.address() + " given twice (a gateway serves one connection at a time)";
            return false;
        }
        targets.push_back(target);
    }
    return true;
}

// The command line and --config: the engine's options and the gateways, each
// with its serial number if given. 0, or the exit status.
int runOptionsOf(RunArgs &args, const CLI::App &cmd, RunOptions &options, std::vector<Target> &targets,
                 SessionLabels &labels, SessionMes &mes)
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
    if (errors.empty()) {
        sessionRunOptions(args.session, options, errors);
        sessionLabels(args.session, labels, errors);
        sessionMes(args.session, mes, errors);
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
    if (!readTargets(args.session.gateways, targets, error) ||
        !giveSerials(args.serials, options.profile.get(), targets, error)) {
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
    return 0;
}

// How long a run's end waits for its last labels to print (and its last
// events to reach the MES): a moment quietly (a printer that answers takes a
// label in milliseconds), then, said, up to the longest.
constexpr int kLabelsQuickMs = 1000;
constexpr int kLabelsSettleMs = 15000;

int run(RunArgs &args, const CLI::App &cmd)
{
    RunOptions options;
    std::vector<Target> targets;
    SessionLabels labels;
    SessionMes mes;
    if (const int status = runOptionsOf(args, cmd, options, targets, labels, mes); status != 0) {
        return status;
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
    labels.notice = [&warn](const std::string &line) { warn("labels: " + line); };
    mes.notice = warn;
    SessionRecords session;
    if (const int status = openSession(args.session, options, session, warn, &labels, &mes); status != 0) {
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

    signals.watch(
        [&engine, &session] {
            engine.stop();
            if (session.labels) {
                session.labels->cancelSettle();
            }
            if (session.gate) {
                session.gate->cancel();
            }
            if (session.mes) {
                session.mes->cancelSettle();
            }
        },
        "\ngwtest: stopping: the tests in flight end, then the summary (again to stop at once)\n");
    if (options.profile && !options.profile->golden.empty()) {
        // Said before the first unit is refused for it.
        const GoldenStatus golden =
            goldenStatus(options.profile.get(), args.session.records, options.station, 0, {options.only, options.skip});
        if (golden.due) {
            warn(golden.message);
        }
    }
    const RunSummary summary = engine.run(targets);
    prompter.reset();
    // The records closed (and said so if need be) before the summary.
    records.reset();
    if (session.labels) {
        // The last labels, printed while the person is still here (Ctrl-C
        // leaves them for later); a printer that stays away keeps them for
        // the station's next start, or gwtest label.
        int left = session.labels->settle(kLabelsQuickMs);
        if (left > 0) {
            warn("labels: waiting up to " + seconds(kLabelsSettleMs, 0, true) + " for " +
                 label::printerName(labels.printer) + " to take " + std::to_string(left) +
                 (left == 1 ? " label" : " labels") + " (Ctrl-C leaves them waiting for later)");
            left = session.labels->settle(kLabelsSettleMs);
        }
        if (left > 0) {
            warn("labels: " + std::to_string(left) + (left == 1 ? " label waits" : " labels wait") + " for " +
                 label::printerName(labels.printer) + ": printed at the station's next start, or with gwtest label");
        }
    }
    if (session.mes) {
        // The last events, on their way while the person is here; a MES
        // that stays away gets them at the station's next start.
        int left = session.mes->settle(kLabelsQuickMs);
        if (left > 0) {
            warn("MES: waiting up to " + seconds(kLabelsSettleMs, 0, true) + " for " + std::to_string(left) +
                 (left == 1 ? " event" : " events") + " to go (Ctrl-C leaves them waiting for later)");
            session.mes->settle(kLabelsSettleMs);
        }
        // Counted when the thread has stopped (an event cut on its way waits
        // again): Ctrl-C ends the waiting before the thread has looked.
        session.mes->stop();
        records::Outbox outbox(args.session.records);
        if (const int waiting = outbox.open() ? outbox.waiting(records::kMesKind) : 0; waiting > 0) {
            warn("MES: " + std::to_string(waiting) + (waiting == 1 ? " event waits" : " events wait") +
                 ": sent at the station's next start");
        }
    }
    signals.done();
    session.labels.reset();
    session.mes.reset();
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
