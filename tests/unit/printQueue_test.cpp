// The labels of proven units: which runs the records put in the outbox (in
// the transaction of the run's end), and the printer's thread that prints
// them, once each and in order, through a printer that goes away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "catalogue.h"
#include "eventScript.h"
#include "label/printQueue.h"
#include "labelPrinter.h"
#include "records/records.h"
#include "recordsDb.h"
#include "sandbox.h"

namespace {

using station::RunOutcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A small label: the serial as text and Code 128, the MAC as text.
station::label::Layout smallLayout()
{
    station::label::Layout layout;
    layout.path = "test.toml";
    layout.widthMm = 50;
    layout.heightMm = 30;
    using station::label::FieldKind;
    layout.fields = {
        {.kind = FieldKind::kText, .xMm = 2, .yMm = 2, .heightMm = 3, .data = "SN {serial}", .line = 1},
        {.kind = FieldKind::kCode128, .xMm = 2, .yMm = 8, .heightMm = 8, .data = "{serial}", .line = 2},
        {.kind = FieldKind::kText, .xMm = 2, .yMm = 20, .heightMm = 3, .data = "{mac} {sysversion}", .line = 3}};
    return layout;
}

class Labels : public sandbox::SandboxTest {
protected:
    void SetUpSandbox() override { dir_ = sandbox::scratchDir() + "/records"; }

    // Lines the printer's thread said, in order.
    std::vector<std::string> said()
    {
        std::lock_guard lock(mutex_);
        return said_;
    }
    bool waitSaid(const std::string &part, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string &line : said()) {
                if (line.find(part) != std::string::npos) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::unique_ptr<station::label::PrintQueue> startQueue(const sandbox::LabelPrinter &printer)
    {
        station::label::PrintQueueOptions o;
        o.recordsDir = dir_;
        o.layout = smallLayout();
        std::string error;
        EXPECT_TRUE(station::label::parsePrinter(printer.url(), o.printer, error)) << error;
        o.notice = [this](const std::string &line) {
            std::lock_guard lock(mutex_);
            said_.push_back(line);
        };
        o.retryFirstMs = 50;
        o.retryMaxMs = 200;
        o.sendTimeoutMs = 2000;
        auto queue = station::label::PrintQueue::start(std::move(o), error);
        EXPECT_NE(queue, nullptr) << error;
        return queue;
    }

    // One batch of runs through the records with labels on: each slot's
    // serial number ("" for none), MAC and outcome.
    struct Unit {
        std::string serial;
        std::string mac;
        RunOutcome outcome;
    };
    void runBatch(const std::vector<Unit> &units, const std::string &printer, int *written = nullptr)
    {
        std::string error;
        station::records::LabelPlan plan;
        plan.printer = printer;
        plan.copies = 2;
        plan.written = [written] {
            if (written != nullptr) {
                ++*written;
            }
        };
        auto records = station::openRecords(dir_, error, {}, plan);
        ASSERT_NE(records, nullptr) << error;
        sandbox::EventScript s(*records, "st", 1797500000000);
        s.startBatch(static_cast<int>(units.size()));
        for (size_t i = 0; i < units.size(); ++i) {
            const int slot = static_cast<int>(i);
            s.serial(slot, units[i].serial);
            s.startRun(slot, "10.0.0." + std::to_string(i + 2), "A" + std::to_string(i + 1));
            s.planKnown(slot, "GWM0202", {catalogue::kMacQuery, catalogue::kVersionQuery});
            if (!units[i].mac.empty()) {
                s.learnMac(slot, units[i].mac);
            }
            s.test(slot, {.code = catalogue::kVersionQuery, .decoded = "2.3.7"});
        }
        for (size_t i = 0; i < units.size(); ++i) {
            s.finishRun(static_cast<int>(i), units[i].outcome);
        }
        s.finishBatch();
    }

    std::string dir_;
    std::mutex mutex_;
    std::vector<std::string> said_;
};

// Only a run that proves its unit (passed, unique, MAC and serial known)
// has a label waiting after its end; its body carries what the label shows.
TEST_F(Labels, OnlyARunThatProvesItsUnitPutsALabelInTheOutbox)
{
    int written = 0;
    runBatch({{"GW00000001", "02:47:57:00:00:01", RunOutcome::kPass},
              {"GW00000002", "02:47:57:00:00:02", RunOutcome::kFail},
              {"GW00000003", "02:47:57:00:00:03", RunOutcome::kDuplicate},
              {"GW00000004", "02:47:57:00:00:04", RunOutcome::kUncheckedLine},
              {"", "02:47:57:00:00:05", RunOutcome::kPass},
              {"GW00000006", "", RunOutcome::kPass},
              {"GW00000007", "02:47:57:00:00:07", RunOutcome::kStopped},
              {"GW00000008", "02:47:57:00:00:08", RunOutcome::kConnectionLost}},
             "tcp://10.0.0.50:9100", &written);
    const auto rows = sandbox::recordsQuery(
        dir_, "SELECT o.kind, r.serial, o.target, o.state, json_extract(o.body, '$.mac'), "
              "json_extract(o.body, '$.sysversion'), json_extract(o.body, '$.copies'), "
              "json_extract(o.body, '$.label'), o.created = r.finished FROM outbox o JOIN runs r ON r.id = o.run_id "
              "ORDER BY o.id");
    EXPECT_THAT(rows, ElementsAre(sandbox::DbRow{"label", "GW00000001", "tcp://10.0.0.50:9100", "waiting",
                                                 "02:47:57:00:00:01", "2.3.7", "2", "A1", "1"},
                                  sandbox::DbRow{"label", "GW00000004", "tcp://10.0.0.50:9100", "waiting",
                                                 "02:47:57:00:00:04", "2.3.7", "2", "A4", "1"}));
    EXPECT_GE(written, 1);

    // Without a printer, nothing waits.
    dir_ += "-none";
    runBatch({{"GW00000001", "02:47:57:00:00:01", RunOutcome::kPass}}, "");
    EXPECT_EQ(sandbox::recordsQuery(dir_, "SELECT count(*) FROM outbox")[0][0], "0");
}

// Labels left waiting by a station that ended are printed first at the
// next start, and said first; one left on its way (the station killed
// mid-send) is not sent again but said as uncertain. A printer that goes
// away holds the queue, said once with the exact words; back, it prints the
// rest in order, each once, and every print is recorded.
TEST_F(Labels, WaitingLabelsPrintInOrderOnceEachThroughAnOutage)
{
    sandbox::LabelPrinter printer;
    ASSERT_TRUE(printer.on());
    const uint16_t port = printer.port();
    printer.off();
    runBatch({{"GW00000001", "02:47:57:00:00:01", RunOutcome::kPass},
              {"GW00000002", "02:47:57:00:00:02", RunOutcome::kPass},
              {"GW00000003", "02:47:57:00:00:03", RunOutcome::kPass},
              {"GW00000004", "02:47:57:00:00:04", RunOutcome::kPass}},
             printer.url());
    // The first was on its way when the station died.
    {
        station::records::Outbox outbox(dir_);
        ASSERT_TRUE(outbox.open()) << outbox.error();
        const auto first = outbox.next("label");
        ASSERT_TRUE(first);
        ASSERT_TRUE(outbox.markSending(first->id));
    }

    auto queue = startQueue(printer);
    ASSERT_NE(queue, nullptr);
    ASSERT_TRUE(waitSaid("unreachable since", 5000));
    const std::vector<std::string> first = said();
    ASSERT_GE(first.size(), 3U);
    EXPECT_EQ(first[0], "label of A1 (GW00000001) may not have printed: the station stopped while sending it; if it "
                        "is missing, gwtest label --serial GW00000001 prints it again");
    EXPECT_EQ(first[1], "3 labels wait from before the station started: printing them first, on 127.0.0.1:" +
                            std::to_string(port));
    EXPECT_THAT(first[2],
                ::testing::MatchesRegex("label of A2 waiting: printer 127\\.0\\.0\\.1:" + std::to_string(port) +
                                        " unreachable since [0-2][0-9]:[0-5][0-9] \\(.*\\)"));
    // Said once, however often it is tried.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t outageLines = 0;
    for (const std::string &line : said()) {
        outageLines += line.find("unreachable since") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(outageLines, 1U);
    EXPECT_TRUE(printer.received().empty());

    ASSERT_TRUE(printer.on(port));
    ASSERT_TRUE(printer.waitFor(3, 5000));
    EXPECT_EQ(queue->settle(5000), 0);
    std::vector<std::string> serials;
    for (const std::string &bytes : printer.received()) {
        const auto labels = sandbox::zplLabels(bytes);
        ASSERT_EQ(labels.size(), 1U) << bytes;
        EXPECT_THAT(labels[0], HasSubstr("^PQ2"));
        serials.push_back(labels[0].substr(labels[0].find("GW0000000"), 10));
    }
    EXPECT_THAT(serials, ElementsAre("GW00000002", "GW00000003", "GW00000004"));
    EXPECT_TRUE(waitSaid("answers again", 2000));
    queue.reset();
    EXPECT_EQ(printer.received().size(), 3U);
    EXPECT_THAT(sandbox::recordsQuery(dir_, "SELECT r.serial, o.state, o.attempts > 1 FROM outbox o "
                                            "JOIN runs r ON r.id = o.run_id ORDER BY o.id"),
                ElementsAre(sandbox::DbRow{"GW00000001", "uncertain", "0"}, sandbox::DbRow{"GW00000002", "sent", "1"},
                            sandbox::DbRow{"GW00000003", "sent", "0"}, sandbox::DbRow{"GW00000004", "sent", "0"}));
    EXPECT_THAT(sandbox::recordsQuery(dir_, "SELECT serial, mac, printer, copies, reprint FROM prints ORDER BY rowid"),
                ElementsAre(sandbox::DbRow{"GW00000002", "02:47:57:00:00:02", printer.url(), "2", "0"},
                            sandbox::DbRow{"GW00000003", "02:47:57:00:00:03", printer.url(), "2", "0"},
                            sandbox::DbRow{"GW00000004", "02:47:57:00:00:04", printer.url(), "2", "0"}));

    // A reprint at a person's word goes behind the others, recorded as one.
    queue = startQueue(printer);
    station::records::LabelJob job;
    job.runId = "st-x-0";
    job.serial = "GW00000002";
    job.mac = "02:47:57:00:00:02";
    job.reprint = true;
    job.reason = "torn";
    job.operatorId = "op7";
    std::string error;
    ASSERT_TRUE(queue->reprint(job, error)) << error;
    ASSERT_TRUE(printer.waitFor(4, 5000));
    EXPECT_EQ(queue->settle(5000), 0);
    EXPECT_THAT(sandbox::recordsQuery(dir_, "SELECT serial, reprint, reason, operator_id FROM prints "
                                            "ORDER BY rowid DESC LIMIT 1"),
                ElementsAre(sandbox::DbRow{"GW00000002", "1", "torn", "op7"}));
}

// A unit that has its label already gets none when it passes again (a
// retest): one unit, one label. Said, with how to print it again; a unit
// retested after a failure still gets its first.
TEST_F(Labels, ARetestOfALabelledUnitPrintsNoSecondLabel)
{
    sandbox::LabelPrinter printer;
    ASSERT_TRUE(printer.on());
    std::unique_ptr<station::label::PrintQueue> queue;
    auto batch = [&](RunOutcome outcome) {
        runBatch({{"GW00000001", "02:47:57:00:00:01", RunOutcome::kPass}, {"GW00000002", "02:47:57:00:00:02", outcome}},
                 printer.url());
        if (!queue) {
            queue = startQueue(printer); // once records.db is there
        }
        ASSERT_NE(queue, nullptr);
        queue->wake();
        EXPECT_EQ(queue->settle(5000), 0);
    };
    batch(RunOutcome::kFail);
    batch(RunOutcome::kPass);
    batch(RunOutcome::kPass);
    std::vector<std::string> serials;
    for (const std::string &bytes : printer.received()) {
        serials.push_back(bytes.substr(bytes.find("GW0000000"), 10));
    }
    EXPECT_THAT(serials, ElementsAre("GW00000001", "GW00000002"));
    EXPECT_THAT(sandbox::recordsQuery(dir_, "SELECT r.serial, o.state FROM outbox o JOIN runs r ON r.id = o.run_id "
                                            "ORDER BY o.id"),
                ElementsAre(sandbox::DbRow{"GW00000001", "sent"}, sandbox::DbRow{"GW00000001", "skipped"},
                            sandbox::DbRow{"GW00000002", "sent"}, sandbox::DbRow{"GW00000001", "skipped"},
                            sandbox::DbRow{"GW00000002", "skipped"}));
    EXPECT_TRUE(waitSaid("label of A1 not printed: GW00000001 has its label already (printed ", 1000));
    EXPECT_TRUE(waitSaid("); gwtest label --serial GW00000001 prints it again", 1000));
}

// Two stations writing one records directory each run a printer's thread
// over the same outbox: each label is printed by one of them, once.
TEST_F(Labels, TwoStationsSharingTheRecordsPrintEachLabelOnce)
{
    sandbox::LabelPrinter printer;
    ASSERT_TRUE(printer.on());
    const uint16_t port = printer.port();
    printer.off();
    std::vector<Unit> units;
    for (int i = 1; i <= 12; ++i) {
        char serial[16];
        char mac[24];
        std::snprintf(serial, sizeof serial, "GW%08d", i);
        std::snprintf(mac, sizeof mac, "02:47:57:00:01:%02x", i);
        units.push_back({serial, mac, RunOutcome::kPass});
    }
    runBatch(units, printer.url());
    auto first = startQueue(printer);
    auto second = startQueue(printer);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(printer.on(port));
    first->wake();
    second->wake();
    ASSERT_TRUE(printer.waitFor(12, 10000));
    EXPECT_EQ(first->settle(5000), 0);
    EXPECT_EQ(second->settle(5000), 0);
    first.reset();
    second.reset();
    std::multiset<std::string> serials;
    for (const std::string &bytes : printer.received()) {
        serials.insert(bytes.substr(bytes.find("GW0000"), 10));
    }
    EXPECT_EQ(serials.size(), 12U);
    EXPECT_EQ(std::set<std::string>(serials.begin(), serials.end()).size(), 12U);
    EXPECT_EQ(sandbox::recordsQuery(dir_, "SELECT count(*) FROM prints")[0][0], "12");
}

} // namespace
