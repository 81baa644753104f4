// The frozen baselines in the line's database (see baselines.h).
#include "line/baselines.h"

#include "line/connection.h"
#include "line/layout.h"

namespace station::line {

namespace {

// The periods in the records' own spelling of a time, as records.db keeps
// them ("2026-12-10T11:30:45.000Z", "" for an open end): they are compared
// with the units' start times as the local ones are.
constexpr const char *kTable = R"sql(
CREATE TABLE IF NOT EXISTS baselines (
  model    TEXT NOT NULL,   -- '' every model
  test     TEXT NOT NULL,   -- '' every test
  from_utc TEXT NOT NULL,   -- '' from the first unit
  to_utc   TEXT NOT NULL,   -- '' to the last (exclusive)
  kept     TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (model, test)
)
)sql";

} // namespace

bool keepLineBaseline(const std::string &url, const records::FrozenBaseline &frozen, std::string &error)
{
    PgConn conn = connectOrSayWhy(url, "gwtest report", error);
    if (!conn.ok()) {
        return false;
    }
    try {
        if (!holdsLineRecords(conn, url, error)) {
            return false;
        }
        // Under the layout's lock: two engineers keeping a baseline at
        // once must not race to make the table.
        conn.begin();
        conn.exec(std::string(kLayoutLock));
        conn.exec(kTable);
        conn.exec("INSERT INTO baselines (model, test, from_utc, to_utc) VALUES ($1, $2, $3, $4) "
                  "ON CONFLICT (model, test) DO UPDATE SET from_utc = EXCLUDED.from_utc, "
                  "to_utc = EXCLUDED.to_utc, kept = now()",
                  {frozen.model, frozen.test, frozen.from, frozen.to});
        conn.commit();
        return true;
    } catch (const PgError &e) {
        conn.rollbackQuietly();
        error = "cannot keep the baseline in line database " + redactedUrl(url) + ": " + e.what();
        return false;
    }
}

bool loadLineBaselines(const std::string &url, std::vector<records::FrozenBaseline> &frozen, std::string &error)
{
    frozen.clear();
    PgConn conn = connectOrSayWhy(url, "gwtest report", error);
    if (!conn.ok()) {
        return false;
    }
    try {
        if (conn.exec("SELECT to_regclass('baselines') IS NOT NULL").text(0, 0) != "t") {
            return true; // none kept yet
        }
        const PgResult kept = conn.exec("SELECT model, test, from_utc, to_utc, "
                                        "to_char(kept AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') FROM "
                                        "baselines ORDER BY model, test");
        for (int i = 0; i < kept.rows(); ++i) {
            frozen.push_back({kept.text(i, 0), kept.text(i, 1), kept.text(i, 2), kept.text(i, 3), kept.text(i, 4)});
        }
        return true;
    } catch (const PgError &e) {
        error = "cannot read the baselines of line database " + redactedUrl(url) + ": " + e.what();
        return false;
    }
}

} // namespace station::line
