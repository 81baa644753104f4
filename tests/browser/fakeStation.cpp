// A station page whose gateways are played by a script instead of the
// engine: each started slot asks for its MAC, then for two LEDs (the page's
// operator answers), then ends pass or fail by the answers. Slots started
// together (Start all) are a gang: one button question for all (the first
// press 1 s in, the second 5 s later, the rest 1 s apart), then one question
// about their power LED; a gateway answered dark is asked again alone (its
// retry), and passes or fails by that answer. Lets the
// browser tests check the page itself in seconds, with no gateway.
//
//   fakeStation [--listen ADDR:PORT] [--token TOKEN] [--slots N]
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "engine/view.h"
#include "front/web/hub.h"
#include "front/web/server.h"

namespace {

using namespace station;

// Stands in for the engine behind the web server: start and answer come from the server's threads,
// each script plays on a thread of its own, and every event reaches the hub through deliver.
class ScriptRunner : public web::Runner {
public:
    explicit ScriptRunner(web::Hub &hub) : hub_(hub) {}
    ~ScriptRunner() override
    {
        // Stopping first wakes every thread waiting on a question or a pause, so the joins below
        // do not wait for an answer that will not come.
        stop();
        for (auto &t : threads_) {
            t.join();
        }
    }

    bool start(const std::vector<std::pair<int, Target>> &slots, std::string &) override
    {
        std::lock_guard lock(mutex_);
        // Start all with slots 1 and 2 makes one playGang thread; one slot started alone gets
        // play, and so would an empty list.
        if (slots.size() > 1) {
            threads_.emplace_back([this, slots] { playGang(slots); });
            return true;
        }
        for (const auto &[id, target] : slots) {
            threads_.emplace_back([this, id = id, target = target] { play(id, target); });
        }
        return true;
    }
    void stop() override
    {
        std::lock_guard lock(mutex_);
        // stopped_ is never reset, so a run started after this ends stopped at its first question.
        stopped_ = true;
        cv_.notify_all();
    }
    bool answer(uint64_t promptId, bool yes) override
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(promptId);
        // An unknown prompt or one already answered (nonzero) is refused, so a second click cannot
        // change an answer.
        if (it == open_.end() || it->second) {
            return false;
        }
        it->second = yes ? 1 : 2;
        cv_.notify_all();
        return true;
    }
    bool answer(uint64_t promptId, const std::vector<int> &noSlots) override
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(promptId);
        if (it == open_.end() || it->second) {
            return false;
        }
        // operator[] inserts an empty member list for a single run's prompt, so there only an
        // empty list (all lit) is accepted.
        const std::vector<int> &members = members_[promptId];
        for (int slot : noSlots) {
            if (std::find(members.begin(), members.end(), slot) == members.end()) {
                return false;
            }
        }
        // No dark slot means yes; otherwise no, with no_ holding the dark slots for playGang.
        it->second = noSlots.empty() ? 1 : 2;
        no_[promptId] = noSlots;
        cv_.notify_all();
        return true;
    }

private:
    // Each event carries a made-up gateway: slot 3 gets MAC 02:47:57:02:00:03 and run "fake-3".
    Event base(EventKind kind, int id, const Target &target)
    {
        Event e;
        e.kind = kind;
        e.gateway.slot = id;
        e.gateway.host = target.host;
        e.gateway.port = target.port;
        e.gateway.label = target.label;
        e.gateway.model = "GWM0202";
        e.gateway.mac = "02:47:57:02:00:0" + std::to_string(id);
        e.runId = "fake-" + std::to_string(id);
        e.unixMs = station::unixMsNow();
        return e;
    }

    // Waits for the page's answer; nullopt when stopped.
    std::optional<bool> ask(int id, const Target &target, uint64_t promptId, uint16_t code, const std::string &question)
    {
        {
            std::lock_guard lock(mutex_);
            // The prompt is opened before its event goes out, so an answer that arrives right
            // after delivery finds it.
            open_[promptId] = 0;
        }
        Event e = base(EventKind::kPromptNeeded, id, target);
        e.promptId = promptId;
        e.prompt = catalogue::Operator::kLedLit;
        e.code = code;
        e.question = question;
        deliver(e);
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopped_ || open_[promptId] != 0; });
        // Decided by the answer, not by stopped_, so an answer that came together with stop still
        // counts.
        if (open_[promptId] == 0) {
            return std::nullopt;
        }
        const bool yes = open_[promptId] == 1;
        // Unlocked before deliver, which takes deliverMutex_ and calls the hub; answers can arrive
        // meanwhile.
        lock.unlock();
        Event answered = base(EventKind::kPromptAnswered, id, target);
        answered.promptId = promptId;
        deliver(answered);
        return yes;
    }

    // The slots started together: each run's start, its MAC, then one
    // button question and one power-LED question about all of them.
    void playGang(const std::vector<std::pair<int, Target>> &slots)
    {
        // Named by the first slot: slots 1 and 2 give "fake-1", and their gangs "fake-1-g1" and
        // "fake-1-g2".
        const std::string batch = "fake-" + std::to_string(slots.front().first);
        std::vector<GatewayInfo> members;
        std::string names;
        for (const auto &[id, target] : slots) {
            deliver(base(EventKind::kRunStarted, id, target));
            Event plan = base(EventKind::kPlanKnown, id, target);
            plan.total = 3;
            plan.plan = {0x0001, 0x0603, 0x0701};
            deliver(plan);
            finish(id, target, 0x0001, "mac", Outcome::kPass, "");
            // Only the gateway part of this event is kept, as a member of the gangs.
            members.push_back(base(EventKind::kNotice, id, target).gateway);
            names += names.empty() ? "" : " ";
            names += target.label;
        }
        // Gang events go out under the first slot but carry every member.
        auto gangEvent = [&](EventKind kind, uint64_t promptId, const std::string &gang) {
            Event e = base(kind, slots.front().first, slots.front().second);
            e.promptId = promptId;
            e.gang = gang;
            e.members = members;
            return e;
        };

        // The button: one countdown, each press as it comes.
        const std::string buttonGang = batch + "-g1";
        for (const auto &[id, target] : slots) {
            Event started = base(EventKind::kTestStarted, id, target);
            started.code = 0x0603;
            started.name = "button";
            started.gang = buttonGang;
            started.expectedMs = 10000;
            deliver(started);
        }
        // The button prompt is not put in open_, so answer refuses it and the script makes the
        // presses itself.
        const uint64_t buttonPrompt = 9000 + static_cast<uint64_t>(slots.front().first);
        Event press = gangEvent(EventKind::kPromptNeeded, buttonPrompt, buttonGang);
        press.prompt = catalogue::Operator::kPressButton;
        press.countdownMs = 10000;
        press.question = "press the buttons of " + names;
        deliver(press);
        // The first press 1 s in, the second 5 s after it (a window wide
        // enough for a loaded machine's browser to see one pressed and the
        // other still waiting), the rest 1 s apart.
        for (size_t i = 0; i < slots.size(); ++i) {
            // With three slots the presses come at 1 s, 6 s and 7 s.
            if (!pause(i == 1 ? 5000 : 1000)) {
                return;
            }
            finish(slots[i].first, slots[i].second, 0x0603, "button", Outcome::kPass, buttonGang);
        }
        deliver(gangEvent(EventKind::kPromptAnswered, buttonPrompt, buttonGang));

        // The power LED: the replies are in, then one question.
        const std::string ledGang = batch + "-g2";
        for (const auto &[id, target] : slots) {
            Event started = base(EventKind::kTestStarted, id, target);
            started.code = 0x0701;
            started.name = "led-power";
            started.gang = ledGang;
            started.expectedMs = 2000;
            deliver(started);
        }
        const uint64_t ledPrompt = 9100 + static_cast<uint64_t>(slots.front().first);
        std::vector<int> ids;
        for (const auto &member : members) {
            ids.push_back(member.slot);
        }
        {
            // Opened with its members before the question goes out, so answer can check the dark
            // slots against them.
            std::lock_guard lock(mutex_);
            open_[ledPrompt] = 0;
            members_[ledPrompt] = ids;
        }
        Event ask = gangEvent(EventKind::kPromptNeeded, ledPrompt, ledGang);
        ask.prompt = catalogue::Operator::kLedLit;
        ask.code = 0x0701;
        ask.name = "led-power";
        ask.question = "did the power LED light for two seconds on " + names +
                       "? [y = all lit, or type the labels that stayed dark]";
        deliver(ask);
        std::vector<int> no;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopped_ || open_[ledPrompt] != 0; });
            if (open_[ledPrompt] == 0) {
                lock.unlock();
                // Stopped while asked: each run ends stopped, the question
                // with them, as the engine's do.
                for (const auto &[id, target] : slots) {
                    Event end = base(EventKind::kRunFinished, id, target);
                    end.runOutcome = RunOutcome::kStopped;
                    end.message = "stopped";
                    deliver(end);
                }
                return;
            }
            no = open_[ledPrompt] == 1 ? std::vector<int>{} : no_[ledPrompt];
            // A plain no (the yes/no answer) leaves no_ without slots, so every member counts as
            // dark.
            if (open_[ledPrompt] == 2 && no.empty()) {
                no = ids; // "no" for all alike
            }
        }
        Event answered = gangEvent(EventKind::kPromptAnswered, ledPrompt, ledGang);
        answered.noSlots = no;
        deliver(answered);
        for (const auto &[id, target] : slots) {
            // A lit gateway's run ends pass at once; a dark one's stays open for its retry below.
            const bool dark = std::find(no.begin(), no.end(), id) != no.end();
            finish(id, target, 0x0701, "led-power", dark ? Outcome::kFail : Outcome::kPass, ledGang);
            if (!dark) {
                Event end = base(EventKind::kRunFinished, id, target);
                end.runOutcome = RunOutcome::kPass;
                deliver(end);
            }
        }
        // Each one answered dark tries again alone, as the engine's retry does.
        for (const auto &[id, target] : slots) {
            if (std::find(no.begin(), no.end(), id) == no.end()) {
                continue;
            }
            Event started = base(EventKind::kTestStarted, id, target);
            started.code = 0x0701;
            started.name = "led-power";
            // Attempt 2 marks the retry; the prompt id is 9200 plus the slot.
            started.attempt = 2;
            started.expectedMs = 2000;
            deliver(started);
            const auto yes = this->ask(id, target, 9200 + static_cast<uint64_t>(id), 0x0701,
                                       "did the power LED of " + target.label + " (" + target.host +
                                           ":6666) light for two seconds? [y/n]");
            if (!yes) {
                return; // stopped
            }
            Event again = base(EventKind::kTestFinished, id, target);
            again.code = 0x0701;
            again.name = "led-power";
            again.attempt = 2;
            again.outcome = *yes ? Outcome::kPass : Outcome::kFail;
            deliver(again);
            Event end = base(EventKind::kRunFinished, id, target);
            end.runOutcome = *yes ? RunOutcome::kPass : RunOutcome::kFail;
            deliver(end);
        }
    }

    void finish(int id, const Target &target, uint16_t code, const char *name, Outcome outcome, const std::string &gang)
    {
        Event finished = base(EventKind::kTestFinished, id, target);
        finished.code = code;
        finished.name = name;
        finished.outcome = outcome;
        finished.gang = gang;
        deliver(finished);
    }

    // False when stopped meanwhile.
    bool pause(int ms)
    {
        std::unique_lock lock(mutex_);
        // wait_for returns the predicate, so this is true only when the full time passed without
        // stop.
        return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopped_; });
    }

    void play(int id, const Target &target)
    {
        deliver(base(EventKind::kRunStarted, id, target));
        Event plan = base(EventKind::kPlanKnown, id, target);
        plan.total = 3;
        plan.plan = {0x0001, 0x0701, 0x0705};
        deliver(plan);
        bool failed = false;
        const std::pair<uint16_t, const char *> tests[] = {
            {0x0001, "mac"}, {0x0701, "led-power"}, {0x0705, "led-error"}};
        for (const auto &[code, name] : tests) {
            Event started = base(EventKind::kTestStarted, id, target);
            started.code = code;
            started.name = name;
            started.title = name;
            started.expectedMs = 2000;
            deliver(started);
            // This sleep does not wake on stop; only the questions and pauses do.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            Event finished = base(EventKind::kTestFinished, id, target);
            finished.code = code;
            finished.name = name;
            // The MAC test asks nothing and keeps Event's default outcome.
            if (code != 0x0001) {
                // For example, slot 2's power LED gets 200 + 0x0701 = 1993.
                const uint64_t promptId = static_cast<uint64_t>(id) * 100 + code;
                const auto yes =
                    ask(id, target, promptId, code,
                        std::string("did the ") + name + " LED of " + target.label + " light for two seconds?");
                if (!yes) {
                    Event end = base(EventKind::kRunFinished, id, target);
                    end.runOutcome = RunOutcome::kStopped;
                    end.message = "stopped";
                    deliver(end);
                    return;
                }
                finished.outcome = *yes ? Outcome::kPass : Outcome::kFail;
                // One no fails the run, but the remaining LED is still asked.
                failed = failed || !*yes;
            }
            deliver(finished);
        }
        Event end = base(EventKind::kRunFinished, id, target);
        end.runOutcome = failed ? RunOutcome::kFail : RunOutcome::kPass;
        deliver(end);
    }

    // As the engine delivers its events: one at a time, each with its
    // gateway's view.
    void deliver(Event e)
    {
        // One delivery at a time across all script threads, so views_ stamps and the hub receives
        // every event in a single order.
        std::lock_guard lock(deliverMutex_);
        views_.stamp(e);
        hub_.onEvent(e);
    }

    web::Hub &hub_;
    std::mutex deliverMutex_;
    GatewayViews views_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::map<uint64_t, int> open_;                 // 0 open, 1 yes, 2 no
    std::map<uint64_t, std::vector<int>> members_; // a gang's question: its slots
    std::map<uint64_t, std::vector<int>> no_;      // and those answered no
    std::list<std::thread> threads_;
};

} // namespace

int main(int argc, char **argv)
{
    std::string listen = "127.0.0.1:0";
    std::string token;
    int slots = 2;
    // Options are read in pairs; an unknown name is skipped with its value, and a last option
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--listen") == 0) {
            listen = argv[i + 1];
        } else if (std::strcmp(argv[i], "--token") == 0) {
            token = argv[i + 1];
        } else if (std::strcmp(argv[i], "--slots") == 0) {
            // atoi gives 0 for text that is no number, and then no slot is added.
            slots = std::atoi(argv[i + 1]);
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any thread starts, so every thread inherits the mask and only the watcher's
    // sigwait takes SIGINT and SIGTERM.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    web::Hub hub(!token.empty());
    for (int i = 0; i < slots; ++i) {
        hub.addSlot(
            Target{"10.213." + std::to_string(i) + ".2", 6666, std::string(1, static_cast<char>('A' + i)) + "1"});
    }
    ScriptRunner runner(hub);
    web::Server server(web::ServerConfig{token, ""}, hub, runner, nullptr);
    std::string error;
    if (!server.bind(listen, error)) {
        std::fprintf(stderr, "fakeStation: %s\n", error.c_str());
        // Exit code 70 when the address cannot be bound.
        return 70;
    }
    // Printed after bind, so with the default port 0 the port actually chosen is shown; the flush
    // lets a reader on a pipe see it at once.
    std::printf("fakeStation: http://127.0.0.1:%d/\n", server.port());
    std::fflush(stdout);
    std::thread watcher([&] {
        int signal = 0;
        sigwait(&signals, &signal);
        runner.stop();
        server.stop();
    });
    server.serve();
    // If serve returns without a signal, the watcher still waits in sigwait; SIGTERM, blocked and
    // so pending, wakes it, and it stops the runner and server before the join.
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    return 0;
}
