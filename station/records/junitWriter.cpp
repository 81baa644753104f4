// The writer of the JUnit files (see junitWriter.h): one file per batch,
// written at the batch's end or when the records close with a batch still
// open.
#include "records/junitWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include "catalogue.h"
#include "records/columns.h"
#include "records/files.h"
#include "records/paths.h"
#include "records/text.h"

namespace station {

// A hook called with the scratch path once the scratch file is written and synced, before it is
// linked in. It is empty unless something sets it, and then it is skipped.
std::function<void(const std::string &)> seams::junitScratchWritten;

// Builds the batch's file name by keeping ASCII letters, digits, '-', '_' and '.', and turning
// every other byte into '_'. A UTF-8 character therefore becomes one '_' per byte. A name that is
// empty or starts with '.' gets '_' put in front, so it is never empty or hidden. For example,
// "b/2 x" becomes "b_2_x" and ".." becomes "_..".
std::string junitFileName(const std::string &batchId)
{
    std::string out;
    for (char c : batchId) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        out += ok ? c : '_';
    }
    if (out.empty() || out[0] == '.') {
        out.insert(out.begin(), '_');
    }
    return out;
}

} // namespace station

namespace station::records {

namespace {

// record() queues a batch's XML when an update carries a batch. write() tries every queued file
// and keeps the failures for the next call. closing() queues each batch still in the book. Every
// file's content is read from the RunBook at the time it is queued.
class JunitWriter final : public RecordsWriter {
public:
    JunitWriter(std::string dir, const RunBook &book, Warnings &warnings)
        : dir_(std::move(dir)), book_(book), warnings_(warnings)
    {
    }

    void record(const RecordsUpdate &u) override
    {
        // Run and result updates are ignored, because the file is built from the book when the
        // batch comes.
        if (u.batch != nullptr) {
            queue(*u.batch);
        }
    }

    void write() override
    {
        // A failed file stays in the backlog and is retried on the next write(), with a warning
        // under the "junit" key. Once a file is written, that warning is recovered.
        backlog_.drain([this](const std::pair<std::string, std::string> &file) {
            std::string err = writeJunit(file.first, file.second);
            if (!err.empty()) {
                warnings_.say("junit", "records: " + err + "; trying again with the next event; testing goes on");
                return Tried::kLater;
            }
            warnings_.recovered("junit", "records: JUnit file written again");
            return Tried::kWritten;
        });
    }

    // Batches the engine never closed (the station is stopping): their
    // JUnit file all the same, with what ran.
    void closing() override
    {
        for (const auto &[id, batch] : book_.batches()) {
            queue(batch);
        }
    }

    size_t backlog() const override { return backlog_.size(); }

private:
    // The XML is built now, so the file shows the book as it is at queueing and not at writing.
    // The name has no ".xml"; writeJunit adds it.
    void queue(const BatchState &batch) { backlog_.push({junitFileName(batch.id), junitXml(batch)}); }

    std::string junitXml(const BatchState &batch) const
    {
        struct Counts {
            int tests = 0, failures = 0, errors = 0, skipped = 0;
            double time = 0;
        };
        Counts all;
        std::string suites;
        int index = 0;
        for (const std::string &runId : batch.runs) {
            const RunState *found = book_.find(runId);
            // A run the book no longer holds is left out, and it takes no suite index.
            if (found == nullptr) {
                continue;
            }
            const RunState &r = *found;
            // A testcase per test: the last attempt decides it, earlier ones
            // are told in its system-out.
            std::vector<int> order;
            std::map<int, std::vector<const ResultRec *>> byCode;
            // The pointers point into r.results, which is not changed while the XML is built.
            for (const ResultRec &rec : r.results) {
                if (byCode[rec.code].empty()) {
                    order.push_back(rec.code);
                }
                byCode[rec.code].push_back(&rec);
            }
            // Tests of the plan that never reported (the station stopped
            // before they came).
            std::vector<int> missing;
            // A plan code without results gets an empty entry but is not put in `order`, so only
            // the loop over `missing` writes it. The entry also means a code listed twice in the
            // plan is missing only once.
            for (uint16_t code : r.plan) {
                if (byCode.count(code) == 0) {
                    missing.push_back(code);
                    byCode[code];
                }
            }
            Counts c;
            std::string cases;
            const std::string classname = xmlText(r.row.model.empty() ? "gateway" : r.row.model);
            for (int code : order) {
                const auto &attempts = byCode[code];
                const ResultRec &last = *attempts.back();
                // The testcase's time is the sum over all its attempts: attempts of 1200 and 800
                // ms give time="2.000".
                double secs = 0;
                for (const ResultRec *a : attempts) {
                    secs += a->durationMs / 1000.0;
                }
                ++c.tests;
                c.time += secs;
                char head[64];
                // The text starts with a quote that closes the classname attribute opened just
                // before.
                std::snprintf(head, sizeof head, "\" time=\"%.3f\"", secs);
                cases += "    <testcase name=\"" + xmlText(last.name) + "\" classname=\"" + classname + head;
                std::string body;
                std::string detail = detailOf(last);
                // Only the last attempt decides the outcome: fail becomes a failure, no-reply and
                // connection-lost become errors, and skipped and not-run become skipped. Any other
                // outcome adds no element.
                if (last.outcome == "fail") {
                    ++c.failures;
                    body += "      <failure type=\"fail\" message=\"" + xmlText(messageOf(last)) + "\">" +
                            xmlText(detail) + "</failure>\n";
                } else if (last.outcome == "no-reply" || last.outcome == "connection-lost") {
                    ++c.errors;
                    body += "      <error type=\"" + last.outcome + "\" message=\"" + xmlText(messageOf(last)) + "\">" +
                            xmlText(detail) + "</error>\n";
                } else if (last.outcome == "skipped" || last.outcome == "not-run") {
                    ++c.skipped;
                    body += "      <skipped message=\"" + xmlText(messageOf(last)) + "\"/>\n";
                }
                std::string out;
                for (const ResultRec *a : attempts) {
                    // One attempt with no data, no operator answer, no limit and no marginal flag
                    // adds nothing. Otherwise each attempt gets a line, for example "attempt 1:
                    // pass, data 2.3.7".
                    if (attempts.size() > 1 || !a->dataText.empty() || a->operatorAnswer || !a->limit.empty() ||
                        a->marginal) {
                        out += "attempt " + std::to_string(a->attempt) + ": " + a->outcome;
                        if (!a->dataText.empty()) {
                            out += ", data " + a->dataText;
                        }
                        if (a->operatorAnswer) {
                            out += ", operator " + *a->operatorAnswer;
                        }
                        out += "\n";
                        // What the line's profile judged (the usual schema
                        // has no properties on a testcase).
                        out += limitLines(*a);
                    }
                }
                if (!out.empty()) {
                    body += "      <system-out>" + xmlText(out) + "</system-out>\n";
                }
                // A testcase with neither an outcome element nor system-out is written
                // self-closed.
                cases += body.empty() ? "/>\n" : ">\n" + body + "    </testcase>\n";
            }
            for (int code : missing) {
                ++c.tests;
                ++c.skipped;
                char name[16];
                // This name is used only when the catalogue has no test of that code for the run's
                // model: code 161 reads "0x00a1".
                std::snprintf(name, sizeof name, "0x%04x", static_cast<unsigned>(code));
                const catalogue::Test *row =
                    catalogue::find(static_cast<uint16_t>(code), catalogue::modelBit(r.row.model));
                cases += "    <testcase name=\"" + (row != nullptr ? xmlText(row->name) : std::string(name)) +
                         "\" classname=\"" + classname +
                         "\" time=\"0.000\">\n      <skipped message=\"not run: the run ended before it\"/>\n"
                         "    </testcase>\n";
            }
            // A duplicate passed every test, and yet is not a unit to ship: a
            // reader that counts failures must not take its suite for a pass.
            if (r.finished && r.row.outcome == "duplicate") {
                ++c.tests;
                ++c.failures;
                cases += "    <testcase name=\"duplicate\" classname=\"" + classname +
                         "\" time=\"0.000\">\n      <failure type=\"duplicate\" message=\"" + xmlText(r.message) +
                         "\"/>\n    </testcase>\n";
            }
            std::string suiteName = r.row.label.empty() ? address(r.row) : r.row.label + " " + address(r.row);
            if (!r.row.mac.empty()) {
                suiteName += " " + r.row.mac;
            }
            char attrs[256];
            // id is the suite's place among the runs found in the book, counted from 0.
            std::snprintf(attrs, sizeof attrs,
                          "\" tests=\"%d\" failures=\"%d\" errors=\"%d\" skipped=\"%d\" time=\"%.3f\" id=\"%d\"",
                          c.tests, c.failures, c.errors, c.skipped, c.time, index);
            std::string ts = recordTime(r.startedMs).substr(0, 19); // the usual form has no zone
            suites += "  <testsuite name=\"" + xmlText(suiteName) + attrs + " timestamp=\"" + ts + "\" hostname=\"" +
                      xmlText(r.row.host) + "\" package=\"" + classname + "\">\n";
            suites += "    <properties>\n";
            auto prop = [&](const char *name, const std::string &value) {
                suites += "      <property name=\"" + std::string(name) + "\" value=\"" + xmlText(value) + "\"/>\n";
            };
            prop("run", r.row.id);
            prop("station", batch.station);
            prop("address", address(r.row));
            // The run's own columns but those said above or in the suite's
            // attributes (its id, station, batch, times and address).
            for (const RunColumn &column : kRunColumns) {
                constexpr std::array<std::string_view, 7> kSaid{"id",       "batch", "station", "started",
                                                                "finished", "host",  "port"};
                if (std::find(kSaid.begin(), kSaid.end(), column.name) != kSaid.end()) {
                    continue;
                }
                const std::string name(column.name);
                prop(name.c_str(), column.name == "outcome" && !r.finished ? std::string("unfinished")
                                                                           : columnText(r.row, column).value_or(""));
            }
            suites += "    </properties>\n" + cases;
            // The suite's own system-out starts with the run's outcome, for example "run pass", or
            // "run unfinished: the station stopped"; the run's message follows after a colon.
            std::string out = "run " + (r.finished ? r.row.outcome : std::string("unfinished: the station stopped"));
            if (!r.message.empty()) {
                out += ": " + r.message;
            }
            suites += "    <system-out>" + xmlText(out + "\n") + "</system-out>\n  </testsuite>\n";
            all.tests += c.tests;
            all.failures += c.failures;
            all.errors += c.errors;
            // The skipped total is added up, but the testsuites element carries only tests,
            // failures, errors and time.
            all.skipped += c.skipped;
            all.time += c.time;
            ++index;
        }
        char attrs[160];
        std::snprintf(attrs, sizeof attrs, "\" tests=\"%d\" failures=\"%d\" errors=\"%d\" time=\"%.3f\">\n", all.tests,
                      all.failures, all.errors, all.time);
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"gwtest " + xmlText(batch.id) + attrs +
               suites + "</testsuites>\n";
    }

    // Builds the message attribute: the outcome in words, then in turn an operator's "no", the
    // broken limit (the result's message before the raw limit), the data and a hint. Skipped and
    // not-run results get no hint. A fail with limit "sysversion 2.3.6, want 2.3.7" and no message
    // gives "fail: sysversion 2.3.6, want 2.3.7".
    static std::string messageOf(const ResultRec &r)
    {
        std::string m = r.outcome;
        if (r.outcome == "no-reply") {
            m = "no reply in time";
        } else if (r.outcome == "connection-lost") {
            m = "the connection dropped during the test";
        } else if (r.outcome == "not-run") {
            m = "not run: the run ended before it";
        } else if (r.outcome == "skipped") {
            m = "skipped";
        }
        if (r.operatorAnswer == "no") {
            m += ": the operator answered no";
        }
        // Failed by the line's profile: the limit it broke, with the value.
        if (r.outcome == "fail" && !r.limit.empty()) {
            m += ": ";
            m += r.message.empty() ? r.limit : r.message;
        }
        if (!r.dataText.empty()) {
            m += ": data " + r.dataText;
        }
        if (!r.hint.empty() && r.outcome != "skipped" && r.outcome != "not-run") {
            m += " (check: " + r.hint + ")";
        }
        return m;
    }

    // Builds the text of a failure or error: the title (or the name) with the code in hex, then
    // the attempt and outcome, for example "(0x0012), attempt 2: fail". Then come one line each
    // for data, the operator's answer with its ms (0 when unknown), the limit lines and the hint.
    static std::string detailOf(const ResultRec &r)
    {
        std::string d = r.title.empty() ? r.name : r.title;
        char code[16];
        std::snprintf(code, sizeof code, " (0x%04x)", static_cast<unsigned>(r.code));
        d += code;
        d += ", attempt " + std::to_string(r.attempt) + ": " + r.outcome + "\n";
        if (!r.dataText.empty()) {
            d += "data: " + r.dataText + "\n";
        }
        if (r.operatorAnswer) {
            d += "operator: " + *r.operatorAnswer + " after " + std::to_string(r.operatorMs.value_or(0)) + " ms\n";
        }
        d += limitLines(r);
        if (!r.hint.empty()) {
            d += "check: " + r.hint + "\n";
        }
        return d;
    }

    // "limit: sysversion 2.3.6, want 2.3.7" and "marginal", a line each.
    static std::string limitLines(const ResultRec &r)
    {
        std::string lines;
        if (!r.limit.empty()) {
            lines += "limit: ";
            lines += r.limit;
            lines += '\n';
        }
        if (r.marginal) {
            lines += "marginal\n";
        }
        return lines;
    }

    // Written beside its place and linked in: a reader sees the whole file
    // or none, and an existing file (another station's batch of the same
    // name) is never overwritten: this one takes the next free name.
    std::string writeJunit(const std::string &name, const std::string &xml)
    {
        const std::string junit = junitDir(dir_);
        std::string error;
        // The junit directory is made before every file, so one removed while the station runs is
        // made again.
        if (!makeDir(junit, error)) {
            return error;
        }
        // The leading '.' hides the scratch file, and the process id keeps two processes that
        // write a batch of the same name apart.
        const std::string scratch = junit + "/." + name + ".xml." + std::to_string(getpid());
        int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            return "cannot write " + scratch + ": " + std::strerror(errno);
        }
        size_t written = 0;
        int err = writeAll(fd, xml, written);
        // The content is on disk before any name points at it; a failed write or sync removes the
        // scratch file and names nothing.
        if (err == 0 && ::fsync(fd) != 0) {
            err = errno;
        }
        ::close(fd);
        if (err != 0) {
            ::unlink(scratch.c_str());
            return "cannot write " + scratch + ": " + std::strerror(err);
        }
        if (seams::junitScratchWritten) {
            seams::junitScratchWritten(scratch);
        }
        // link() fails with EEXIST where a rename would replace the file. The names tried are
        // name.xml, then name~2.xml up to name~999.xml. After a successful link the scratch name
        // is removed, so only the target remains.
        for (int n = 1; n < 1000; ++n) {
            // (Built piece by piece: GCC 12 takes "~" + std::to_string(n) for an
            // overlapping copy, -Wrestrict, a known false warning.)
            std::string target = junit + "/" + name;
            if (n > 1) {
                target += '~';
                target += std::to_string(n);
            }
            target += ".xml";
            if (::link(scratch.c_str(), target.c_str()) == 0) {
                ::unlink(scratch.c_str());
                return "";
            }
            // Any error other than a taken name ends the try at once, and the file stays in the
            // backlog.
            if (errno != EEXIST) {
                err = errno;
                ::unlink(scratch.c_str());
                return "cannot write " + target + ": " + std::strerror(err);
            }
        }
        ::unlink(scratch.c_str());
        // All 999 names were taken; the scratch file is gone, and the file is tried again on a
        // later write().
        return "cannot find a free name for " + junit + "/" + name + ".xml";
    }

    std::string dir_;
    // The book is held by reference and must outlive the writer; it is read when batches are
    // queued and on closing.
    const RunBook &book_;
    Warnings &warnings_;
    Backlog<std::pair<std::string, std::string>> backlog_; // file name (no .xml), content
};

} // namespace

// Opening never fails, because nothing is opened yet: a directory or file that cannot be written
// shows up later as a warning from write().
std::unique_ptr<RecordsWriter> openJunitWriter(const std::string &dir, const RunBook &book, Warnings &warnings)
{
    return std::make_unique<JunitWriter>(dir, book, warnings);
}

} // namespace station::records
