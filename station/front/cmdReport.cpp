// gwtest report: figures over the station's records, or one unit's history.
#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>

#include "front/commands.h"
#include "front/lineOptions.h"
#include "input/input.h"
#include "line/baselines.h"
#include "line/connection.h"
#include "line/loader.h"
#include "profile/profile.h"
#include "records/baselines.h"
#include "records/loader.h"
#include "records/outbox.h"
#include "records/reader.h"
#include "report/report.h"
#include "report/spc.h"

namespace station::cli {

namespace {

// The options as CLI11 fills them. The strings stay raw until filterOf and chartSettingsOf parse
// them, and an empty one means the option was not given.
struct ReportArgs {
    // Relative to the working directory, as the help's ./records says.
    std::string records = "records";
    std::string since;
    std::string until;
    std::string model;
    std::string mac;
    std::string serial;
    bool duplicates = false;
    bool spc = false;
    std::string test;    // --spc: one test's charts
    std::string profile; // --spc: the shift that matters, from its [spc]
    // --spc: the baseline frozen to the units tested in [from, to)
    std::string baselineFrom;
    std::string baselineTo;
    bool json = false;
    std::string db; // the line's database: every station's records
    bool outbox = false;
};

// Which runs: --since, --model, --mac and --serial. 0, or the exit status.
int filterOf(const ReportArgs &args, records::Filter &filter)
{
    std::string error;
    // An empty --since leaves the filter without a lower bound; parseSince writes the parsed time
    // into filter.since or explains in error.
    if (!args.since.empty() && !parseSince(args.since, filter.since, error)) {
        std::fprintf(stderr, "gwtest report: %s\n", error.c_str());
        return kExitUsage;
    }
    if (!args.until.empty() && !parseSince(args.until, filter.until, error)) {
        // parseSince's message is reused for --until by keeping everything from its first colon
        // on, so the option's name at its head is replaced by --until.
        std::fprintf(stderr, "gwtest report: --until%s\n", error.substr(error.find(':')).c_str());
        return kExitUsage;
    }
    if (!args.model.empty() && !parseModel(args.model, filter.model, error)) {
        std::fprintf(stderr, "gwtest report: --model: %s\n", error.c_str());
        return kExitUsage;
    }
    if (!args.mac.empty()) {
        // The normalised spelling goes into the filter, so any case or separator typed matches the
        // same unit.
        const auto mac = normaliseMac(args.mac);
        if (!mac) {
            std::fprintf(stderr,
                         "gwtest report: --mac: '%s' is not a MAC address; expected 12 hexadecimal digits, alone or "
                         "in pairs parted by colons or dashes (02:47:57:04:04:00)\n",
                         args.mac.c_str());
            return kExitUsage;
        }
        filter.mac = *mac;
    }
    if (!args.serial.empty()) {
        if (!validSerial(args.serial, error)) {
            std::fprintf(stderr, "gwtest report: --serial: %s\n", error.c_str());
            return kExitUsage;
        }
        // Kept as typed, once validSerial has accepted it.
        filter.serial = args.serial;
    }
    return 0;
}

// The charts' settings: --test, the profile's [spc], the baseline's period.
// 0, or the exit status.
int chartSettingsOf(const ReportArgs &args, report::SpcSettings &spc)
{
    std::string error;
    if (!args.test.empty()) {
        // parseTest yields the catalogue's entry or nullptr; the help allows a short name or a
        // code.
        const catalogue::Test *test = parseTest(args.test, error);
        if (test == nullptr) {
            std::fprintf(stderr, "gwtest report: --test: %s\n", error.c_str());
            return kExitUsage;
        }
        // Stored by the catalogue's name, so a code and a short name select the same charts.
        spc.test = std::string(test->name);
    }
    // The profile is read only for --spc. Without --profile, spc keeps SpcSettings' own defaults;
    // a GWTEST_PROFILE in the environment is ignored when --spc is absent.
    if (args.spc && !args.profile.empty()) {
        std::vector<std::string> errors;
        const auto profile = loadProfile(args.profile, errors);
        if (!profile) {
            for (const std::string &line : errors) {
                std::fprintf(stderr, "gwtest report: %s\n", line.c_str());
            }
            return kExitUsage;
        }
        // spcSettingsOf replaces the whole struct, so the test chosen by --test is saved here and
        // put back after.
        const std::string test = spc.test;
        spc = spcSettingsOf(*profile);
        spc.test = test;
    }
    // Both bounds go through one loop of (raw text, parsed destination, option name) pointers, so
    // each gets the same parsing and message.
    for (const auto &[text, iso, name] : {std::tuple{&args.baselineFrom, &spc.baselineFrom, "--baseline-from"},
                                          std::tuple{&args.baselineTo, &spc.baselineTo, "--baseline-to"}}) {
        if (!text->empty() && !parseSince(*text, *iso, error)) {
            // rfind at position 0 is a prefix test; 9 is the length of "--since: ".
            if (error.rfind("--since: ", 0) == 0) {
                error.erase(0, 9); // said of this option, not --since
            }
            std::fprintf(stderr, "gwtest report: %s: %s\n", name, error.c_str());
            return kExitUsage;
        }
    }
    // Checked only when both bounds are given. The parsed strings are compared as text, and an end
    // equal to the start is refused as well as an earlier one.
    if (!spc.baselineFrom.empty() && !spc.baselineTo.empty() && spc.baselineTo <= spc.baselineFrom) {
        // The message quotes the dates as typed, not their parsed form.
        std::fprintf(stderr,
                     "gwtest report: the baseline ends (--baseline-to %s) before it begins (--baseline-from %s)\n",
                     args.baselineTo.c_str(), args.baselineFrom.c_str());
        return kExitUsage;
    }
    return 0;
}

// A period asked for is kept where the report reads (the station's records,
// or the line's database with --db), so that the next report and the page
// judge against it too; without one, the one kept is used. 0, or the exit
// status.
int keepOrLoadBaseline(const ReportArgs &args, const records::Filter &filter, report::SpcSettings &spc)
{
    std::string error;
    // A single bound is enough to count as asking for a period.
    const bool asked = !spc.baselineFrom.empty() || !spc.baselineTo.empty();
    // An empty model or test here is the period for every model or every test, as the messages
    // below say.
    const records::FrozenBaseline period{filter.model, spc.test, spc.baselineFrom, spc.baselineTo, ""};
    // Four cases: the records directory or, with --db, the line's database; keep the asked period,
    // or else load every kept one into spc.frozen. Keeping a period does not load the others.
    const bool done = args.db.empty() ? (asked ? records::keepBaseline(args.records, period, error)
                                               : records::loadBaselines(args.records, spc.frozen, error))
                                      : (asked ? line::keepLineBaseline(args.db, period, error)
                                               : line::loadLineBaselines(args.db, spc.frozen, error));
    if (!done) {
        std::fprintf(stderr, "gwtest report: %s\n", error.c_str());
        // A store that fails is a software error (70), not a usage error.
        return kExitSoftware;
    }
    const char *model = filter.model.empty() ? "every model" : filter.model.c_str();
    const char *test = spc.test.empty() ? "every test" : spc.test.c_str();
    // Only keeping a period is announced; loading is silent.
    if (asked && args.db.empty()) {
        std::fprintf(stderr, "gwtest report: the baseline of %s, %s is kept in %s/records.db\n", model, test,
                     args.records.c_str());
    } else if (asked) {
        std::fprintf(stderr, "gwtest report: the baseline of %s, %s is kept in line database %s\n", model, test,
                     line::redactedUrl(args.db).c_str());
    }
    return 0;
}

// What the options ask for, of the rows read.
std::string reportOf(const ReportArgs &args, const records::Filter &filter, const records::Rows &rows,
                     const report::SpcSettings &spc)
{
    // One mode is chosen, in this order: duplicates, charts, one unit's history, the line, the
    // station's summary. --db can combine with the first three, which then cover the line's rows.
    if (args.duplicates) {
        // Only the runs are searched, which is why report() leaves results unread for this mode.
        const auto duplicates = records::findDuplicates(rows.runs);
        return args.json ? report::duplicatesJson(duplicates) : report::formatDuplicates(duplicates);
    }
    if (args.spc) {
        // The figures with yield done right, and the control charts.
        const auto [summary, charts] = report::summariseWithCharts(rows, filter, spc);
        const auto stations = report::compareStations(charts);
        // JSON adds two arrays to the summary object. Text gives four sections (summary, Pareto,
        // charts, station comparison) parted by blank lines.
        return args.json
                   ? report::summaryJson(summary, {{"spc", report::spcArray(charts)},
                                                   {"station_comparison", report::stationComparisonArray(stations)}})
                   : report::formatSummary(summary) + "\n" + report::formatPareto(summary) + "\n" +
                         report::formatSpc(charts) + "\n" + report::formatStationComparison(stations);
    }
    if (!filter.mac.empty() || !filter.serial.empty()) {
        const auto history = report::unitHistory(rows, filter);
        return args.json ? report::historyJson(history) : report::formatHistory(history);
    }
    // formatLine takes the json flag itself and serves both outputs.
    if (!args.db.empty()) {
        return report::formatLine(rows, filter, args.json); // the line, then each station
    }
    const auto summary = report::summarise(rows, filter);
    return args.json ? report::summaryJson(summary) : report::formatSummary(summary);
}

// --outbox: the records' items not delivered, of every kind, oldest first.
int outboxReport(const ReportArgs &args)
{
    // An absent records directory is told apart from an outbox that cannot be opened; both exit
    // with 70.
    if (!records::haveRecords(args.records)) {
        std::fprintf(stderr, "gwtest report: no records in %s\n", args.records.c_str());
        return kExitSoftware;
    }
    records::Outbox outbox(args.records);
    if (!outbox.open()) {
        std::fprintf(stderr, "gwtest report: %s\n", outbox.error().c_str());
        return kExitSoftware;
    }
    std::vector<records::OutboxItem> items;
    // Label and MES items are read one kind after the other into one vector.
    for (const char *kind : {records::kLabelKind, records::kMesKind}) {
        const auto some = outbox.items(kind);
        // A kind that cannot be read ends the report; items gathered from the first kind are not
        // printed.
        if (!some) {
            std::fprintf(stderr, "gwtest report: the outbox cannot be read: %s\n", outbox.error().c_str());
            return kExitSoftware;
        }
        for (const records::OutboxItem &item : *some) {
            // Sent, printed and skipped items are done with.
            if (item.state == "waiting" || item.state == "sending" || item.state == "refused" ||
                item.state == "uncertain") {
                items.push_back(item);
            }
        }
    }
    // Sorting by id merges the two kinds into one sequence.
    std::sort(items.begin(), items.end(),
              [](const records::OutboxItem &a, const records::OutboxItem &b) { return a.id < b.id; });
    const std::string out = args.json ? report::outboxJson(items) : report::formatOutbox(items);
    // Written as returned, with no newline added.
    std::fwrite(out.data(), 1, out.size(), stdout);
    // An empty outbox still passes.
    return kExitPass;
}

int report(const ReportArgs &args)
{
    // --outbox needs neither the filter nor the charts' settings, and CLI11 keeps it apart from
    // --db.
    if (args.outbox) {
        return outboxReport(args);
    }
    records::Filter filter;
    report::SpcSettings spc;
    // Parsing and checking the filter come before any file is touched, so a usage error leaves the
    // records and the database alone.
    if (const int status = filterOf(args, filter); status != 0) {
        return status;
    }
    // Called even without --spc: --test and the baseline options are limited to --spc by CLI11,
    // and the profile is skipped inside.
    if (const int status = chartSettingsOf(args, spc); status != 0) {
        return status;
    }
    if (args.spc) {
        // A baseline period is kept before the rows are loaded, so this report already judges
        // against it.
        if (const int status = keepOrLoadBaseline(args, filter, spc); status != 0) {
            return status;
        }
    }
    // Duplicates are found among the runs alone; their results are not read.
    filter.results = !args.duplicates;
    // The figures and the charts read no result's words for people: only a
    // unit's history shows them.
    filter.resultDetail = !filter.mac.empty() || !filter.serial.empty();
    records::Rows rows;
    std::string error;
    // The line's loader reads every station's rows with the same filter.
    const bool loaded = args.db.empty() ? records::loadSqlite(args.records, filter, rows, error)
                                        : line::loadLine(args.db, filter, rows, error);
    if (!loaded) {
        std::fprintf(stderr, "gwtest report: %s\n", error.c_str());
        return kExitSoftware;
    }
    const std::string out = reportOf(args, filter, rows, spc);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return kExitPass;
}

} // namespace

// Registers the report subcommand. The callback writes report()'s exit status into status once
// CLI11 has parsed the line.
void addReportCommand(CLI::App &app, int &status)
{
    auto *cmd = app.add_subcommand(
        "report", "figures over the records: units tested, first-pass yield, pass rate and median "
                  "duration per test and per model, the slowest and the most failing tests; with "
                  "--mac or --serial one unit's history; --duplicates the MACs and serial numbers found on more "
                  "than one unit; --outbox what is still to be delivered; with --db every station of the line. "
                  "Golden units' runs are counted apart, and runs stopped at the start gate neither pass nor "
                  "fail.\nExit status: 0, 64 usage error, 70 the records could not be read.");
    // Static, so the options CLI11 binds to its fields, and the callback's call, still reach it
    // after this function returns.
    static ReportArgs args;
    // The --records option is kept so that --db can exclude it below.
    auto *records = cmd->add_option("--records", args.records, "the records directory (default: ./records)");
    cmd->add_option("--since", args.since, "only runs started on or after DATE (UTC): YYYY-MM-DD[THH:MM[:SS]]");
    cmd->add_option("--until", args.until, "only runs started before DATE (UTC), in the same form");
    cmd->add_option("--model", args.model, "only this model: " + std::string(catalogue::kModelList) + ", in any case");
    cmd->add_option("--mac", args.mac, "one unit's history: its MAC, any case, with or without colons");
    auto *serial = cmd->add_option("--serial", args.serial, "one unit's history: the serial number on its label");
    // --mac's option is looked up by name because its pointer was not kept.
    cmd->get_option("--mac")->excludes(serial);
    cmd->add_flag("--duplicates", args.duplicates,
                  "the MACs recorded under more than one serial number, and the serial numbers recorded with more "
                  "than one MAC (with --db: across the line)")
        ->excludes(serial)
        ->excludes("--mac");
    auto *spcFlag = cmd->add_flag("--spc", args.spc,
                                  "control charts of each test's duration and data, per model, for the line and per "
                                  "station: the tests whose series drift from their baseline");
    spcFlag->excludes(serial)->excludes("--mac")->excludes("--duplicates");
    // --test without --spc is refused by CLI11 as a usage error.
    cmd->add_option("--test", args.test, "with --spc: only this test (its short name or code)")->needs(spcFlag);
    // Unlike --test and the baseline options, --profile does not need --spc, so GWTEST_PROFILE can
    // be set for every report.
    cmd->add_option("--profile", args.profile,
                    "with --spc: the line's profile, whose [spc] sets the shift a flag needs (min_shift_percent, "
                    "default 2; min_shift_ms, default 20)")
        ->envname("GWTEST_PROFILE");
    cmd->add_option("--baseline-from", args.baselineFrom,
                    "with --spc: the baseline is the units tested from DATE (UTC, as --since) on, not the first 30")
        ->needs(spcFlag);
    // Either bound alone is a period to keep (see keepOrLoadBaseline).
    cmd->add_option("--baseline-to", args.baselineTo,
                    "with --spc: the baseline is the units tested before DATE (UTC, as --since), so that the limits "
                    "do not follow a drift that came later. Kept in the records for --model and --test (or every "
                    "model and test) and used from then on, by the reports and the station page; with --db kept in "
                    "the line's database, for every later report of the line")
        ->needs(spcFlag);
    // --outbox stands alone: it excludes every other mode, and --db below excludes it too.
    cmd->add_flag("--outbox", args.outbox,
                  "what the records' outbox has not delivered: labels and the MES's events waiting, on their way, "
                  "refused or uncertain (kind, run, created, state, attempts, error)")
        ->excludes(serial)
        ->excludes("--mac")
        ->excludes("--duplicates")
        ->excludes(spcFlag);
    cmd->add_flag("--json", args.json, "JSON instead of text");
    // With --db, --records cannot be given, so the station's own directory is not read.
    line::attachLineDatabase(cmd, args.db)->excludes(records)->excludes("--outbox");
    cmd->callback([&status] { status = report(args); });
}

} // namespace station::cli
