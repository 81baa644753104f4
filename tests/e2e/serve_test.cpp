// `gwtest serve` as a user meets it on the command line: bad lines refused
// before the page opens, a records directory that cannot be written, a
// taken port; the page answers once it says where it is, and ends on SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "command.h"

namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Single quotes keep each argument, such as a path or "mac,nosuch", as one word in the
// space-joined string handed to runGwtest.
std::string quoted(const std::string &arg) { return "'" + arg + "'"; }

// gwtest with these arguments, to its end; standard output and error together.
sandbox::CommandRun gwtest(const std::vector<std::string> &args)
{
    // Each argument gets a leading space and quotes, so {"serve", "--help"} becomes " 'serve'
    // '--help'".
    std::string words;
    for (const auto &arg : args) {
        words += ' ';
        words += quoted(arg);
    }
    return sandbox::runGwtest(words);
}

// Each test gets a scratch directory under the system temp directory, named after the process id,
// which it creates and finally deletes.
class ServeCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("serve-test-" + std::to_string(getpid()));
        // A directory left by an earlier run with the same process id is cleared first, so every
        // test starts from an empty directory.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    // This also removes whatever serve itself created there, such as the records directory.
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string &name) const { return (dir / name).string(); }
    fs::path dir;
};

// One refused command line: its arguments, the exit status expected and a fragment its combined
// output must contain.
struct BadLine {
    std::vector<std::string> args;
    // 64 is the sysexits EX_USAGE value for bad arguments or files; 70, EX_SOFTWARE, is expected
    // when serve fails while starting, such as creating records under a regular file.
    int status;
    const char *says;
};

TEST_F(ServeCommand, BadCommandLinesAreRefusedBeforeThePageOpens)
{
    std::ofstream(path("slots")) << "10.0.0.2 A1\n10.0.0.3:99999 B1\nbad/host\n";
    // A regular file: "file/records" cannot be created beneath it, and it stands in as a token
    // file beside --token.
    std::ofstream(path("file")) << "not a directory\n";
    std::ofstream(path("typo.toml")) << "listen = \"127.0.0.1:0\"\nlisen = \"x\"\n";
    // A file with only a newline, which serve must treat as holding no token.
    std::ofstream(path("empty-token")) << "\n";
    // The line's database from the station's file: a string libpq cannot
    // read is refused before the page opens, as on the command line.
    std::ofstream(path("line.toml")) << "records = \"r\"\ndb = \"postgresql://u@/line?sslmode=bogus\"\n";
    // clang-format off
    const BadLine cases[] = {
        {{"serve", "--slots", path("slots"), "--records", path("r")}, 64, ":2: bad port '99999'"},
        {{"serve", "--slots", path("slots"), "--records", path("r")}, 64, ":3: bad host 'bad/host'"},
        {{"serve", "--slots", path("missing"), "--records", path("r")}, 64, "cannot read the slots file"},
        {{"serve", "10.0.0.2=", "--records", path("r")}, 64, "bad label"},
        {{"serve", "300.1.1.1=A1", "--records", path("r")}, 64, "bad host '300.1.1.1'"},
        {{"serve", "--only", "mac,nosuch", "--records", path("r")}, 64, "unknown test 'nosuch'"},
        {{"serve", "--model", "GWM9999", "--records", path("r")}, 64, "unknown model 'GWM9999'"},
        {{"serve", "--skip", "mac", "--records", path("r")}, 64, "--skip mac: the station always asks the model and the MAC"},
        {{"serve", "--listen", "127.0.0.1:http", "--records", path("r")}, 64, "--listen: bad port"},
        {{"serve", "--gang", "maybe", "--records", path("r")}, 64, "--gang: maybe not in {on,off}"},
        {{"serve", "--gang-wait", "0", "--records", path("r")}, 64, "--gang-wait: Value 0 not in range 1 to 3600"},
        {{"serve", "--gang-wait", "3601", "--records", path("r")}, 64, "--gang-wait: Value 3601 not in range"},
        {{"serve", "--retries", "11", "--records", path("r")}, 64, "--retries: Value 11 not in range 0 to 10"},
        {{"serve", "--config", path("line.toml")}, 64, "not a PostgreSQL connection string"},
        {{"serve", "--records", path("file") + "/records"}, 70, "records"},
        {{"serve", "--config", path("missing.toml")}, 64, "cannot read the configuration file"},
        {{"serve", "--config", path("typo.toml")}, 64, "typo.toml:2: unknown key 'lisen'; allowed: "},
        {{"serve", "--token", "abc", "--token-file", path("file")}, 64, "--token and --token-file exclude each other"},
        {{"serve", "--token-file", path("missing")}, 64, "cannot read the token file"},
        {{"serve", "--token-file", path("empty-token")}, 64, "holds no token"},
        // Taken, but said: every user of the machine sees a command line.
        {{"serve", "--token", "abc", "--records", path("file") + "/records"}, 70,
         "warning: --token on the command line can be read by every user of this machine (ps)"},
    };
    // clang-format on
    for (const auto &c : cases) {
        // Every case has to fail before serve announces its address, so the page never opens.
        const sandbox::CommandRun run = gwtest(c.args);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_THAT(run.out, HasSubstr(c.says));
        EXPECT_THAT(run.out, ::testing::Not(HasSubstr("the station page is at")));
    }
    // The help text has to mention the token option.
    EXPECT_THAT(gwtest({"serve", "--help"}).out, HasSubstr("--token"));
}

TEST_F(ServeCommand, ThePageAnswersWhereItSaysAndEndsOnSigterm)
{
    const std::string out = path("serve.out");
    // serve runs as a child so the test can read its output, signal it and reap its exit status.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Standard output and error both go to one file, which the parent polls for the
        // announcement.
        freopen(out.c_str(), "w", stdout);
        dup2(fileno(stdout), 2);
        // Port 0 lets the system pick a free port, read back from the announcement; the second
        // gateway is an IPv6 address with a port and no label.
        execl(GWTEST_BIN, GWTEST_BIN, "serve", "--listen", "127.0.0.1:0", "--records", path("records").c_str(),
              "--gang", "off", "--gang-wait", "5", "10.0.0.2=A1", "[::1]:7000", static_cast<char *>(nullptr));
        // Reached only if execl fails; _exit leaves the child without running the parent's test
        // code or exit handlers.
        _exit(127);
    }
    std::smatch url;
    std::string text;
    // The group captures the chosen port; "2 gateways" checks that both gateway arguments were
    // counted.
    const std::regex pattern(R"(the station page is at http://127\.0\.0\.1:(\d+)/ \(2 gateways)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Every 20 ms the whole file is reread, for up to 60 seconds, until the announcement appears.
    while (!std::regex_search(text, url, pattern) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(out);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    // If the deadline passed, the failure shows everything serve wrote so far.
    ASSERT_TRUE(std::regex_search(text, url, pattern)) << text;
    httplib::Client client("127.0.0.1", std::stoi(url[1]));
    auto res = client.Get("/api/slots");
    ASSERT_TRUE(res);
    EXPECT_THAT(res->body, HasSubstr("\"label\":\"A1\""));
    // The gateway given without a label keeps its bracketed IPv6 form in the address.
    EXPECT_THAT(res->body, HasSubstr("\"address\":\"[::1]:7000\""));

    // The same port again: taken, a clear error.
    const sandbox::CommandRun taken =
        gwtest({"serve", "--listen", "127.0.0.1:" + std::string(url[1]), "--records", path("records")});
    // A second serve on the port the first already holds must fail with 70 while starting.
    EXPECT_EQ(taken.status, 70);
    EXPECT_THAT(taken.out, HasSubstr("cannot listen on 127.0.0.1:"));

    // SIGTERM has to end serve with exit status 0 and a final message written after the signal.
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Reread after the child has exited, so the stop message is already in the file.
    std::ifstream in(out);
    text.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_THAT(text, HasSubstr("the station page has stopped"));
}

// The station as its service runs it: the settings from a file (a relative
// records directory is the file's), the token handed over by systemd in
// $CREDENTIALS_DIRECTORY, nothing of either on the command line.
TEST_F(ServeCommand, SettingsFromTheFileAndTheTokenFromSystemdsCredential)
{
    // Only the config file is on the command line; "records" is relative and must resolve against
    // the file's directory, so url[2] is expected to equal path("records").
    std::ofstream(path("station.toml")) << "listen = \"127.0.0.1:0\"\n"
                                           "gateways = [\"10.0.0.2=A1\"]\n"
                                           "records = \"records\"\n"
                                           "operator = \"yes\"  # gwtest run's\n";
    fs::create_directories(dir / "credentials");
    // The token ends in a newline, yet the request below sends it without one and must be
    // accepted, so serve has to drop the trailing newline.
    std::ofstream(path("credentials/token")) << "s3cret-token\n";
    // Owner read only, the mode a systemd credential file has.
    fs::permissions(dir / "credentials/token", fs::perms::owner_read);
    const std::string out = path("serve.out");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        freopen(out.c_str(), "w", stdout);
        dup2(fileno(stdout), 2);
        // Set in the child alone, so the test process's environment is left as it was.
        setenv("CREDENTIALS_DIRECTORY", path("credentials").c_str(), 1);
        execl(GWTEST_BIN, GWTEST_BIN, "serve", "--config", path("station.toml").c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    std::smatch url;
    std::string text;
    // Besides the port, this captures the records directory, and "actions need the token" shows
    // that the credential was found.
    const std::regex pattern(
        R"(the station page is at http://127\.0\.0\.1:(\d+)/ \(1 gateway; records in (\S+); actions need the token\))");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::regex_search(text, url, pattern) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(out);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_TRUE(std::regex_search(text, url, pattern)) << text;
    EXPECT_EQ(std::string(url[2]), path("records"));
    httplib::Client client("127.0.0.1", std::stoi(url[1]));
    auto slots = client.Get("/api/slots");
    ASSERT_TRUE(slots);
    EXPECT_THAT(slots->body, HasSubstr("\"label\":\"A1\""));
    // Without the token header an action is refused with 401.
    auto refused = client.Post("/api/stop", "{}", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    // With the header carrying the credential's token, the same request must succeed.
    auto taken =
        client.Post("/api/stop", httplib::Headers{{"X-Gwtest-Token", "s3cret-token"}}, "{}", "application/json");
    ASSERT_TRUE(taken);
    EXPECT_LT(taken->status, 400) << taken->body;

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(out);
    text.assign(std::istreambuf_iterator<char>(in), {});
    // No warning may appear, since the token never came from the command line.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("warning")));
    // The relative records directory must be created inside the config file's directory.
    EXPECT_TRUE(fs::exists(dir / "records"));
}

} // namespace
