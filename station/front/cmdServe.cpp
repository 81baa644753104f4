// gwtest serve: the station page. Every gateway of the station as a card in
// a browser, started and answered by touch, with the day's history.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "front/commands.h"
#include "front/lineOptions.h"
#include "front/session.h"
#include "front/stationConfig.h"
#include "front/unitCheck.h"
#include "front/unitGate.h"
#include "front/web/engineRunner.h"
#include "front/web/hub.h"
#include "front/web/pageLabels.h"
#include "front/web/recordsHistory.h"
#include "front/web/server.h"
#include "front/web/slots.h"
#include "input/input.h"
#include "records/loader.h"
#include "records/reader.h"
#include "records/records.h"
#include "records/text.h"
#include "report/report.h"

namespace station::cli {

namespace {

struct ServeOptions {
    SessionArgs session;
    std::string listen = "127.0.0.1:8080";
    std::string slotsFile;
    std::string token;
    std::string tokenFile; // --token-file FILE
};

// The page's token, from a file: its first line, without the line's end and
// trailing blanks. A file that others may read is said (but used).
bool readTokenFile(const std::string &path, std::string &token, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the token file " + path;
        return false;
    }
    std::getline(in, token);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) {
        token.pop_back();
    }
    if (token.empty()) {
        error = "the token file " + path + " holds no token (its first line is empty)";
        return false;
    }
    for (const char c : token) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            error = "the token file " + path + " holds a control character in its first line";
            return false;
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
        std::fprintf(stderr,
                     "gwtest: warning: the token file %s can be read by every user of this machine "
                     "(chmod o-r)\n",
                     path.c_str());
    }
    return true;
}

// The page's token, from the first of: --token (said: every local user sees
// a command line), --token-file (or token_file in the configuration), the
// credential "token" systemd hands the service (LoadCredential=), and
// GWTEST_TOKEN. "" for none.
bool resolveToken(ServeOptions &o, bool tokenOnCommandLine, std::string &error)
{
    if (tokenOnCommandLine && !o.tokenFile.empty()) {
        error = "--token and --token-file exclude each other";
        return false;
    }
    if (tokenOnCommandLine) {
        std::fprintf(stderr, "gwtest: warning: --token on the command line can be read by every user of this "
                             "machine (ps); give it with --token-file FILE instead\n");
        return true;
    }
    if (!o.tokenFile.empty()) {
        return readTokenFile(o.tokenFile, o.token, error);
    }
    if (const char *credentials = std::getenv("CREDENTIALS_DIRECTORY"); credentials != nullptr && *credentials) {
        const std::string path = std::string(credentials) + "/token";
        if (::access(path.c_str(), F_OK) == 0) {
            return readTokenFile(path, o.token, error);
        }
    }
    if (const char *env = std::getenv("GWTEST_TOKEN"); env != nullptr) {
        o.token = env;
    }
    return true;
}

// Whether the station's golden unit is due, looked at every few seconds
// (the records say; a golden run that passes ends it, time brings it back)
// and shown on every page while it is.
class GoldenWatch {
public:
    GoldenWatch(std::shared_ptr<const Profile> profile, std::string recordsDir, std::string station, StationPlan plan,
                web::Hub &hub)
    {
        if (!profile || profile->golden.empty()) {
            return;
        }
        thread_ = std::thread(
            [this, profile, dir = std::move(recordsDir), station = std::move(station), plan = std::move(plan), &hub] {
                std::unique_lock lock(mutex_);
                do {
                    lock.unlock();
                    const GoldenStatus status = goldenStatus(profile.get(), dir, station, 0, plan);
                    hub.stationNotice("golden", status.due ? status.message : "");
                    lock.lock();
                } while (!cv_.wait_for(lock, std::chrono::seconds(5), [this] { return stopping_; }));
            });
    }
    ~GoldenWatch()
    {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stopping_ = true;
            }
            cv_.notify_all();
            thread_.join();
        }
    }
    GoldenWatch(const GoldenWatch &) = delete;
    GoldenWatch &operator=(const GoldenWatch &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

// The command line and --config: the engine's options, the gateways (the
// slots file's, then the command line's) and the host to listen on. 0, or
// the exit status.
int serveOptionsOf(ServeOptions &o, const CLI::App &cmd, RunOptions &run, std::vector<Target> &targets,
                   std::string &listenHost, SessionLabels &labels, SessionMes &mes)
{
    {
        // The settings of --config: the session's and the page's own.
        std::vector<std::string> configErrors;
        const std::array<ConfigSetting, 3> own{{
            {"listen", "--listen", &o.listen},
            {"slots", "--slots", &o.slotsFile},
            {"token_file", "--token-file", &o.tokenFile},
        }};
        readSessionConfig(o.session, cmd, own, configErrors);
        std::string tokenError;
        if (configErrors.empty() && !resolveToken(o, cmd.count("--token") != 0, tokenError)) {
            configErrors.push_back(tokenError);
        }
        if (!configErrors.empty()) {
            for (const auto &line : configErrors) {
                std::fprintf(stderr, "gwtest: %s\n", line.c_str());
            }
            return kExitUsage;
        }
    }
    std::vector<std::string> errors;
    if (!o.slotsFile.empty()) {
        web::readSlotsFile(o.slotsFile, targets, errors);
    }
    for (const std::string &text : o.session.gateways) {
        Target target;
        std::string error;
        if (parseTarget(text, target, error)) {
            targets.push_back(target);
        } else {
            errors.push_back(error);
        }
    }
    uint16_t listenPort = 0;
    std::string error;
    if (!parseListen(o.listen, listenHost, listenPort, error)) {
        errors.push_back(error);
    }
    sessionRunOptions(o.session, run, errors);
    sessionLabels(o.session, labels, errors);
    sessionMes(o.session, mes, errors);
    if (!errors.empty()) {
        for (const auto &line : errors) {
            std::fprintf(stderr, "gwtest: %s\n", line.c_str());
        }
        return kExitUsage;
    }
    return 0;
}

// What each test of each model usually took on this station over the last
// week, for the cards' bars from the first test on. Nothing when the
// records have none, or cannot be read (the bars then run against each
// test's longest time until passes come).
void seedTypical(const std::string &dir, web::Hub &hub)
{
    constexpr int64_t kWeekMs = 7LL * 24 * 3600 * 1000;
    if (!records::haveRecords(dir)) {
        return;
    }
    records::Filter filter;
    filter.since = records::recordTime(unixMsNow() - kWeekMs);
    filter.resultDetail = false;
    records::Rows rows;
    std::string error;
    if (!records::loadSqlite(dir, filter, rows, error)) {
        return;
    }
    for (const report::ModelFigures &model : report::summarise(rows, filter).models) {
        for (const report::TestFigures &test : model.tests) {
            hub.seedTypical(model.model, static_cast<uint16_t>(test.code), static_cast<int>(test.medianMs));
        }
    }
}

int serve(ServeOptions &o, const CLI::App &cmd)
{
    RunOptions run;
    std::vector<Target> targets;
    std::string listenHost;
    SessionLabels labels;
    SessionMes mes;
    if (const int status = serveOptionsOf(o, cmd, run, targets, listenHost, labels, mes); status != 0) {
        return status;
    }

    // SIGINT and SIGTERM end the page (blocked in every thread started from
    // here on: the records' writer and the line's forwarder are the first).
    StopSignals signals;
    if (!signals.error().empty()) {
        std::fprintf(stderr, "gwtest: cannot watch for Ctrl-C (%s)\n", signals.error().c_str());
        return kExitSoftware;
    }
    // The page's hub comes first: the printer's thread, started with the
    // records, tells it (and the terminal) of the labels from its first
    // look on, those an earlier station left waiting included.
    web::Hub hub(!o.token.empty());
    if (labels.on) {
        hub.printLabels();
    }
    labels.notice = [&hub](const std::string &line) {
        std::fprintf(stderr, "gwtest: labels: %s\n", line.c_str());
        hub.labelNotice(line);
    };
    labels.changed = [&hub](const label::LabelNews &news) { hub.labelNews(news.runId, news.state, news.message); };
    mes.notice = [](const std::string &line) { std::fprintf(stderr, "gwtest: %s\n", line.c_str()); };
    // While the MES is out of reach every page says so, with what waits.
    mes.changed = [&hub](const mes::MesNews &news) {
        hub.stationNotice("mes", news.reachable || news.waiting == 0
                                     ? ""
                                     : "MES unreachable: " + std::to_string(news.waiting) +
                                           (news.waiting == 1 ? " event" : " events") + " waiting since " + news.since);
    };
    // The records are checked, and the line's database asked, before the
    // page opens.
    SessionRecords session;
    if (const int status = openSession(o.session, run, session, {}, &labels, &mes); status != 0) {
        return status;
    }
    std::unique_ptr<line::LineForwarder> &lineDb = session.line;
    line::RecordsThenLine sink(session.records.get(), lineDb.get());
    if (run.scan) {
        hub.askForLabels();
    }
    for (const Target &target : targets) {
        hub.addSlot(target);
    }
    seedTypical(o.session.records, hub);
    // A golden unit due is said on every page until one passes here (and
    // again when the last one grows too old, idle or not).
    GoldenWatch golden(run.profile, o.session.records, run.station, {run.only, run.skip}, hub);
    web::RecordsHistory history(o.session.records);
    if (run.profile) {
        history.spcSettings(spcSettingsOf(*run.profile));
    }
    {
        web::EngineRunner runner(run, hub, &sink);
        web::ServerConfig config{o.token, o.session.records};
        if (session.labels) {
            web::serveLabels(config, o.session.records, labels.layout, *session.labels);
        }
        web::Server server(std::move(config), hub, runner, &history);
        std::string error;
        if (!server.bind(o.listen, error)) {
            std::fprintf(stderr, "gwtest: %s\n", error.c_str());
            return kExitSoftware;
        }
        // The address as a browser takes it, with the port really bound.
        const std::string shownHost = listenHost.find(':') != std::string::npos ? "[" + listenHost + "]" : listenHost;
        const std::string shown = shownHost + ":" + std::to_string(server.port());
        std::printf("gwtest: the station page is at http://%s/ (%zu gateway%s; records in %s%s)\n", shown.c_str(),
                    targets.size(), targets.size() == 1 ? "" : "s", o.session.records.c_str(),
                    o.token.empty() ? "" : "; actions need the token");
        std::fflush(stdout);
        const bool loopback =
            o.listen.rfind("127.", 0) == 0 || o.listen.rfind("[::1]", 0) == 0 || o.listen.rfind("localhost", 0) == 0;
        if (!loopback && o.token.empty()) {
            std::fprintf(stderr, "gwtest: the page is open to the network without a token: anyone who reaches it "
                                 "can start, stop and answer (see --token)\n");
        }

        signals.watch([&server, &runner, &session] {
            if (session.gate) {
                session.gate->cancel();
            }
            runner.stop();
            server.stop();
        });
        const bool served = server.serve();
        if (!served) {
            std::fprintf(stderr, "gwtest: the page could not be served on %s\n", o.listen.c_str());
        }
        // Ends the watching, whoever ended the server.
        signals.done();
        runner.stop();
        // The runner's destructor waits for every run to end, so the records
        // hold everything measured.
    }
    // The records closed, then the printer's thread (a label on its way ends
    // and is recorded first; what waits stays in the outbox), so that the
    // line gets every print the station made, not only those before this.
    session.records.reset();
    session.labels.reset();
    session.mes.reset();
    if (lineDb) {
        lineDb->finish(line::kFinishMs); // what the records hold, sent to the line
    }
    std::printf("gwtest: the station page has stopped; records in %s\n", o.session.records.c_str());
    return kExitPass;
}

} // namespace

void addServeCommand(CLI::App &app, int &status)
{
    auto *cmd = app.add_subcommand("serve", "serve the station page: every gateway of the station in a browser");
    static ServeOptions o;
    addSessionOptions(cmd, o.session);
    cmd->add_option("--listen", o.listen, "address of the page (0.0.0.0:8080 for the LAN)")->capture_default_str();
    cmd->add_option("--slots", o.slotsFile, "file of the station's gateways, one 'HOST[:PORT] [LABEL]' a line");
    cmd->add_option("--token", o.token,
                    "actions on the page (start, stop, answer, add) need this token; every local user sees it "
                    "here: prefer --token-file (or GWTEST_TOKEN)");
    cmd->add_option("--token-file", o.tokenFile,
                    "the token in a file, its first line (a service run by systemd is given it as the "
                    "credential 'token': LoadCredential=token:FILE)");
    cmd->callback([&status, cmd] { status = serve(o, *cmd); });
}

} // namespace station::cli
