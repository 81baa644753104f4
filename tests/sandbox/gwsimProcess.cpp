// Starting a gwsim instance and reading what it recorded.
#include "gwsimProcess.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "sandbox.h"
#include "tools.h"

namespace sandbox {

namespace {

std::string afterPrefix(const std::string &text, const std::string &prefix)
{
    const auto at = text.find(prefix);
    if (at == std::string::npos) {
        return "";
    }
    const auto start = at + prefix.size();
    const auto end = text.find_first_of(" \n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// gwsim's arguments as the test gave them, plus `--package FILE` from
// GWTEST_GWSIM_PACKAGE and `--exec CMD ARGS...` from GWTEST_GWSIM_EXEC
// (words split at blanks) when these are set, so that a whole suite runs
// another build of the service, e.g. the gateway's package with its binary
// under qemu-user. A test that gives its own --package or --exec keeps it;
// `gwsim --enter` (a command on a running board) takes neither.
std::vector<std::string> withExec(std::vector<std::string> args)
{
    if (!args.empty() && args[0] == "--enter") {
        return args;
    }
    // Words after --exec belong to the command, so --package is inserted before them. The search
    // for a --package the test gave is limited to the words before --exec for the same reason.
    const auto exec_at = std::find(args.begin(), args.end(), "--exec");
    const char *package = std::getenv("GWTEST_GWSIM_PACKAGE");
    if (package != nullptr && *package != '\0' && std::find(args.begin(), exec_at, "--package") == exec_at) {
        args.insert(exec_at, {"--package", package});
    }
    const char *exec = std::getenv("GWTEST_GWSIM_EXEC");
    // A --exec anywhere in the args, given by the test, keeps the test's own command.
    if (exec == nullptr || std::find(args.begin(), args.end(), "--exec") != args.end()) {
        return args;
    }
    // Splits on whitespace only, with no quoting, so one argument cannot hold a blank. A variable
    // of only blanks appends no --exec.
    std::istringstream words(exec);
    std::vector<std::string> command;
    for (std::string word; words >> word;) {
        command.push_back(word);
    }
    if (!command.empty()) {
        args.push_back("--exec");
        args.insert(args.end(), command.begin(), command.end());
    }
    return args;
}

} // namespace

bool GwsimInstance::start(const std::string &model, const std::string &scenario, const std::vector<std::string> &args,
                          int timeoutMs)
{
    // Short-circuit: waitReady is skipped when launch fails, and failure() then holds the launch
    // reason.
    return launch(model, scenario, args) && waitReady(timeoutMs);
}

bool GwsimInstance::launch(const std::string &model, const std::string &scenario, const std::vector<std::string> &args)
{
    address_.clear();
    toolLog_.clear();
    failure_.clear();
    // The counter gives each launch in this test process a distinct base name, so two instances
    // never share a scenario file or service log.
    static int serial = 0;
    const std::string base = scratchDir() + "/gwsim-" + std::to_string(++serial);
    // The service's whole output in a log of the test's own, unless the
    // test wants gwsim's default (the gateway's bounded log): the path gwsim
    // prints then.
    serviceLog_.clear();
    std::vector<std::string> argv{"--model", model};
    // The test's own log is added only when the caller's args have no --log. Otherwise serviceLog_
    // stays empty until waitReady reads the path gwsim prints.
    if (std::find(args.begin(), args.end(), "--log") == args.end()) {
        serviceLog_ = base + ".service.log";
        argv.insert(argv.end(), {"--log", serviceLog_});
    }
    if (!scenario.empty()) {
        writeFile(base + ".scenario", scenario);
        argv.insert(argv.end(), {"--scenario", base + ".scenario"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // Set in the test process's own environment before gwsim starts; runGwsim does the same,
    // enter() does not.
    setenv("GWSIM_BUILD", GW_BUILD_DIR, 1);
    if (!process_.start(std::string(GW_SOURCE_DIR) + "/sim/gwsim", withExec(argv))) {
        failure_ = "cannot start gwsim";
        return false;
    }
    return true;
}

bool GwsimInstance::waitReady(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = process_.out();
        // The tool log line counts as the ready signal, and the ready and service log lines are
        // parsed from the same output. serviceLog_ is replaced by the printed path, and becomes
        // empty if gwsim prints none. "host:port" is cut at the colon.
        if (out.find("gwsim: tool log ") != std::string::npos) {
            const std::string hostPort = afterPrefix(out, "gwsim: ready ");
            address_ = hostPort.substr(0, hostPort.find(':'));
            toolLog_ = afterPrefix(out, "gwsim: tool log ");
            serviceLog_ = afterPrefix(out, "gwsim: service log ");
            return !address_.empty();
        }
        // Output is checked before the exit state, so a ready report printed just before gwsim
        // ended is still read.
        if (!process_.running()) {
            failure_ = "gwsim ended: " + output();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    failure_ = "gwsim not ready in time: " + output();
    return false;
}

station::Connection GwsimInstance::connect(int timeoutMs) const
{
    station::Connection conn;
    std::string error;
    // The port is fixed at 6666. On failure the test is marked failed, but the unopened connection
    // is still returned.
    EXPECT_TRUE(conn.open(address_, 6666, timeoutMs, error)) << error;
    return conn;
}

GwsimRun GwsimInstance::enter(const std::vector<std::string> &command, int timeoutMs) const
{
    // The instance is named by id(), which is -1 before ready. These args do not go through
    // withExec.
    std::vector<std::string> args{"--enter", std::to_string(id())};
    args.insert(args.end(), command.begin(), command.end());
    ServiceProcess process;
    GwsimRun run;
    if (!process.start(std::string(GW_SOURCE_DIR) + "/sim/gwsim", args)) {
        ADD_FAILURE() << "cannot start gwsim --enter";
        return run;
    }
    // The status is empty when gwsim did not end within timeoutMs; output is taken before stop().
    run.status = process.waitExit(timeoutMs);
    run.out = process.out();
    run.err = process.err();
    process.stop();
    return run;
}

std::string gwsimPackage()
{
    const char *package = std::getenv("GWTEST_GWSIM_PACKAGE");
    // An empty variable counts as unset, as it does in withExec.
    return package != nullptr && *package != '\0' ? package : std::string(GW_BUILD_DIR) + "/packaging/gwtestd.ipk";
}

int GwsimInstance::id() const
{
    int a = 0;
    int b = 0;
    int n = -1;
    return std::sscanf(address_.c_str(), "%d.%d.%d.2", &a, &b, &n) == 3 ? n : -1;
}

std::string GwsimInstance::serviceLog() const { return readFile(serviceLog_); }

std::vector<std::string> GwsimInstance::toolCalls() const { return toolCallsIn(toolLog_); }

bool GwsimInstance::stop()
{
    // An instance never started counts as ended; the destructor relies on this.
    if (process_.pid() <= 0) {
        return true;
    }
    // Waits up to 15 s for the exit. stop() on the process runs either way, and the result says
    // whether the exit came in time.
    kill(process_.pid(), SIGTERM);
    const auto status = process_.waitExit(15000);
    process_.stop();
    return status.has_value();
}

bool GwsimInstance::killOutright()
{
    if (process_.pid() <= 0) {
        return true;
    }
    // Unlike stop(), this leaves the process object without a stop() call after the wait.
    kill(process_.pid(), SIGKILL);
    return process_.waitExit(15000).has_value();
}

GwsimRun runGwsim(const std::vector<std::string> &args, int timeoutMs)
{
    setenv("GWSIM_BUILD", GW_BUILD_DIR, 1);
    ServiceProcess process;
    GwsimRun run;
    if (!process.start(std::string(GW_SOURCE_DIR) + "/sim/gwsim", withExec(args))) {
        ADD_FAILURE() << "cannot start gwsim";
        return run;
    }
    run.status = process.waitExit(timeoutMs);
    run.out = process.out();
    run.err = process.err();
    process.stop();
    return run;
}

void privateRunDir() { mountTmpfs("/run/gwsim"); }

std::vector<uint8_t> call(station::Connection &conn, uint16_t code, int timeoutMs)
{
    // Both no reply and a reply with an empty payload give an empty vector, so a caller cannot
    // tell them apart.
    return ask(conn, code, timeoutMs).value_or(std::vector<uint8_t>{});
}

} // namespace sandbox
