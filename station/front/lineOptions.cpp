// --db on the subcommands: the option, and the opening of the line's
// database for a station that tests (gwtest run, gwtest serve, gwtest forward).
#include "front/lineOptions.h"

#include <unistd.h>

#include <cstdio>

#include "records/paths.h"
#include "records/reader.h"

namespace station::line {

CLI::Option *attachLineDatabase(CLI::App *cmd, std::string &url)
{
    return cmd->add_option("--db", url,
                           "the line's PostgreSQL records database, any libpq connection string "
                           "(postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE or 'host=... dbname=...'); "
                           "the password may also come from ~/.pgpass or PGPASSWORD");
}

int openStationLine(const std::string &url, const std::string &recordsDir, std::unique_ptr<LineForwarder> &line,
                    std::function<void(const std::string &)> notice)
{
    line.reset();
    if (url.empty()) {
        return 0;
    }
    ForwarderOptions options;
    options.url = url;
    options.recordsDb = records::dbPath(recordsDir);
    options.notice = std::move(notice);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    options.applicationName = std::string("gwtest ") + host;
    LineOpenResult opened = openLineForwarder(std::move(options));
    if (!opened.forwarder) {
        std::fprintf(stderr, "gwtest: %s\n", opened.error.c_str());
        return opened.exitStatus;
    }
    line = std::move(opened.forwarder);
    return 0;
}

} // namespace station::line
