// The files of a records directory, named here and nowhere else:
//   DIR/records.db      every run and result (SQLite); the forwarder's spool
//   DIR/records.jsonl   one JSON line per result, and one per run's end
//   DIR/junit/          one JUnit file per batch
#pragma once

#include <string>
#include <string_view>

namespace station::records {

inline constexpr std::string_view kDbName = "records.db";
inline constexpr std::string_view kJsonlName = "records.jsonl";
inline constexpr std::string_view kJunitName = "junit";

inline std::string dbPath(const std::string &dir) { return dir + "/" + std::string(kDbName); }
inline std::string jsonlPath(const std::string &dir) { return dir + "/" + std::string(kJsonlName); }
inline std::string junitDir(const std::string &dir) { return dir + "/" + std::string(kJunitName); }

} // namespace station::records
