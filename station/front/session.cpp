// The session that gwtest run and gwtest serve share (see session.h).
#include "front/session.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "catalogue.h"
#include "front/commands.h"
#include "front/lineOptions.h"
#include "front/unitCheck.h"
#include "front/unitGate.h"
#include "text/text.h"

namespace station::cli {

// Binds every option straight into its SessionArgs field, so capture_default_str shows the
// struct's own initial values as defaults. The ranges and choices checked here are repeated in
// readSessionConfig's table, so a change to one must be made in the other.
void addSessionOptions(CLI::App *cmd, SessionArgs &args)
{
    cmd->add_option(
        "GATEWAY", args.gateways,
        "HOST[:PORT][=LABEL]: 10.0.0.2, gw-7.line:6666=A3, [::1]:6666, fe80::1%eth0 (port 6666 by default)");
    cmd->add_option("--model", args.model,
                    "auto (ask the gateway: code " + codeText(catalogue::kModelQuery) + ") or " +
                        std::string(catalogue::kModelList) + ", in any case")
        ->capture_default_str();
    // delimiter(',') splits "a,b" into two entries; a repeated --only adds its entries to the same
    // list.
    cmd->add_option("--only", args.only, "run only these tests (names or codes, comma-separated)")->delimiter(',');
    cmd->add_option("--skip", args.skip, "leave these tests out (names or codes, comma-separated)")->delimiter(',');
    cmd->add_option("--retries", args.retries, "extra attempts of a failed or silent test")
        ->check(CLI::Range(0, 10))
        ->capture_default_str();
    cmd->add_option("--gang", args.gang,
                    "on: the gateways that reach the same operator test together are sent it at once and asked "
                    "about in one question; off: one gateway at a time")
        ->check(CLI::IsMember({"on", "off"}))
        ->capture_default_str();
    cmd->add_option("--gang-wait", args.gangWaitSec,
                    "seconds the first gateway at an operator test waits for the others before its gang starts")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    cmd->add_option("--records", args.records, "directory of records.db, records.jsonl and junit/")
        ->capture_default_str();
    cmd->add_option("--station", args.station, "this station's id in the records (default: the host name)");
    cmd->add_option("--profile", args.profile, kProfileHelp)->envname("GWTEST_PROFILE");
    cmd->add_flag("--scan", args.scan,
                  "ask for each unit's serial number before its plan, at the terminal or in a field on its card "
                  "(a barcode scanner types the label and Enter)");
    // --db is added by attachLineDatabase rather than here; its file key "db" is still mapped in
    // readSessionConfig.
    line::attachLineDatabase(cmd, args.db);
    cmd->add_option("--config", args.config, kConfigHelp);
    cmd->add_option("--printer", args.printer,
                    "print the label of each unit that passes, is unique and has its serial number: "
                    "tcp://HOST[:PORT] (a ZPL printer, port 9100 by default) or cups://QUEUE");
    cmd->add_option("--label-layout", args.labelLayout, "the label's layout (TOML: size, texts and barcodes in mm)");
    cmd->add_option("--zpl-template", args.zplTemplate,
                    "the line's own ZPL label with {serial}, {mac}, ... for a ZPL printer, instead of the layout's");
    cmd->add_option("--label-copies", args.labelCopies, "copies of each label")
        ->check(CLI::Range(1, 10))
        ->capture_default_str();
    cmd->add_option("--mes", args.mesUrl,
                    "send every unit's events to the factory's MES at this URL (https://... or http://...), "
                    "signed as Standard Webhooks");
    cmd->add_option("--mes-secret-file", args.mesSecretFile,
                    "the file holding the MES's secret (whsec_<base64>) that signs every event");
    cmd->add_option("--mes-ca-file", args.mesCaFile,
                    "the CA certificate (PEM) that an https MES's certificate is checked against, when it is not "
                    "one of the system's");
    cmd->add_flag("--mes-gate", args.mesGate,
                  "ask the MES before each unit's plan whether to test it (unit.ready): go, hold, scrap or rerun");
    cmd->add_option("--mes-gate-timeout", args.gateTimeoutSec, "seconds the start gate waits for the MES's answer")
        ->check(CLI::Range(1, 300))
        ->capture_default_str();
    cmd->add_option("--on-gate-failure", args.onGateFailure,
                    "what a unit does when the MES does not answer at the gate, or refuses the question: hold "
                    "(it is not tested) or go")
        ->check(CLI::IsMember({"hold", "go"}))
        ->capture_default_str();
}

// Does nothing without --config. It must run after the command line is parsed, because
// applyConfigFile sets a field only when cmd.count reports that its option was not given there.
void readSessionConfig(SessionArgs &args, const CLI::App &cmd, std::span<const ConfigSetting> own,
                       std::vector<std::string> &errors)
{
    if (args.config.empty()) {
        return;
    }
    // Each entry gives the file's key, the option whose presence on the command line overrides it,
    // the field, then min and max for numbers and "|"-separated choices for texts. These match the
    // command line's checks, so the file cannot set a value the command line would refuse.
    const std::array<ConfigSetting, 22> shared{{
        {"gateways", "GATEWAY", &args.gateways},
        {"model", "--model", &args.model},
        {"only", "--only", &args.only},
        {"skip", "--skip", &args.skip},
        {"retries", "--retries", &args.retries, 0, 10},
        {"gang", "--gang", &args.gang, 0, 0, "on|off"},
        {"gang_wait", "--gang-wait", &args.gangWaitSec, 1, 3600},
        {"records", "--records", &args.records},
        {"station", "--station", &args.station},
        {"profile", "--profile", &args.profile},
        {"scan", "--scan", &args.scan},
        {"db", "--db", &args.db},
        {"label.printer", "--printer", &args.printer},
        {"label.layout", "--label-layout", &args.labelLayout},
        {"label.zpl_template", "--zpl-template", &args.zplTemplate},
        {"label.copies", "--label-copies", &args.labelCopies, 1, 10},
        {"mes.url", "--mes", &args.mesUrl},
        {"mes.secret_file", "--mes-secret-file", &args.mesSecretFile},
        {"mes.ca_file", "--mes-ca-file", &args.mesCaFile},
        {"mes.gate", "--mes-gate", &args.mesGate},
        {"mes.gate_timeout_s", "--mes-gate-timeout", &args.gateTimeoutSec, 1, 300},
        {"mes.on_gate_failure", "--on-gate-failure", &args.onGateFailure, 0, 0, "hold|go"},
    }};
    // The command's own settings go after the shared ones; applyConfigFile takes the first setting
    // whose key matches, so a shared entry wins over an own entry with the same key.
    std::vector<ConfigSetting> settings(shared.begin(), shared.end());
    settings.insert(settings.end(), own.begin(), own.end());
    applyConfigFile(args.config, cmd, settings, errors);
}

// Errors are collected rather than returned at the first one, so the person sees every bad option
// in one go.
void sessionRunOptions(const SessionArgs &args, RunOptions &options, std::vector<std::string> &errors)
{
    std::string error;
    if (!parseModelOption(args.model, options.model, error)) {
        errors.push_back(error);
    }
    // The || short-circuits: when --only fails, --skip is not parsed, and only the --only error is
    // reported.
    if (!parseTestList(args.only, "--only", options.only, error) || !parseSkipList(args.skip, options.skip, error)) {
        errors.push_back(error);
    }
    loadProfileOption(args.profile, options, errors);
    options.retries = args.retries;
    // Any text but "on" turns gangs off; both the command line and the file accept only on or off.
    options.gangs = args.gang == "on";
    // 20 s, the default, becomes 20000 ms.
    options.gangWaitMs = args.gangWaitSec * 1000;
    options.station = args.station.empty() ? defaultStationName() : args.station;
    options.scan = args.scan;
}

// labels.on is set only at the end, so every early return leaves it false and no label is printed.
void sessionLabels(const SessionArgs &args, SessionLabels &labels, std::vector<std::string> &errors)
{
    if (args.printer.empty()) {
        // Without a printer nothing else is read, but a layout or template given alone is refused.
        if (!args.labelLayout.empty() || !args.zplTemplate.empty()) {
            errors.push_back("a label layout without a printer prints nothing: give --printer (or printer in [label])");
        }
        return;
    }
    std::string error;
    if (!label::parsePrinter(args.printer, labels.printer, error)) {
        errors.push_back("--printer: " + error);
        return;
    }
    if (args.labelLayout.empty() && args.zplTemplate.empty()) {
        errors.push_back("--printer needs the label: give --label-layout (or --zpl-template for a ZPL printer)");
        return;
    }
    if (!args.zplTemplate.empty() && labels.printer.kind != label::Printer::Kind::kZpl) {
        errors.push_back("--zpl-template is for a ZPL printer (tcp://HOST:9100), not " + args.printer);
        return;
    }
    // Both loads write into the same labels.layout, the template after the layout. Comparing the
    // error count with its earlier value sets `on` only if neither load added an error.
    const size_t before = errors.size();
    if (!args.labelLayout.empty()) {
        label::loadLayout(args.labelLayout, labels.layout, errors);
    }
    if (!args.zplTemplate.empty()) {
        label::loadZplTemplate(args.zplTemplate, labels.layout, errors);
    }
    labels.copies = args.labelCopies;
    labels.on = errors.size() == before;
}

void sessionMes(const SessionArgs &args, SessionMes &mes, std::vector<std::string> &errors)
{
    // Any of the secret file, the CA file or the gate without a URL is an error, and nothing else
    // is read.
    if (args.mesUrl.empty()) {
        if (!args.mesSecretFile.empty() || !args.mesCaFile.empty() || args.mesGate) {
            errors.push_back("MES settings without the MES: give --mes URL (or url in [mes])");
        }
        return;
    }
    // Unlike sessionLabels, this keeps going after each error, so a bad URL, a missing secret and
    // a bad gate-failure choice are all reported together.
    const size_t before = errors.size();
    std::string error;
    mes::Endpoint endpoint;
    if (!mes::parseEndpoint(args.mesUrl, endpoint, error)) {
        errors.push_back("--mes: " + error);
    }
    if (args.mesSecretFile.empty()) {
        errors.push_back("--mes needs the secret that signs its events: give --mes-secret-file (or secret_file in "
                         "[mes])");
    } else if (!mes::readSecretFile(args.mesSecretFile, mes.target.secret, error)) {
        errors.push_back(error);
    }
    if (!mes::parseOnGateFailure(args.onGateFailure, mes.onFailure, error)) {
        errors.push_back("--on-gate-failure: " + error);
    }
    // The target is filled even when errors were added; callers go by `on`, which is true only if
    // nothing was added since `before`.
    mes.target.url = args.mesUrl;
    mes.target.caFile = args.mesCaFile;
    mes.gate = args.mesGate;
    mes.gateTimeoutMs = args.gateTimeoutSec * 1000;
    mes.on = errors.size() == before;
}

// The order matters: the bells exist before the records open, so the writer's callbacks hold them.
// Each queue is started after the records open, and its pointer is stored in its bell only once it
// is running. Until then, a callback loads null and wakes nothing.
int openSession(const SessionArgs &args, RunOptions &options, SessionRecords &session, RecordsWarning warn,
                const SessionLabels *labels, const SessionMes *mes)
{
    std::string error;
    records::MesPlan mesPlan;
    if (mes != nullptr && mes->on) {
        // Both the session and the writer's callback share the bell. The callback reads the
        // pointer on every call rather than capturing a queue, so it can be handed over before the
        // queue exists.
        session.mesBell = std::make_shared<std::atomic<mes::MesQueue *>>(nullptr);
        mesPlan.url = mes->target.url;
        mesPlan.written = [bell = session.mesBell] {
            if (mes::MesQueue *queue = bell->load()) {
                queue->wake();
            }
        };
    }
    records::LabelPlan plan;
    if (labels != nullptr && labels->on) {
        session.labelBell = std::make_shared<std::atomic<label::PrintQueue *>>(nullptr);
        plan.printer = labels->printer.text;
        plan.copies = labels->copies;
        plan.written = [bell = session.labelBell] {
            if (label::PrintQueue *queue = bell->load()) {
                queue->wake();
            }
        };
    }
    // `plan` is moved, but mesPlan is passed as is, because its url and written callback are read
    // again below for the print queue.
    session.records = openRecords(args.records, error, warn, std::move(plan), mesPlan);
    if (!session.records) {
        std::fprintf(stderr, "gwtest: %s\n", error.c_str());
        return kExitSoftware;
    }
    // labelBell exists only when labels was non-null and on, so `labels` may be dereferenced here.
    if (session.labelBell) {
        label::PrintQueueOptions o;
        o.recordsDir = args.records;
        o.layout = labels->layout;
        o.printer = labels->printer;
        o.notice = labels->notice;
        o.changed = labels->changed;
        // Without a MES, both the url and the callback are empty. With one, the callback loads
        // mesBell, which stays null until the MES queue starts below.
        o.mesUrl = mesPlan.url;
        o.mesWritten = mesPlan.written;
        session.labels = label::PrintQueue::start(std::move(o), error);
        if (!session.labels) {
            std::fprintf(stderr, "gwtest: labels: %s\n", error.c_str());
            return kExitSoftware;
        }
        // Stored only after start succeeded; from here on, each write by the records' writer wakes
        // the printer's thread.
        session.labelBell->store(session.labels.get());
    }
    if (session.mesBell) {
        mes::MesQueueOptions o;
        o.recordsDir = args.records;
        o.target = mes->target;
        o.version = options.stationVersion;
        o.notice = mes->notice;
        o.news = mes->changed;
        session.mes = mes::MesQueue::start(std::move(o), error);
        if (!session.mes) {
            std::fprintf(stderr, "gwtest: MES: %s\n", error.c_str());
            return kExitSoftware;
        }
        session.mesBell->store(session.mes.get());
        // The gate exists only with a MES that is on. The profile's hash is sent as an empty text
        // when no profile was loaded.
        if (mes->gate) {
            mes::GateOptions g;
            g.target = mes->target;
            g.station = options.station;
            g.version = options.stationVersion;
            g.operatorId = options.operatorId;
            g.profileHash = options.profile ? options.profile->hash : "";
            g.timeoutMs = mes->gateTimeoutMs;
            g.onFailure = mes->onFailure;
            session.gate = mes::Gate::make(std::move(g), error);
            if (!session.gate) {
                std::fprintf(stderr, "gwtest: MES: %s\n", error.c_str());
                return kExitSoftware;
            }
        }
    }
    // The line's database: refused now (wrong password, unknown database),
    // or unreachable and said once while testing goes on.
    if (const int status = line::openStationLine(args.db, args.records, session.line, warn); status != 0) {
        return status;
    }
    // Built only after the records and the line are both open, since the duplicate check consults
    // the records first and then the line.
    options.checkUnit = unitChecker(session.records.get(), args.records, args.db);
    // The start gate: the line's rules (a golden unit due, the attempts a
    // unit has had) and the MES's word.
    UnitGateOptions gate;
    gate.profile = options.profile;
    gate.recordsDir = args.records;
    gate.station = options.station;
    gate.dbUrl = args.db;
    gate.records = session.records.get();
    // The gate gets the same --only and --skip selection the engine runs with.
    gate.plan = {options.only, options.skip};
    if (session.gate) {
        // The lambda holds its own shared_ptr copy, so the gate lives as long as the admitUnit
        // function does, even apart from `session`.
        gate.mes = [mes = session.gate](const UnitAtGate &unit, const std::string &attempts) {
            return mes->ask(unit, attempts);
        };
    }
    // Set last: any early return above leaves options.admitUnit untouched.
    options.admitUnit = unitGate(std::move(gate));
    return 0;
}

// Blocks SIGINT and SIGTERM in the calling thread; threads created later inherit the mask, so this
// must be constructed before them. Only the first failure is kept in error_; an eventfd failure
// does not overwrite a signalfd one.
StopSignals::StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sigFd_ = signalfd(-1, &set, SFD_CLOEXEC);
    if (sigFd_ < 0) {
        error_ = std::string("signalfd: ") + std::strerror(errno);
    }
    doneFd_ = eventfd(0, EFD_CLOEXEC);
    if (doneFd_ < 0 && error_.empty()) {
        error_ = std::string("eventfd: ") + std::strerror(errno);
    }
}

// done() joins the loop before the descriptors close, so the thread never polls a closed
// descriptor.
StopSignals::~StopSignals()
{
    done();
    if (sigFd_ >= 0) {
        ::close(sigFd_);
    }
    if (doneFd_ >= 0) {
        ::close(doneFd_);
    }
}

// The thread is assigned without a check: calling watch again while one is still joinable would
// end the program under std::thread's rules, so call it once.
void StopSignals::watch(std::function<void()> stop, const char *stopping)
{
    thread_ = std::thread([this, stop = std::move(stop), stopping] { loop(stop, stopping); });
}

// Writing 1 to the eventfd makes the loop's poll return on doneFd_. When no thread is running this
// does nothing, so the destructor's call after an explicit done() is harmless. The signals stay
// blocked.
void StopSignals::done()
{
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(doneFd_, &one, sizeof one);
        thread_.join();
    }
}

void StopSignals::loop(const std::function<void()> &stop, const char *stopping)
{
    int seen = 0;
    for (;;) {
        pollfd p[2] = {{sigFd_, POLLIN, 0}, {doneFd_, POLLIN, 0}};
        // An EINTR goes on to check the results. Any other poll failure ends the watching without
        // a word.
        if (poll(p, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        // The done event is checked before the signal, so done() wins over a signal pending in the
        // same poll.
        if ((p[1].revents & POLLIN) != 0) {
            return;
        }
        if ((p[0].revents & POLLIN) == 0) {
            continue;
        }
        signalfd_siginfo info{};
        if (::read(sigFd_, &info, sizeof info) != sizeof info) {
            continue;
        }
        // A second signal exits with 130, whichever of the two came; it uses only write and _exit,
        // so no destructor or exit handler runs.
        if (++seen > 1) {
            static const char kMsg[] = "\ngwtest: stopped at once\n";
            [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
            _exit(130);
        }
        if (stopping != nullptr) {
            [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, stopping, std::strlen(stopping));
        }
        // stop runs on this watcher thread, not the main one, so it must be callable from another
        // thread.
        stop();
    }
}

} // namespace station::cli
