// The forwarder of the station's records to the line's database: the spool
// read from records.db, the copy to PostgreSQL in idempotent batches, and
// the thread that retries an unreachable server and says so once per outage.
#include "line/forwarder.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace station::line {

namespace {

using Clock = std::chrono::steady_clock;

// The marks of what reached which line. Kept beside the records in
// records.db, so that a record and its mark are in one file.
constexpr const char *kSpoolTables = R"sql(
CREATE TABLE IF NOT EXISTS line_sent_runs (
  line   TEXT NOT NULL,
  run_id TEXT NOT NULL,
  state  TEXT NOT NULL,
  refused TEXT,             -- why the line refused it; NULL when it is stored there
  PRIMARY KEY (line, run_id)
);
CREATE TABLE IF NOT EXISTS line_sent_results (
  line    TEXT NOT NULL,
  run_id  TEXT NOT NULL,
  code    INTEGER NOT NULL,
  attempt INTEGER NOT NULL,
  refused TEXT,
  PRIMARY KEY (line, run_id, code, attempt)
);
)sql";

// What of a run changes while it runs.
#define RUN_STATE \
    "coalesce(r.finished, '') || '|' || coalesce(r.outcome, '') || '|' || r.model || '|' || r.mac || '|' || r.label"

// The runs among the candidates (new since the cursor, or open when last
// seen) whose state the line does not have yet.
constexpr const char *kPendingRunsHead =
    "SELECT r.id, r.batch, r.station, r.started, r.finished, r.host, r.port, r.label, r.model, r.mac, "
    "r.outcome, " RUN_STATE " FROM runs r LEFT JOIN line_sent_runs f ON f.line = ?1 AND f.run_id = r.id "
    "WHERE (f.state IS NULL OR f.state <> " RUN_STATE ") AND ((r.rowid > ?2 AND r.rowid <= ?3)";

constexpr const char *kPendingResults =
    "SELECT r.rowid, r.run_id, r.station, r.mac, r.code, r.name, r.attempt, r.outcome, r.data_hex, r.data_text, "
    "r.hint, r.started, r.duration_ms, r.operator_answer, r.operator_ms FROM results r "
    "WHERE r.rowid > ?2 AND NOT EXISTS (SELECT 1 FROM line_sent_results f WHERE f.line = ?1 "
    "AND f.run_id = r.run_id AND f.code = r.code AND f.attempt = r.attempt) ORDER BY r.rowid LIMIT ?3";

constexpr const char *kPendingCount = "SELECT count(*) FROM results r WHERE r.rowid > ?2 AND NOT EXISTS (SELECT 1 FROM "
                                      "line_sent_results f WHERE f.line = ?1 "
                                      "AND f.run_id = r.run_id AND f.code = r.code AND f.attempt = r.attempt)";

class Stmt {
public:
    Stmt(sqlite3 *db, const char *sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("records.db: ") + sqlite3_errmsg(db));
        }
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;

    void bind(int i, const std::string &text)
    {
        sqlite3_bind_text(stmt_, i, text.data(), int(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, long long value) { sqlite3_bind_int64(stmt_, i, value); }
    bool step()
    {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            throw std::runtime_error(std::string("records.db: ") + sqlite3_errmsg(sqlite3_db_handle(stmt_)));
        }
        return false;
    }
    void reset()
    {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    std::string text(int col) const
    {
        const auto *p = sqlite3_column_text(stmt_, col);
        return p ? std::string(reinterpret_cast<const char *>(p), size_t(sqlite3_column_bytes(stmt_, col))) : "";
    }
    std::optional<std::string> optText(int col) const
    {
        if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) {
            return std::nullopt;
        }
        return text(col);
    }
    long long integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::optional<long long> optInteger(int col) const
    {
        if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) {
            return std::nullopt;
        }
        return integer(col);
    }

private:
    sqlite3_stmt *stmt_ = nullptr;
};

void execSqlite(sqlite3 *db, const char *sql)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw std::runtime_error("records.db: " + text);
    }
}

std::optional<std::string> optNumber(const std::optional<long long> &value)
{
    if (!value) {
        return std::nullopt;
    }
    return std::to_string(*value);
}

constexpr const char *kUpsertRun =
    "INSERT INTO runs (station, id, batch, started, finished, host, port, label, model, mac, outcome) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
    "ON CONFLICT (station, id) DO UPDATE SET "
    // Another process sharing the records directory may send an older state
    // of the same run after a newer one: what is known is never unknown again.
    "finished = COALESCE(EXCLUDED.finished, runs.finished), "
    "outcome = COALESCE(EXCLUDED.outcome, runs.outcome), "
    "label = CASE WHEN EXCLUDED.label <> '' THEN EXCLUDED.label ELSE runs.label END, "
    "model = CASE WHEN EXCLUDED.model <> '' THEN EXCLUDED.model ELSE runs.model END, "
    "mac = CASE WHEN EXCLUDED.mac <> '' THEN EXCLUDED.mac ELSE runs.mac END, "
    "received = now()";

constexpr int kResultColumns = 14;
constexpr const char *kInsertResultsHead =
    "INSERT INTO results (station, run_id, mac, code, name, attempt, outcome, data_hex, data_text, hint, started, "
    "duration_ms, operator_answer, operator_ms) VALUES ";

} // namespace

Spool::Spool(std::string path) : path_(std::move(path)) {}

Spool::~Spool()
{
    if (db_) {
        sqlite3_close(db_);
    }
}

bool Spool::open(std::string &error)
{
    if (db_) {
        return true;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        error = path_ + ": " + (db ? sqlite3_errmsg(db) : "cannot open");
        sqlite3_close(db);
        return false;
    }
    // The records writer (and maybe another station process) writes the same
    // file: wait for their short transactions rather than fail.
    sqlite3_busy_timeout(db, 30000);
    try {
        execSqlite(db, kSpoolTables);
    } catch (const std::exception &e) {
        error = path_ + ": " + e.what();
        sqlite3_close(db);
        return false;
    }
    db_ = db;
    return true;
}

bool Spool::hasRecords()
{
    // The records writer makes its tables when it opens the file.
    Stmt tables(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('runs', 'results')");
    return tables.step() && tables.integer(0) == 2;
}

Spool::Batch Spool::pending(const std::string &line, const Cursor &from, int limit)
{
    Batch batch;
    batch.next = from;
    if (!hasRecords()) {
        return batch;
    }
    // One read transaction: every result read has its run in the same view.
    execSqlite(db_, "BEGIN");
    try {
        // The runs: those added since the cursor, and those that were open
        // (not finished) when last seen; finished runs never change again,
        // so a long history costs nothing per pass.
        Cursor &next = batch.next;
        {
            Stmt last(db_, "SELECT coalesce(max(rowid), 0) FROM runs");
            last.step();
            next.runsUpTo = std::max(from.runsUpTo, last.integer(0));
        }
        std::string open;
        for (const long long rowid : from.openRuns) {
            open += (open.empty() ? "" : ",") + std::to_string(rowid);
        }
        {
            Stmt stillOpen(db_, ("SELECT rowid FROM runs WHERE finished IS NULL AND ((rowid > ?1 AND rowid <= ?2)"
                                 " OR rowid IN (" +
                                 open + "))")
                                    .c_str());
            stillOpen.bind(1, from.runsUpTo);
            stillOpen.bind(2, next.runsUpTo);
            next.openRuns.clear();
            while (stillOpen.step()) {
                next.openRuns.insert(stillOpen.integer(0));
            }
        }
        Stmt runs(db_, (std::string(kPendingRunsHead) + " OR r.rowid IN (" + open + ")) ORDER BY r.rowid").c_str());
        runs.bind(1, line);
        runs.bind(2, from.runsUpTo);
        runs.bind(3, next.runsUpTo);
        while (runs.step()) {
            SpoolRun r;
            r.id = runs.text(0);
            r.batch = runs.text(1);
            r.station = runs.text(2);
            r.started = runs.text(3);
            r.finished = runs.optText(4);
            r.host = runs.text(5);
            r.port = runs.integer(6);
            r.label = runs.text(7);
            r.model = runs.text(8);
            r.mac = runs.text(9);
            r.outcome = runs.optText(10);
            r.state = runs.text(11);
            batch.runs.push_back(std::move(r));
        }

        Stmt results(db_, kPendingResults);
        results.bind(1, line);
        results.bind(2, from.resultsAfter);
        results.bind(3, static_cast<long long>(limit));
        while (results.step()) {
            SpoolResult r;
            r.rowid = results.integer(0);
            r.runId = results.text(1);
            r.station = results.text(2);
            r.mac = results.text(3);
            r.code = results.integer(4);
            r.name = results.text(5);
            r.attempt = results.integer(6);
            r.outcome = results.text(7);
            r.dataHex = results.text(8);
            r.dataText = results.text(9);
            r.hint = results.text(10);
            r.started = results.text(11);
            r.durationMs = results.integer(12);
            r.operatorAnswer = results.optText(13);
            r.operatorMs = results.optInteger(14);
            next.resultsAfter = r.rowid;
            batch.results.push_back(std::move(r));
        }
        execSqlite(db_, "COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return batch;
}

void Spool::markSent(const std::string &line, const Batch &batch)
{
    execSqlite(db_, "BEGIN IMMEDIATE");
    try {
        Stmt run(db_, "INSERT OR REPLACE INTO line_sent_runs (line, run_id, state, refused) VALUES (?1, ?2, ?3, ?4)");
        for (const auto &r : batch.runs) {
            run.bind(1, line);
            run.bind(2, r.id);
            run.bind(3, r.state);
            if (!r.refused.empty()) {
                run.bind(4, r.refused);
            }
            run.step();
            run.reset();
        }
        Stmt result(db_, "INSERT OR IGNORE INTO line_sent_results (line, run_id, code, attempt, refused) "
                         "VALUES (?1, ?2, ?3, ?4, ?5)");
        for (const auto &r : batch.results) {
            result.bind(1, line);
            result.bind(2, r.runId);
            result.bind(3, r.code);
            result.bind(4, r.attempt);
            if (!r.refused.empty()) {
                result.bind(5, r.refused);
            }
            result.step();
            result.reset();
        }
        execSqlite(db_, "COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

long long Spool::pendingCount(const std::string &line, long long afterRowid)
{
    if (!hasRecords()) {
        return 0;
    }
    Stmt count(db_, kPendingCount);
    count.bind(1, line);
    count.bind(2, afterRowid);
    return count.step() ? count.integer(0) : 0;
}

namespace {

std::vector<PgParam> runParams(const SpoolRun &r)
{
    return {r.station, r.id,    r.batch, r.started, r.finished, r.host, std::to_string(r.port),
            r.label,   r.model, r.mac,   r.outcome};
}

void appendResult(std::string &sql, std::vector<PgParam> &params, const SpoolResult &r)
{
    sql += params.empty() ? "(" : ", (";
    for (int c = 0; c < kResultColumns; ++c) {
        sql += (c ? ", $" : "$") + std::to_string(params.size() + size_t(c) + 1);
    }
    sql += ")";
    params.insert(params.end(), {r.station, r.runId, r.mac, std::to_string(r.code), r.name, std::to_string(r.attempt),
                                 r.outcome, r.dataHex, r.dataText, r.hint, r.started, std::to_string(r.durationMs),
                                 r.operatorAnswer, optNumber(r.operatorMs)});
}

constexpr const char *kInsertResultsTail = " ON CONFLICT (station, run_id, code, attempt) DO NOTHING";

// A refusal of one row's data (a malformed value, a key or reference that
// does not hold), as opposed to one of the station (rights, missing
// tables), which no row would pass.
bool refusesTheRow(const PgError &e) { return e.sqlState().rfind("22", 0) == 0 || e.sqlState().rfind("23", 0) == 0; }

// The station learns a gateway's MAC from its identity tests and then fills
// it into that run's earlier results (those asked before it was known, such
// as the model query): the line does the same for the runs of a batch, so
// that a result sent before its MAC was known gets it too.
constexpr const char *kFillMacs =
    "UPDATE results r SET mac = u.mac FROM runs u WHERE u.station = r.station AND u.id = r.run_id "
    "AND r.mac = '' AND u.mac <> '' AND r.station = $1 AND r.run_id = $2";

void fillMacs(PgConn &conn, const Spool::Batch &batch)
{
    std::set<std::pair<std::string, std::string>> runs;
    for (const auto &r : batch.runs) {
        if (r.refused.empty()) {
            runs.emplace(r.station, r.id);
        }
    }
    for (const auto &r : batch.results) {
        if (r.refused.empty()) {
            runs.emplace(r.station, r.runId);
        }
    }
    for (const auto &[station, id] : runs) {
        conn.exec(kFillMacs, {station, id});
    }
}

} // namespace

int sendRowByRow(PgConn &conn, Spool::Batch &batch)
{
    int refused = 0;
    std::set<std::string> refusedRuns;
    for (auto &r : batch.runs) {
        try {
            conn.exec(kUpsertRun, runParams(r));
        } catch (const PgError &e) {
            if (!refusesTheRow(e)) {
                throw;
            }
            r.refused = e.what();
            refusedRuns.insert(r.id);
        }
    }
    for (auto &r : batch.results) {
        if (refusedRuns.count(r.runId)) {
            r.refused = "its run was refused";
            ++refused;
            continue;
        }
        std::string sql = kInsertResultsHead;
        std::vector<PgParam> params;
        appendResult(sql, params, r);
        try {
            conn.exec(sql + kInsertResultsTail, params);
        } catch (const PgError &e) {
            if (!refusesTheRow(e)) {
                throw;
            }
            r.refused = e.what();
            ++refused;
        }
    }
    fillMacs(conn, batch);
    return refused;
}

void sendBatch(PgConn &conn, const Spool::Batch &batch)
{
    conn.begin();
    try {
        for (const auto &r : batch.runs) {
            conn.exec(kUpsertRun, runParams(r));
        }
        // Results in statements of up to 100 rows: one round trip each.
        constexpr size_t kRowsPerStatement = 100;
        for (size_t from = 0; from < batch.results.size(); from += kRowsPerStatement) {
            const size_t to = std::min(batch.results.size(), from + kRowsPerStatement);
            std::string sql = kInsertResultsHead;
            std::vector<PgParam> params;
            params.reserve((to - from) * kResultColumns);
            for (size_t i = from; i < to; ++i) {
                appendResult(sql, params, batch.results[i]);
            }
            conn.exec(sql + kInsertResultsTail, params);
        }
        fillMacs(conn, batch);
        conn.commit();
    } catch (...) {
        conn.rollbackQuietly();
        throw;
    }
}

LineForwarder::LineForwarder(ForwarderOptions options, PgConn conn, std::optional<LineInfo> info,
                             const std::string &unreachable)
    : options_(std::move(options)), conn_(std::move(conn)), info_(std::move(info)), spool_(options_.recordsDb)
{
    if (!options_.notice) {
        options_.notice = [](const std::string &line) { std::fprintf(stderr, "gwtest: %s\n", line.c_str()); };
    }
    retryMs_ = options_.retryFirstMs;
    if (!unreachable.empty()) {
        // Said now, once, before the first test; the thread stays quiet
        // about it until the server has been reached.
        say(unreachable);
        saidUnreachable_ = true;
    }
    woken_ = true; // a backlog of earlier runs goes first
    thread_ = std::thread([this, online = unreachable.empty()] { loop(online); });
}

LineForwarder::~LineForwarder()
{
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void LineForwarder::onEvent(const Event &event)
{
    switch (event.kind) {
    case EventKind::kRunStarted:
    case EventKind::kPlanKnown:
    case EventKind::kTestFinished:
    case EventKind::kRunFinished:
    case EventKind::kBatchFinished:
        wake();
        break;
    default:
        break;
    }
}

void LineForwarder::wake()
{
    {
        std::lock_guard lock(mu_);
        woken_ = true;
    }
    cv_.notify_all();
}

long long LineForwarder::sent() const
{
    std::lock_guard lock(mu_);
    return sent_;
}

void LineForwarder::say(const std::string &line) { options_.notice(line); }

bool LineForwarder::connectLine()
{
    if (conn_.ok() && info_) {
        return true;
    }
    Reach reach = Reach::kUnreachable;
    std::string error;
    PgConn conn = PgConn::connect(options_.url, options_.applicationName, reach, error);
    if (reach != Reach::kConnected) {
        if (reach == Reach::kUnreachable) {
            if (!saidUnreachable_) {
                say("line database unreachable (" + error + "): results wait in " + options_.recordsDb +
                    " and are sent when it is back");
                saidUnreachable_ = true;
            }
        } else if (!saidRefused_) {
            say("line database refused the station (" + error + "): results wait in " + options_.recordsDb);
            saidRefused_ = true;
        }
        return false;
    }
    try {
        LineInfo info = ensureLineSchema(conn);
        if (info_ && info_->lineId != info.lineId) {
            cursor_ = {}; // a new database behind the same address: all of it goes there
        }
        info_ = std::move(info);
    } catch (const PgError &e) {
        // The server went away between the connect and the layout (stopped,
        // restarted): part of the same outage, not a refusal.
        if (e.connectionLost()) {
            if (!saidUnreachable_) {
                say("line database unreachable (" + std::string(e.what()) + "): results wait in " + options_.recordsDb +
                    " and are sent when it is back");
                saidUnreachable_ = true;
            }
        } else if (!saidRefused_) {
            say(std::string("line database: ") + e.what() + "; results wait in " + options_.recordsDb);
            saidRefused_ = true;
        }
        return false;
    } catch (const std::exception &e) {
        if (!saidRefused_) {
            say(std::string("line database: ") + e.what() + "; results wait in " + options_.recordsDb);
            saidRefused_ = true;
        }
        return false;
    }
    conn_ = std::move(conn);
    return true;
}

bool LineForwarder::pass(Clock::time_point deadline)
{
    if (!connectLine()) {
        return false;
    }
    std::string error;
    if (!spool_.open(error)) {
        return true; // no records yet: nothing to send
    }
    long long sentNow = 0;
    try {
        for (;;) {
            auto batch = spool_.pending(info_->lineId, cursor_, options_.batchRows);
            if (batch.runs.empty() && batch.results.empty()) {
                break;
            }
            int refused = 0;
            try {
                sendBatch(conn_, batch);
            } catch (const PgError &e) {
                if (!refusesTheRow(e)) {
                    throw;
                }
                // One bad row must not hold the line up: send them one by one
                // and keep the refused ones (and why) in the spool only.
                refused = sendRowByRow(conn_, batch);
                say("line database refused " + std::to_string(refused) + " of " + std::to_string(batch.results.size()) +
                    " results (" + e.what() + "); they stay in " + options_.recordsDb +
                    " only (table line_sent_results, column refused)");
            }
            if (options_.afterLineCommit) {
                options_.afterLineCommit();
            }
            spool_.markSent(info_->lineId, batch);
            cursor_ = batch.next;
            const auto stored = static_cast<long long>(batch.results.size()) - refused;
            sentNow += stored;
            {
                std::lock_guard lock(mu_);
                sent_ += stored;
            }
            if (static_cast<int>(batch.results.size()) < options_.batchRows || Clock::now() >= deadline) {
                break;
            }
        }
    } catch (const PgError &e) {
        if (e.connectionLost()) {
            conn_ = PgConn();
            if (!saidUnreachable_) {
                say("line database unreachable (" + std::string(e.what()) + "): results wait in " + options_.recordsDb +
                    " and are sent when it is back");
                saidUnreachable_ = true;
            }
        } else if (!saidRefused_) {
            say("line database refused results (" + std::string(e.what()) + "): they wait in " + options_.recordsDb);
            saidRefused_ = true;
        }
        return false;
    } catch (const std::exception &e) {
        if (!saidRefused_) {
            say(std::string("cannot read the spool: ") + e.what());
            saidRefused_ = true;
        }
        return false;
    }
    if (saidUnreachable_ || saidRefused_) {
        say("line database reachable again: " + std::to_string(sentNow) + " waiting results sent");
        saidUnreachable_ = saidRefused_ = false;
    }
    return true;
}

void LineForwarder::loop(bool online)
{
    std::unique_lock lock(mu_);
    auto nextTry = Clock::now() + std::chrono::milliseconds(online ? 0 : retryMs_);
    auto nextFullScan = Clock::now() + std::chrono::minutes(10);
    while (!stopping_) {
        const auto until = online ? Clock::now() + std::chrono::milliseconds(options_.pollMs) : nextTry;
        cv_.wait_until(lock, until, [&] { return stopping_ || (woken_ && online); });
        if (stopping_) {
            break;
        }
        if (!online && Clock::now() < nextTry) {
            continue; // woken while waiting out the pause: keep waiting
        }
        woken_ = false;
        lock.unlock();
        if (Clock::now() >= nextFullScan) {
            cursor_ = {}; // now and then look at the whole file again
            nextFullScan = Clock::now() + std::chrono::minutes(10);
        }
        const bool ok = pass(Clock::now() + std::chrono::seconds(5));
        lock.lock();
        online = ok;
        if (ok) {
            retryMs_ = options_.retryFirstMs;
        } else {
            nextTry = Clock::now() + std::chrono::milliseconds(retryMs_);
            retryMs_ = std::min(retryMs_ * 2, options_.retryMaxMs);
        }
    }
}

ForwardCount LineForwarder::finish(int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    // Drains the spool unless the deadline comes first. The cursor stays:
    // a long history is not read again at every end of a run.
    pass(deadline);
    ForwardCount count;
    count.sent = sent();
    std::string error;
    struct stat st {};
    if (!spool_.isOpen() && stat(options_.recordsDb.c_str(), &st) != 0) {
        count.pending = 0; // no records at all: nothing waits
    } else if (info_ && spool_.open(error)) {
        try {
            count.pending = spool_.pendingCount(info_->lineId, cursor_.resultsAfter);
        } catch (const std::exception &) {
            count.pending = -1;
        }
    } else {
        count.pending = -1; // unknown: the line was never reached
    }
    if (count.pending != 0) {
        const std::string what = count.pending > 0 ? std::to_string(count.pending) + " results" : "results";
        say(what + " wait in " + options_.recordsDb +
            " for the line database; the next gwtest run --db or gwtest forward sends them");
    }
    return count;
}

LineOpenResult openLineForwarder(ForwarderOptions options)
{
    LineOpenResult result;
    Reach reach = Reach::kUnreachable;
    std::string error;
    PgConn conn = PgConn::connect(options.url, options.applicationName, reach, error);
    const std::string shown = redactedUrl(options.url);
    switch (reach) {
    case Reach::kBadAddress:
        result.exitStatus = 64;
        result.error = "--db " + shown + ": not a PostgreSQL connection string (" + error +
                       "); want postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE or 'host=... dbname=...'";
        return result;
    case Reach::kRefused:
        result.exitStatus = 70;
        result.error = "line database " + shown + " refused the station: " + error;
        return result;
    case Reach::kUnreachable:
        break;
    case Reach::kConnected:
        break;
    }
    std::optional<LineInfo> info;
    if (reach == Reach::kConnected) {
        try {
            info = ensureLineSchema(conn);
        } catch (const PgError &e) {
            if (!e.connectionLost()) {
                result.exitStatus = 70;
                result.error = "line database " + shown + ": " + e.what();
                return result;
            }
            // Gone between the connect and the layout (a restart): as
            // unreachable as a server that never answered.
            reach = Reach::kUnreachable;
            error = e.what();
            conn = PgConn();
        } catch (const std::exception &e) {
            result.exitStatus = 70;
            result.error = "line database " + shown + ": " + e.what();
            return result;
        }
    }
    std::string unreachable;
    if (reach == Reach::kUnreachable) {
        unreachable = "line database " + shown + " unreachable (" + error + "): results wait in " + options.recordsDb +
                      " and are sent when it is back";
    }
    result.forwarder = std::make_unique<LineForwarder>(std::move(options), std::move(conn), info, unreachable);
    return result;
}

} // namespace station::line
