// The MES's delivery thread (see queue.h).
#include "mes/queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "records/mesEvents.h"
#include "records/outbox.h"
#include "text/text.h"
#include "json/json.h"

namespace station::mes {

namespace {

// "12 events", "1 event".
std::string events(int n) { return std::to_string(n) + (n == 1 ? " event" : " events"); }

// The event's type as its body says it ("unit.finished"), for messages.
std::string typeOf(const std::string &body)
{
    const Json o = parseObject(body);
    const json_t *type = o ? json_object_get(o.get(), "type") : nullptr;
    return json_is_string(type) ? oneLine(json_string_value(type), 60) : "an event";
}

// "10:42" of a record's time, "" when it is none.
std::string clockOfRecord(const std::string &created)
{
    const std::optional<int64_t> ms = unixMsOfIso(created);
    return ms ? localClock(*ms) : "";
}

} // namespace

struct MesQueue::Impl {
    MesQueueOptions options;
    records::Outbox outbox; // the thread's alone once it runs
    Poster poster;

    mutable std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    bool woken = false;
    bool cancelled = false; // settle() is not waited for any more
    int left = 0;           // events waiting after the last look
    MesNews current;        // as the news callback was last given it
    std::thread thread;

    // The MES's outage, as the thread sees it.
    bool down = false;
    bool back = false; // it answered again; said once what waited is sent
    int sentSinceBack = 0;
    int retryMs = 0;
    std::string lastSaid;

    Impl(MesQueueOptions o, Link link) : options(std::move(o)), outbox(options.recordsDir), poster(std::move(link)) {}

    void say(const std::string &line)
    {
        lastSaid = line;
        if (options.notice) {
            options.notice(line);
        }
    }

    // The page's state now; the callback hears of each change.
    void publish(bool reachable, int waiting, const std::string &since)
    {
        MesNews news{reachable, waiting, since, lastSaid};
        {
            std::lock_guard lock(mutex);
            if (news == current) {
                return;
            }
            current = news;
        }
        if (options.news) {
            options.news(news);
        }
    }

    enum class Step { kIdle, kDone, kFailed };

    // One look at the outbox: the oldest event sent, or refused by the MES,
    // or not sent now.
    Step step()
    {
        const std::optional<records::OutboxItem> item = outbox.next(records::kMesKind);
        if (!item) {
            return Step::kIdle;
        }
        if (!outbox.markSending(item->id)) {
            if (outbox.error().empty()) {
                return Step::kDone; // another station of these records sends it
            }
            failed("records.db: " + outbox.error());
            return Step::kFailed;
        }
        // Every event is written with its id; one that came without keeps
        // one of its own over every try all the same.
        const std::string id =
            item->key.empty() ? records::mesEventKey("", item->runId, "outbox", std::to_string(item->id)) : item->key;
        const Answer answer = poster.post(id, item->body);
        switch (answer.verdict) {
        case Verdict::kDelivered:
            if (!outbox.markSent(item->id)) {
                // It stays `sending`: the next start sends it again, and the
                // MES drops it by its id.
                say("an event for the MES was sent, but records.db could not record it (" + outbox.error() + ")");
            }
            answered();
            sentSinceBack += back ? 1 : 0;
            return Step::kDone;
        case Verdict::kRefused:
            outbox.markRefused(item->id, answer.error);
            answered();
            say("MES refused " + typeOf(item->body) + " of run " + item->runId + ": " + answer.error);
            return Step::kDone;
        case Verdict::kRetry:
            break;
        }
        bool stopped = false;
        {
            std::lock_guard lock(mutex);
            stopped = stopping;
        }
        if (stopped) {
            // Not an outage: the station stops. The event waits for the next
            // start, with why it was last not sent.
            outbox.markFailed(item->id, item->error);
            return Step::kIdle;
        }
        outbox.markFailed(item->id, answer.error);
        failed(answer.error);
        return Step::kFailed;
    }

    // The MES answered (took the event, or refused it): its outage is over.
    void answered()
    {
        retryMs = 0;
        if (down) {
            down = false;
            back = true;
            sentSinceBack = 0;
        }
    }

    void failed(const std::string &why)
    {
        if (back) {
            say("MES answers again: " + events(sentSinceBack) + " sent");
            back = false;
        }
        if (!down) {
            down = true;
            std::string since;
            const int n = outbox.waiting(records::kMesKind, &since);
            say("MES unreachable: " + events(n) + " waiting since " + clockOfRecord(since) + " (" + why + ")");
        }
        retryMs = retryMs == 0 ? options.retryFirstMs : std::min(retryMs * 2, options.retryMaxMs);
    }

    void loop()
    {
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    return;
                }
                woken = false;
            }
            const Step did = step();
            std::string since;
            const int n = outbox.waiting(records::kMesKind, &since);
            if (back && n == 0) {
                say("MES answers again: " + events(sentSinceBack) + " sent");
                back = false;
            }
            publish(!down, n, clockOfRecord(since));
            std::unique_lock lock(mutex);
            left = n;
            cv.notify_all();
            if (did == Step::kDone) {
                continue; // the next one at once
            }
            if (did == Step::kFailed) {
                // The MES is away: a new event does not bring it back; only
                // the pause ends (or the station stops). New events are
                // counted meanwhile, for the page and settle().
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(retryMs);
                while (cv.wait_until(lock, until, [&] { return stopping || woken; }) && !stopping) {
                    woken = false;
                    lock.unlock();
                    std::string since;
                    const int n = outbox.waiting(records::kMesKind, &since);
                    publish(!down, n, clockOfRecord(since));
                    lock.lock();
                    left = n;
                    cv.notify_all();
                }
            } else {
                cv.wait(lock, [&] { return stopping || woken; });
            }
        }
    }
};

MesQueue::MesQueue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<MesQueue> MesQueue::start(MesQueueOptions options, std::string &error)
{
    Link link;
    if (!makeLink(options.target, options.version, options.timeoutMs, link, error)) {
        return nullptr;
    }
    if (options.retryFirstMs <= 0 || options.retryMaxMs < options.retryFirstMs) {
        error = "the MES's pauses between tries must grow from above 0";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(std::move(options), std::move(link));
    if (!impl->outbox.open()) {
        error = impl->outbox.error();
        return nullptr;
    }
    if (!impl->outbox.settleInterrupted(records::kMesKind, true)) {
        error = "cannot read the outbox of records.db: " + impl->outbox.error();
        return nullptr;
    }
    std::string since;
    const int n = impl->outbox.waiting(records::kMesKind, &since);
    if (n > 0) {
        impl->say(events(n) + " for the MES " + (n == 1 ? "waits" : "wait") +
                  " from before the station started: sending " + (n == 1 ? "it" : "them") + " first");
    }
    impl->left = n;
    impl->publish(true, n, clockOfRecord(since));
    Impl *raw = impl.get();
    raw->thread = std::thread([raw] { raw->loop(); });
    return std::unique_ptr<MesQueue>(new MesQueue(std::move(impl)));
}

MesQueue::~MesQueue() { stop(); }

void MesQueue::stop()
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    impl_->poster.cancel();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

void MesQueue::wake()
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->woken = true;
    }
    impl_->cv.notify_all();
}

int MesQueue::settle(int timeoutMs)
{
    std::unique_lock lock(impl_->mutex);
    impl_->woken = true; // one more look before the answer
    impl_->cv.notify_all();
    impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return impl_->cancelled || impl_->stopping || (!impl_->woken && impl_->left == 0); });
    return impl_->left;
}

void MesQueue::cancelSettle()
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->cancelled = true;
    }
    impl_->cv.notify_all();
}

MesNews MesQueue::news() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->current;
}

} // namespace station::mes
