// The page's history view from the station's records.db, through the
// report's loader and figures.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "front/web/history.h"
#include "report/spc.h"

namespace station::web {

class RecordsHistory : public History {
public:
    explicit RecordsHistory(std::string dir) : dir_(std::move(dir)) {}
    bool summary(const std::string &since, std::string &json, std::string &error) override;
    bool unit(const std::string &mac, std::string &json, std::string &error) override;
    bool spc(std::string &json, std::string &error) override;
    // The shift a flag needs, from the line's profile when the station has one.
    void spcSettings(const report::SpcSettings &settings) { spc_ = settings; }

private:
    std::string dir_;
    report::SpcSettings spc_;
    // The charts are computed over every unit recorded: once a minute at
    // most, however many pages ask (each asks as runs end).
    std::mutex spcMutex_;
    std::string spcJson_;
    std::chrono::steady_clock::time_point spcAt_{};
};

} // namespace station::web
