// The station page's HTTP routes, in process: a server on a free port of
// 127.0.0.1, a runner of the test's own in place of the engine, and
// cpp-httplib's client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "catalogue.h"
#include "eventScript.h"
#include "front/web/page.h"
#include "front/web/pageLabels.h"
#include "front/web/server.h"
#include "label/printQueue.h"
#include "labelPrinter.h"
#include "records/records.h"
#include "recordsDb.h"
#include "json/json.h"

namespace {

using station::Event;
using station::EventKind;
using station::Target;
using station::web::Hub;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Stands in for the engine. It records each call the server makes under one mutex, so a test can
// see which gateways were handed over and which answers arrived. openPrompt and openLabel stand
// for the one question and the one label the engine has open. Each is set to 0 after the first
// reply it accepts, so a second reply to the same id is refused.
class FakeRunner : public station::web::Runner {
public:
    // When refuse is set, the call fails with the text the server must pass on, as a 500.
    // Otherwise each call is kept as one batch: starts[n] is the list of (slot, target) pairs of
    // the n-th start.
    bool start(const std::vector<std::pair<int, Target>> &slots, std::string &error) override
    {
        std::lock_guard lock(mutex);
        if (refuse) {
            error = "the engine is broken";
            return false;
        }
        starts.push_back(slots);
        return true;
    }
    // Only counted. The counter is atomic, so tests read it without taking the mutex.
    void stop() override { ++stops; }
    // The reply counts only when it names the open prompt. Setting openPrompt to 0 after it means
    // the next reply to that id returns false, which the tests expect the server to answer with
    // 409.
    bool answer(uint64_t promptId, bool yes) override
    {
        std::lock_guard lock(mutex);
        if (promptId != openPrompt) {
            return false;
        }
        answers.emplace_back(promptId, yes);
        openPrompt = 0;
        return true;
    }
    // The gang form follows the same rule as the yes/no answer and keeps the slots answered no,
    // exactly as the server passes them on.
    bool answer(uint64_t promptId, const std::vector<int> &noSlots) override
    {
        std::lock_guard lock(mutex);
        if (promptId != openPrompt) {
            return false;
        }
        gangAnswers.emplace_back(promptId, noSlots);
        openPrompt = 0;
        return true;
    }

    // Refuses in two ways, with texts the scan test looks for in the response body. rfind("GW", 0)
    // only looks at position 0, so it is a prefix test: "GW00000001" passes and "XX-17" does not.
    bool giveSerial(uint64_t promptId, const std::string &serial, std::string &error) override
    {
        std::lock_guard lock(mutex);
        if (promptId != openLabel) {
            error = "that label is not asked for (any more)";
            return false;
        }
        if (serial.rfind("GW", 0) != 0) {
            error = "'" + serial + "' is not a serial number of this line";
            return false;
        }
        serials.emplace_back(promptId, serial);
        openLabel = 0;
        return true;
    }

    // Guards every field below except stops. The server's threads call in while the test thread
    // sets and reads these fields.
    std::mutex mutex;
    bool refuse = false;
    uint64_t openPrompt = 0;
    std::vector<std::vector<std::pair<int, Target>>> starts;
    std::vector<std::pair<uint64_t, bool>> answers;
    std::vector<std::pair<uint64_t, std::vector<int>>> gangAnswers;
    uint64_t openLabel = 0;
    std::vector<std::pair<uint64_t, std::string>> serials;
    std::atomic<int> stops{0};
};

// Answers with fixed JSON and remembers its arguments. The tests can then see which query values
// the server's checks let through, and in what form (the MAC as the server normalised it).
class FakeHistory : public station::web::History {
public:
    // Always succeeds. lastSince and lastUntil stay empty when the request gave no such parameter.
    bool summary(const std::string &since, const std::string &until, std::string &json, std::string &) override
    {
        lastSince = since;
        lastUntil = until;
        json = "{\"units\":2}";
        return true;
    }
    // Echoes the MAC back in the body, so a test can read in the response the form that reached
    // the history.
    bool unit(const std::string &mac, std::string &json, std::string &) override
    {
        lastMac = mac;
        json = "{\"mac\":\"" + mac + "\",\"runs\":[]}";
        return true;
    }
    std::string lastSince;
    std::string lastUntil;
    std::string lastMac;
};

// Runs a real server thread against FakeRunner and FakeHistory. Each test calls serve() once, at
// the moment it wants the server up.
class WebServer : public ::testing::Test {
protected:
    // One directory per process under the temp path, cleared first so files left by an earlier run
    // cannot change what is served. junit/ is made ahead because the record-file routes serve from
    // it.
    void SetUp() override
    {
        records = fs::temp_directory_path() / ("web-records-" + std::to_string(getpid()));
        fs::remove_all(records);
        fs::create_directories(records / "junit");
    }
    // Only a test that called serve() has a server thread. stop() has to come before join(),
    // because serve() blocks until the server is stopped.
    void TearDown() override
    {
        if (server) {
            server->stop();
            thread.join();
        }
        fs::remove_all(records);
    }

    // A non-empty token makes the hub report token_required and makes every action need it. The
    // two slots get ids 0 and 1 in the order they are added. Label routes go into the config
    // before it is moved into the server, and only when a subclass has set labels. Binding port 0
    // takes a free port, which port() then reports to the client. An ASSERT here returns from
    // serve() only, not from the test.
    void serve(const std::string &token = "")
    {
        hub = std::make_unique<Hub>(!token.empty());
        hub->addSlot(Target{"10.213.0.2", 6666, "A1"});
        hub->addSlot(Target{"10.213.1.2", 6666, "B1"});
        station::web::ServerConfig config{token, records.string()};
        if (labels != nullptr) {
            station::web::serveLabels(config, records.string(), labelLayout, *labels);
        }
        server = std::make_unique<station::web::Server>(std::move(config), *hub, runner, &history);
        std::string error;
        ASSERT_TRUE(server->bind("127.0.0.1:0", error)) << error;
        thread = std::thread([this] { server->serve(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_read_timeout(10, 0);
    }

    // The JSON content type is always sent, because the server refuses other types with 415 before
    // it looks at the body.
    httplib::Result post(const std::string &path, const std::string &body = "{}", const httplib::Headers &headers = {})
    {
        return client->Post(path.c_str(), headers, body, "application/json");
    }

    fs::path records;
    // The printer's thread, when the station prints labels.
    station::label::PrintQueue *labels = nullptr;
    // Read only when labels is set. WebLabels fills it in before calling serve().
    station::label::Layout labelLayout;
    FakeRunner runner;
    FakeHistory history;
    std::unique_ptr<Hub> hub;
    // Declared after hub, runner and history, so it is destroyed before the objects it holds
    // references to.
    std::unique_ptr<station::web::Server> server;
    // Must be joined before the fixture is destroyed, since destroying a joinable std::thread
    // terminates the program. TearDown does the join whenever server is set.
    std::thread thread;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(WebServer, ThePageIsServedFromTheProgramWithNothingFromElsewhere)
{
    serve();
    auto res = client->Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The policy limits the page to its own origin, so the page has to work from what this server
    // serves and nothing else.
    EXPECT_THAT(res->get_header_value("Content-Type"), StartsWith("text/html"));
    EXPECT_THAT(res->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'self'"));
    EXPECT_THAT(res->body, HasSubstr("<script src=\"/app.js\">"));
    // Every file the page names, with the type a browser acts on: the
    // manifest and its icon let a station's tablet pin the page as an app.
    const std::pair<const char *, const char *> files[] = {
        {"/app.js", "text/javascript"}, {"/history.js", "text/javascript"},
        {"/style.css", "text/css"},     {"/history.css", "text/css"},
        {"/icon.svg", "image/svg+xml"}, {"/manifest.webmanifest", "application/manifest+json"},
    };
    // Each file must come back with the type a browser acts on. StartsWith allows a charset after
    // the type.
    for (const auto &[path, type] : files) {
        res = client->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_THAT(res->get_header_value("Content-Type"), StartsWith(type)) << path;
    }
    // The manifest must parse as an object, and its start_url and first icon must lead back to
    // routes of this server.
    const station::Json manifest = station::parseObject(client->Get("/manifest.webmanifest")->body);
    ASSERT_TRUE(manifest) << "the manifest is a JSON object";
    EXPECT_STREQ(json_string_value(json_object_get(manifest.get(), "start_url")), "/");
    const json_t *icon = json_array_get(json_object_get(manifest.get(), "icons"), 0);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(client->Get(json_string_value(json_object_get(icon, "src")))->status, 200) << "its icon is served";
    EXPECT_THAT(client->Get("/app.js")->body, HasSubstr("new EventSource('/api/events')"));
    // No address of another host in any file (the SVG namespace is a name,
    // not a fetch).
    for (const auto &file : station::web::pageFiles()) {
        // Every occurrence of the SVG namespace is removed before the check. find starts again
        // from 0 after each erase, and the loop ends when none is left. Any other "://" in a file
        // then fails the test.
        std::string body(file.body);
        const std::string ns = "http://www.w3.org/2000/svg";
        for (auto at = body.find(ns); at != std::string::npos; at = body.find(ns)) {
            body.erase(at, ns.size());
        }
        EXPECT_THAT(body, Not(HasSubstr("://"))) << file.name;
    }
    // A path the server does not know gets 404, not the page.
    EXPECT_EQ(client->Get("/nothing-here")->status, 404);
}

TEST_F(WebServer, ASecondStationOnTheSamePortIsRefused)
{
    serve();
    Hub otherHub;
    FakeRunner otherRunner;
    // A second server with its own hub and runner and no history, so only the port is shared.
    station::web::Server other(station::web::ServerConfig{}, otherHub, otherRunner, nullptr);
    std::string error;
    // The port is already held by the fixture's server, so bind fails. The error names the address
    // it tried.
    EXPECT_FALSE(other.bind("127.0.0.1:" + std::to_string(server->port()), error));
    EXPECT_THAT(error, HasSubstr("cannot listen on 127.0.0.1:"));
}

TEST_F(WebServer, SlotsAreListed)
{
    serve();
    auto res = client->Get("/api/slots");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // No token was given to serve(), so token_required is false. Slot 0 comes first.
    EXPECT_THAT(res->body, StartsWith("{\"token_required\":false,\"slots\":[{\"id\":0,\"host\":\"10.213.0.2\""));
    EXPECT_THAT(res->body, HasSubstr("\"address\":\"10.213.1.2:6666\",\"label\":\"B1\""));
    EXPECT_THAT(res->body, HasSubstr("\"state\":\"idle\""));
}

TEST_F(WebServer, StartingASlotHandsItsGatewayToTheRunnerOnce)
{
    serve();
    auto res = post("/api/slots/1/start");
    ASSERT_TRUE(res);
    // 202: the runner has taken the slot. It has not finished anything yet.
    EXPECT_EQ(res->status, 202);
    ASSERT_EQ(runner.starts.size(), 1U);
    ASSERT_EQ(runner.starts[0].size(), 1U);
    EXPECT_EQ(runner.starts[0][0].first, 1);
    EXPECT_EQ(runner.starts[0][0].second.host, "10.213.1.2");
    // The hub marks the slot running as soon as the runner accepts it.
    EXPECT_EQ(hub->slot(1)->state, station::web::SlotState::kRunning);

    // A running slot is refused with 409 before the runner is called, so starts still holds a
    // single batch.
    res = post("/api/slots/1/start");
    EXPECT_EQ(res->status, 409);
    EXPECT_THAT(res->body, HasSubstr("running already"));
    EXPECT_EQ(runner.starts.size(), 1U);

    // Start all: the slots that are not running, in one batch.
    res = post("/api/start-all");
    EXPECT_EQ(res->status, 202);
    ASSERT_EQ(runner.starts.size(), 2U);
    ASSERT_EQ(runner.starts[1].size(), 1U);
    EXPECT_EQ(runner.starts[1][0].first, 0);
    // Every slot is running now, so there is nothing to start and the answer is 409.
    EXPECT_EQ(post("/api/start-all")->status, 409); // none left

    // The stop reaches the runner once.
    EXPECT_EQ(post("/api/stop")->status, 202);
    EXPECT_EQ(runner.stops, 1);
}

TEST_F(WebServer, AStartTheRunnerRefusesLeavesTheSlotIdle)
{
    serve();
    runner.refuse = true;
    auto res = post("/api/slots/0/start");
    // The runner's error text reaches the body, and the slot goes back to idle instead of staying
    // marked running.
    EXPECT_EQ(res->status, 500);
    EXPECT_THAT(res->body, HasSubstr("the engine is broken"));
    EXPECT_EQ(hub->slot(0)->state, station::web::SlotState::kIdle);
}

TEST_F(WebServer, SlotIdsOutsideTheStationAreRefused)
{
    serve();
    // The ids here are one past the last slot, far out of range, negative, followed by other text,
    // percent-encoded dots, padded with zeros, and followed by an encoded NUL. Each must be 404,
    // not a start of some other slot.
    for (const char *id : {"2", "99", "-1", "1x", "%2e%2e", "00000000000001", "0%00"}) {
        auto res = post(std::string("/api/slots/") + id + "/start");
        ASSERT_TRUE(res) << id;
        EXPECT_EQ(res->status, 404) << id;
    }
    EXPECT_TRUE(runner.starts.empty());
}

TEST_F(WebServer, ActionsAreReadOnlyForGetAndNeedAJsonPost)
{
    serve();
    // GET on an action path matches no route, so it can never start or stop anything.
    EXPECT_EQ(client->Get("/api/slots/0/start")->status, 404);
    EXPECT_EQ(client->Get("/api/stop")->status, 404);
    // A form of another site posts text or form data: refused.
    auto res = client->Post("/api/stop", "x=1", "application/x-www-form-urlencoded");
    EXPECT_EQ(res->status, 415);
    res = client->Post("/api/stop", "", "text/plain");
    EXPECT_EQ(res->status, 415);
    res = post("/api/stop", "{}", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(res->status, 403);
    // None of the refused requests reached the runner.
    EXPECT_EQ(runner.stops, 0);
}

// One credential case: a label for failure messages, the headers sent, and the status expected for
// /api/stop.
struct TokenCase {
    const char *what;
    httplib::Headers headers;
    int status;
};

// Missing credentials give 401 and wrong ones give 403. A prefix or a longer string is wrong, so
// the match must be exact. A Basic header counts as no token at all, and only the X-Gwtest-Token
// header or a Bearer value is read.
TEST_F(WebServer, WithATokenEveryActionNeedsIt)
{
    serve("s3cret-line-4");
    // clang-format off
    const TokenCase cases[] = {
        {"none",         {},                                           401},
        {"wrong",        {{"X-Gwtest-Token", "s3cret-line-5"}},        403},
        {"a prefix",     {{"X-Gwtest-Token", "s3cret"}},               403},
        {"longer",       {{"X-Gwtest-Token", "s3cret-line-44"}},       403},
        {"bearer wrong", {{"Authorization", "Bearer nope"}},           403},
        {"basic",        {{"Authorization", "Basic czNjcmV0"}},        401},
        {"header",       {{"X-Gwtest-Token", "s3cret-line-4"}},        202},
        {"bearer",       {{"Authorization", "Bearer s3cret-line-4"}},  202},
    };
    // clang-format on
    int accepted = 0;
    for (const auto &c : cases) {
        auto res = post("/api/stop", "{}", c.headers);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
        // Two cases are accepted, so stops must end at exactly 2.
        accepted += c.status == 202 ? 1 : 0;
    }
    EXPECT_EQ(runner.stops, accepted);
    // Every action route needs the token, including adding a slot and signing in. The slot count
    // staying at 2 shows that the refused POST /api/slots added nothing.
    for (const char *path : {"/api/slots/0/start", "/api/start-all", "/api/answer", "/api/slots", "/api/operator"}) {
        EXPECT_EQ(post(path, "{}")->status, 401) << path;
    }
    EXPECT_TRUE(runner.starts.empty());
    EXPECT_EQ(hub->slotCount(), 2U);
    // Reading stays open.
    auto res = client->Get("/api/slots");
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->body, StartsWith("{\"token_required\":true,"));
    EXPECT_EQ(client->Get("/")->status, 200);
}

// The person at the station signs in on the page: the id is checked, shown
// to every page (the list of slots, the event stream's snapshot) and given
// up with an empty one.
TEST_F(WebServer, TheOperatorSignsInWithACheckedId)
{
    serve();
    struct Case {
        const char *body;
        int status;
        // The id the hub holds after the request. A refused request keeps the one before it.
        const char *signedIn; // hub's operator after it
    };
    // clang-format off
    const Case cases[] = {
        {R"({"operator":"op-7"})",          200, "op-7"},
        {R"({"operator":"Zo\u00eb K."})",  200, "Zo\xc3\xab K."},
        {R"({"operator":" op-8"})",         400, "Zo\xc3\xab K."},
        {R"({"operator":"op\n8"})",        400, "Zo\xc3\xab K."},
        {R"({"operator":7})",               400, "Zo\xc3\xab K."},
        {R"({})",                           400, "Zo\xc3\xab K."},
        {R"({"operator":"op-9"})",          200, "op-9"},
    };
    // clang-format on
    for (const Case &c : cases) {
        // Rows 3 to 6 are refused: a leading blank, a line break, a number and a missing field.
        // Each leaves the id of row 2, which shows the JSON escape arriving in the hub as its
        // UTF-8 bytes.
        auto res = post("/api/operator", c.body);
        ASSERT_TRUE(res) << c.body;
        EXPECT_EQ(res->status, c.status) << c.body << " " << res->body;
        EXPECT_EQ(hub->operatorId(), c.signedIn) << c.body;
    }
    // 65 characters are refused, so an id is shorter than that.
    EXPECT_EQ(post("/api/operator", std::string(R"({"operator":")") + std::string(65, 'x') + "\"}")->status, 400);
    // The signed-in id is part of the slot list every page reads.
    EXPECT_THAT(client->Get("/api/slots")->body, HasSubstr(",\"operator\":\"op-9\"}"));
    // An empty id is accepted and signs out, which the slot list then shows.
    EXPECT_EQ(post("/api/operator", R"({"operator":""})")->status, 200);
    EXPECT_EQ(hub->operatorId(), "");
    EXPECT_THAT(client->Get("/api/slots")->body, HasSubstr(",\"operator\":\"\"}"));
}

TEST_F(WebServer, AnAnswerReachesTheOpenPromptOnly)
{
    serve();
    // 42 is the question the fake engine has open.
    runner.openPrompt = 42;
    // clang-format off
    const std::pair<const char *, int> bad[] = {
        {"not json",                         400},
        {"[]",                               400},
        {"{\"prompt\":\"42\"}",              400},
        {"{\"prompt\":\"42\",\"yes\":\"no\"}",   400},
        {"{\"prompt\":\"4x2\",\"yes\":true}",  400},
        {"{\"prompt\":-42,\"yes\":true}",      400},
        {"{\"prompt\":\"99999999999999999999\",\"yes\":true}", 400},
        {"{\"prompt\":\"41\",\"yes\":true}",   409},
    };
    // clang-format on
    for (const auto &[body, status] : bad) {
        // Each body is refused before the runner sees it: text that is not JSON, an array, no
        // "yes", a "yes" that is not a bool, an id with letters, a negative id, and an id above
        // the 64-bit maximum of 18446744073709551615. The last row is well formed, but the runner
        // refuses 41, which gives 409.
        EXPECT_EQ(post("/api/answer", body)->status, status) << body;
    }
    EXPECT_TRUE(runner.answers.empty());
    auto res = post("/api/answer", "{\"prompt\":\"42\",\"yes\":false}");
    EXPECT_EQ(res->status, 200);
    // The id given as a decimal string reaches the runner as the number 42.
    EXPECT_THAT(runner.answers, ElementsAre(std::pair<uint64_t, bool>{42, false}));
    // Twice: the question is no longer open.
    EXPECT_EQ(post("/api/answer", "{\"prompt\":\"42\",\"yes\":true}")->status, 409);
    // The id may also be given as a JSON number.
    runner.openPrompt = 43;
    EXPECT_EQ(post("/api/answer", "{\"prompt\":43,\"yes\":true}")->status, 200);
}

// The engine asks one question about the gateways of slots 0 and 1 together.
Event gangQuestion(uint64_t promptId)
{
    // The question is built as the engine would raise it. The gang text is derived from the id, so
    // 42 gives "st-20261210T113000Z-g42". gateway is the first member, as a prompt's single
    // gateway.
    Event e;
    e.kind = EventKind::kPromptNeeded;
    e.promptId = promptId;
    e.gang = "st-20261210T113000Z-g" + std::to_string(promptId);
    e.prompt = catalogue::Operator::kLedLit;
    e.question = "did the power LED light for two seconds on A1 B1? [y = all lit, or type the labels that stayed dark]";
    e.members.resize(2);
    e.members[0].slot = 0;
    e.members[0].host = "10.213.0.2";
    e.members[0].label = "A1";
    e.members[1].slot = 1;
    e.members[1].host = "10.213.1.2";
    e.members[1].label = "B1";
    e.gateway = e.members[0];
    return e;
}

// gwtest serve --scan: what a scanner typed into a card's field reaches the
// runner, and what it does not take comes back with why (the page says it
// on the card and asks again).
TEST_F(WebServer, AScannedLabelReachesTheRunnerAndARefusalSaysWhy)
{
    serve();
    runner.openLabel = 17;
    struct Case {
        std::string body;
        int status;
        std::string says;
    };
    // The checks run in order. A missing serial and an id with letters are refused by the server
    // itself. Id 18 and the "XX-" serial are refused by the runner, whose text comes back in the
    // body. After "GW00000001" is taken, openLabel is 0, so the last row's numeric 17 is "not
    // asked for".
    for (const Case &c : {
             Case{R"({"prompt": "17"})", 400, "give the label's prompt and what was scanned"},
             Case{R"({"prompt": "x17", "serial": "GW00000001"})", 400, "give the label's prompt"},
             Case{R"({"prompt": "18", "serial": "GW00000001"})", 400, "not asked for"},
             Case{R"({"prompt": "17", "serial": "XX-17"})", 400, "'XX-17' is not a serial number of this line"},
             Case{R"({"prompt": "17", "serial": "GW00000001"})", 200, R"({"taken":true})"},
             Case{R"({"prompt": 17, "serial": "GW00000002"})", 400, "not asked for"},
         }) {
        SCOPED_TRACE(c.body);
        auto res = post("/api/serial", c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_THAT(res->body, HasSubstr(c.says));
    }
    // serials is written on a server thread, so it is read under the runner's mutex.
    std::lock_guard lock(runner.mutex);
    EXPECT_EQ(runner.serials, (std::vector<std::pair<uint64_t, std::string>>{{17, "GW00000001"}}));
}

TEST_F(WebServer, AGangAnswerNamesTheSlotsAnsweredNoAndOnlyThoseOfTheQuestion)
{
    serve();
    // The hub learns the question first, so the server knows which slots an answer may name. The
    // runner is told separately that 42 is open.
    hub->onEvent(gangQuestion(42));
    runner.openPrompt = 42;
    auto res = client->Get("/api/slots");
    // The prompt id is listed as a string, and each member as slot, label and address.
    EXPECT_THAT(res->body, HasSubstr(R"("gangs":[{"id":"42","gang":"st-20261210T113000Z-g42","kind":"led-lit")"));
    EXPECT_THAT(res->body, HasSubstr(R"("members":[{"slot":0,"label":"A1","address":"10.213.0.2:6666")"));

    // clang-format off
    const std::pair<const char *, int> refused[] = {
        {R"({"prompt":"42","no":1})",              400},
        {R"({"prompt":"42","no":[-1]})",           400},
        {R"({"prompt":"42","no":[1.5]})",          400},
        {R"({"prompt":"42","no":["1"]})",          400},
        {R"({"prompt":"42","no":[1],"yes":true})", 400},
        {R"({"no":[1]})",                          400},
        {R"({"prompt":"42","no":[5]})",            422},
        {R"({"prompt":"42","no":[1,2]})",          422},
        {R"({"prompt":"41","no":[1]})",            409},
    };
    // clang-format on
    for (const auto &[body, status] : refused) {
        // 400 is for a body of the wrong shape: "no" not an array, a negative, fractional or
        // string slot, "no" together with "yes", or no prompt. 422 is for a slot outside the
        // question: 5, or 2 in [1,2]. 409 is for the runner's refusal of 41. Every refusal is a
        // JSON error object.
        res = post("/api/answer", body);
        ASSERT_TRUE(res) << body;
        EXPECT_EQ(res->status, status) << body << ": " << res->body;
        EXPECT_THAT(res->body, StartsWith("{\"error\":")) << body;
    }
    // The message lists the question's own slots, so the operator can see what may be named.
    EXPECT_THAT(post("/api/answer", R"({"prompt":"42","no":[5]})")->body,
                HasSubstr("slot 5 is not asked about in that question (its slots: 0, 1)"));
    // None of the refused bodies reached the runner.
    EXPECT_TRUE(runner.gangAnswers.empty());
    EXPECT_TRUE(runner.answers.empty());

    // A slot named twice is passed on once, so [1,1] becomes [1].
    res = post("/api/answer", R"({"prompt":"42","no":[1,1]})");
    EXPECT_EQ(res->status, 200) << res->body;
    ASSERT_EQ(runner.gangAnswers.size(), 1U);
    EXPECT_EQ(runner.gangAnswers[0].first, 42U);
    EXPECT_THAT(runner.gangAnswers[0].second, ElementsAre(1)); // once, however often named
    // Twice: the question is no longer open.
    EXPECT_EQ(post("/api/answer", R"({"prompt":"42","no":[]})")->status, 409);

    // None answered no: yes for all; and "yes" still answers a gang alike.
    hub->onEvent(gangQuestion(43));
    runner.openPrompt = 43;
    // An empty "no" list goes to the gang form as no slots at all, which means every member said
    // yes.
    EXPECT_EQ(post("/api/answer", R"({"prompt":"43","no":[]})")->status, 200);
    ASSERT_EQ(runner.gangAnswers.size(), 2U);
    EXPECT_TRUE(runner.gangAnswers[1].second.empty());
    hub->onEvent(gangQuestion(44));
    runner.openPrompt = 44;
    // A plain "yes" to a gang question goes to the yes/no answer, not the gang form.
    EXPECT_EQ(post("/api/answer", R"({"prompt":"44","yes":true})")->status, 200);
    EXPECT_THAT(runner.answers, ElementsAre(std::pair<uint64_t, bool>{44, true}));
}

TEST_F(WebServer, AGatewayAskedAloneIsTheOnlySlotItsAnswerCanName)
{
    serve();
    // The question has no members, so its single gateway, slot 1, is the only slot an answer may
    // name.
    Event ask;
    ask.kind = EventKind::kPromptNeeded;
    ask.promptId = 9;
    ask.gateway.slot = 1;
    ask.question = "did the power LED of B1 (10.213.1.2:6666) light for two seconds? [y/n]";
    hub->onEvent(ask);
    runner.openPrompt = 9;
    // Slot 0 exists at the station but is not in this question, so the answer is 422. Naming slot
    // 1 goes through the gang form.
    EXPECT_EQ(post("/api/answer", R"({"prompt":"9","no":[0]})")->status, 422);
    EXPECT_EQ(post("/api/answer", R"({"prompt":"9","no":[1]})")->status, 200);
    ASSERT_EQ(runner.gangAnswers.size(), 1U);
    EXPECT_THAT(runner.gangAnswers[0].second, ElementsAre(1));
}

TEST_F(WebServer, AGatewayAddedOnThePageBecomesASlot)
{
    serve();
    // A bracketed IPv6 address is split into host and port. The new slot takes the next id, 2, and
    // answers 201.
    auto res = post("/api/slots", R"({"address":"[::1]:7000","label":"C3"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    EXPECT_THAT(res->body, HasSubstr("\"id\":2,\"host\":\"::1\",\"port\":7000,\"address\":\"[::1]:7000\""));
    ASSERT_EQ(hub->slotCount(), 3U);
    // The added slot can be started like one given at launch.
    EXPECT_EQ(post("/api/slots/2/start")->status, 202);

    // clang-format off
    const char *bad[] = {
        R"({})",
        R"({"address":7})",
        R"({"address":"10.0.0.2:99999"})",
        R"({"address":"a b"})",
        R"({"address":"10.0.0.2","label":"A\nB"})",
        R"({"address":"10.0.0.2","label":7})",
        R"({"address":"10.0.0.2","label":"0123456789012345678901234567890123456789X"})",
    };
    // clang-format on
    for (const char *body : bad) {
        // Refused in order: no address, an address that is not a string, port 99999 (above 65535),
        // a blank inside the address, a line break in the label, a label that is not a string, and
        // a label of 41 characters. The address alone may carry no port.
        auto refused = post("/api/slots", body);
        ASSERT_TRUE(refused) << body;
        EXPECT_EQ(refused->status, 400) << body;
        EXPECT_THAT(refused->body, StartsWith("{\"error\":")) << body;
    }
    // None of the refused bodies added a slot.
    EXPECT_EQ(hub->slotCount(), 3U);
}

TEST_F(WebServer, ABodyLargerThanAnyActionNeedsIsRefused)
{
    serve();
    // About 100000 bytes are refused as too large (413), not as a bad address, and the hub is
    // unchanged.
    auto res = post("/api/slots", "{\"address\":\"" + std::string(100000, 'a') + "\"}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(hub->slotCount(), 2U);
}

TEST_F(WebServer, TheStreamBringsASnapshotThenEachChange)
{
    serve();
    std::string received;
    std::mutex mutex;
    std::atomic<bool> done{false};
    // The receiver keeps reading while it returns true. It returns false once "pass" appears,
    // which ends the Get, so the thread can be joined.
    std::thread reader([&] {
        httplib::Client streamClient("127.0.0.1", server->port());
        streamClient.set_read_timeout(20, 0);
        auto res = streamClient.Get("/api/events", [&](const char *data, size_t n) {
            std::lock_guard lock(mutex);
            received.append(data, n);
            return received.find("\"state\":\"pass\"") == std::string::npos;
        });
        done = true;
    });
    // Polls for up to 200 × 25 ms = 5 s, taking the mutex on each look because the reader thread
    // appends concurrently.
    auto waitFor = [&](const std::string &text) {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(mutex);
                if (received.find(text) != std::string::npos) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    };
    // Waiting for the snapshot makes sure the stream is open before the hub is given the events
    // below.
    ASSERT_TRUE(waitFor("event: snapshot\n"));
    Event started;
    started.kind = EventKind::kRunStarted;
    started.gateway.slot = 1;
    // A run started on slot 1 arrives as a "slot" event carrying that slot's id.
    hub->onEvent(started);
    EXPECT_TRUE(waitFor("event: slot\ndata: {\"id\":1,"));
    Event finished = started;
    finished.kind = EventKind::kRunFinished;
    // The run finishes with its outcome left at the default and no failed test, and the slot's
    // state becomes pass, which ends the reader.
    finished.runId = "st-1";
    hub->onEvent(finished);
    EXPECT_TRUE(waitFor("\"state\":\"pass\""));
    reader.join();
    EXPECT_TRUE(done);
    // The stream opens with the browser's reconnect delay, before the snapshot.
    EXPECT_THAT(received, StartsWith("retry: 1000\n\nevent: snapshot\ndata: "));
}

TEST_F(WebServer, StoppingTheServerEndsOpenStreams)
{
    serve();
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        httplib::Client streamClient("127.0.0.1", server->port());
        // The receiver always returns true and the timeout is 60 s, so only the server closing the
        // stream can end this Get early.
        streamClient.set_read_timeout(60, 0);
        streamClient.Get("/api/events", [](const char *, size_t) { return true; });
        ended = true;
    });
    // Polls until the hub counts the stream, because stop() can only end a stream the hub already
    // holds.
    for (int i = 0; i < 200 && hub->streamCount() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(hub->streamCount(), 1U);
    const auto t0 = std::chrono::steady_clock::now();
    server->stop();
    thread.join();
    // Resetting server makes TearDown skip its stop and join, which are done here already.
    server.reset();
    reader.join();
    EXPECT_TRUE(ended);
    // Well under the 60 s read timeout, so it was the stop that ended the stream.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(WebServer, HistoryAndUnitsTakeCheckedInput)
{
    serve();
    // No parameters: since and until reach the history empty.
    auto res = client->Get("/api/history");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"units\":2}");
    EXPECT_EQ(client->Get("/api/history?since=2026-12-01")->status, 200);
    EXPECT_EQ(history.lastSince, "2026-12-01");
    // A local day's bounds as the page sends them.
    EXPECT_EQ(client->Get("/api/history?since=2026-11-30T23:00:00Z&until=2026-12-01T23:00:00Z")->status, 200);
    EXPECT_EQ(history.lastSince, "2026-11-30T23:00:00Z");
    EXPECT_EQ(history.lastUntil, "2026-12-01T23:00:00Z");
    // Each value is refused for both parameters: a word, month 13, a day without its leading zero,
    // a trailing quote and comment, hour 24, and fractional seconds. Only a plain date or an
    // instant to the second is accepted.
    for (const char *bad : {"yesterday", "2026-13-01", "2026-12-1", "2026-12-01'--", "2026-12-01T24:00:00Z",
                            "2026-12-01T10:00:00.000Z"}) {
        for (const char *param : {"since", "until"}) {
            const std::string path = std::string("/api/history?") + param + "=" + bad;
            EXPECT_EQ(client->Get(path.c_str())->status, 400) << path;
        }
    }
    // The dashes become colons and the hex is lower-cased before the history sees the MAC.
    res = client->Get("/api/units/02-47-57-04-04-0A");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(history.lastMac, "02:47:57:04:04:0a");
    for (const char *mac : {"nope", "02:47:57:04:04", "02:47:57:04:04:00'", "%2e%2e%2fx"}) {
        const int status = client->Get((std::string("/api/units/") + mac).c_str())->status;
        // An encoded '/' may keep the route from matching at all, which gives 404 instead of 400.
        EXPECT_TRUE(status == 400 || status == 404) << mac << ": " << status; // 404: the path holds a '/'
    }
    // The MAC is still the one from the good request, so none of the bad ones reached the history.
    EXPECT_EQ(history.lastMac, "02:47:57:04:04:0a");
}

TEST_F(WebServer, RecordFilesAreServedFromTheRecordsDirectoryOnly)
{
    std::ofstream(records / "junit" / "st-20261210T113000Z.xml") << "<testsuites/>\n";
    // Two runs are mixed, with a line that is not JSON among them, so the per-run route has to
    // pick out its own lines.
    std::ofstream(records / "records.jsonl")
        << R"({"run_id":"st-20261210T113000Z-0","name":"mac","outcome":"pass"})"
        << "\n"
        << R"({"run_id":"st-20261210T113000Z-1","name":"mac","outcome":"fail"})"
        << "\n"
        << "not json\n"
        << R"({"run_id":"st-20261210T113000Z-0","name":"led-power","outcome":"fail"})"
        << "\n";
    // Written next to the records directory, not inside it, so a link to it leads out of the
    // records.
    const fs::path outside = records.string() + "-outside.xml";
    std::ofstream(outside) << "<secret/>\n";
    // One link points at a file outside the records and one at a system directory. Both sit inside
    // junit/, so only checking where they lead can refuse them.
    fs::create_symlink(outside, records / "junit" / "link.xml");
    fs::create_symlink("/etc", records / "junit" / "etc");
    serve();

    auto res = client->Get("/records/junit/st-20261210T113000Z.xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "<testsuites/>\n");
    // Served as XML, unchanged.
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/xml");

    // The route gathers the lines whose run_id matches into one JSON array, in file order. It
    // skips the other run's line and the line that is not JSON.
    res = client->Get("/records/runs/st-20261210T113000Z-0.json");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"([{"run_id":"st-20261210T113000Z-0","name":"mac","outcome":"pass"},)"
                         R"({"run_id":"st-20261210T113000Z-0","name":"led-power","outcome":"fail"}])");
    // An id with no lines is 404, not an empty array.
    EXPECT_EQ(client->Get("/records/runs/st-unknown.json")->status, 404);

    // clang-format off
    const char *refused[] = {
        "/records/junit/link.xml",               // a link out of the records
        "/records/junit/../records.jsonl",
        "/records/junit/..%2Frecords.jsonl",
        "/records/junit/%2e%2e%2f%2e%2e%2fetc%2fpasswd",
        "/records/junit/etc/passwd",
        "/records/junit/.xml",
        "/records/junit/missing.xml",
        "/records/junit/st-20261210T113000Z.xml%00.txt",
        "/records/runs/..%2Fjunit%2Fst-20261210T113000Z.json",
        "/records/runs/%2e%2e.json",
        "/records/records.db",
        "/records/records.jsonl",
    };
    // clang-format on
    for (const char *path : refused) {
        // Links out, "..", encoded "..", a NUL before a second extension, an empty name, a missing
        // file, and the database and JSONL themselves are all 404. The body must not leak the
        // outside file or a system file.
        res = client->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_THAT(res->body, Not(HasSubstr("secret"))) << path;
        EXPECT_THAT(res->body, Not(HasSubstr("root:"))) << path;
    }
    // TearDown removes only the records directory, so the file written next to it is removed here.
    fs::remove(outside);
}

// --- the labels of proven units ----------------------------------------------

// The page's labels against the real records and a real printer's thread:
// a batch through the records with a printer given (the proven unit's
// label put in the outbox with its run's end), the queue printing it to a
// printer on a port of 127.0.0.1.
class WebLabels : public WebServer {
protected:
    // The printer has to be up before the records open, since the label plan names its URL.
    void SetUp() override
    {
        WebServer::SetUp();
        ASSERT_TRUE(printer.on());
        labelLayout.path = "test.toml";
        labelLayout.widthMm = 50;
        labelLayout.heightMm = 30;
        // Three fields: the serial as text, the serial as a Code 128 barcode, and the MAC as text.
        // Each data template is filled from the unit's values.
        labelLayout.fields = {
            {.kind = station::label::FieldKind::kText,
             .xMm = 2,
             .yMm = 2,
             .heightMm = 3,
             .data = "SN {serial}",
             .line = 1},
            {.kind = station::label::FieldKind::kCode128,
             .xMm = 2,
             .yMm = 8,
             .heightMm = 8,
             .data = "{serial}",
             .line = 2},
            {.kind = station::label::FieldKind::kText, .xMm = 2, .yMm = 20, .heightMm = 3, .data = "{mac}", .line = 3}};
        {
            // With a printer in the plan, the records put a proven unit's label in the outbox when
            // its run ends.
            std::string error;
            station::records::LabelPlan plan;
            plan.printer = printer.url();
            auto sink = station::openRecords(records.string(), error, {}, plan);
            ASSERT_NE(sink, nullptr) << error;
            // Station "st" with a fixed start time, so the run ids follow from the script.
            sandbox::EventScript s(*sink, "st", 1797500000000);
            // A passes, B fails, C passes with a serial number that is markup.
            s.startBatch(3);
            const std::pair<const char *, station::RunOutcome> units[] = {{"GW00000042", station::RunOutcome::kPass},
                                                                          {"GW00000043", station::RunOutcome::kFail},
                                                                          {kMarkupSerial, station::RunOutcome::kPass}};
            // Each unit gets its serial before its run starts. All three runs are open at once, as
            // in one batch.
            for (int slot = 0; slot < 3; ++slot) {
                s.serial(slot, units[slot].first);
                s.startRun(slot, "10.213." + std::to_string(slot) + ".2", std::string(1, char('A' + slot)) + "1");
                s.planKnown(slot, "GWM0202", {catalogue::kMacQuery, catalogue::kVersionQuery});
                s.learnMac(slot, "02:47:57:02:0" + std::to_string(slot) + ":00");
                s.test(slot, {.code = catalogue::kVersionQuery, .decoded = "2.3.7"});
            }
            // Only the runs that pass get a label, so A and C are queued and B is not.
            for (int slot = 0; slot < 3; ++slot) {
                s.finishRun(slot, units[slot].second);
            }
            s.finishBatch();
            // The run ids are kept for the tests: a passed unit, a failed unit, and a passed unit
            // whose serial is markup.
            passed = s.runId(0);
            failed = s.runId(1);
            markup = s.runId(2);
        } // the records' writer has committed every run
        // The queue reads the outbox from the records directory. Short retry delays keep a stopped
        // printer from slowing the tests.
        station::label::PrintQueueOptions o;
        o.recordsDir = records.string();
        o.layout = labelLayout;
        std::string error;
        ASSERT_TRUE(station::label::parsePrinter(printer.url(), o.printer, error)) << error;
        o.retryFirstMs = 50;
        o.retryMaxMs = 200;
        o.sendTimeoutMs = 2000;
        queue = station::label::PrintQueue::start(std::move(o), error);
        ASSERT_NE(queue, nullptr) << error;
        // The labels of the two passed units. B's failed run has none.
        ASSERT_TRUE(printer.waitFor(2, 10000)) << "the two first labels printed";
        // Setting labels makes serve() add the label routes.
        labels = queue.get();
    }
    // The server stops and is reset before the queue is destroyed. The base TearDown then finds no
    // server and only removes the directory.
    void TearDown() override
    {
        if (server) {
            server->stop();
            thread.join();
            server.reset();
        }
        queue.reset();
        WebServer::TearDown();
    }

    // The reprints recorded: serial, reason, operator.
    std::vector<sandbox::DbRow> reprints()
    {
        // Only the rows marked as reprints, in the order they were inserted.
        return sandbox::recordsQuery(records.string(),
                                     "SELECT serial, reason, operator_id FROM prints WHERE reprint = 1 ORDER BY rowid");
    }

    sandbox::LabelPrinter printer;
    std::unique_ptr<station::label::PrintQueue> queue;
    // Quote and angle brackets in a serial of the line's usual length. It has to come back escaped
    // in the SVG.
    static constexpr const char *kMarkupSerial = R"(GW"<script>)"; // as long as the line's serial numbers
    std::string passed;
    std::string failed;
    std::string markup;
};

// A proven unit's label is the SVG its card shows, of its own values; a run
// without a label (failed, unknown, or none named) has none. Opened on its
// own, the SVG runs no script: the values in it come from a unit.
TEST_F(WebLabels, ARunsLabelIsServedAsSvgThatRunsNoScript)
{
    serve();
    auto res = client->Get("/api/label.svg?run=" + passed);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/svg+xml");
    EXPECT_THAT(res->body, HasSubstr("<svg"));
    EXPECT_THAT(res->body, HasSubstr("GW00000042"));
    const std::string policy = res->get_header_value("Content-Security-Policy");
    // The SVG opened on its own may load nothing and run no script, and nosniff keeps the browser
    // to the declared type.
    EXPECT_THAT(policy, HasSubstr("default-src 'none'"));
    EXPECT_THAT(policy, HasSubstr("sandbox"));
    EXPECT_THAT(policy, Not(HasSubstr("script-src")));
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    // A serial number that is markup stays text in the document.
    res = client->Get("/api/label.svg?run=" + markup);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->body, Not(HasSubstr("<script")));
    // The markup serial appears only as escaped text.
    EXPECT_THAT(res->body, HasSubstr("GW&quot;&lt;script&gt;"));
    // A failed run, an unknown run, no run parameter and an empty one are each 404, answered as
    // JSON and not as an SVG.
    for (const std::string &path : {"/api/label.svg?run=" + failed, std::string("/api/label.svg?run=st-nothing-0"),
                                    std::string("/api/label.svg"), std::string("/api/label.svg?run=")}) {
        res = client->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << path;
    }
}

// A reprint is an action: the token exactly as every other action wants
// it, a JSON body, and a reason the person typed (kept with the print).
// What is refused prints nothing and records nothing.
TEST_F(WebLabels, AReprintNeedsTheTokenTheRunAndAReason)
{
    // The base fixture's token, so reprints follow the same credential rules as every other
    // action.
    serve("s3cret-line-4");
    const httplib::Headers withToken{{"X-Gwtest-Token", "s3cret-line-4"}};
    const std::string good = R"({"run":")" + passed + R"(","reason":"torn"})";
    // clang-format off
    const std::tuple<const char *, httplib::Headers, std::string, int> cases[] = {
        {"no token",        {},                                       good, 401},
        {"a wrong token",   {{"X-Gwtest-Token", "s3cret-line-5"}},    good, 403},
        {"a token's prefix", {{"Authorization", "Bearer s3cret"}},    good, 403},
        {"no reason",       withToken, R"({"run":")" + passed + R"("})",                              400},
        {"an empty reason", withToken, R"({"run":")" + passed + R"(","reason":""})",                  400},
        {"blanks only",     withToken, R"({"run":")" + passed + R"(","reason":"   "})",               400},
        {"a reason of 201", withToken, R"({"run":")" + passed + R"(","reason":")" + std::string(201, 'x') + "\"}", 400},
        {"two lines",       withToken, R"({"run":")" + passed + R"(","reason":"torn\nand lost"})",     400},
        {"a number",        withToken, R"({"run":")" + passed + R"(","reason":7})",                   400},
        {"no run",          withToken, R"({"reason":"torn"})",                                        400},
        {"not JSON",        withToken, "torn",                                                        400},
        {"an unknown run",  withToken, R"({"run":"st-nothing-0","reason":"torn"})",                   404},
        {"a failed unit",   withToken, R"({"run":")" + failed + R"(","reason":"torn"})",              404},
    };
    // clang-format on
    for (const auto &[what, headers, body, status] : cases) {
        // Credential cases give 401 or 403. Reasons that are missing, empty, blanks only, 201
        // characters, two lines or a number give 400, as do a missing run and a body that is not
        // JSON. An unknown run and a failed unit give 404. Every body carries an error.
        auto res = post("/api/reprint", body, headers);
        ASSERT_TRUE(res) << what;
        EXPECT_EQ(res->status, status) << what << ": " << res->body;
        EXPECT_THAT(res->body, HasSubstr("\"error\"")) << what;
    }
    // A failed unit's refusal says why: only units proven good get a label.
    EXPECT_THAT(post("/api/reprint", R"({"run":")" + failed + R"(","reason":"torn"})", withToken)->body,
                HasSubstr("only a unit proven good"));
    // The queue is waited on for up to 2000 ms and should have nothing left to send.
    EXPECT_EQ(queue->settle(2000), 0);
    // The printer holds only the two labels from SetUp, and no reprint row was written.
    EXPECT_EQ(printer.received().size(), 2U) << "the first prints only";
    EXPECT_THAT(reprints(), ::testing::IsEmpty());
}

// A good reprint goes through the printer's thread as a label of its own:
// printed once more, recorded as a reprint with its reason and the person
// signed in. While it waits for the printer, a second one is refused (two
// would print), and a station without labels has none to reprint.
TEST_F(WebLabels, AGoodReprintPrintsOnceMoreAndIsRecordedAsOne)
{
    serve();
    // Signed in, so the reprint is recorded with this operator id.
    hub->signIn("op-7");
    // 200 characters, not bytes: a reason in the person's own language.
    std::string reason = "torn at the fold, ";
    for (int i = 0; i < 182; ++i) {
        reason += "\xc3\xa9";
    }
    // Built with put and dump, so the reason is escaped as JSON.
    const station::Json body = station::parseObject("{}");
    station::put(body.get(), "run", passed);
    station::put(body.get(), "reason", reason);
    // The port is kept so the printer can come back where the queue sends.
    const uint16_t port = printer.port();
    // With the printer off, the reprint waits in the queue, and the second request finds it
    // pending.
    printer.off();
    auto res = post("/api/reprint", station::dump(body.get()));
    ASSERT_TRUE(res);
    // 202: queued, not printed yet.
    EXPECT_EQ(res->status, 202) << res->body;
    EXPECT_THAT(res->body, HasSubstr("\"reprint\":true"));
    // A second reprint of the same run while the first is waiting would print twice, so it is 409.
    res = post("/api/reprint", R"({"run":")" + passed + R"(","reason":"again"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409) << res->body;
    EXPECT_THAT(res->body, HasSubstr("has not printed yet"));

    // The queue retries on its own once the printer is back. The third label received is the
    // reprint.
    ASSERT_TRUE(printer.on(port));
    ASSERT_TRUE(printer.waitFor(3, 10000));
    EXPECT_EQ(queue->settle(5000), 0);
    const auto received = printer.received();
    ASSERT_EQ(received.size(), 3U);
    // The reprint holds exactly one label, of the passed unit's serial.
    EXPECT_THAT(sandbox::zplLabels(received[2]), ElementsAre(HasSubstr("GW00000042")));
    // One reprint row: the serial, the full 200-character reason, and the signed-in operator.
    EXPECT_THAT(reprints(), ElementsAre(sandbox::DbRow{"GW00000042", reason, "op-7"}));

    // Printed: another reprint is the person's to ask for.
    EXPECT_EQ(post("/api/reprint", R"({"run":")" + passed + R"(","reason":"lost"})")->status, 202);
}

// The base fixture never sets labels, so both label routes answer 404 with the same reason.
TEST_F(WebServer, AStationWithoutLabelsHasNoneToShowOrReprint)
{
    serve();
    auto res = client->Get("/api/label.svg?run=st-20261210T113000Z-0");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_THAT(res->body, HasSubstr("prints no labels"));
    res = post("/api/reprint", R"({"run":"st-20261210T113000Z-0","reason":"torn"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_THAT(res->body, HasSubstr("prints no labels"));
}

} // namespace
