// The report as text for a terminal: the summary, the stations side by
// side and one unit's history.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>

#include "report/report.h"
#include "report/spc.h"
#include "text/text.h"

namespace station::report {

namespace {

// Declared with the printf format attribute, so the compiler checks each call's arguments against
// its format string as it would for printf.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char small[256];
    va_list again;
    // The first vsnprintf consumes the argument list, so a copy is kept for the second pass that a
    // long text needs; both lists are ended on every path.
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    std::string out;
    // A negative count is a formatting error, and the result is then an empty string rather than
    // partial text.
    if (n < 0) {
        va_end(again);
        return out;
    }
    // Most texts fit the 256-byte stack buffer and cost one pass; vsnprintf returns the length the
    // whole text would take, so a single retry always suffices.
    if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        // One byte more for the NUL that vsnprintf writes, then cut back to n: a 300-character
        // result is written into 301 bytes and returned as 300.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

// A ratio as a percentage with one decimal: 0.9876 gives "98.8 %".
std::string percent(double r) { return format("%.1f %%", r * 100); }

// Text from the records that ends up on a terminal: control characters shown
// as \xNN, so a stored reply cannot move the cursor or change colours.
std::string printable(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        // Bytes of 0x80 and above are kept as they are, so UTF-8 passes through whole; only the
        // ASCII controls (tab and newline included) and DEL are escaped, an escape byte becoming
        // the four characters \x1b.
        if (c < 0x20 || c == 0x7f) {
            out += format("\\x%02x", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The report is read on an 80-column terminal as often as in a file.
constexpr int kColumns = 80;

// `text` after `lead` on one line, or broken at blanks into lines of at most
// 80 columns, the further ones indented by `indent` blanks; with a newline.
std::string hanging(const std::string &lead, const std::string &text, int indent)
{
    // The room is measured from the wider of lead and indent and is the same for every line, so
    // neither the first line nor a continued one passes 80 columns.
    const int room = kColumns - std::max(displayWidth(lead), indent);
    std::string out;
    for (const std::string &line : wrapText(text, room)) {
        // wrapText always returns at least one line, so empty text still gives the lead alone and
        // a newline.
        if (out.empty()) {
            out = lead;
        } else {
            out += '\n';
            out.append(static_cast<size_t>(indent), ' ');
        }
        out += line;
    }
    out += '\n';
    return out;
}

// `head` and the items after it, separated by commas, as many to a line as
// 80 columns hold; an item is never broken ("modem-at 19.01 s").
std::string packed(const std::string &head, const std::vector<std::string> &items)
{
    std::string out = head;
    int width = displayWidth(head);
    for (size_t i = 0; i < items.size(); ++i) {
        // The comma belongs to the item, so it is measured with it and never starts a line on its
        // own; the last item has none.
        const std::string item = items[i] + (i + 1 < items.size() ? "," : "");
        const int itemWidth = displayWidth(item);
        // A break needs more than the head on the line (width above 2), so an item too wide for 80
        // columns after a short head stays put instead of leaving an empty line; a continued line
        // starts with one blank, and the item's own blank makes two.
        if (width + 1 + itemWidth > kColumns && width > 2) {
            out += "\n ";
            width = 1;
        }
        out += ' ';
        out += item;
        width += 1 + itemWidth;
    }
    out += '\n';
    return out;
}

std::string testTable(const std::vector<TestFigures> &tests, const char *indent)
{
    // Header and rows use the same widths, so the columns line up as long as a name fits its 16
    // columns; the code is printed as four hex digits.
    std::string out = format("%s%-16s %-6s %5s %6s %6s %9s %9s %9s\n", indent, "test", "code", "runs", "passed",
                             "failed", "pass rate", "median", "longest");
    for (const TestFigures &t : tests) {
        out += format("%s%-16s 0x%04x %5d %6d %6d %9s %9s %9s\n", indent, printable(t.name).c_str(), t.code, t.attempts,
                      t.passed, t.failed, percent(t.passRate).c_str(), seconds(t.medianMs, 2).c_str(),
                      seconds(static_cast<double>(t.longestMs), 2).c_str());
    }
    return out;
}

// "stopped at the start gate, neither pass nor fail: 3 runs" and under it
// "  1 held, 2 attempts-exhausted"; "" when none was.
std::string gateLine(const GateFigures &gate)
{
    // An empty string lets formatSummary append the gate line unconditionally.
    if (gate.total() == 0) {
        return "";
    }
    std::vector<std::string> items;
    // Only the reasons with a count above zero are listed, in this fixed order; the head is a
    // single blank, so the first item never moves to a new line.
    for (const auto &[count, name] :
         {std::pair{gate.held, "held"}, std::pair{gate.scrapped, "scrapped"},
          std::pair{gate.attemptsExhausted, "attempts-exhausted"}, std::pair{gate.goldenDue, "golden-due"}}) {
        if (count > 0) {
            items.push_back(format("%d %s", count, name));
        }
    }
    return format("stopped at the start gate, neither pass nor fail: %d run%s\n", gate.total(),
                  gate.total() == 1 ? "" : "s") +
           packed(" ", items);
}

// "golden units: 3 runs, 2 passed; last GW00000001 at st1 2026-12-17 08:00:
// pass"; "" when none ran.
std::string goldenLine(const GoldenFigures &golden)
{
    if (golden.runs == 0) {
        return "";
    }
    const RunRow &last = golden.last;
    // A started time of 16 characters or more is taken as ISO 8601 and shown as its date, a blank
    // and the hours and minutes, without the T, the seconds or the zone; a shorter one is shown as
    // stored.
    const std::string when =
        last.started.size() >= 16 ? last.started.substr(0, 10) + " " + last.started.substr(11, 5) : last.started;
    return hanging("",
                   format("golden units: %d run%s, %d passed; last %s at %s %s: %s", golden.runs,
                          golden.runs == 1 ? "" : "s", golden.passed,
                          printable(last.serial.empty() ? last.mac : last.serial).c_str(),
                          printable(last.station).c_str(), when.c_str(),
                          last.outcome.empty() ? "unfinished" : printable(last.outcome).c_str()),
                   2);
}

} // namespace

std::string formatStationTable(const std::vector<StationSummary> &stations)
{
    // The column is as wide as the longest station name, at least the seven of its header and at
    // most 40, so one very long name cannot push the figures off the terminal; a longer name
    // overflows its column.
    size_t width = 7; // "station"
    for (const StationSummary &st : stations) {
        width = std::max(width, printable(st.station).size());
    }
    const int w = static_cast<int>(std::min<size_t>(width, 40));
    std::string out =
        format("%-*s %5s %10s %5s %10s %9s\n", w, "station", "runs", "unfinished", "units", "first pass", "yield");
    for (const StationSummary &st : stations) {
        const Summary &s = st.summary;
        out += format("%-*s %5d %10d %5d %10d %9s\n", w, printable(st.station).c_str(), s.runs, s.unfinishedRuns,
                      s.units, s.firstPassUnits, percent(s.firstPassYield).c_str());
    }
    return out;
}

std::string formatSummary(const Summary &s)
{
    std::string out;
    std::string selection;
    // The selection is spelt once and used in both the empty-records line and the runs line, so
    // "no runs" says which filter found nothing.
    if (!s.filter.since.empty()) {
        selection += " since " + s.filter.since;
    }
    if (!s.filter.until.empty()) {
        selection += " until " + s.filter.until;
    }
    if (!s.filter.model.empty()) {
        selection += " of model " + s.filter.model;
    }
    if (s.runs == 0) {
        return "no runs in the records" + selection + "\n";
    }
    out += format("runs%s: %d", selection.c_str(), s.runs);
    if (s.unfinishedRuns > 0) {
        out += format(" (%d unfinished)", s.unfinishedRuns);
    }
    if (s.runsWithoutUnit > 0) {
        out += format(", %d without a MAC (the gateway never answered it)", s.runsWithoutUnit);
    }
    out += "\n";
    out += format("units tested: %d, first-pass yield: %s (%d of %d)\n", s.units, percent(s.firstPassYield).c_str(),
                  s.firstPassUnits, s.units);
    out += format("final yield: %s (%d of %d), retested: %s (%d unit%s)\n", percent(s.finalYield).c_str(),
                  s.finalPassUnits, s.units, percent(s.retestRate).c_str(), s.retestedUnits,
                  s.retestedUnits == 1 ? "" : "s");
    out += gateLine(s.gate);
    out += goldenLine(s.golden);

    out += '\n'; // piece by piece: GCC 12 takes "\n" + a temporary for an overlapping copy (-Wrestrict)
    out += format("%-10s %5s %10s %9s %5s %6s %9s %10s\n", "model", "units", "first pass", "yield", "runs", "passed",
                  "pass rate", "median run");
    for (const ModelFigures &m : s.models) {
        out += format("%-10s %5d %10d %9s %5d %6d %9s %10s\n", printable(m.model).c_str(), m.units, m.firstPassUnits,
                      percent(m.firstPassYield).c_str(), m.runs, m.runsPassed, percent(m.passRate).c_str(),
                      seconds(m.medianRunMs, 2).c_str());
    }

    out += '\n';
    out += testTable(s.tests, "");
    // The per-model tables are added only for two models or more; with one they would repeat the
    // table above.
    if (s.models.size() > 1) {
        for (const ModelFigures &m : s.models) {
            if (!m.tests.empty()) {
                out += '\n';
                out += printable(m.model) + ":\n" + testTable(m.tests, "  ");
            }
        }
    }

    std::vector<std::string> items;
    for (const TestFigures &t : s.slowest) {
        items.push_back(printable(t.name) + " " + seconds(t.medianMs, 2));
    }
    out += '\n';
    out += packed("slowest tests (median):", items);
    items.clear();
    for (const TestFigures &t : s.mostFailing) {
        // The attempts guard keeps a test with no attempts at 0 % instead of dividing by zero.
        items.push_back(format("%s %d of %d (%s)", printable(t.name).c_str(), t.failed, t.attempts,
                               percent(t.attempts > 0 ? static_cast<double>(t.failed) / t.attempts : 0).c_str()));
    }
    // An empty list prints as "none", so the heading never ends bare.
    out += packed("most failing tests:", items.empty() ? std::vector<std::string>{"none"} : items);
    return out;
}

std::string formatHistory(const UnitHistory &h)
{
    // A unit is named by its MAC, or by its serial number when the history has no MAC; only the
    // serial passes through printable.
    const std::string unit = h.mac.empty() ? "serial " + printable(h.serial) : h.mac;
    if (h.runs.empty()) {
        return "no runs of " + unit + " in the records\n";
    }
    std::string out = format("%s: %zu run%s\n", unit.c_str(), h.runs.size(), h.runs.size() == 1 ? "" : "s");
    for (const UnitRun &u : h.runs) {
        const RunRow &r = u.run;
        // A label, when present, goes in brackets after host and port; a run with no finish time
        // is reported as never finished in place of an outcome.
        out += format("\nrun %s, station %s, %s:%d%s, model %s\n  started %s, %s\n", printable(r.id).c_str(),
                      printable(r.station).c_str(), printable(r.host).c_str(), r.port,
                      r.label.empty() ? "" : (" (" + printable(r.label) + ")").c_str(), printable(r.model).c_str(),
                      r.started.c_str(),
                      r.finished.empty() ? "never finished (the station stopped or died)"
                                         : ("finished " + r.finished + ": " + printable(r.outcome)).c_str());
        // The golden and MES notes share one line, joined by a semicolon only when both are
        // present.
        if (r.golden || !r.mesAction.empty()) {
            out += "  ";
            out += r.golden ? "a golden unit (proving the station)" : "";
            out += r.golden && !r.mesAction.empty() ? "; " : "";
            out += r.mesAction.empty() ? "" : "the MES said " + printable(r.mesAction);
            out += "\n";
        }
        // The unit line appears whenever the run has a serial, and shows the MAC only when the
        // history is keyed by serial, since a MAC key is already in the heading.
        if (!r.serial.empty() || (h.mac.empty() && !r.mac.empty())) {
            out += "  unit";
            out += r.mac.empty() ? "" : " MAC " + r.mac;
            out += r.serial.empty() ? "" : " serial " + printable(r.serial);
            out += "\n";
        }
        // One line per result: name, code, attempt number, outcome and duration in seconds, then
        // whichever of data text, operator answer, answer time and hint it has; the hint is shown
        // only for an outcome other than pass.
        for (const ResultRow &t : u.results) {
            out += format("  %-16s 0x%04x #%d %-15s %8.2f s", printable(t.name).c_str(), t.code, t.attempt,
                          printable(t.outcome).c_str(), static_cast<double>(t.durationMs) / 1000);
            if (!t.dataText.empty()) {
                out += "  " + printable(t.dataText);
            }
            if (t.operatorAnswer) {
                out += format("  operator: %s", printable(*t.operatorAnswer).c_str());
                if (t.operatorMs) {
                    out += format(" after %.1f s", static_cast<double>(*t.operatorMs) / 1000);
                }
            }
            if (t.outcome != "pass" && !t.hint.empty()) {
                out += "  (" + printable(t.hint) + ")";
            }
            out += "\n";
        }
    }
    return out;
}

std::string formatDuplicates(const std::vector<records::Duplicate> &duplicates)
{
    // A board refused as a duplicate did not ship: it is left out, and the
    // reader who saw it refused is told why it is not listed.
    constexpr const char *kAmong = "among the runs not refused as duplicates";
    if (duplicates.empty()) {
        return format("no duplicates %s: every MAC has one serial number, every serial number one MAC\n", kAmong);
    }
    std::string out = format("%zu duplicate%s %s\n", duplicates.size(), duplicates.size() == 1 ? "" : "s", kAmong);
    for (const records::Duplicate &d : duplicates) {
        // A MAC duplicate lists the serial numbers found under it, a serial duplicate the MACs;
        // each row starts with the other key of the pair, then station, start time, run and
        // outcome.
        out += d.byMac ? format("\nMAC %s under %zu serial numbers:\n", d.key.c_str(), d.units.size())
                       : format("\nserial %s on %zu MACs:\n", printable(d.key).c_str(), d.units.size());
        for (const RunRow &r : d.units) {
            out += format("  %-20s station %s, %s, run %s: %s\n", (d.byMac ? printable(r.serial) : r.mac).c_str(),
                          printable(r.station).c_str(), r.started.c_str(), printable(r.id).c_str(),
                          r.outcome.empty() ? "unfinished" : printable(r.outcome).c_str());
        }
    }
    return out;
}

std::string formatPareto(const Summary &summary)
{
    // With no failures both tables are skipped and the report says so in one line.
    if (summary.failures == 0) {
        return "failures: none\n";
    }
    constexpr size_t kBars = 10;
    std::string out =
        format("failures: %d (attempts that failed, went unanswered or lost the connection)\n", summary.failures);
    // The key last: a hint is a sentence, and a column of them would push
    // the figures off an 80-column terminal.
    const auto bars = [&](const char *title, const std::vector<ParetoBar> &list) {
        out += format("  %8s %8s %11s  %s\n", "failures", "share", "cumulative", title);
        // At most kBars (10) rows per table; the rest are counted in one line below it.
        for (size_t i = 0; i < list.size() && i < kBars; ++i) {
            // A long hint goes on under itself, the figures' column clear.
            const std::string figures = format("  %8d %8s %11s  ", list[i].failures, percent(list[i].share).c_str(),
                                               percent(list[i].cumulative).c_str());
            // The continuation indent is the figures' own width, 33 columns, so a wrapped key
            // stays in its column with 47 columns per line.
            out += hanging(figures, printable(list[i].key), displayWidth(figures));
        }
        if (list.size() > kBars) {
            out += format("  (%zu more)\n", list.size() - kBars);
        }
    };
    // The same layout serves both tables: failures by test first, then by hint, each under its own
    // header.
    bars("test", summary.failuresByTest);
    bars("hint", summary.failuresByHint);
    return out;
}

std::string formatSpc(const std::vector<SpcChart> &charts)
{
    int flagged = 0;
    int unjudged = 0;
    std::string out;
    for (const SpcChart &c : charts) {
        // A chart whose baseline had too few points is counted for the heading but not shown; a
        // chart without flags is counted only in the series total.
        if (!c.baseline.known) {
            ++unjudged;
            continue;
        }
        if (c.flags.empty()) {
            continue;
        }
        ++flagged;
        const bool duration = c.measure == "duration";
        // Durations are held in milliseconds and shown in seconds with three decimals (1234 gives
        // "1.234 s"); a data field's value is shown with %g as a plain number.
        const auto value = [&](double v) { return duration ? format("%.3f s", v / 1000) : format("%g", v); };
        out += format("\n%s %s %s, %s: %zu units\n", printable(c.model).c_str(), printable(c.test).c_str(),
                      c.measure.c_str(), c.station.empty() ? "the line" : ("station " + printable(c.station)).c_str(),
                      c.points.size());
        // The period on one line, the figures under it.
        out += hanging(
            "  ",
            format("baseline: %d units from %s to %s", c.baseline.units, c.baselineFrom.c_str(), c.baselineTo.c_str()),
            4);
        out += hanging("    ",
                       format("centre %s, sigma %s; a shift that matters: %s", value(c.baseline.center).c_str(),
                              value(c.baseline.sigma).c_str(), value(c.minShift).c_str()),
                       4);
        // A station that stands out makes the line's chart flag at each of
        // its units: the first few say it, the station comparison says why.
        constexpr size_t kFlagsShown = 5;
        for (size_t i = 0; i < c.flags.size() && i < kFlagsShown; ++i) {
            const SpcSignal &f = c.flags[i];
            // A flag's index is a position in the chart's points, which also gives the run and
            // station shown with it.
            const SpcPoint &p = c.points[f.index];
            // What drifted and where on one line, when and which run under it.
            out += hanging("  ",
                           format("drifting %s from unit %zu: %s (%s) at station %s", f.direction > 0 ? "up" : "down",
                                  f.index, value(p.value).c_str(), std::string(spcRuleName(f.rule)).c_str(),
                                  printable(std::string(p.station())).c_str()),
                           4);
            out += hanging(
                "    ",
                format("%s, run %s", std::string(p.started()).c_str(), printable(std::string(p.runId())).c_str()), 4);
        }
        if (c.flags.size() > kFlagsShown) {
            out += format("  and %zu more flags (--json lists them all)\n", c.flags.size() - kFlagsShown);
        }
    }
    // The heading is built after the loop, when the flagged and unbaselined counts are known, and
    // goes before the chart blocks, each of which starts with its own blank line.
    std::string head = format("control charts: %zu series, %d flagged", charts.size(), flagged);
    if (unjudged > 0) {
        head += format(", %d with fewer than %d units to set a baseline", unjudged, kBaselineMinimum);
    }
    return head + "\n" + out;
}

std::string formatStationComparison(const std::vector<StationComparison> &comparisons)
{
    std::set<std::string> stations;
    std::string out;
    int standOut = 0;
    for (const StationComparison &cmp : comparisons) {
        double others = 0;
        for (const StationFigures &f : cmp.stations) {
            // Every station seen in any comparison counts for the heading, whether or not it
            // stands out.
            stations.insert(f.station);
            if (!f.standsOut) {
                continue;
            }
            ++standOut;
            // The others' median is recovered from vsOthers, which is median / others - 1: a
            // median of 1200 ms and a vsOthers of 0.2 give 1000 ms; all three figures are
            // milliseconds printed as seconds.
            others = f.median / (1 + f.vsOthers);
            // Which station and its figures on one line, how far off under it.
            out += hanging("  ",
                           format("%s %s: station %s takes %.3f s (spread %.3f s)", printable(cmp.model).c_str(),
                                  printable(cmp.test).c_str(), printable(f.station).c_str(), f.median / 1000,
                                  f.spread / 1000),
                           4);
            out += hanging("    ",
                           format("%.0f %% %s than the others' %.3f s", std::fabs(f.vsOthers) * 100,
                                  f.vsOthers > 0 ? "slower" : "faster", others / 1000),
                           4);
        }
    }
    if (comparisons.empty()) {
        return "stations compared: none (no test ran on two stations)\n";
    }
    // kStationOff of 0.20 is printed as "20 %".
    return format("stations compared: %zu tests on %zu stations, %d standing out by %.0f %% or more\n",
                  comparisons.size(), stations.size(), standOut, kStationOff * 100) +
           out;
}

} // namespace station::report

namespace station::report {

std::string formatOutbox(const std::vector<records::OutboxItem> &items)
{
    if (items.empty()) {
        return "outbox: nothing waiting, on its way, refused or uncertain\n";
    }
    // std::map keeps the states in name order, so the counts always appear in the same order.
    std::map<std::string, int> byState;
    for (const records::OutboxItem &item : items) {
        ++byState[item.state];
    }
    std::string counts;
    for (const auto &[state, n] : byState) {
        counts += format("%s%d %s", counts.empty() ? "" : ", ", n, printable(state).c_str());
    }
    std::string out =
        format("outbox: %zu item%s not delivered (%s)\n", items.size(), items.size() == 1 ? "" : "s", counts.c_str());
    out += format("%6s  %-5s  %-9s  %8s  %-24s  %s\n", "id", "kind", "state", "attempts", "created", "run");
    for (const records::OutboxItem &item : items) {
        // The id is cast to long long to match %lld whatever integer type holds it.
        out += format("%6lld  %-5s  %-9s  %8d  %-24s  %s\n", static_cast<long long>(item.id),
                      printable(item.kind).c_str(), printable(item.state).c_str(), item.attempts,
                      printable(item.created).c_str(), printable(item.runId).c_str());
        // Why it is not delivered, under its row: a printer's or a MES's
        // words are a sentence.
        if (!item.error.empty()) {
            // Eight blanks put the error under the kind column, clear of the id.
            out += hanging("        ", printable(item.error), 8);
        }
    }
    return out;
}

} // namespace station::report
