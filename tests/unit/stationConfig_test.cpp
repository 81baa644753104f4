// The station's configuration file: what serve and run take from it, what
// the command line keeps, and every way a file is refused.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <unistd.h>

#include "front/stationConfig.h"

namespace {

using station::cli::applyConfigFile;
using station::cli::ConfigSetting;

// A command of a few options, as run and serve declare theirs.
struct Command {
    CLI::App app{"test"};
    std::vector<std::string> gateways;
    std::string listen = "127.0.0.1:8080";
    std::string records = "./records";
    std::string gang = "on";
    int retries = 0;
    bool scan = false;

    Command()
    {
        app.add_option("GATEWAY", gateways);
        app.add_option("--listen", listen);
        app.add_option("--records", records);
        app.add_option("--gang", gang);
        app.add_option("--retries", retries);
        app.add_flag("--scan", scan);
    }
    // The settings this command takes (not operator: run's only).
    std::array<ConfigSetting, 6> settings()
    {
        return {{
            {"gateways", "GATEWAY", &gateways},
            {"listen", "--listen", &listen},
            {"records", "--records", &records},
            {"gang", "--gang", &gang, 0, 0, "on|off"},
            {"retries", "--retries", &retries, 0, 5},
            {"scan", "--scan", &scan},
        }};
    }
    bool read(const std::string &text, std::vector<std::string> args, std::vector<std::string> &errors)
    {
        // One file per test: the tests of this program run side by side.
        const std::string path = testing::TempDir() + "/station_config_test_" + std::to_string(getpid()) + ".toml";
        std::ofstream(path) << text;
        std::reverse(args.begin(), args.end()); // CLI11 takes them last first
        app.parse(args);
        const auto s = settings();
        return applyConfigFile(path, app, s, errors);
    }
};

TEST(StationConfig, TheFileFillsWhatTheCommandLineLeaves)
{
    Command c;
    std::vector<std::string> errors;
    ASSERT_TRUE(c.read("gateways = [\"10.0.0.2=A1\", \"10.0.0.3\"]\n"
                       "listen = \"0.0.0.0:8080\"\n"
                       "records = \"/var/lib/gwtest/records\"\n"
                       "gang = \"off\"\nretries = 2\nscan = true\n"
                       "operator = \"yes\"   # the other command's: passed over\n",
                       {"--listen", "127.0.0.1:9000", "10.0.0.9"}, errors))
        << errors.front();
    EXPECT_EQ(c.gateways, std::vector<std::string>{"10.0.0.9"}); // the command line's replace the file's
    EXPECT_EQ(c.listen, "127.0.0.1:9000");
    EXPECT_EQ(c.records, "/var/lib/gwtest/records");
    EXPECT_EQ(c.gang, "off");
    EXPECT_EQ(c.retries, 2);
    EXPECT_TRUE(c.scan);
}

TEST(StationConfig, ARelativePathIsTheFilesDirectorys)
{
    Command c;
    std::vector<std::string> errors;
    ASSERT_TRUE(c.read("records = \"records\"\n", {}, errors));
    EXPECT_EQ(c.records, testing::TempDir() + (testing::TempDir().back() == '/' ? "" : "/") + "records");
}

struct Refused {
    const char *text;
    const char *error; // the first error, in part
};

class StationConfigRefused : public testing::TestWithParam<Refused> {};

TEST_P(StationConfigRefused, NamesTheErrorWithItsLineAndChangesNothing)
{
    Command c;
    std::vector<std::string> errors;
    EXPECT_FALSE(c.read(GetParam().text, {}, errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find(GetParam().error), std::string::npos) << errors.front();
    // Nothing of a refused file is taken, not even its good keys.
    EXPECT_EQ(c.listen, "127.0.0.1:8080");
    EXPECT_EQ(c.retries, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationConfigRefused,
    testing::Values(Refused{"listen = \"0.0.0.0:1\"\nlisen = \"x\"\n", ".toml:2: unknown key 'lisen'; allowed: "},
                    Refused{"listen = \"0.0.0.0:1\"\nretries = 9\n", ":2: retries wants a whole number from 0 to 5"},
                    Refused{"retries = \"2\"\n", ":1: retries wants a whole number from 0 to 5"},
                    Refused{"gang = \"maybe\"\n", ":1: gang wants on or off, not 'maybe'"},
                    Refused{"scan = 1\n", ":1: scan wants true or false"},
                    Refused{"gateways = \"10.0.0.2\"\n", ":1: gateways wants a list of texts in quotes"},
                    Refused{"gateways = [\"10.0.0.2\", 3]\n", ":1: gateways wants a list of texts in quotes"},
                    Refused{"records = \"\"\n", ":1: records wants a path, not an empty text"},
                    Refused{"listen = 0.0.0.0\n", ".toml:1: "},
                    Refused{"[listen]\nport = 1\n", ":1: listen wants a text in quotes"},
                    // toml++'s own check of a table's name tripped here in
                    // the sanitizer builds: an error, not an abort.
                    Refused{"[|\n", ".toml:1: "}));

TEST(StationConfig, AMissingFileIsNamed)
{
    Command c;
    std::vector<std::string> errors;
    const auto s = c.settings();
    EXPECT_FALSE(applyConfigFile("/nonexistent/station.toml", c.app, s, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front(), "cannot read the configuration file /nonexistent/station.toml");
}

} // namespace
