// The factory's MES: the station's events sent as signed Standard Webhooks
// by their own thread over the records' outbox, and the start gate's
// question. Against a real receiver in a process of its own
// (tests/sandbox/mesReceiver.py), which checks every signature with
// Python's own HMAC; the pauses and time-outs are made short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "catalogue.h"
#include "command.h"
#include "eventScript.h"
#include "mes/gate.h"
#include "mes/queue.h"
#include "mes/signing.h"
#include "mesReceiver.h"
#include "records/records.h"
#include "recordsDb.h"
#include "sandbox.h"
#include "text/text.h"
#include "json/json.h"

namespace {

using station::Admission;
using station::RunOutcome;
using station::mes::MesNews;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// 32 bytes, as a factory hands them out.
const std::string kSecret = "whsec_" + station::mes::base64("gwtest's MES key: 32 bytes long!");

struct Said {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<MesNews> news;

    std::vector<std::string> all()
    {
        std::lock_guard lock(mutex);
        return lines;
    }
    size_t count(const std::string &part)
    {
        size_t n = 0;
        for (const std::string &line : all()) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool waitFor(const std::string &part, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (count(part) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
};

class Mes : public sandbox::SandboxTest {
protected:
    void SetUpSandbox() override
    {
        dir_ = sandbox::scratchDir() + "/records";
        receiver_ = std::make_unique<sandbox::MesReceiver>(kSecret, sandbox::scratchDir() + "/mes");
        ASSERT_TRUE(receiver_->start());
    }

    station::mes::MesTarget target(const std::string &url, const std::string &caFile = "")
    {
        station::mes::MesTarget t;
        t.url = url;
        std::string why;
        EXPECT_TRUE(station::mes::parseSecret(kSecret, t.secret, why)) << why;
        t.caFile = caFile;
        return t;
    }

    std::unique_ptr<station::mes::MesQueue> startQueue(const std::string &url, const std::string &caFile = "",
                                                       int timeoutMs = 2000)
    {
        station::mes::MesQueueOptions o;
        o.recordsDir = dir_;
        o.target = target(url, caFile);
        o.version = "0.9.0 (git test)";
        o.notice = [this](const std::string &line) {
            std::lock_guard lock(said_.mutex);
            said_.lines.push_back(line);
        };
        o.news = [this](const MesNews &news) {
            std::lock_guard lock(said_.mutex);
            said_.news.push_back(news);
        };
        o.retryFirstMs = 20;
        o.retryMaxMs = 100;
        o.timeoutMs = timeoutMs;
        std::string error;
        auto queue = station::mes::MesQueue::start(std::move(o), error);
        EXPECT_NE(queue, nullptr) << error;
        return queue;
    }

    // A batch of `units` gateways through the records with the MES on, each
    // unit known by its serial number and MAC: unit.started and
    // unit.finished of each in the outbox. `written` hears of each commit.
    void runBatch(int units, const std::string &url, std::function<void()> written = {})
    {
        std::string error;
        auto records = station::openRecords(dir_, error, {}, {}, station::records::MesPlan{url, std::move(written)});
        ASSERT_NE(records, nullptr) << error;
        sandbox::EventScript s(*records, "st", 1797500000000);
        s.startBatch(units);
        for (int slot = 0; slot < units; ++slot) {
            s.serial(slot, "GW0000000" + std::to_string(slot + 1));
            s.startRun(slot, "10.0.0." + std::to_string(slot + 2), "A" + std::to_string(slot + 1));
            s.planKnown(slot, "GWM0202", {catalogue::kMacQuery, catalogue::kVersionQuery});
            s.learnMac(slot, "02:47:57:00:00:0" + std::to_string(slot + 1));
            s.test(slot, {.code = catalogue::kVersionQuery, .decoded = "2.3.7"});
        }
        for (int slot = 0; slot < units; ++slot) {
            s.finishRun(slot, slot % 2 == 0 ? RunOutcome::kPass : RunOutcome::kFail);
        }
        s.finishBatch();
    }

    // The outbox's events, oldest first: key, body, state.
    std::vector<sandbox::DbRow> outbox()
    {
        return sandbox::recordsQuery(dir_, "SELECT key, body, state, attempts, error FROM outbox WHERE kind = 'mes' "
                                           "ORDER BY id");
    }

    // Every event of the outbox reached the receiver exactly once after its
    // repeats are dropped, in the outbox's order, signed and byte for byte.
    void expectAllArrivedInOrder()
    {
        const auto rows = outbox();
        const auto got = sandbox::firstOfEachId(receiver_->requests());
        ASSERT_EQ(got.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("event " + std::to_string(i));
            EXPECT_EQ(got[i].id, rows[i][0]);
            EXPECT_EQ(got[i].body, rows[i][1]);
            EXPECT_EQ(rows[i][2], "sent");
        }
        for (const sandbox::MesRequest &r : receiver_->requests()) {
            EXPECT_TRUE(r.verified) << r.id << " " << r.signature;
        }
    }

    std::string dir_;
    std::unique_ptr<sandbox::MesReceiver> receiver_;
    Said said_;
};

// The secret a factory gives, as its file holds it: "whsec_" and base64,
// the line's end and blanks around it left out. Anything else is refused at
// start, the file named, the secret never shown.
TEST_F(Mes, SecretsAreReadOrRefusedWithTheFileNamed)
{
    const std::string key16 = "sixteen bytes ok";
    struct Case {
        std::string content;
        std::string key;   // the key read, when taken
        std::string error; // part of the error, when refused
    } cases[] = {
        {kSecret + "\n", "gwtest's MES key: 32 bytes long!", ""},
        {"  " + kSecret + " \r\n# a second line\n", "gwtest's MES key: 32 bytes long!", ""},
        {"whsec_" + station::mes::base64(key16), key16, ""},
        // Unpadded base64 is the same key.
        {"whsec_" + station::mes::base64("seventeen bytes!!").substr(0, 23), "seventeen bytes!!", ""},
        {"", "", "empty"},
        {"\n" + kSecret, "", "empty"},
        {kSecret.substr(6), "", "does not start with whsec_"},
        {"whsec_not*base64*at*all", "", "not base64"},
        {"whsec_QUJD=", "", "not base64"},
        {"whsec_" + station::mes::base64("fifteen bytes!!"), "", "15 bytes; a secret has at least 16"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = sandbox::scratchDir() + "/mes.secret";
        sandbox::writeFile(path, c.content, 0600);
        station::mes::Secret secret;
        std::string error;
        const bool ok = station::mes::readSecretFile(path, secret, error);
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(secret.key, c.key);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_THAT(error, HasSubstr("the MES secret " + path + ": "));
            EXPECT_THAT(error, HasSubstr(c.error));
            if (c.content.size() > 10) {
                EXPECT_THAT(error, ::testing::Not(HasSubstr(c.content.substr(6, 8))));
            }
        }
    }
    station::mes::Secret secret;
    std::string error;
    EXPECT_FALSE(station::mes::readSecretFile("/nonexistent/mes.secret", secret, error));
    EXPECT_EQ(error, "cannot read the MES secret /nonexistent/mes.secret: No such file or directory");
}

// The signature is OpenSSL's own HMAC-SHA256 of "<id>.<timestamp>.<body>"
// with the decoded key, as the openssl command computes it.
TEST_F(Mes, SignatureIsTheHmacOfIdTimestampAndBody)
{
    station::mes::Secret secret;
    std::string why;
    ASSERT_TRUE(station::mes::parseSecret(kSecret, secret, why)) << why;
    const std::string body = R"({"type":"unit.finished","data":{"serial":"GW00000001","message":"a \"quote\""}})";
    const std::string signedText = "msg_2b8c3f1a0d9e4c7b8a6f5e4d3c2b1a09.1797500000." + body;
    sandbox::writeFile(sandbox::scratchDir() + "/signed", signedText);
    const std::string hexKey =
        station::hexCompact(std::span(reinterpret_cast<const uint8_t *>(secret.key.data()), secret.key.size()));
    const auto run = sandbox::runCommand("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hexKey + " -binary " +
                                         sandbox::scratchDir() + "/signed | base64");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(station::mes::signature(secret, "msg_2b8c3f1a0d9e4c7b8a6f5e4d3c2b1a09", 1797500000, body),
              "v1," + run.out.substr(0, run.out.find('\n')));
}

// The MES's address: http:// or https://, the port and path as given;
// anything else is refused when the station starts, saying why.
TEST_F(Mes, AddressesAreReadOrRefused)
{
    struct Case {
        std::string url;
        bool tls;
        std::string host;
        uint16_t port;
        std::string path;
        std::string error; // part of it, when refused
    } cases[] = {
        {"https://mes.plant.local/hooks/gwtest", true, "mes.plant.local", 443, "/hooks/gwtest", ""},
        {"http://10.0.0.5:8080", false, "10.0.0.5", 8080, "/", ""},
        {"HTTP://mes:81?line=3", false, "mes", 81, "/?line=3", ""},
        {"https://[fd00::5]:8443/in?line=3#top", true, "fd00::5", 8443, "/in?line=3", ""},
        {"ftp://mes/hooks", false, "", 0, "", "ftp:// is not sent to"},
        {"mes.plant.local/hooks", false, "", 0, "", "want http://HOST[:PORT]/PATH"},
        {"http://user:pw@mes/hooks", false, "", 0, "", "a user name in it is not taken"},
        {"https:///hooks", false, "", 0, "", "names no host"},
        {"http://mes:0/", false, "", 0, "", "port"},
        {"http://mes:70000/", false, "", 0, "", "port"},
        {"http://300.1.1.1/", false, "", 0, "", "300.1.1.1"},
        {"http://mes/a b", false, "", 0, "", "a blank or a control character"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        station::mes::Endpoint e;
        std::string error;
        const bool ok = station::mes::parseEndpoint(c.url, e, error);
        if (c.error.empty()) {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(e.tls, c.tls);
            EXPECT_EQ(e.host, c.host);
            EXPECT_EQ(e.port, c.port);
            EXPECT_EQ(e.path, c.path);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_THAT(error, HasSubstr(c.error));
        }
    }
    // A queue is not started towards an address it cannot use, nor without
    // its CA file.
    station::mes::MesQueueOptions o;
    o.recordsDir = dir_;
    o.target = target("gopher://mes/");
    std::string error;
    EXPECT_EQ(station::mes::MesQueue::start(o, error), nullptr);
    EXPECT_THAT(error, HasSubstr("gopher:// is not sent to"));
    o.target = target("https://mes/", "/nonexistent/ca.pem");
    EXPECT_EQ(station::mes::MesQueue::start(o, error), nullptr);
    EXPECT_EQ(error, "cannot read the MES's CA file /nonexistent/ca.pem: No such file or directory");
}

// Events committed while the queue runs are sent as they come (the records
// wake it), oldest first, each signed (checked by the receiver's own HMAC),
// with its id as webhook-id, its body byte for byte, as JSON, from gwtest.
TEST_F(Mes, EveryEventArrivesSignedAndInOrder)
{
    std::string error;
    { // records.db is made by the records, before the queue starts
        ASSERT_NE(station::openRecords(dir_, error), nullptr) << error;
    }
    auto queue = startQueue(receiver_->url());
    ASSERT_NE(queue, nullptr);
    station::mes::MesQueue *raw = queue.get();
    runBatch(3, receiver_->url(), [raw] { raw->wake(); });
    EXPECT_EQ(queue->settle(5000), 0);
    ASSERT_EQ(outbox().size(), 6U);
    expectAllArrivedInOrder();
    const auto got = receiver_->requests();
    ASSERT_EQ(got.size(), 6U); // none twice
    std::vector<std::string> types;
    for (const sandbox::MesRequest &r : got) {
        types.push_back(r.type);
        EXPECT_EQ(r.path, "/hooks/gwtest");
        EXPECT_EQ(r.contentType, "application/json");
        EXPECT_EQ(r.userAgent, "gwtest/0.9.0 (git test)");
        EXPECT_NEAR(static_cast<double>(r.timestamp), static_cast<double>(station::unixMsNow() / 1000), 10);
        EXPECT_THAT(r.id, MatchesRegex("msg_[0-9a-f]{32}"));
    }
    // A unit's start reaches the MES before its end.
    const auto at = [&](const std::string &type, const std::string &serial) {
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i].type == type && got[i].body.find(serial) != std::string::npos) {
                return i;
            }
        }
        return got.size();
    };
    for (const std::string serial : {"GW00000001", "GW00000002", "GW00000003"}) {
        EXPECT_LT(at("unit.started", serial), at("unit.finished", serial)) << serial;
    }
    EXPECT_TRUE(said_.all().empty()) << said_.all()[0]; // nothing to tell a person
}

// The MES killed while it took an event, and back on its port later: the
// queue holds, says so once, and sends on when it answers again. The event
// it was taking when it died comes again with the same webhook-id, so that
// after dropping repeats every event arrived exactly once, in order.
TEST_F(Mes, AReceiverKilledMidBatchLosesNothingAndRepeatsKeepTheirId)
{
    runBatch(3, receiver_->url());
    // The third event is taken but never answered: the receiver dies.
    receiver_->script({{.status = 200, .times = 2}, {.status = 200, .delayS = 30, .times = 1}});
    auto queue = startQueue(receiver_->url());
    ASSERT_NE(queue, nullptr);
    ASSERT_TRUE(receiver_->waitFor(3, 5000));
    receiver_->kill();
    ASSERT_TRUE(said_.waitFor("MES unreachable: ", 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(400)); // tried again, several times
    receiver_->script({});
    ASSERT_TRUE(receiver_->start());
    EXPECT_EQ(queue->settle(5000), 0);
    ASSERT_TRUE(said_.waitFor("MES answers again", 2000));

    expectAllArrivedInOrder();
    const auto got = receiver_->requests();
    EXPECT_GT(got.size(), 6U);
    EXPECT_EQ(got[3].id, got[2].id); // the one it died on, again
    const auto lines = said_.all();
    EXPECT_EQ(said_.count("MES unreachable"), 1U) << ::testing::PrintToString(lines);
    EXPECT_EQ(said_.count("MES answers again"), 1U);
    // "4 events" wait: the one cut and the three behind it.
    EXPECT_THAT(lines, ElementsAre("6 events for the MES wait from before the station started: sending them first",
                                   MatchesRegex("MES unreachable: 4 events waiting since [0-2][0-9]:[0-5][0-9] "
                                                "\\(the connection to 127\\.0\\.0\\.1:[0-9]+ broke before the "
                                                "answer\\)"),
                                   "MES answers again: 4 events sent"));
    // The page heard it go and come back.
    std::vector<MesNews> news;
    {
        std::lock_guard lock(said_.mutex);
        news = said_.news;
    }
    ASSERT_GE(news.size(), 3U);
    EXPECT_TRUE(std::any_of(news.begin(), news.end(), [](const MesNews &n) {
        return !n.reachable && n.waiting == 4 && n.message.rfind("MES unreachable", 0) == 0 && n.since.size() == 5;
    }));
    EXPECT_TRUE(news.back().reachable);
    EXPECT_EQ(news.back().waiting, 0);
    EXPECT_EQ(queue->news(), news.back());
}

// A queue ended while a POST is on its way (the station stopped, or
// killed: an event left `sending`) ends at once, and its next start sends
// every event that waits, the interrupted ones again with the same ids.
TEST_F(Mes, AStationStoppedOrKilledWhileSendingSendsAtItsNextStart)
{
    runBatch(2, receiver_->url());
    receiver_->script({{.status = 200, .delayS = 30, .times = 1}});
    auto queue = startQueue(receiver_->url(), "", 20000);
    ASSERT_NE(queue, nullptr);
    ASSERT_TRUE(receiver_->waitFor(1, 5000));
    const auto before = std::chrono::steady_clock::now();
    queue.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    auto rows = outbox();
    ASSERT_EQ(rows.size(), 4U);
    for (const auto &row : rows) {
        EXPECT_EQ(row[2], "waiting");
    }
    // A station killed while sending leaves its event `sending`.
    {
        station::records::Outbox box(dir_);
        ASSERT_TRUE(box.open());
        const auto second = box.items("mes");
        ASSERT_TRUE(second && second->size() == 4U);
        // The first, taken again by a station that then died.
        ASSERT_TRUE(box.markSending((*second)[0].id));
    }
    receiver_->script({});
    queue = startQueue(receiver_->url());
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->settle(5000), 0);
    expectAllArrivedInOrder();
    const auto got = receiver_->requests();
    ASSERT_EQ(got.size(), 5U);
    EXPECT_EQ(got[0].id, got[1].id);
    EXPECT_EQ(said_.all().at(0), "4 events for the MES wait from before the station started: sending them first");
}

// An event the MES refuses (a 4xx) is kept as refused with why, said, and
// never sent again; the events behind it go on.
TEST_F(Mes, ARefusedEventIsKeptAndTheNextOnesGoOn)
{
    runBatch(2, receiver_->url());
    receiver_->script({{.status = 400, .body = "missing\r\nfield: operator_id", .type = "unit.finished", .times = 1}});
    auto queue = startQueue(receiver_->url());
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->settle(5000), 0);
    queue.reset();
    queue = startQueue(receiver_->url()); // and not at the next start either
    queue->wake();
    EXPECT_EQ(queue->settle(5000), 0);
    queue.reset();

    const auto rows = outbox();
    const auto got = receiver_->requests();
    ASSERT_EQ(got.size(), 4U);
    std::vector<std::string> states;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(got[i].id, rows[i][0]);
        states.push_back(rows[i][2] + (rows[i][4].empty() ? "" : ": " + rows[i][4]));
    }
    // unit.started A1, unit.started A2, unit.finished A1, unit.finished A2
    EXPECT_THAT(states, ElementsAre("sent", "sent", "refused: HTTP 400 missing field: operator_id", "sent"));
    const std::string runId = sandbox::recordsQuery(dir_, "SELECT run_id FROM outbox ORDER BY id")[2][0];
    EXPECT_THAT(said_.all(),
                ElementsAre("4 events for the MES wait from before the station started: sending them first",
                            "MES refused unit.finished of run " + runId + ": HTTP 400 missing field: operator_id"));
}

// What the MES cannot take now is tried again, with the same webhook-id, a
// new timestamp and signature: its 5xx, 408, 429, an answer that does not
// come in time, and a redirect (not followed: the address is a person's to
// set). Each is said once, with why, and so is the MES's return.
TEST_F(Mes, PassingTroubleIsTriedAgainWithTheSameId)
{
    struct Case {
        sandbox::MesRule first;
        std::string why;
    } cases[] = {
        {{.status = 500, .body = "database down"}, "HTTP 500 database down"},
        {{.status = 503}, "HTTP 503"},
        {{.status = 408}, "HTTP 408"},
        {{.status = 429, .body = "{\"retry\": \"later\"}"}, "HTTP 429 {\"retry\": \"later\"}"},
        {{.status = 200, .delayS = 1.5}, "no answer from 127.0.0.1:PORT within 0.5 s"},
        {{.status = 301, .location = "https://mes2.plant.local/hooks"},
         "HTTP 301 to https://mes2.plant.local/hooks (a redirect, not followed: set the MES's address to it)"},
    };
    int n = 0;
    for (Case &c : cases) {
        SCOPED_TRACE(c.why);
        dir_ = sandbox::scratchDir() + "/records" + std::to_string(++n);
        receiver_ = std::make_unique<sandbox::MesReceiver>(kSecret, sandbox::scratchDir() + "/mes" + std::to_string(n));
        ASSERT_TRUE(receiver_->start());
        {
            std::lock_guard lock(said_.mutex);
            said_.lines.clear();
        }
        std::string error;
        {
            ASSERT_NE(station::openRecords(dir_, error), nullptr) << error;
        }
        station::records::Outbox box(dir_);
        ASSERT_TRUE(box.open());
        ASSERT_NE(box.add("mes", "st-1-0", receiver_->url(), R"({"type":"unit.started","data":{}})",
                          "msg_0123456789abcdef0123456789abcdef"),
                  0);
        c.first.times = 1;
        receiver_->script({c.first});
        auto queue = startQueue(receiver_->url(), "", 500);
        ASSERT_NE(queue, nullptr);
        EXPECT_EQ(queue->settle(5000), 0);
        ASSERT_TRUE(said_.waitFor("MES answers again", 2000));
        queue.reset();

        const auto got = receiver_->requests();
        ASSERT_EQ(got.size(), 2U);
        EXPECT_EQ(got[0].status, c.first.status);
        EXPECT_EQ(got[1].status, 200);
        EXPECT_EQ(got[0].id, "msg_0123456789abcdef0123456789abcdef");
        EXPECT_EQ(got[1].id, got[0].id);
        EXPECT_TRUE(got[0].verified && got[1].verified);
        std::string why = c.why;
        if (const size_t at = why.find("PORT"); at != std::string::npos) {
            why.replace(at, 4, std::to_string(receiver_->port()));
        }
        EXPECT_THAT(said_.all(),
                    ElementsAre("1 event for the MES waits from before the station started: sending it first",
                                MatchesRegex("MES unreachable: 1 event waiting since [0-9:]{5} \\(.*\\)"),
                                "MES answers again: 1 event sent"));
        EXPECT_THAT(said_.all().at(1), HasSubstr("(" + why + ")"));
        EXPECT_THAT(outbox(), ElementsAre(sandbox::DbRow{"msg_0123456789abcdef0123456789abcdef",
                                                         R"({"type":"unit.started","data":{}})", "sent", "2", ""}));
    }
}

// https:// checks the MES's certificate: against the CA file given it is
// delivered; against the system's store (which does not have the line's
// own CA), or for a host name the certificate does not give, it is not,
// and waits, said.
TEST_F(Mes, HttpsVerifiesTheMesCertificate)
{
    const std::string d = sandbox::scratchDir() + "/tls";
    sandbox::mkdirs(d);
    const auto made = sandbox::runCommand(
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj '/CN=gwtest line CA' -keyout ca.key -out ca.pem"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
        "-keyout mes.key -out mes.csr"
        " && printf 'subjectAltName=DNS:localhost\\n' > mes.ext"
        " && openssl x509 -req -in mes.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile mes.ext "
        "-out mes.pem");
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_TRUE(receiver_->start(0, d + "/mes.pem", d + "/mes.key"));
    runBatch(1, receiver_->url("localhost"));

    struct Case {
        std::string host;
        std::string caFile;
        std::string why; // "" when delivered
    } cases[] = {
        {"localhost", "", "the certificate of localhost:PORT is not trusted by the system's CA certificates"},
        {"127.0.0.1", d + "/ca.pem", "or does not name 127.0.0.1"},
        {"localhost", d + "/ca.pem", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host + " " + c.caFile);
        {
            std::lock_guard lock(said_.mutex);
            said_.lines.clear();
        }
        auto queue = startQueue(receiver_->url(c.host), c.caFile);
        ASSERT_NE(queue, nullptr);
        if (c.why.empty()) {
            EXPECT_EQ(queue->settle(5000), 0);
            continue;
        }
        std::string why = c.why;
        if (const size_t at = why.find("PORT"); at != std::string::npos) {
            why.replace(at, 4, std::to_string(receiver_->port()));
        }
        ASSERT_TRUE(said_.waitFor("MES unreachable", 5000));
        EXPECT_THAT(said_.all().at(1), HasSubstr(why));
        EXPECT_EQ(queue->settle(300), 2); // tried again meanwhile, never taken
        queue.reset();
        EXPECT_TRUE(receiver_->requests().empty());
        EXPECT_THAT(outbox()[0][4], HasSubstr(why));
    }
    expectAllArrivedInOrder();
    EXPECT_EQ(receiver_->requests().size(), 2U);
}

class MesGate : public Mes {
protected:
    std::unique_ptr<station::mes::Gate> gate(station::mes::OnGateFailure rule = station::mes::OnGateFailure::kHold,
                                             int timeoutMs = 2000, const std::string &url = "")
    {
        station::mes::GateOptions o;
        o.target = target(url.empty() ? receiver_->url() : url);
        o.station = "st7";
        o.version = "0.9.0";
        o.operatorId = "op1";
        o.profileHash = "ab12";
        o.timeoutMs = timeoutMs;
        o.onFailure = rule;
        std::string error;
        auto g = station::mes::Gate::make(o, error);
        EXPECT_NE(g, nullptr) << error;
        return g;
    }

    static station::UnitAtGate unit(int pass = 1)
    {
        station::UnitAtGate u;
        u.runId = "st7-20261217T104201Z-0";
        u.gateway.label = "A1";
        u.gateway.model = "GWM0202";
        u.gateway.mac = "02:47:57:00:00:01";
        u.serial = "GW00000001";
        u.golden = pass == 1;
        u.pass = pass;
        if (pass > 1) {
            u.outcome = RunOutcome::kFail;
            u.passed = 11;
            u.failed = 2;
        }
        return u;
    }
};

// The MES's word, each of the four, taken with its message (made one line
// for the card); the question says what the station knows of the unit,
// signed, with an id of its own each time. Several gateways ask at once.
TEST_F(MesGate, EachWordOfTheMesIsTaken)
{
    const std::string longWords(300, 'w');
    struct Case {
        std::string answer;
        Admission::Action action;
        std::string mesAction;
        std::string message;
    } cases[] = {
        {R"({"action": "go", "message": "tested at step 40"})", Admission::Action::kGo, "go", "tested at step 40"},
        {R"({"action": "go"})", Admission::Action::kGo, "go", ""},
        {R"j({"action": "hold", "message": "rework:\n  reflow U7\t(see ticket 881)"})j", Admission::Action::kHold,
         "hold", "rework: reflow U7 (see ticket 881)"},
        {R"({"action": "hold"})", Admission::Action::kHold, "hold", "the MES said hold"},
        {R"({"action": "scrap", "message": "board cracked"})", Admission::Action::kScrap, "scrap", "board cracked"},
        {R"({"action": "rerun", "message": ")" + longWords + R"("})", Admission::Action::kRerun, "rerun",
         std::string(197, 'w') + "..."},
    };
    std::vector<sandbox::MesRule> rules;
    for (const Case &c : cases) {
        rules.push_back({.status = 200, .body = c.answer, .times = 1});
    }
    receiver_->script(rules);
    auto g = gate();
    ASSERT_NE(g, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        const Admission word = g->ask(unit(2), R"({"failed_runs": 2, "last": "st3-20261216T081500Z-4"})");
        EXPECT_EQ(word.action, c.action);
        EXPECT_EQ(word.mesAction, c.mesAction);
        EXPECT_EQ(word.message, c.message);
    }
    const auto got = receiver_->requests();
    ASSERT_EQ(got.size(), std::size(cases));
    EXPECT_TRUE(got[0].verified);
    EXPECT_NE(got[0].id, got[1].id);
    const station::Json body = station::parseObject(got[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(json_string_value(json_object_get(body.get(), "type")), std::string("unit.ready"));
    EXPECT_TRUE(station::unixMsOfIso(json_string_value(json_object_get(body.get(), "timestamp"))));
    EXPECT_EQ(station::dump(json_object_get(body.get(), "data")),
              R"({"run_id":"st7-20261217T104201Z-0","station":"st7","station_version":"0.9.0","operator_id":"op1",)"
              R"("profile_hash":"ab12","label":"A1","model":"GWM0202","mac":"02:47:57:00:00:01",)"
              R"("serial":"GW00000001","golden":false,"pass":2,"outcome":"fail","passed":11,"failed":2,)"
              R"("attempts":{"failed_runs":2,"last":"st3-20261216T081500Z-4"}})");

    // Before the plan: no outcome yet; attempts that are not a JSON object
    // are left out. Four units ask at once, each gets its word.
    receiver_->script({}, {.status = 200, .body = R"({"action": "go", "message": "ok"})"});
    std::vector<Admission> words(4);
    std::vector<std::thread> askers;
    for (size_t i = 0; i < words.size(); ++i) {
        askers.emplace_back([&, i] { words[i] = g->ask(unit(1), "not json"); });
    }
    for (std::thread &t : askers) {
        t.join();
    }
    for (const Admission &w : words) {
        EXPECT_EQ(w.mesAction, "go");
        EXPECT_EQ(w.message, "ok");
    }
    const auto all = receiver_->requests();
    ASSERT_EQ(all.size(), std::size(cases) + 4);
    std::set<std::string> ids;
    for (const sandbox::MesRequest &r : all) {
        ids.insert(r.id);
        EXPECT_TRUE(r.verified);
    }
    EXPECT_EQ(ids.size(), all.size());
    const station::Json first = station::parseObject(all.back().body);
    ASSERT_TRUE(first);
    const json_t *data = json_object_get(first.get(), "data");
    EXPECT_EQ(json_object_get(data, "outcome"), nullptr);
    EXPECT_EQ(json_object_get(data, "attempts"), nullptr);
    EXPECT_TRUE(json_is_true(json_object_get(data, "golden")));
}

// No word from the MES (no answer in time, a refusal, an answer not
// understood, nobody listening): the line's rule, hold or go, with why on
// the record and for the person. A time-out costs the time-out, no more.
TEST_F(MesGate, WithoutTheMesWordTheLinesRuleDecides)
{
    using station::mes::OnGateFailure;
    struct Case {
        OnGateFailure rule;
        sandbox::MesRule answer;
        std::string mesAction;
        std::string message;
    } cases[] = {
        {OnGateFailure::kHold,
         {.status = 200, .body = R"({"action":"go"})", .delayS = 2},
         "hold (no answer within 0.5 s)",
         "the MES did not answer within 0.5 s: held"},
        {OnGateFailure::kGo,
         {.status = 200, .body = R"({"action":"go"})", .delayS = 2},
         "go (no answer within 0.5 s)",
         "the MES did not answer within 0.5 s: tested without its word"},
        {OnGateFailure::kGo,
         {.status = 404, .body = "no such hook"},
         "go (refused: HTTP 404)",
         "the MES refused the question (HTTP 404 no such hook): tested without its word"},
        {OnGateFailure::kHold,
         {.status = 503},
         "hold (refused: HTTP 503)",
         "the MES refused the question (HTTP 503): held"},
        {OnGateFailure::kHold,
         {.status = 200, .body = "<html>OK</html>"},
         "hold (answer not understood: not a JSON object: <html>OK</html>)",
         "the MES's answer was not understood (not a JSON object: <html>OK</html>): held"},
        {OnGateFailure::kHold,
         {.status = 200, .body = R"({"action":"ship"})"},
         R"(hold (answer not understood: action "ship" is none of go, hold, scrap, rerun))",
         R"(the MES's answer was not understood (action "ship" is none of go, hold, scrap, rerun): held)"},
        {OnGateFailure::kGo,
         {.status = 200, .body = R"({"message":"fine"})"},
         "go (answer not understood: no action)",
         "the MES's answer was not understood (no action): tested without its word"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mesAction);
        receiver_->script({}, c.answer);
        auto g = gate(c.rule, 500);
        const auto before = std::chrono::steady_clock::now();
        const Admission word = g->ask(unit());
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
        EXPECT_EQ(word.action, c.rule == OnGateFailure::kGo ? Admission::Action::kGo : Admission::Action::kHold);
        EXPECT_EQ(word.mesAction, c.mesAction);
        EXPECT_EQ(word.message, c.message);
    }
    // Nobody listening.
    const uint16_t port = receiver_->port();
    receiver_->kill();
    auto g = gate(OnGateFailure::kHold, 500, "http://127.0.0.1:" + std::to_string(port) + "/hooks/gwtest");
    const Admission word = g->ask(unit());
    EXPECT_EQ(word.action, Admission::Action::kHold);
    EXPECT_EQ(word.mesAction, "hold (unreachable: cannot connect to 127.0.0.1:" + std::to_string(port) + ")");
    EXPECT_EQ(word.message,
              "the MES could not be asked (cannot connect to 127.0.0.1:" + std::to_string(port) + "): held");
}

} // namespace
