// What the page's history view shows, read from the station's records.
#pragma once

#include <string>

namespace station::web {

class History {
public:
    virtual ~History() = default;
    // The figures of the runs started in [since, until): instants in UTC as
    // parseSince takes them ("2026-12-10", "2026-12-09T23:00:00Z"); since
    // empty: the station's local day so far; until empty: no end. Units
    // tested, first-pass and final yield, retest rate, runs, pass rate and
    // median duration per test, the most failing tests, the period's latest
    // runs. As JSON text; false with the reason.
    virtual bool summary(const std::string &since, const std::string &until, std::string &json, std::string &error) = 0;
    // One unit's runs and results, by MAC in the records' spelling.
    virtual bool unit(const std::string &mac, std::string &json, std::string &error) = 0;
    // The control charts over every run recorded (recomputed once the runs
    // recorded change, shared by every ask until then): first-pass against
    // final yield, the flagged charts with their latest points, the series that
    // drift ("drifting": [{model, test, measure, station}], station null for
    // the whole line) and the stations compared. A history without records
    // has none.
    virtual bool spc(std::string &json, std::string &error)
    {
        (void)error;
        json = R"({"units":0,"drifting":[],"charts":[],"station_comparison":[]})";
        return true;
    }
};

} // namespace station::web
