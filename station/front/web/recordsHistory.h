// The page's history view from the station's records.db, through the
// report's loader and figures.
#pragma once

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
};

} // namespace station::web
