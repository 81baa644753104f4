// What gwtest run and gwtest serve share: a session of the station. The
// engine's options as the person gives them (on the command line or in
// station.toml), the records, the line's database, the duplicate check of a
// passed unit and Ctrl-C are declared and set up here once, so that the
// terminal and the page take a plan, a range or a file the same way.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "front/stationConfig.h"
#include "label/printQueue.h"
#include "line/forwarder.h"
#include "mes/gate.h"
#include "mes/queue.h"
#include "records/records.h"

namespace station::cli {

// The options of a session, as given.
struct SessionArgs {
    std::vector<std::string> gateways; // HOST[:PORT][=LABEL]
    std::string model = "auto";
    std::vector<std::string> only;
    std::vector<std::string> skip;
    int retries = 0;
    std::string records = "./records";
    std::string station; // "" for the host's name
    std::string profile; // the line's profile, "" for none
    std::string db;      // the line's PostgreSQL database, "" for none
    std::string gang = "on";
    int gangWaitSec = 20;
    bool scan = false;
    std::string config; // --config FILE
    // Labels of proven units: the layout (or a line's ZPL template) and the
    // printer; none without a printer.
    std::string labelLayout;
    std::string zplTemplate;
    std::string printer;
    int labelCopies = 1;
    // The factory's MES: where the events of every unit go (Standard
    // Webhooks, signed with the secret in the file), the CA file for an
    // https receiver that is not in the system's store, and the start gate.
    std::string mesUrl;
    std::string mesSecretFile;
    std::string mesCaFile;
    bool mesGate = false;
    int gateTimeoutSec = 10;
    std::string onGateFailure = "hold";
};

// The labels of a session as loaded: the layout read and checked, the
// printer understood. `notice` and `changed` are where the printer's news
// go (the terminal, the page), set by the command.
struct SessionLabels {
    bool on = false; // a printer was given
    label::Layout layout;
    label::Printer printer;
    int copies = 1;
    std::function<void(const std::string &)> notice;
    std::function<void(const label::LabelNews &)> changed;
};

// The factory's MES of a session as understood: its URL, secret and CA
// file checked, the gate's settings. `notice` and `changed` are where the
// MES's news go (the terminal, the page), set by the command.
struct SessionMes {
    bool on = false; // a MES was given
    mes::MesTarget target;
    bool gate = false;
    int gateTimeoutMs = 10000;
    mes::OnGateFailure onFailure = mes::OnGateFailure::kHold;
    std::function<void(const std::string &)> notice;
    std::function<void(const mes::MesNews &)> changed;
};

// Adds the session's options to a subcommand: GATEWAY, --model, --only,
// --skip, --retries, --gang, --gang-wait, --records, --station, --profile,
// --scan, --db, --config and the labels' (--printer, --label-layout,
// --zpl-template, --label-copies), one help text and one range each.
void addSessionOptions(CLI::App *cmd, SessionArgs &args);

// Reads --config: the session's settings and the command's own (`own`),
// each passed over when its option was given. Every error in `errors`.
void readSessionConfig(SessionArgs &args, const CLI::App &cmd, std::span<const ConfigSetting> own,
                       std::vector<std::string> &errors);

// The engine's options of the session: model, tests, retries, gangs,
// station, scan, and the profile with the station's version. Every error of
// the options and the profile in `errors`.
void sessionRunOptions(const SessionArgs &args, RunOptions &options, std::vector<std::string> &errors);

// Reads the label's layout (or template) and the printer. Every error, with
// the layout file's line, in `errors`: a bad layout is refused before any
// test runs.
void sessionLabels(const SessionArgs &args, SessionLabels &labels, std::vector<std::string> &errors);

// Reads the MES's settings: the URL, the secret's file and the CA file, the
// gate's. Every error in `errors`: a MES that cannot be reached as given
// (no secret, a URL of another kind) is refused before any test runs.
void sessionMes(const SessionArgs &args, SessionMes &mes, std::vector<std::string> &errors);

// The session's records and the line's database beside them.
struct SessionRecords {
    // The printer's thread: it outlives the records, whose writer wakes it.
    std::unique_ptr<label::PrintQueue> labels;
    std::shared_ptr<std::atomic<label::PrintQueue *>> labelBell;
    // The MES's thread, which the records' writer wakes too; and the gate.
    std::unique_ptr<mes::MesQueue> mes;
    std::shared_ptr<std::atomic<mes::MesQueue *>> mesBell;
    std::shared_ptr<mes::Gate> gate;
    std::unique_ptr<RecordsSink> records;
    std::unique_ptr<line::LineForwarder> line; // null without --db
};

// Opens the records under --records, then the line's database (--db), and
// gives the engine's options the duplicate check of a passed unit (the
// records, then the line). Returns 0, or the exit status after saying why on
// standard error. `warn` says what could not be written, and that the line
// cannot be reached, while testing goes on (default: standard error).
//
// With a printer, each unit the records prove good has its label put in the
// records' outbox with its run's end, and printed by the printer's thread
// started here (which first prints what an earlier station left waiting).
//
// With a MES, every unit's events go into the records' outbox with what
// causes them and are sent by the MES's thread started here (which first
// sends what an earlier station left waiting); with its gate, the engine
// asks it before each unit's plan.
int openSession(const SessionArgs &args, RunOptions &options, SessionRecords &session, RecordsWarning warn = {},
                const SessionLabels *labels = nullptr, const SessionMes *mes = nullptr);

// Ctrl-C and SIGTERM. Blocked from construction on, before any thread
// exists (every thread inherits the mask, so no signal can kill one), and
// read by a thread of their own once watch() is called: the first calls
// `stop` (after `stopping`, when given, on standard error); a second ends
// the station at once (exit 130). They stay blocked after done(): one that
// comes while the last lines print would otherwise cut them.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Why they could not be watched; empty when they can.
    const std::string &error() const { return error_; }
    void watch(std::function<void()> stop, const char *stopping = nullptr);
    // Ends the watching (the session's work is over).
    void done();

private:
    void loop(const std::function<void()> &stop, const char *stopping);

    int sigFd_ = -1;
    int doneFd_ = -1;
    std::string error_;
    std::thread thread_;
};

} // namespace station::cli
