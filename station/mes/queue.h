// The station's voice to the factory's MES: a thread of its own that sends
// the events waiting in the records' outbox (unit.started, unit.finished,
// label.printed), oldest first, as signed Standard Webhooks. Testing never
// waits for it. An event the MES cannot take now (no connection, a time-out,
// its 5xx) holds the ones behind it, so that the MES hears of each unit in
// order, and is tried again after a pause that grows from a second to five
// minutes; the outage is said once, and its end. An event the MES refuses
// (a 4xx) is kept as refused, said, and the next one goes. A station killed
// while sending sends that event again at its next start, with the same
// webhook-id: the MES drops what it has.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "mes/post.h"

namespace station::mes {

// The MES's state for the station page.
struct MesNews {
    bool reachable = true; // false from a failed try until the MES answers again
    int waiting = 0;       // events not sent yet
    std::string since;     // the oldest waiting event's time, "10:42" (the station's clock); "" when none
    std::string message;   // the last thing said of it, "" when nothing was
    bool operator==(const MesNews &) const = default;
};

struct MesQueueOptions {
    std::string recordsDir;
    MesTarget target;
    std::string version; // the station's, for the User-Agent
    // Lines for the person (terminal, page), from the queue's thread.
    std::function<void(const std::string &)> notice;
    // The MES's state changed (the page), from the queue's thread.
    std::function<void(const MesNews &)> news;
    // The pause after a failed try: the first, doubled up to the longest.
    int retryFirstMs = 1000;
    int retryMaxMs = 5 * 60 * 1000;
    // One delivery as a whole: connecting, sending, the answer.
    int timeoutMs = 10000;
};

class MesQueue {
public:
    // Checks the target (URL, secret, CA file), opens the outbox (records.db
    // must exist: the records are opened first), puts the events a station
    // killed while sending left back in line, and starts the thread. Null
    // with why.
    static std::unique_ptr<MesQueue> start(MesQueueOptions options, std::string &error);
    // stop().
    ~MesQueue();
    MesQueue(const MesQueue &) = delete;
    MesQueue &operator=(const MesQueue &) = delete;

    // Events were committed to the outbox (records::MesPlan::written): look
    // now, unless the MES is away and its pause has not run out.
    void wake();
    // Waits until no event waits, or `timeoutMs` passed, or cancelSettle().
    // The number still waiting.
    int settle(int timeoutMs);
    // Ends a settle() at once (Ctrl-C), from any thread.
    void cancelSettle();
    // Ends the thread at once: a POST on its way is cut (one still
    // connecting within its time-out) and its event waits for the next
    // start. What waits stays in the outbox.
    void stop();
    // The state the news callback was last given.
    MesNews news() const;

    struct Impl;

private:
    explicit MesQueue(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace station::mes
