// What --db says before any test runs: a wrong password, an unknown database
// or a malformed connection string is an error with its reason (and never
// the password); the right one opens the line and creates its layout.
#include <gtest/gtest.h>

#include "line/forwarder.h"
#include "pgCluster.h"

using namespace station::line;

namespace {

TEST(LineOpen, RefusalsAreClearErrorsBeforeAnyTest)
{
    sandbox::PgCluster cluster(sandbox::PgCluster::Options{.password = true});
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    ASSERT_TRUE(cluster.createDatabase("line")) << cluster.error();

    struct Case {
        std::string url;
        int status;
        std::string reason; // part of the message
    };
    // clang-format off
    const Case cases[] = {
        {cluster.url("line", "wrong-secret"), 70, "password authentication failed"},
        {cluster.url("line", ""),             70, "password"},
        {cluster.url("no_such_line"),         70, "database \"no_such_line\" does not exist"},
        {"postgresql://postgres:wrong-secret@/line?host=" + cluster.socketDir() + "&sslmode=bogus", 64,
         "not a PostgreSQL connection string"},
        {"host=" + cluster.socketDir() + " dbname=line password='wrong-secret' user", 64,
         "not a PostgreSQL connection string"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        ForwarderOptions o;
        o.url = c.url;
        o.recordsDb = "/nonexistent/records.db";
        int notices = 0;
        o.notice = [&](const std::string &) { ++notices; };
        const LineOpenResult opened = openLineForwarder(o);
        EXPECT_FALSE(opened.forwarder);
        EXPECT_EQ(opened.exitStatus, c.status);
        EXPECT_NE(opened.error.find(c.reason), std::string::npos) << opened.error;
        EXPECT_EQ(opened.error.find("wrong-secret"), std::string::npos) << opened.error;
        EXPECT_EQ(notices, 0);
    }
    // Nothing was created by the refused attempts.
    EXPECT_EQ(cluster.query("line", "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");

    ForwarderOptions o;
    o.url = cluster.url("line");
    o.recordsDb = "/nonexistent/records.db";
    LineOpenResult opened = openLineForwarder(o);
    ASSERT_TRUE(opened.forwarder) << opened.error;
    EXPECT_EQ(opened.forwarder->finish(5000).sent, 0);
    EXPECT_EQ(cluster.query("line", "SELECT value FROM meta WHERE key = 'schema_version'"),
              std::to_string(kLineSchemaVersion));
}

TEST(LineOpen, PasswordsAreNeverShown)
{
    // clang-format off
    const std::pair<const char *, const char *> cases[] = {
        {"postgresql://line:s3cret@db.line:5432/records", "postgresql://line:***@db.line:5432/records"},
        {"postgres://line:s3cret@db.line/records?sslmode=require", "postgres://line:***@db.line/records?sslmode=require"},
        {"postgresql://line@db.line/records?password=s3cret&connect_timeout=3",
         "postgresql://line@db.line/records?password=***&connect_timeout=3"},
        {"host=db.line dbname=records password=s3cret user=line", "host=db.line dbname=records password=*** user=line"},
        {"host=db.line password = 'se cr\\'et' user=line", "host=db.line password = *** user=line"},
        {"postgresql:///records?host=/tmp/x", "postgresql:///records?host=/tmp/x"},
    };
    // clang-format on
    for (const auto &[url, shown] : cases) {
        EXPECT_EQ(redactedUrl(url), shown);
    }
}

} // namespace
