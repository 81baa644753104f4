// The writer of records.jsonl (see jsonlWriter.h). A line that cannot be
// written (disk full, the directory gone) stays in the backlog and is
// written, in order, with a later event.
#include "records/jsonlWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "records/columns.h"
#include "records/files.h"
#include "records/json.h"
#include "records/paths.h"
#include "records/text.h"

namespace station::records {

namespace {

class JsonlWriter final : public RecordsWriter {
public:
    JsonlWriter(int fd, Warnings &warnings) : fd_(fd), warnings_(warnings) {}
    ~JsonlWriter() override { ::close(fd_); }
    JsonlWriter(const JsonlWriter &) = delete;
    JsonlWriter &operator=(const JsonlWriter &) = delete;

    void record(const RecordsUpdate &u) override
    {
        if (u.runFinished && u.result == nullptr) {
            runLine(*u.run);
            return;
        }
        if (u.result == nullptr) {
            return;
        }
        const RunState &r = *u.run;
        // The run's fields first, then the result in its one shape (the
        // keys it shares with the run keep their place), under the run's
        // stored id and with its MAC as known now.
        json_t *o = runFields(r.row, u.result->station);
        ResultRow row = *u.result;
        row.runId = r.row.id;
        row.mac = r.row.mac;
        json_t *result = resultJson(row);
        json_object_update(o, result);
        json_decref(result);
        push(o);
    }

    // The group's lines, then one sync for them all.
    void write() override
    {
        bool wrote = false;
        backlog_.drain([&](const std::string &line) {
            int err = appendLine(line);
            if (err != 0) {
                cannotWrite(err);
                return Tried::kLater;
            }
            wrote = true;
            warnings_.recovered("jsonl", "records: records.jsonl written again");
            return Tried::kWritten;
        });
        if (wrote && ::fdatasync(fd_) != 0) {
            cannotWrite(errno);
        }
    }

    size_t backlog() const override { return backlog_.size(); }

private:
    // The run's own fields, as known at the moment: every column of the
    // run but its times and outcome (those of a result line are the
    // result's; the run's end has its own line), its id as "run_id".
    // What the run is traced to is as known when the line was written (a
    // serial scanned late comes with the run's end).
    static json_t *runFields(const RunRow &run, const std::string &station)
    {
        json_t *o = json_object();
        json_object_set_new(o, "run_id", jsonText(run.id));
        json_t *all = runJson(run);
        for (const RunColumn &c : kRunColumns) {
            if (c.name == "id" || c.name == "started" || c.name == "finished" || c.name == "outcome") {
                continue;
            }
            const std::string key(c.name);
            json_object_set(o, key.c_str(), json_object_get(all, key.c_str()));
        }
        json_decref(all);
        json_object_set_new(o, "station", jsonText(station));
        return o;
    }

    // A run's end: one line after its results, "record": "run", with the
    // outcome that only the whole run has (a duplicate, a stop, a model
    // mismatch) and why. A result's line has no "record" key.
    void runLine(const RunState &r)
    {
        json_t *o = json_object();
        json_object_set_new(o, "record", json_string("run"));
        json_t *fields = runFields(r.row, r.row.station);
        json_object_update(o, fields);
        json_decref(fields);
        json_object_set_new(o, "started", jsonText(r.row.started));
        json_object_set_new(o, "finished", jsonText(r.row.finished));
        json_object_set_new(o, "outcome", jsonText(r.row.outcome));
        json_object_set_new(o, "message", jsonText(r.message));
        push(o);
    }

    void push(json_t *o)
    {
        const std::string line = dump(o);
        json_decref(o);
        if (!line.empty()) {
            backlog_.push(line + "\n");
        }
    }

    void cannotWrite(int err)
    {
        warnings_.say("jsonl", "records: cannot write records.jsonl (" + std::string(std::strerror(err)) +
                                   "); keeping the lines in memory and trying again with each test; testing goes on");
    }

    // One write() per line on an O_APPEND descriptor: another station's
    // line goes before or after this one, never into it. A full disk must
    // not leave half a line that the retry then follows with the whole one:
    // the room for the line is reserved first (nothing written when there
    // is none), and should a write still stop short, the piece is ended with
    // a newline before the line is written again, so that it stands alone.
    int appendLine(const std::string &line)
    {
        struct stat sb {};
        if (::fstat(fd_, &sb) == 0 &&
            ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, sb.st_size, static_cast<off_t>(line.size()) + 1) != 0 &&
            errno != EOPNOTSUPP && errno != ENOSYS) {
            return errno;
        }
        if (brokenLine_) {
            if (::write(fd_, "\n", 1) != 1) {
                return errno != 0 ? errno : EIO;
            }
            brokenLine_ = false;
        }
        size_t written = 0;
        int err = writeAll(fd_, line, written);
        if (err != 0) {
            brokenLine_ = written > 0;
            return err;
        }
        return 0;
    }

    int fd_;
    Warnings &warnings_;
    Backlog<std::string> backlog_;
    bool brokenLine_ = false; // records.jsonl ends in a piece of a line
};

} // namespace

std::unique_ptr<RecordsWriter> openJsonlWriter(const std::string &dir, Warnings &warnings, std::string &error)
{
    const std::string path = jsonlPath(dir);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<JsonlWriter>(fd, warnings);
}

} // namespace station::records
