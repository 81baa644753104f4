// --db on the subcommands, and gwtest forward: the options that open the
// line's database for a station, and the command that sends what waits.
#include "front/lineOptions.h"

#include <unistd.h>

#include <cstdio>

#include "front/commands.h"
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
    options.recordsDb = recordsDbPath(recordsDir);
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

namespace station::cli {

namespace {

struct ForwardArgs {
    std::string records = "records";
    std::string db;
    int waitSec = 60;
};

int forward(const ForwardArgs &args)
{
    const std::string file = recordsDbPath(args.records);
    if (!records::haveRecords(args.records)) {
        std::fprintf(stderr, "gwtest forward: no records in %s (no %s)\n", args.records.c_str(), file.c_str());
        return kExitSoftware;
    }
    std::unique_ptr<line::LineForwarder> forwarder;
    if (const int status = line::openStationLine(args.db, args.records, forwarder); status != 0) {
        return status;
    }
    const line::ForwardCount count = forwarder->finish(args.waitSec * 1000);
    std::printf("%lld results sent to the line database", count.sent);
    if (count.pending > 0) {
        std::printf(", %lld still waiting in %s\n", count.pending, file.c_str());
    } else if (count.pending < 0) {
        std::printf("; the line database was not reached\n");
    } else {
        std::printf(", none waiting\n");
    }
    return count.pending == 0 ? kExitPass : kExitConnection;
}

} // namespace

void addForwardCommand(CLI::App &app, int &status)
{
    auto *cmd = app.add_subcommand(
        "forward", "send the results that wait in the station's records to the line's database (a station that "
                   "tested while the database was unreachable; gwtest run --db does it itself).\n"
                   "Exit status: 0 nothing left waiting, 3 results still wait (database unreachable), 64 usage "
                   "error, 70 the database refused the station or the records could not be read.");
    static ForwardArgs args;
    cmd->add_option("--records", args.records, "the records directory (default: ./records)");
    line::attachLineDatabase(cmd, args.db)->required();
    cmd->add_option("--wait", args.waitSec, "seconds to keep sending at most (default 60)")->check(CLI::Range(1, 3600));
    cmd->callback([&status] { status = forward(args); });
}

} // namespace station::cli
