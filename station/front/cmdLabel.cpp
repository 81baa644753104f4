// gwtest label: a unit's label again, printed at a person's word or written
// as SVG to look at. Only for a unit whose latest run proves it good, and
// every print is recorded with who asked and why.
#include <array>
#include <cstdio>

#include "front/commands.h"
#include "front/session.h"
#include "input/input.h"
#include "label/printQueue.h"
#include "records/loader.h"
#include "records/mesEvents.h"
#include "records/outbox.h"
#include "records/reader.h"
#include "text/text.h"

namespace station::cli {

namespace {

// The printer could not take the label.
constexpr int kExitPrinter = 69;

// Filled by the command's options, then by applyConfigFile through the settings table in label.
// session carries what sessionLabels and latestRun read.
struct LabelArgs {
    std::string serial;
    int copies = 1;
    std::string reason;
    bool preview = false;
    // Checked with validOperatorId only when it is given. It is stored with the print and its
    // event.
    std::string operatorId;
    std::string config;
    SessionArgs session; // records, printer, layout, template
};

// The unit's latest run in the records, with its results; false with why.
bool latestRun(const std::string &dir, const std::string &serial, records::RunState &run, std::string &error)
{
    // Tested before loading, so that a missing records.db gets its own message instead of a load
    // error.
    if (!records::haveRecords(dir)) {
        error = "no records in " + dir;
        return false;
    }
    // Only this serial's runs and results are loaded. The latest run is then chosen here, not by
    // the loader.
    records::Filter filter;
    filter.serial = serial;
    records::Rows rows;
    if (!records::loadSqlite(dir, filter, rows, error)) {
        return false;
    }
    const records::RunRow *latest = nullptr;
    for (const records::RunRow &r : rows.runs) {
        // The strict > keeps the first row seen when two runs have equal started values.
        if (latest == nullptr || r.started > latest->started) {
            latest = &r;
        }
    }
    if (latest == nullptr) {
        error = "no run of the unit " + serial + " in " + dir;
        return false;
    }
    // Only the chosen run's results are kept. Each ResultRow is copied into the ResultRow base of
    // a fresh ResultRec, so ResultRec's own members keep their defaults.
    run.row = *latest;
    for (const records::ResultRow &r : rows.results) {
        if (r.runId == latest->id) {
            records::ResultRec rec;
            static_cast<records::ResultRow &>(rec) = r;
            run.results.push_back(std::move(rec));
        }
    }
    return true;
}

// Runs in a fixed order: settings and checks, the latest run and its verdict, then either the SVG
// or render, send and record. Every usage error is gathered before the records are read. A print
// is recorded only after the printer has taken it.
int label(LabelArgs &args, const CLI::App &cmd)
{
    std::vector<std::string> errors;
    if (!args.config.empty()) {
        // The keys a config file may set. The copies limits 1 and 10 match the --copies range.
        const std::array<ConfigSetting, 7> settings{{
            {"records", "--records", &args.session.records},
            {"operator_id", "--operator-id", &args.operatorId},
            {"label.printer", "--printer", &args.session.printer},
            {"label.layout", "--label-layout", &args.session.labelLayout},
            {"label.zpl_template", "--zpl-template", &args.session.zplTemplate},
            {"label.copies", "--copies", &args.copies, 1, 10},
            {"mes.url", "--mes", &args.session.mesUrl},
        }};
        applyConfigFile(args.config, cmd, settings, errors);
    }
    std::string error;
    if (!args.operatorId.empty() && !validOperatorId(args.operatorId, error)) {
        errors.push_back("--operator-id: " + error);
    }
    SessionLabels labels;
    if (errors.empty()) {
        // A preview needs only the layout. A real print needs a printer, and sessionLabels loads
        // both the layout and the printer.
        if (args.preview) {
            if (args.session.labelLayout.empty()) {
                errors.push_back("--preview needs the label's layout: give --label-layout");
            } else {
                label::loadLayout(args.session.labelLayout, labels.layout, errors);
            }
        } else if (args.session.printer.empty()) {
            errors.push_back("no printer: give --printer (or printer in [label]), or --preview to see the label");
        } else {
            sessionLabels(args.session, labels, errors);
        }
    }
    // All gathered errors are printed, one per line, and the command ends with the usage status
    // before any records are opened.
    if (!errors.empty()) {
        for (const std::string &line : errors) {
            std::fprintf(stderr, "gwtest: %s\n", line.c_str());
        }
        return kExitUsage;
    }

    records::RunState run;
    if (!latestRun(args.session.records, args.serial, run, error)) {
        std::fprintf(stderr, "gwtest: %s\n", error.c_str());
        return kExitFail;
    }
    // provesUnit alone decides whether a label may be made. An empty outcome is reported as a run
    // that has not ended.
    if (!records::provesUnit(run.row)) {
        const std::string ended = run.row.outcome.empty() ? "has not ended" : "ended " + run.row.outcome;
        std::fprintf(stderr,
                     "gwtest: no label for %s: its latest run (%s at %s, %s) %s; a label is only for a unit whose "
                     "latest run passed\n",
                     args.serial.c_str(), run.row.id.c_str(), run.row.station.c_str(), run.row.started.c_str(),
                     ended.c_str());
        return kExitFail;
    }
    records::LabelJob job = records::labelJobOf(run, args.copies);
    if (args.preview) {
        // Returns before the outbox is opened, so a preview is neither recorded nor counted as a
        // print.
        const std::string svg = label::toSvg(labels.layout, label::valuesOf(job));
        std::fwrite(svg.data(), 1, svg.size(), stdout);
        return kExitPass;
    }

    records::Outbox outbox(args.session.records);
    if (!outbox.open()) {
        std::fprintf(stderr, "gwtest: %s\n", outbox.error().c_str());
        return kExitSoftware;
    }
    // Read before printing: if any earlier print of this serial exists, the job is marked as a
    // reprint. If the prints cannot be read, nothing is printed.
    const auto before = outbox.prints(args.serial);
    if (!before) {
        std::fprintf(stderr, "gwtest: cannot read the prints of %s: %s\n", args.serial.c_str(), outbox.error().c_str());
        return kExitSoftware;
    }
    job.reprint = !before->empty();
    job.reason = args.reason;
    job.operatorId = args.operatorId;
    std::string bytes;
    if (!label::render(labels.layout, labels.printer, job, bytes, error)) {
        std::fprintf(stderr, "gwtest: the label of %s cannot be made: %s\n", args.serial.c_str(), error.c_str());
        return kExitSoftware;
    }
    // ZPL printers get the rendered bytes through sendZpl. Other printers get them through
    // printPdf, with the title "label SERIAL" and the copy count.
    const bool sent = labels.printer.kind == label::Printer::Kind::kZpl
                          ? label::sendZpl(labels.printer, bytes, 10000, error)
                          : label::printPdf(labels.printer, bytes, "label " + job.serial, job.copies, error);
    // A refused print leaves nothing in the records and exits with 69.
    if (!sent) {
        std::fprintf(stderr, "gwtest: the label of %s was not printed: %s\n", args.serial.c_str(), error.c_str());
        return kExitPrinter;
    }
    // Stamped with the current time, after the printer has taken the label.
    const records::PrintRecord print{job.runId,           job.station,          job.serial, job.mac,
                                     labels.printer.text, isoTime(unixMsNow()), job.copies, job.reprint,
                                     job.reason,          job.operatorId};
    // The MES hears of the print when the station sends its events next.
    const records::OutboxEvent event = records::labelPrintedEvent(print, args.session.mesUrl);
    // The event is passed only when an MES URL is set, and null otherwise. If recording fails, the
    // label already exists on paper but not in records.db, and the message says so.
    if (!outbox.recordPrint(print, args.session.mesUrl.empty() ? nullptr : &event)) {
        std::fprintf(stderr, "gwtest: the label of %s was printed, but records.db could not record it: %s\n",
                     args.serial.c_str(), outbox.error().c_str());
        return kExitSoftware;
    }
    // The suffix gives "1 copy" or "N copies".
    std::printf("label of %s (%s) %s on %s, %d cop%s\n", job.serial.c_str(), job.mac.c_str(),
                job.reprint ? "printed again" : "printed", label::printerName(labels.printer).c_str(), job.copies,
                job.copies == 1 ? "y" : "ies");
    return kExitPass;
}

} // namespace

void addLabelCommand(CLI::App &app, int &status)
{
    auto *cmd = app.add_subcommand("label", "print a unit's label again, or write it as SVG (--preview)");
    cmd->footer("The unit's latest run in the records must have passed. Every print is recorded with the person's "
                "id and the reason. Exit status: 0 printed (or previewed), 1 no label for this unit, 64 usage "
                "error or a bad layout, 69 the printer did not take the label, 70 the records could not be read "
                "or written.");
    // Static, because the callback runs after this function has returned and reads args then.
    static LabelArgs args;
    cmd->add_option("--serial", args.serial, "the unit's serial number")->required();
    cmd->add_option("--copies", args.copies, "copies to print")->check(CLI::Range(1, 10))->capture_default_str();
    cmd->add_option("--reason", args.reason, "why it is printed again (kept with the print)");
    cmd->add_flag("--preview", args.preview, "write the label as SVG on standard output; print nothing");
    cmd->add_option("--operator-id", args.operatorId, "the id of the person asking, kept with the print");
    cmd->add_option("--records", args.session.records, "directory of records.db")->capture_default_str();
    cmd->add_option("--printer", args.session.printer, "tcp://HOST[:PORT] (a ZPL printer) or cups://QUEUE");
    cmd->add_option("--label-layout", args.session.labelLayout, "the label's layout (TOML)");
    cmd->add_option("--zpl-template", args.session.zplTemplate, "the line's own ZPL label, for a ZPL printer");
    cmd->add_option("--mes", args.session.mesUrl,
                    "the factory's MES: the print's event (label.printed) waits in the records for the station "
                    "to send it");
    cmd->add_option("--config", args.config, kConfigHelp);
    cmd->callback([&status, cmd] { status = label(args, *cmd); });
}

} // namespace station::cli
