// The outbox of records.db and the label of a proven unit (see outbox.h).
#include "records/outbox.h"

#include <chrono>
#include <ctime>

#include "catalogue.h"
#include "records/paths.h"
#include "records/sqlite.h"
#include "records/text.h"
#include "json/json.h"

namespace station::records {

namespace {

// Wall-clock milliseconds since the Unix epoch: the clock that stamps `created`, `done` and a
// label's date when the run gives none.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The station's own calendar day of a moment: a label carries the day the
// person at the line saw the unit pass, not UTC's.
std::string localDay(int64_t unixMs)
{
    // Whole seconds for localtime_r; milliseconds are dropped, which cannot move the calendar day.
    const time_t t = static_cast<time_t>(unixMs / 1000);
    tm local{};
    localtime_r(&t, &local);
    // "YYYY-MM-DD" is ten characters and a NUL, well inside sixteen.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// A missing key or a non-string value both read as "", so an absent field and an empty one look
// the same to parseLabelJob.
std::string member(const json_t *object, const char *key)
{
    const json_t *value = json_object_get(object, key);
    return json_is_string(value) ? json_string_value(value) : "";
}

// The order here is the order itemOf reads by index (0 id to 9 key): a column added or moved must
// change both together.
constexpr const char *kItemColumns = "id, kind, run_id, target, body, created, state, attempts, error, key";

OutboxItem itemOf(const sqlite::Stmt &st)
{
    OutboxItem item;
    item.id = st.integer(0);
    item.kind = st.text(1);
    item.runId = st.text(2);
    item.target = st.text(3);
    item.body = st.text(4);
    item.created = st.text(5);
    item.state = st.text(6);
    item.attempts = static_cast<int>(st.integer(7));
    item.error = st.text(8);
    item.key = st.text(9);
    return item;
}

} // namespace

// Writes every field under the keys parseLabelJob reads back; copies goes as a JSON integer so it
// round-trips through json_integer_value.
std::string labelJobJson(const LabelJob &job)
{
    Json o(json_object());
    put(o.get(), "run_id", job.runId);
    put(o.get(), "station", job.station);
    put(o.get(), "label", job.label);
    put(o.get(), "serial", job.serial);
    put(o.get(), "mac", job.mac);
    put(o.get(), "model", job.model);
    put(o.get(), "sysversion", job.sysversion);
    put(o.get(), "date", job.date);
    put(o.get(), "copies", static_cast<int64_t>(job.copies));
    putBool(o.get(), "reprint", job.reprint);
    put(o.get(), "reason", job.reason);
    put(o.get(), "operator_id", job.operatorId);
    return dump(o.get());
}

// Fields that are absent or not strings come back empty rather than failing the parse; only a job
// without a serial or with fewer than one copy is refused.
bool parseLabelJob(const std::string &json, LabelJob &job)
{
    const Json o = parseObject(json);
    if (!o) {
        return false;
    }
    job.runId = member(o.get(), "run_id");
    job.station = member(o.get(), "station");
    job.label = member(o.get(), "label");
    job.serial = member(o.get(), "serial");
    job.mac = member(o.get(), "mac");
    job.model = member(o.get(), "model");
    job.sysversion = member(o.get(), "sysversion");
    job.date = member(o.get(), "date");
    const json_t *copies = json_object_get(o.get(), "copies");
    // A missing or non-integer "copies" means one copy; an explicit 0 or negative stays as given
    // and fails the check below.
    job.copies = json_is_integer(copies) ? static_cast<int>(json_integer_value(copies)) : 1;
    // Only JSON true counts as a reprint; false, a string "true" or a missing key all read as a
    // first print.
    job.reprint = json_is_true(json_object_get(o.get(), "reprint"));
    job.reason = member(o.get(), "reason");
    job.operatorId = member(o.get(), "operator_id");
    return !job.serial.empty() && job.copies >= 1;
}

bool provesUnit(const RunRow &run)
{
    // Both identifiers must be non-empty even on a pass: a run that passed without reading its MAC
    // gets no label.
    return (run.outcome == "pass" || run.outcome == "unchecked-line") && !run.mac.empty() && !run.serial.empty();
}

LabelJob labelJobOf(const RunState &run, int copies)
{
    LabelJob job;
    job.runId = run.row.id;
    job.station = run.row.station;
    job.label = run.row.label;
    job.serial = run.row.serial;
    job.mac = run.row.mac;
    job.model = run.row.model;
    // Each passing answer to the version query overwrites the one before, so the last one in
    // `results` wins; with none, sysversion stays empty.
    for (const ResultRec &r : run.results) {
        if (r.code == catalogue::kVersionQuery && r.outcome == "pass") {
            job.sysversion = r.dataText;
        }
    }
    // The day comes from the run's end, first as kept in memory, then parsed from the stored ISO
    // text; only when neither gives a time does it fall back to now. Example: finishedMs 0 and
    // `finished` "" give 0, so the label shows today's local day.
    int64_t when = run.finishedMs;
    if (when == 0) {
        when = unixMsOfIso(run.row.finished).value_or(0); // 0 when it is not a time
    }
    job.date = localDay(when != 0 ? when : nowMs());
    job.copies = copies;
    job.operatorId = run.row.operatorId;
    return job;
}

struct Outbox::Impl {
    sqlite::Db db;

    // One statement with its values: SQLITE_OK, or the error.
    template <typename... V>
    int run(std::string_view sql, const V &...values)
    {
        sqlite::Stmt st(db, sql);
        if (!st.ok()) {
            return st.rc();
        }
        // Placeholders are numbered from 1 in argument order; the comma fold evaluates left to
        // right, so the first value binds to ?1, the second to ?2, and so on.
        int at = 1;
        (st.bind(at++, values), ...);
        return st.run();
    }
};

Outbox::Outbox(std::string dir) : impl_(std::make_unique<Impl>()), dir_(std::move(dir)) {}
Outbox::~Outbox() = default;

bool Outbox::open()
{
    const std::string path = dbPath(dir_);
    // FULLMUTEX lets the one connection be shared across threads with SQLite serialising the
    // calls.
    if (impl_->db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX) != SQLITE_OK) {
        error_ = "cannot open " + path + ": " + impl_->db.message();
        return false;
    }
    // Waits up to the busy time for the records' writer, which holds the same file, instead of
    // failing at once on a lock.
    impl_->db.busyWait(sqlite::kBusyWaitMs);
    // The outbox table arrives with schema version 5, so a lower user_version means the table is
    // not there to use.
    if (impl_->db.userVersion() < 5) {
        error_ = path + " has no outbox (its records are older than this gwtest)";
        return false;
    }
    return true;
}

std::optional<std::vector<OutboxItem>> Outbox::settleInterrupted(std::string_view kind, bool again)
{
    sqlite::Db &db = impl_->db;
    // IMMEDIATE takes the write lock before the SELECT, so another station cannot take or change a
    // `sending` row between reading the list and updating it.
    if (db.exec("BEGIN IMMEDIATE", &error_) != SQLITE_OK) {
        return std::nullopt;
    }
    std::vector<OutboxItem> items;
    {
        sqlite::Stmt st(db, std::string("SELECT ") + kItemColumns +
                                " FROM outbox WHERE state = 'sending' AND kind = ? ORDER BY id");
        st.bind(1, kind);
        while (st.ok() && st.step() == SQLITE_ROW) {
            // Items are returned as read, still showing state `sending`, so the caller can name
            // them.
            items.push_back(itemOf(st));
        }
    }
    // Labels become `uncertain` with a done time and are never picked by next() again; with
    // `again` they return to `waiting` and the attempts count is kept.
    const int rc = again ? impl_->run("UPDATE outbox SET state = 'waiting' WHERE state = 'sending' AND kind = ?", kind)
                         : impl_->run("UPDATE outbox SET state = 'uncertain', done = ? WHERE state = 'sending' AND "
                                      "kind = ?",
                                      recordTime(nowMs()), kind);
    // A failed UPDATE or COMMIT rolls everything back, leaving the rows `sending` for the next
    // start to settle.
    if (rc != SQLITE_OK || db.exec("COMMIT", &error_) != SQLITE_OK) {
        error_ = db.message();
        db.exec("ROLLBACK");
        return std::nullopt;
    }
    return items;
}

// Only reads: the item stays `waiting` until markSending takes it, so two readers may see the same
// one.
std::optional<OutboxItem> Outbox::next(std::string_view kind)
{
    sqlite::Stmt st(impl_->db, std::string("SELECT ") + kItemColumns +
                                   " FROM outbox WHERE state = 'waiting' AND kind = ? ORDER BY id LIMIT 1");
    st.bind(1, kind);
    if (st.ok() && st.step() == SQLITE_ROW) {
        return itemOf(st);
    }
    if (!st.ok()) {
        error_ = impl_->db.message();
    }
    return std::nullopt;
}

int Outbox::waiting(std::string_view kind, std::string *since)
{
    // min(created) is NULL when no row matches, which is why `since` becomes "" for a count of 0.
    sqlite::Stmt st(impl_->db,
                    "SELECT count(*), min(created) FROM outbox WHERE state IN ('waiting', 'sending') AND kind = ?");
    st.bind(1, kind);
    if (!st.ok() || st.step() != SQLITE_ROW) {
        error_ = impl_->db.message();
        // An error also returns 0, so a zero count is told apart from a failure only by error().
        return 0;
    }
    if (since != nullptr) {
        *since = st.isNull(1) ? "" : st.text(1);
    }
    return static_cast<int>(st.integer(0));
}

int64_t Outbox::add(std::string_view kind, const std::string &runId, const std::string &target, const std::string &body,
                    const std::string &key)
{
    if (impl_->run("INSERT INTO outbox (kind, run_id, target, body, created, key) VALUES (?, ?, ?, ?, ?, ?)", kind,
                   runId, target, body, recordTime(nowMs()), key) != SQLITE_OK) {
        error_ = impl_->db.message();
        return 0;
    }
    // The new row's id is read straight after the insert on this same connection, before any other
    // statement runs on it.
    return sqlite3_last_insert_rowid(impl_->db.get());
}

bool Outbox::markSending(int64_t id)
{
    // Cleared first so that a false return with an empty error() means the row was not `waiting`
    // any more, not that SQLite failed.
    error_.clear();
    // The `state = 'waiting'` condition makes the take exclusive: when two stations race, only one
    // UPDATE changes the row.
    if (impl_->run("UPDATE outbox SET state = 'sending', attempts = attempts + 1 WHERE id = ? AND state = 'waiting'",
                   id) != SQLITE_OK) {
        error_ = impl_->db.message();
        return false;
    }
    return sqlite3_changes(impl_->db.get()) == 1;
}

bool Outbox::markFailed(int64_t id, const std::string &why)
{
    // Only state and error change; the attempt was already counted by markSending.
    if (impl_->run("UPDATE outbox SET state = 'waiting', error = ? WHERE id = ?", why, id) != SQLITE_OK) {
        error_ = impl_->db.message();
        return false;
    }
    return true;
}

bool Outbox::markRefused(int64_t id, const std::string &why) { return markDone(id, "refused", why); }

bool Outbox::markSent(int64_t id) { return markDone(id, "sent", ""); }

bool Outbox::markSkipped(int64_t id, const std::string &why) { return markDone(id, "skipped", why); }

bool Outbox::markDone(int64_t id, const char *state, const std::string &why)
{
    if (impl_->run("UPDATE outbox SET state = ?, error = ?, done = ? WHERE id = ?", std::string_view(state), why,
                   recordTime(nowMs()), id) != SQLITE_OK) {
        error_ = impl_->db.message();
        return false;
    }
    return true;
}

namespace {

constexpr std::string_view kInsertPrint =
    "INSERT INTO prints (run_id, station, serial, mac, printer, printed, copies, reprint, reason, operator_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

} // namespace

bool Outbox::markPrinted(int64_t id, const PrintRecord &p, const OutboxEvent *event)
{
    sqlite::Db &db = impl_->db;
    if (db.exec("BEGIN IMMEDIATE", &error_) != SQLITE_OK) {
        return false;
    }
    // `done` takes the print's own time, so the outbox row and the prints row carry the same
    // moment.
    if (impl_->run("UPDATE outbox SET state = 'sent', error = '', done = ? WHERE id = ?", p.printed, id) != SQLITE_OK ||
        impl_->run(kInsertPrint, p.runId, p.station, p.serial, p.mac, p.printer, p.printed,
                   static_cast<int64_t>(p.copies), static_cast<int64_t>(p.reprint), p.reason,
                   p.operatorId) != SQLITE_OK ||
        !addEvent(event) || db.exec("COMMIT") != SQLITE_OK) {
        error_ = db.message();
        db.exec("ROLLBACK");
        return false;
    }
    return true;
}

bool Outbox::recordPrint(const PrintRecord &p, const OutboxEvent *event)
{
    sqlite::Db &db = impl_->db;
    if (db.exec("BEGIN IMMEDIATE", &error_) != SQLITE_OK) {
        return false;
    }
    if (impl_->run(kInsertPrint, p.runId, p.station, p.serial, p.mac, p.printer, p.printed,
                   static_cast<int64_t>(p.copies), static_cast<int64_t>(p.reprint), p.reason,
                   p.operatorId) != SQLITE_OK ||
        !addEvent(event) || db.exec("COMMIT") != SQLITE_OK) {
        error_ = db.message();
        db.exec("ROLLBACK");
        return false;
    }
    return true;
}

bool Outbox::addEvent(const OutboxEvent *event)
{
    // A null event is nothing to add and counts as success, so callers may pass none.
    return event == nullptr ||
           impl_->run("INSERT INTO outbox (kind, run_id, target, body, created, key) VALUES (?, ?, ?, ?, ?, ?)",
                      std::string_view(kMesKind), event->runId, event->target, event->body, recordTime(nowMs()),
                      event->key) == SQLITE_OK;
}

std::optional<std::vector<OutboxItem>> Outbox::items(std::string_view kind, std::string_view state)
{
    sqlite::Stmt st(impl_->db, std::string("SELECT ") + kItemColumns +
                                   " FROM outbox WHERE kind = ? AND (? = '' OR state = ?) ORDER BY id");
    st.bind(1, kind);
    st.bind(2, state);
    st.bind(3, state);
    std::vector<OutboxItem> out;
    // Starting from the prepare result lets a failed prepare reach the error branch, since the
    // loop never steps.
    int rc = st.rc();
    while (st.ok() && (rc = st.step()) == SQLITE_ROW) {
        out.push_back(itemOf(st));
    }
    if (rc != SQLITE_DONE) {
        error_ = impl_->db.message();
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> Outbox::labelledBefore(const std::string &serial, const std::string &mac, int64_t exceptId)
{
    {
        // `mac != ''` keeps an empty MAC from matching every print made without one; the oldest
        // print by rowid is the one reported.
        sqlite::Stmt st(impl_->db, "SELECT printed, run_id FROM prints WHERE serial = ? OR (mac = ? AND mac != '') "
                                   "ORDER BY rowid LIMIT 1");
        st.bind(1, serial);
        st.bind(2, mac);
        const int rc = st.ok() ? st.step() : st.rc();
        if (rc == SQLITE_ROW) {
            return "printed " + st.text(0) + " for run " + st.text(1);
        }
        if (rc != SQLITE_DONE) {
            error_ = impl_->db.message();
            return std::nullopt;
        }
    }
    // Only label items ahead of `exceptId` in an unsent or uncertain state count; serial and MAC
    // are read from the JSON body as labelJobJson wrote it. Example: serial "S1" and mac "" match
    // on serial alone, since `? != ''` is false.
    sqlite::Stmt st(impl_->db, "SELECT state, run_id FROM outbox WHERE kind = 'label' AND id < ? AND state IN "
                               "('waiting', 'sending', 'uncertain') AND (json_extract(body, '$.serial') = ? OR "
                               "(json_extract(body, '$.mac') = ? AND ? != '')) ORDER BY id LIMIT 1");
    st.bind(1, exceptId);
    st.bind(2, serial);
    st.bind(3, mac);
    st.bind(4, mac);
    const int rc = st.ok() ? st.step() : st.rc();
    if (rc == SQLITE_ROW) {
        return (st.text(0) == "uncertain" ? "perhaps printed for run " : "waiting ahead for run ") + st.text(1);
    }
    if (rc != SQLITE_DONE) {
        error_ = impl_->db.message();
    }
    return std::nullopt;
}

std::optional<std::vector<PrintRecord>> Outbox::prints(const std::string &serial)
{
    sqlite::Stmt st(impl_->db, "SELECT run_id, station, serial, mac, printer, printed, copies, reprint, reason, "
                               "operator_id FROM prints WHERE serial = ? ORDER BY rowid");
    st.bind(1, serial);
    std::vector<PrintRecord> out;
    // Starts as SQLITE_ROW, not DONE, so a statement that never steps is caught by the check after
    // the loop together with !st.ok().
    int rc = SQLITE_ROW;
    while (st.ok() && (rc = st.step()) == SQLITE_ROW) {
        PrintRecord p;
        p.runId = st.text(0);
        p.station = st.text(1);
        p.serial = st.text(2);
        p.mac = st.text(3);
        p.printer = st.text(4);
        p.printed = st.text(5);
        p.copies = static_cast<int>(st.integer(6));
        p.reprint = st.integer(7) != 0;
        p.reason = st.text(8);
        p.operatorId = st.text(9);
        out.push_back(std::move(p));
    }
    if (!st.ok() || rc != SQLITE_DONE) {
        error_ = impl_->db.message();
        return std::nullopt;
    }
    return out;
}

// Items of every kind for this run, labels and MES events together.
std::optional<std::vector<OutboxItem>> Outbox::itemsOf(const std::string &runId)
{
    sqlite::Stmt st(impl_->db, std::string("SELECT ") + kItemColumns + " FROM outbox WHERE run_id = ? ORDER BY id");
    st.bind(1, runId);
    std::vector<OutboxItem> out;
    int rc = SQLITE_ROW;
    while (st.ok() && (rc = st.step()) == SQLITE_ROW) {
        out.push_back(itemOf(st));
    }
    if (!st.ok() || rc != SQLITE_DONE) {
        error_ = impl_->db.message();
        return std::nullopt;
    }
    return out;
}

} // namespace station::records
