// gwtest forward, the command a person (or a timer) runs to send what a
// station left waiting: its exit status and what it says, against a real
// server that wants a password.
#include <gtest/gtest.h>

#include <filesystem>

#include "command.h"
#include "pgCluster.h"
#include "spoolWriter.h"

namespace {

using Outcome = sandbox::CommandRun; // standard output and error together in out

// The arguments reach the command as one string, so the caller wraps each connection URL with
// quoted().
Outcome gwtest(const std::string &args) { return sandbox::runGwtest(args); }

// Single quotes keep a URL that carries '?' and '&' together as one argument.
std::string quoted(const std::string &text) { return "'" + text + "'"; }

// Each test gets a password-protected cluster with an empty "line" database and a fresh records
// directory holding one finished, passing run on st1 with three results (codes 1, 2 and 5), which
// is the backlog every test expects to see sent.
class ForwardCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cluster.ready()) << cluster.error();
        ASSERT_TRUE(cluster.createDatabase("line")) << cluster.error();
        // mkdtemp rewrites the XXXXXX inside templ, so templ must be a writable array; dir copies
        // the result before templ goes out of scope.
        char templ[] = "/tmp/gwtest-spool-XXXXXX";
        dir = mkdtemp(templ);
        // The writer is local to SetUp and is destroyed before any test runs the command.
        linetest::SpoolWriter spool(dir + "/records.db");
        spool.run("st1-20261210T113045Z-0", "st1", "GWM0202", "02:47:57:04:04:00");
        spool.result("st1-20261210T113045Z-0", "st1", "02:47:57:04:04:00", 1, "mac", 1, "pass", 5);
        spool.result("st1-20261210T113045Z-0", "st1", "02:47:57:04:04:00", 2, "sysversion", 1, "pass", 5);
        spool.result("st1-20261210T113045Z-0", "st1", "02:47:57:04:04:00", 5, "model", 1, "pass", 5);
        spool.finishRun("st1-20261210T113045Z-0", "pass");
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(dir, ec);
    }
    // With password set, url() can take a second argument that puts a different password in the
    // URL, as the refusal cases do.
    sandbox::PgCluster cluster{sandbox::PgCluster::Options{.password = true}};
    std::string dir;
};

TEST_F(ForwardCommand, SendsTheBacklogOnce)
{
    // Both runs use the same arguments, so the second one sees what the first marked as sent.
    const std::string args = "forward --records " + dir + " --db " + quoted(cluster.url("line"));
    const Outcome first = gwtest(args);
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(first.out, "3 results sent to the line database, none waiting\n");
    const Outcome again = gwtest(args);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out, "0 results sent to the line database, none waiting\n");
    // "3 st1" shows three rows, not six, so the second run added nothing.
    EXPECT_EQ(cluster.query("line", "SELECT count(*) || ' ' || min(station) FROM results"), "3 st1");
}

// The labels printed go with the results, once, and what still waits for
// the line is said and sets the status: prints made while the line was
// down wait as results do.
TEST_F(ForwardCommand, SendsTheLabelsPrintedOnce)
{
    {
        // The block ends the writer before the command opens records.db.
        linetest::SpoolWriter spool(dir + "/records.db");
        spool.print("st1-20261210T113045Z-0", "st1", "GW00001234", "2026-12-10T11:40:01.250Z");
        spool.print("st1-20261210T113045Z-0", "st1", "GW00001234", "2026-12-10T11:52:13.007Z", true, "torn");
    }
    const std::string args = "forward --records " + dir + " --db " + quoted(cluster.url("line"));
    const Outcome first = gwtest(args);
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(first.out, "3 results and 2 prints sent to the line database, none waiting\n");
    const Outcome again = gwtest(args);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out, "0 results sent to the line database, none waiting\n");
    // An empty reason leaves a trailing space in "false ". The rows are ordered by print time.
    EXPECT_EQ(cluster.query("line", "SELECT string_agg(serial || ' ' || reprint || ' ' || reason, ',' ORDER BY "
                                    "printed) FROM prints"),
              "GW00001234 false ,GW00001234 true torn");

    ASSERT_TRUE(cluster.stop());
    {
        linetest::SpoolWriter spool(dir + "/records.db");
        spool.print("st1-20261210T113045Z-0", "st1", "GW00001234", "2026-12-10T12:00:00.000Z", true, "smudged");
    }
    const Outcome down = gwtest("forward --wait 2 --records " + dir + " --db " + quoted(cluster.url("line")));
    // Status 3 means the server was not reached. It stays apart from the refusals below, which
    // give 70 (wrong password, missing database, no records) and 64 (a malformed connection
    // string).
    EXPECT_EQ(down.status, 3) << down.out;
    EXPECT_NE(down.out.find("the line database was not reached"), std::string::npos) << down.out;

    ASSERT_TRUE(cluster.start()) << cluster.error();
    const Outcome back = gwtest(args);
    EXPECT_EQ(back.status, 0) << back.out;
    EXPECT_EQ(back.out, "0 results and 1 print sent to the line database, none waiting\n");
    // "3 3" means three prints with three distinct times, so the print made during the outage
    // arrived exactly once.
    EXPECT_EQ(cluster.query("line", "SELECT count(*) || ' ' || count(DISTINCT printed) FROM prints"), "3 3");
}

TEST_F(ForwardCommand, RefusalsAndOutagesHaveTheirStatus)
{
    struct Case {
        std::string db;
        std::string records;
        int status;
        std::string says;
    };
    // clang-format off
    const Case cases[] = {
        {cluster.url("line", "wrong-secret"), dir, 70, "password authentication failed"},
        {cluster.url("no_such_line"),         dir, 70, "database \"no_such_line\" does not exist"},
        {"postgresql://postgres:wrong-secret@/line?host=" + cluster.socketDir() + "&sslmode=bogus", dir, 64,
         "not a PostgreSQL connection string"},
        {cluster.url("line"),                 dir + "/none", 70, "no records in"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.db);
        const Outcome run = gwtest("forward --records " + c.records + " --db " + quoted(c.db));
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        // No output, in any case, may echo the password written in the URL.
        EXPECT_EQ(run.out.find("wrong-secret"), std::string::npos) << run.out;
    }
    // None of the four failing runs created a table in the line database.
    EXPECT_EQ(cluster.query("line", "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");

    // The server down: said once, the results stay, status 3.
    ASSERT_TRUE(cluster.stop());
    const Outcome down = gwtest("forward --wait 2 --records " + dir + " --db " + quoted(cluster.url("line")));
    EXPECT_EQ(down.status, 3) << down.out;
    size_t said = 0;
    // Each search starts one character past the last hit, so every occurrence is counted. The
    // outage must be reported exactly once.
    for (size_t at = down.out.find("unreachable"); at != std::string::npos; at = down.out.find("unreachable", at + 1)) {
        ++said;
    }
    EXPECT_EQ(said, 1u) << down.out;
    EXPECT_NE(down.out.find("the line database was not reached"), std::string::npos) << down.out;
    // The cluster's real password must not appear in the output either.
    EXPECT_EQ(down.out.find(sandbox::PgCluster::kPassword), std::string::npos) << down.out;

    ASSERT_TRUE(cluster.start()) << cluster.error();
    const Outcome back = gwtest("forward --records " + dir + " --db " + quoted(cluster.url("line")));
    EXPECT_EQ(back.status, 0) << back.out;
    // Once the server is back, the three results the failed runs left waiting all arrive.
    EXPECT_EQ(cluster.query("line", "SELECT count(*) FROM results"), "3");
}

} // namespace
