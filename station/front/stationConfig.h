// The station's configuration file (/etc/gwtest/station.toml when the
// station runs as a service): the settings of gwtest serve and gwtest run,
// one key per option, so that a station PC keeps its gateways, records,
// profile and line database in one place and not on a long command line
// (where every local user reads it in ps):
//
//   station = "line1-st2"
//   records = "/var/lib/gwtest/records"
//   gateways = ["192.168.10.11=A1", "192.168.10.12=A2"]
//   listen = "0.0.0.0:8080"           # serve only
//   token_file = "/etc/gwtest/token"  # serve only
//
// An option given on the command line wins over the file. Every key of the
// file is one of the known ones, with the type it wants; a key that the
// other command uses (listen for run, operator for serve) is passed over, so
// one file serves both. Errors name the file's line and the keys allowed.
#pragma once

#include <CLI/CLI.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace station::cli {

// A setting of the file that this command takes: its key, the option of the
// command line it stands for (given there, the file's value is passed over),
// and where its value goes. Numbers are checked against [min, max], texts
// against `choices` ("a|b|c", "" for any text).
struct ConfigSetting {
    std::string_view key;
    std::string_view option;
    std::variant<std::string *, int *, bool *, std::vector<std::string> *> into;
    int min = 0;
    int max = 0;
    std::string_view choices = "";
};

// Reads `path` and fills every setting whose option `cmd` was not given.
// False with every error of the file in `errors` (the file is taken whole
// or not at all).
bool applyConfigFile(const std::string &path, const CLI::App &cmd, std::span<const ConfigSetting> settings,
                     std::vector<std::string> &errors);

// The keys the file may hold, for every command (those of the other command
// are passed over).
std::span<const std::string_view> configKeys();

inline constexpr const char *kConfigHelp =
    "read the settings from this TOML file (the station's is /etc/gwtest/station.toml); the command line "
    "wins over it";

} // namespace station::cli
