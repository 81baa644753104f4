// The forwarder of the station's records to the line's database: the spool
// read from records.db, the copy to PostgreSQL in idempotent batches (runs
// and results, then the labels printed), and the thread that retries an
// unreachable server and says so once per outage.
#include "line/forwarder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "line/loader.h"
#include "records/clash.h"
#include "records/columns.h"
#include "records/records.h"

namespace station::line {

namespace {

using Clock = std::chrono::steady_clock;

// A run upserted: all its columns; a run the line has already takes the
// fields learnt since. Another process sharing the records directory may
// send an older state of the same run after a newer one: what is known is
// never unknown again.
std::string upsertRunSql()
{
    std::string sql = "INSERT INTO runs (" + records::columnList(records::kRunColumns) + ") VALUES (";
    for (size_t i = 1; i <= records::kRunColumns.size(); ++i) {
        sql += (i > 1 ? ", $" : "$") + std::to_string(i);
    }
    sql += ") ON CONFLICT (station, id) DO UPDATE SET ";
    for (const records::RunColumn &c : records::kRunColumns) {
        if (!c.has(records::kLearnt)) {
            continue;
        }
        const std::string name = records::columnSql(c.name);
        sql += name + " = ";
        // A flag once known true stays true.
        const bool flag = std::holds_alternative<bool records::RunRow::*>(c.field);
        sql += flag ? "EXCLUDED." + name + " OR runs." + name
               : c.has(records::kNullWhenEmpty)
                   ? "COALESCE(EXCLUDED." + name + ", runs." + name + ")"
                   : "CASE WHEN EXCLUDED." + name + " <> '' THEN EXCLUDED." + name + " ELSE runs." + name + " END";
        sql += ", ";
    }
    return sql + "received = now()";
}
const std::string kUpsertRun = upsertRunSql();

const std::string kInsertResultsHead =
    "INSERT INTO results (" + records::columnList(records::kResultColumns) + ") VALUES ";

} // namespace

namespace {

// Every column of the row as a parameter, in table order.
template <class Row, size_t N>
void appendParams(std::vector<PgParam> &params, const Row &row, const std::array<records::Column<Row>, N> &columns)
{
    for (const records::Column<Row> &column : columns) {
        params.push_back(records::columnText(row, column));
    }
}

std::vector<PgParam> runParams(const SpoolRun &r)
{
    std::vector<PgParam> params;
    appendParams(params, static_cast<const records::RunRow &>(r), records::kRunColumns);
    return params;
}

void appendResult(std::string &sql, std::vector<PgParam> &params, const SpoolResult &r)
{
    sql += params.empty() ? "(" : ", (";
    for (size_t c = 0; c < records::kResultColumns.size(); ++c) {
        sql += (c ? ", $" : "$") + std::to_string(params.size() + c + 1);
    }
    sql += ")";
    appendParams(params, static_cast<const records::ResultRow &>(r), records::kResultColumns);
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

// A print is stored once whatever sends it again: a station that died
// between the line's commit and its own mark, a records.db read again from
// its start, two station processes on one records directory.
constexpr const char *kInsertPrintsHead = "INSERT INTO prints (station, run_id, serial, mac, printer, printed, copies, "
                                          "reprint, reason, operator_id) VALUES ";
constexpr const char *kInsertPrintsTail = " ON CONFLICT (station, run_id, printed, printer) DO NOTHING";
constexpr size_t kPrintColumnCount = 10;

void appendPrint(std::string &sql, std::vector<PgParam> &params, const SpoolPrint &p)
{
    sql += params.empty() ? "(" : ", (";
    for (size_t c = 0; c < kPrintColumnCount; ++c) {
        sql += (c ? ", $" : "$") + std::to_string(params.size() + c + 1);
    }
    sql += ")";
    params.insert(params.end(), {p.station, p.runId, p.serial, p.mac, p.printer, p.printed, std::to_string(p.copies),
                                 std::string(p.reprint ? "true" : "false"), p.reason, p.operatorId});
}

} // namespace

void sendPrints(PgConn &conn, const std::vector<SpoolPrint> &prints)
{
    conn.begin();
    try {
        constexpr size_t kRowsPerStatement = 100;
        for (size_t from = 0; from < prints.size(); from += kRowsPerStatement) {
            const size_t to = std::min(prints.size(), from + kRowsPerStatement);
            std::string sql = kInsertPrintsHead;
            std::vector<PgParam> params;
            params.reserve((to - from) * kPrintColumnCount);
            for (size_t i = from; i < to; ++i) {
                appendPrint(sql, params, prints[i]);
            }
            conn.exec(sql + kInsertPrintsTail, params);
        }
        conn.commit();
    } catch (...) {
        conn.rollbackQuietly();
        throw;
    }
}

int sendPrintsOneByOne(PgConn &conn, std::vector<SpoolPrint> &prints)
{
    int refused = 0;
    for (auto &p : prints) {
        std::string sql = kInsertPrintsHead;
        std::vector<PgParam> params;
        appendPrint(sql, params, p);
        try {
            conn.exec(sql + kInsertPrintsTail, params);
        } catch (const PgError &e) {
            if (!refusesTheRow(e)) {
                throw;
            }
            p.refused = e.what();
            ++refused;
        }
    }
    return refused;
}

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
            params.reserve((to - from) * records::kResultColumns.size());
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
    case EventKind::kBatchFinished: {
        // The records take the event in and commit it on their own thread
        // within kRecordsCommitMs: the spool is read once that has passed.
        std::lock_guard lock(mu_);
        if (!wakeAt_) {
            wakeAt_ = Clock::now() + std::chrono::milliseconds(kRecordsCommitMs + 10);
            cv_.notify_all();
        }
        break;
    }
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

long long LineForwarder::printsSent() const
{
    std::lock_guard lock(mu_);
    return printsSent_;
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
    long long printsNow = 0;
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
            recheck(batch);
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
        printsNow = forwardPrints(deadline);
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
        say("line database reachable again: " + std::to_string(sentNow) + " waiting results" +
            (printsNow > 0 ? " and " + std::to_string(printsNow) + " prints" : "") + " sent");
        saidUnreachable_ = saidRefused_ = false;
    }
    return true;
}

long long LineForwarder::forwardPrints(Clock::time_point deadline)
{
    long long stored = 0;
    for (;;) {
        auto batch = spool_.pendingPrints(info_->lineId, options_.batchRows);
        if (batch.prints.empty()) {
            break;
        }
        int refused = 0;
        try {
            sendPrints(conn_, batch.prints);
        } catch (const PgError &e) {
            if (!refusesTheRow(e)) {
                throw;
            }
            // As for results: a print the line cannot take must not hold up
            // the ones after it. Said once, with the batch; set aside.
            refused = sendPrintsOneByOne(conn_, batch.prints);
            say("line database refused " + std::to_string(refused) + " of " + std::to_string(batch.prints.size()) +
                " prints (" + e.what() + "); they stay in " + options_.recordsDb + " only (table line_refused_prints)");
        }
        if (options_.afterLineCommit) {
            options_.afterLineCommit();
        }
        spool_.markPrintsSent(info_->lineId, batch);
        const auto n = static_cast<long long>(batch.prints.size()) - refused;
        stored += n;
        {
            std::lock_guard lock(mu_);
            printsSent_ += n;
        }
        if (static_cast<int>(batch.prints.size()) < options_.batchRows || Clock::now() >= deadline) {
            break;
        }
    }
    return stored;
}

void LineForwarder::recheck(const Spool::Batch &batch)
{
    for (const SpoolRun &run : batch.runs) {
        if (run.outcome != "unchecked-line" || run.mac.empty() || run.serial.empty() ||
            !rechecked_.insert(run.station + "\n" + run.id).second) {
            continue;
        }
        const records::UnitKey unit{run.mac, run.serial};
        if (const auto clash = lineClash(conn_, unit)) {
            say("late duplicate: run " + run.id + " (serial " + run.serial + ") passed while the line's database was " +
                "out of reach, and " + records::clashMessage(*clash, unit) +
                " (gwtest report --duplicates --db lists every one)");
        }
    }
}

void LineForwarder::loop(bool online)
{
    std::unique_lock lock(mu_);
    auto nextTry = Clock::now() + std::chrono::milliseconds(online ? 0 : retryMs_);
    auto nextFullScan = Clock::now() + std::chrono::minutes(10);
    while (!stopping_) {
        auto until = online ? Clock::now() + std::chrono::milliseconds(options_.pollMs) : nextTry;
        if (online && wakeAt_) {
            until = std::min(until, *wakeAt_);
        }
        const bool armed = wakeAt_.has_value();
        cv_.wait_until(lock, until, [&] { return stopping_ || (woken_ && online) || wakeAt_.has_value() != armed; });
        if (stopping_) {
            break;
        }
        if (!online && Clock::now() < nextTry) {
            continue; // woken while waiting out the pause: keep waiting
        }
        if (online && !woken_ && wakeAt_ && Clock::now() < *wakeAt_) {
            continue; // news to come: wait for the records' commit
        }
        woken_ = false;
        wakeAt_.reset();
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
    if (!spool_.isOpen() && !spool_.exists()) {
        count.pending = 0; // no records at all: nothing waits
    } else if (info_ && spool_.open(error)) {
        try {
            count.pending = spool_.pendingCount(info_->lineId, cursor_.resultsAfter);
        } catch (const std::exception &) {
            count.pending = -1;
        }
        try {
            count.printsPending = spool_.pendingPrintsCount(info_->lineId);
        } catch (const std::exception &) {
            count.printsPending = -1;
        }
    } else {
        count.pending = count.printsPending = -1; // unknown: the line was never reached
    }
    count.printsSent = printsSent();
    if (count.pending != 0 || count.printsPending != 0) {
        std::string what;
        if (count.pending < 0 || count.printsPending < 0) {
            what = "results";
        } else if (count.printsPending == 0) {
            what = std::to_string(count.pending) + " results";
        } else {
            what = std::to_string(count.pending) + " results and " + std::to_string(count.printsPending) + " prints";
        }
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
