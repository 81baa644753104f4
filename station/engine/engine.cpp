// The station engine. One thread per gateway: each gateway's service is
// single-threaded and every test blocks its one connection for up to 75 s,
// so a gateway's run is a straight sequence of blocking waits. A thread that
// sleeps in poll() costs no CPU, 32 of them cost a few hundred kilobytes of
// stack, and the sequence reads as the plan reads. stop() wakes every wait
// through one eventfd that all polls watch.
#include "engine/engine.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "engine/parts.h"
#include "text/text.h"

namespace station {

Engine::Impl::Impl(RunOptions o, OperatorDesk &d) : options(std::move(o)), desk(d)
{
    // Nothing shown reads this counter, so after stop() writes to it the fd stays readable and
    // every poll() on it, in any thread and at any later time, returns at once.
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        // Without it stop() could not wake the gateways' waits.
        throw std::system_error(errno, std::generic_category(), "the engine's wake-up eventfd");
    }
}
Engine::Impl::~Impl()
{
    if (wakeFd >= 0) {
        ::close(wakeFd);
    }
}

void Engine::Impl::emit(Event &event)
{
    // Every event gets the station and batch; only batch and run starts also carry the profile,
    // station version and operator, so sinks find those once per run.
    event.station = options.station;
    event.batchId = batchId;
    if (event.kind == EventKind::kBatchStarted || event.kind == EventKind::kRunStarted) {
        if (options.profile) {
            event.profilePath = options.profile->path;
            event.profileHash = options.profile->hash;
        }
        event.stationVersion = options.stationVersion;
        event.operatorId = options.operatorId;
    }
    // Sinks are called one event at a time, all under this lock, so they see events in the same
    // order across gateways.
    std::lock_guard lock(emitMutex);
    event.unixMs = unixMsNow(); // under the lock: times rise in delivery order
    views.stamp(event);
    for (EventSink *sink : sinks) {
        sink->onEvent(event);
    }
}

// Sleeps up to ms (or until stop()) and returns whether the run may go on; a timeout and a wake-up
// are not told apart, only the stopped flag decides.
bool Engine::Impl::pause(int ms)
{
    pollfd p{wakeFd, POLLIN, 0};
    poll(&p, 1, ms);
    return !stopped.load();
}

Outcome judgeReply(const std::vector<uint8_t> &payload, std::string &message)
{
    // Only the first payload byte counts: 0 passes, anything else fails, and any later bytes are
    // ignored.
    if (payload.empty()) {
        message = "a reply without its result byte";
        return Outcome::kFail;
    }
    return payload[0] == 0 ? Outcome::kPass : Outcome::kFail;
}

int exitStatusOf(RunOutcome outcome)
{
    // Ranks rise with severity: 0 passed, 1 a verdict against the gateway, 2 no reply, 3 no
    // connection. run() takes the highest over all gateways, so one lost connection among 31
    // passes exits 3.
    switch (outcome) {
    case RunOutcome::kPass:
    case RunOutcome::kUncheckedLine:
        return 0;
    case RunOutcome::kFail:
    case RunOutcome::kModelMismatch:
    case RunOutcome::kStopped:
    case RunOutcome::kDuplicate:
    case RunOutcome::kHeld:
    case RunOutcome::kScrapped:
    case RunOutcome::kAttemptsExhausted:
    case RunOutcome::kGoldenDue:
        return 1;
    case RunOutcome::kNoReply:
        return 2;
    case RunOutcome::kConnectionLost:
    case RunOutcome::kUnreachable:
        return 3;
    }
    return 1;
}

std::vector<uint16_t> Engine::planOf(uint8_t modelBit)
{
    // The catalogue's rows of the model in their order (identity, network,
    // radios, cellular, the operator's last), the model query moved first.
    std::vector<uint16_t> plan;
    const catalogue::Plan rows = catalogue::plan(modelBit);
    // A model the catalogue has no rows for gets an empty plan, not a lone model query.
    if (rows.empty()) {
        return plan;
    }
    // E.g. rows A, model query, B become model query, A, B.
    plan.push_back(catalogue::kModelQuery);
    for (const catalogue::Test *t : rows) {
        if (t->code != catalogue::kModelQuery) {
            plan.push_back(t->code);
        }
    }
    return plan;
}

std::string batchName(const std::string &station, int64_t unixSecond)
{
    const auto second = static_cast<std::time_t>(unixSecond);
    std::tm tm{};
    gmtime_r(&second, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    // UTC stamp, so the name reads "<station>-YYYYMMDDTHHMMSSZ", with "station" when no station
    // name is set.
    return (station.empty() ? std::string("station") : station) + "-" + stamp;
}

Engine::Engine(RunOptions options, OperatorDesk &desk) : impl_(std::make_unique<Impl>(std::move(options), desk)) {}

Engine::~Engine() = default;

void Engine::subscribe(EventSink *sink) { impl_->sinks.push_back(sink); }

void Engine::stop()
{
    // The flag is set before the write so a woken poll already sees stopped; the notify is done
    // under gangMutex so a gang waiter cannot miss it between testing its condition and sleeping.
    impl_->stopped.store(true);
    if (impl_->wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(impl_->wakeFd, &one, sizeof one);
    }
    impl_->desk.impl().wakeAll();
    std::lock_guard lock(impl_->gangMutex);
    impl_->gangChanged.notify_all();
}

RunSummary Engine::run(const std::vector<Target> &targets)
{
    Impl &e = *impl_;
    e.batchId = e.options.batchId.empty() ? batchName(e.options.station, std::time(nullptr)) : e.options.batchId;
    {
        Event ev;
        ev.kind = EventKind::kBatchStarted;
        ev.total = static_cast<int>(targets.size());
        e.emit(ev);
    }
    e.places.assign(targets.size(), GangPlace{});
    for (size_t i = 0; i < targets.size(); ++i) {
        if (!targets[i].serial.empty()) {
            GatewayInfo who;
            who.slot = static_cast<int>(i);
            who.host = targets[i].host;
            who.port = targets[i].port;
            who.label = targets[i].label;
            // emplace keeps the first slot when two targets share a serial.
            e.serials.emplace(targets[i].serial, who);
        }
    }
    std::vector<std::unique_ptr<GatewayRun>> runs;
    for (size_t i = 0; i < targets.size(); ++i) {
        runs.push_back(std::make_unique<GatewayRun>(e, targets[i], static_cast<int>(i)));
    }
    std::vector<RunOutcome> outcomes(targets.size(), RunOutcome::kStopped);
    // The latch lives on this stack; it is published only when scanning and cleared once every
    // thread has joined.
    std::latch allStarted(static_cast<std::ptrdiff_t>(runs.size()));
    e.allStarted = e.options.scan ? &allStarted : nullptr;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < runs.size(); ++i) {
        // Each thread writes only its own outcomes element; the joins below make those writes
        // visible here.
        threads.emplace_back([&, i] { outcomes[i] = runs[i]->go(); });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    e.allStarted = nullptr;

    RunSummary summary;
    summary.stopped = e.stopped.load();
    int passed = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        int status = exitStatusOf(outcomes[i]);
        if (outcomes[i] == RunOutcome::kStopped) {
            // A stopped gateway still reports the worst status it met before the stop.
            status = std::max(status, runs[i]->worstRank());
        }
        summary.exitStatus = std::max(summary.exitStatus, status);
        passed += outcomes[i] == RunOutcome::kPass || outcomes[i] == RunOutcome::kUncheckedLine ? 1 : 0;
    }
    Event ev;
    ev.kind = EventKind::kBatchFinished;
    ev.total = static_cast<int>(targets.size());
    ev.passed = passed;
    // Everything not passed counts as failed, stopped and held gateways included.
    ev.failed = static_cast<int>(targets.size()) - passed;
    e.emit(ev);
    return summary;
}

} // namespace station
