// The page's history view from the station's records.db, through the
// report's loader and figures.
#pragma once

#include <mutex>
#include <string>

#include "front/web/history.h"
#include "report/spc.h"

namespace station::web {

class RecordsHistory : public History {
public:
    explicit RecordsHistory(std::string dir) : dir_(std::move(dir)) {}
    bool summary(const std::string &since, const std::string &until, std::string &json, std::string &error) override;
    bool unit(const std::string &mac, std::string &json, std::string &error) override;
    bool spc(std::string &json, std::string &error) override;
    // The shift a flag needs, from the line's profile when the station has one.
    void spcSettings(const report::SpcSettings &settings) { spc_ = settings; }

private:
    std::string dir_;
    report::SpcSettings spc_;
    // The charts are computed over every unit recorded, which takes seconds
    // on a line's history: once for each state of the records' runs (and of
    // the baselines kept), however many pages ask (each asks as runs end).
    // Asks that come while it is computed wait for it and share it.
    std::mutex spcMutex_;
    std::string spcJson_;
    std::string spcKey_;
};

} // namespace station::web
