// The options that gwtest run and gwtest serve share: which model, which
// tests, and the station's name. One reading of them, so that a plan typed
// for the terminal is taken the same way by the page.
#include <unistd.h>

#include "catalogue.h"
#include "front/commands.h"
#include "input/input.h"

namespace station::cli {

// Accepts "auto" in any case and stores it in lowercase. The size check skips the comparison for
// other lengths. Otherwise parseModel's error is replaced by one that also names auto.
bool parseModelOption(const std::string &text, std::string &model, std::string &error)
{
    if (text.size() == 4 && catalogue::detail::equalIgnoringCase(text, "auto")) {
        model = "auto";
        return true;
    }
    if (!parseModel(text, model, error)) {
        error =
            "unknown model '" + text + "' (expected auto or " + std::string(catalogue::kModelList) + ", in any case)";
        return false;
    }
    return true;
}

// Appends codes in the order given and keeps duplicates. It stops at the first unknown name and
// prefixes the error with the option. Codes parsed before that name remain in codes.
bool parseTestList(const std::vector<std::string> &names, const char *option, std::vector<uint16_t> &codes,
                   std::string &error)
{
    for (const std::string &name : names) {
        const catalogue::Test *row = parseTest(name, error);
        if (row == nullptr) {
            error = std::string(option) + ": " + error;
            return false;
        }
        codes.push_back(row->code);
    }
    return true;
}

bool parseSkipList(const std::vector<std::string> &names, std::vector<uint16_t> &codes, std::string &error)
{
    if (!parseTestList(names, "--skip", codes, error)) {
        return false;
    }
    for (uint16_t code : codes) {
        // Checked only after every name has parsed. The model and MAC queries cannot be skipped,
        // and the error names the first one found.
        if (code == catalogue::kModelQuery || code == catalogue::kMacQuery) {
            error = "--skip " + std::string(catalogue::findAny(code)->name) +
                    ": the station always asks the model and the MAC (the model chooses the plan, the MAC "
                    "names the unit in the records)";
            return false;
        }
    }
    return true;
}

std::string defaultStationName()
{
    // The buffer is zero-filled and gethostname is given one byte less than its size, so the name
    // stays null-terminated. A failure or an empty name gives "station".
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "station";
    }
    return name;
}

bool loadProfileOption(const std::string &path, RunOptions &options, std::vector<std::string> &errors)
{
    // Set even when no profile path is given.
    options.stationVersion = GWTEST_VERSION;
    if (path.empty()) {
        return true;
    }
    auto profile = loadProfile(path, errors);
    if (!profile) {
        return false;
    }
    options.profile = std::make_shared<const Profile>(std::move(*profile));
    return true;
}

// Only the two minimum-shift thresholds come from the profile. The other members of SpcSettings
// keep their defaults.
report::SpcSettings spcSettingsOf(const Profile &profile)
{
    report::SpcSettings spc;
    spc.minShiftFraction = profile.spcMinShiftPercent / 100;
    spc.minShiftMs = profile.spcMinShiftMs;
    return spc;
}

} // namespace station::cli
