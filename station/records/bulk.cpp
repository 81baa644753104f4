// The bulk writer of records.db (see bulk.h).
#include "records/bulk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "records/files.h"
#include "records/migrations.h"
#include "records/paths.h"
#include "records/sqlite.h"
#include "records/sqliteRows.h"

namespace station::records {

namespace {

class SqliteBulkWriter final : public BulkWriter {
public:
    SqliteBulkWriter(sqlite::Db db, std::string path)
        : db_(std::move(db)), path_(std::move(path)), run_(db_, insertSql("runs", kRunColumns)),
          result_(db_, insertSql("results", kResultColumns))
    {
    }

    ~SqliteBulkWriter() override
    {
        if (open_) {
            db_.exec("ROLLBACK");
        }
    }

    // The statements prepared and the transaction open; false with error().
    bool start()
    {
        if (!run_.ok() || !result_.ok()) {
            return fail("cannot write " + path_ + ": " + db_.message());
        }
        if (db_.exec("BEGIN IMMEDIATE") != SQLITE_OK) {
            return fail("cannot write " + path_ + ": " + db_.message());
        }
        open_ = true;
        return true;
    }

    // An empty end of a run is a run still going (or whose station died):
    // NULL, as the station's writer leaves it.
    bool addRun(const RunRow &r) override
    {
        bindRow(run_, r, kRunColumns);
        return step(run_, "run " + r.id);
    }

    bool addResult(const ResultRow &r) override
    {
        bindRow(result_, r, kResultColumns);
        return step(result_,
                    "the result of " + r.name + " (attempt " + std::to_string(r.attempt) + ") of run " + r.runId);
    }

    bool commit() override
    {
        if (!open_) {
            return fail("cannot write " + path_ + ": no transaction open");
        }
        if (db_.exec("COMMIT") != SQLITE_OK) {
            return fail("cannot write " + path_ + ": " + db_.message());
        }
        open_ = false;
        return true;
    }

    const std::string &error() const override { return error_; }

private:
    bool step(sqlite::Stmt &st, const std::string &what)
    {
        const int rc = st.run();
        st.reset();
        if (rc != SQLITE_OK) {
            return fail(path_ + " refused " + what + ": " + db_.message());
        }
        return true;
    }

    bool fail(std::string message)
    {
        error_ = std::move(message);
        return false;
    }

    sqlite::Db db_;
    std::string path_;
    sqlite::Stmt run_;
    sqlite::Stmt result_;
    bool open_ = false;
    std::string error_;
};

} // namespace

std::unique_ptr<BulkWriter> openBulkWriter(const std::string &dir, std::string &error)
{
    if (!makeDir(dir, error) || !makeDir(junitDir(dir), error) || !probeDir(dir, error)) {
        return nullptr;
    }
    // records.jsonl there, as a station leaves it: the history is in
    // records.db alone, but the station's check that all three can be
    // written finds the directory as it would find its own.
    const std::string jsonl = jsonlPath(dir);
    const int fd = ::open(jsonl.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write " + jsonl + ": " + std::strerror(errno);
        return nullptr;
    }
    ::close(fd);

    const std::string path = dbPath(dir);
    sqlite::Db db;
    if (db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != SQLITE_OK) {
        error = "cannot open " + path + ": " + db.message();
        return nullptr;
    }
    db.busyWait(sqlite::kBusyWaitMs);
    if (const std::string mode = db.enterWal(); mode != "wal") {
        error = "cannot use " + path +
                " (write-ahead log: " + (mode.empty() ? db.message() : "the file stays in " + mode + " mode") + ")";
        return nullptr;
    }
    // Foreign keys off, as the station's writer has them; a larger page
    // cache keeps the indexes of a million rows in memory while they grow.
    if (db.exec("PRAGMA foreign_keys = OFF; PRAGMA cache_size = -262144") != SQLITE_OK) {
        error = "cannot use " + path + ": " + db.message();
        return nullptr;
    }
    if (!migrateRecords(db, path, error)) {
        return nullptr;
    }
    auto writer = std::make_unique<SqliteBulkWriter>(std::move(db), path);
    if (!writer->start()) {
        error = writer->error();
        return nullptr;
    }
    return writer;
}

} // namespace station::records
