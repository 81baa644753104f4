// The station's printer thread (see printQueue.h).
#include "label/printQueue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "records/mesEvents.h"
#include "text/text.h"

namespace station::label {

namespace {

// A gateway as its label's messages name it: its place at the station, or
// its serial number when it had none.
std::string unitName(const records::LabelJob &job) { return job.label.empty() ? job.serial : job.label; }

} // namespace

Values valuesOf(const records::LabelJob &job)
{
    // The fields go in the order of Values' members, which is also the order of kPlaceholders.
    return {job.serial, job.mac, job.model, job.sysversion, job.date, job.station};
}

bool render(const Layout &layout, const Printer &printer, const records::LabelJob &job, std::string &bytes,
            std::string &error)
{
    // For ZPL the copies go into the bytes themselves and rendering cannot fail here. For a PDF
    // the copies are handed to printPdf at send time instead.
    if (printer.kind == Printer::Kind::kZpl) {
        bytes = toZpl(layout, valuesOf(job), job.copies);
        return true;
    }
    return toPdf(layout, valuesOf(job), bytes, error);
}

std::string printerName(const Printer &printer)
{
    if (printer.kind == Printer::Kind::kCups) {
        return "CUPS queue " + printer.queue;
    }
    // Any ':' in the host is taken as an IPv6 literal and bracketed, as in "[fe80::1]:9100", so
    // the port stays readable.
    const bool v6 = printer.host.find(':') != std::string::npos;
    return (v6 ? "[" + printer.host + "]" : printer.host) + ":" + std::to_string(printer.port);
}

struct PrintQueue::Impl {
    PrintQueueOptions options;
    records::Outbox outbox;
    // This lock is kept apart from `mutex`. A look at the outbox or a send is done without
    // `mutex`, so wake(), settle() and the destructor never wait behind the printer.
    std::mutex dbMutex; // the outbox's connection: one call at a time

    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    bool woken = false;
    bool cancelled = false; // settle() is not waited for any more
    // Written only by the loop after each look, and read by settle() under `mutex`.
    int left = 0;           // labels waiting after the last look
    std::thread thread;

    // The printer's outage: since when, and whether it was said.
    int64_t downSinceMs = 0;
    // Zero while the printer answers, so the loop waits for a wake. Otherwise it is the pause
    // before the next try.
    int retryMs = 0;

    // The outbox is only constructed here. start() opens it.
    explicit Impl(PrintQueueOptions o) : options(std::move(o)), outbox(options.recordsDir) {}

    void say(const std::string &line)
    {
        if (options.notice) {
            options.notice(line);
        }
    }
    void tell(const std::string &runId, const char *state, const std::string &message)
    {
        if (options.changed) {
            options.changed({runId, state, message});
        }
    }

    int countWaiting()
    {
        std::lock_guard db(dbMutex);
        return outbox.waiting("label");
    }

    // One look at the outbox: the oldest label printed, or found unprintable.
    // False when nothing was done (none waits, or the printer is away).
    bool step()
    {
        std::optional<records::OutboxItem> item;
        {
            // The database lock is held only around each outbox call, never across rendering or
            // sending.
            std::lock_guard db(dbMutex);
            item = outbox.next("label");
        }
        if (!item) {
            return false;
        }
        records::LabelJob job;
        // On a failed parse, job may be partly filled. refuse() then names the unit by its run if
        // no serial came out.
        if (!records::parseLabelJob(item->body, job)) {
            refuse(*item, job, "its record cannot be read");
            return true;
        }
        // A reprint skips the check for an earlier label, so it always prints.
        if (!job.reprint && labelled(*item, job)) {
            return true;
        }
        std::string bytes;
        std::string why;
        if (!render(options.layout, options.printer, job, bytes, why)) {
            refuse(*item, job, why);
            return true;
        }
        {
            std::lock_guard db(dbMutex);
            if (!outbox.markSending(item->id)) {
                if (outbox.error().empty()) {
                    // Returns true so the loop looks again at once for the next label.
                    return true; // another station of these records sends it
                }
                say("cannot mark the label of " + unitName(job) + " as on its way (" + outbox.error() +
                    "); not printed now, tried again");
                // Returns false, so the loop does not spin on the failing mark. retryMs is
                // unchanged here.
                return false;
            }
        }
        const bool sent = options.printer.kind == Printer::Kind::kZpl
                              ? sendZpl(options.printer, bytes, options.sendTimeoutMs, why)
                              : printPdf(options.printer, bytes, "label " + job.serial, job.copies, why);
        if (!sent) {
            failed(*item, job, why);
            return false;
        }
        // The print's time is taken after the send succeeded.
        records::PrintRecord print{
            job.runId,  job.station, job.serial, job.mac,       options.printer.text, isoTime(unixMsNow()),
            job.copies, job.reprint, job.reason, job.operatorId};
        bool marked = false;
        {
            std::lock_guard db(dbMutex);
            const records::OutboxEvent event = records::labelPrintedEvent(print, options.mesUrl);
            // The event is passed only when an MES is set. It stays in scope until markPrinted
            // returns, since only its address is handed over.
            marked = outbox.markPrinted(item->id, print, options.mesUrl.empty() ? nullptr : &event);
            why = outbox.error();
        }
        // The MES sender is woken only when the event was actually written with the print.
        if (marked && !options.mesUrl.empty() && options.mesWritten) {
            options.mesWritten();
        }
        // The recovery line is said only after an outage that was said, and the outage then ends.
        if (downSinceMs != 0) {
            say("printer " + printerName(options.printer) + " answers again");
            downSinceMs = 0;
        }
        retryMs = 0;
        if (!marked) {
            // Printed, but the records could not say so: it stays `sending`,
            // and the next start finds it uncertain rather than print it twice.
            say("label of " + unitName(job) + " printed, but records.db could not record it (" + why + ")");
        }
        tell(job.runId, "printed", "label of " + unitName(job) + " printed");
        return true;
    }

    // A retest of a unit that has its label already prints none: one unit,
    // one label, so that no second label of its MAC can go on another box.
    // A torn label is printed again at a person's word (a reprint).
    bool labelled(const records::OutboxItem &item, const records::LabelJob &job)
    {
        std::optional<std::string> before;
        {
            std::lock_guard db(dbMutex);
            // The item's own id is passed so the job does not count as its own earlier label.
            // Skipping under the same lock keeps the lookup and the mark one step.
            before = outbox.labelledBefore(job.serial, job.mac, item.id);
            if (!before) {
                return false;
            }
            outbox.markSkipped(item.id, "the unit's label was " + *before);
        }
        const std::string message = "label of " + unitName(job) + " not printed: " + job.serial +
                                    " has its label already (" + *before + "); gwtest label --serial " + job.serial +
                                    " prints it again";
        say(message);
        tell(item.runId, "skipped", message);
        return true;
    }

    void refuse(const records::OutboxItem &item, const records::LabelJob &job, const std::string &why)
    {
        // An unreadable record has no serial, so the item's run names it.
        const std::string name = job.serial.empty() ? item.runId : unitName(job);
        {
            std::lock_guard db(dbMutex);
            outbox.markRefused(item.id, why);
        }
        const std::string message = "label of " + name + " cannot be printed: " + why;
        say(message);
        tell(item.runId, "refused", message);
    }

    void failed(const records::OutboxItem &item, const records::LabelJob &job, const std::string &why)
    {
        {
            std::lock_guard db(dbMutex);
            outbox.markFailed(item.id, why);
        }
        // Only the first failure of an outage stamps the time and says the system's reason. Later
        // failures only update the page's card.
        const bool first = downSinceMs == 0;
        if (first) {
            downSinceMs = unixMsNow();
        }
        const std::string message = "label of " + unitName(job) + " waiting: printer " + printerName(options.printer) +
                                    " unreachable since " + localClock(downSinceMs);
        if (first) {
            // The system's reason, without the address the message names.
            std::string reason = why;
            for (const std::string &prefix :
                 {printerName(options.printer) + " unreachable: ", printerName(options.printer) + ": "}) {
                if (reason.rfind(prefix, 0) == 0) {
                    reason.erase(0, prefix.size());
                    break;
                }
            }
            say(message + " (" + reason + ")");
        }
        tell(job.runId, "waiting", message);
        // With the defaults the pause goes 1000, 2000, 4000, 8000, 16000 ms, then 30000 ms, since
        // 32000 is capped.
        retryMs = retryMs == 0 ? options.retryFirstMs : std::min(retryMs * 2, options.retryMaxMs);
    }

    void loop()
    {
        for (;;) {
            bool did = false;
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    return;
                }
                // woken is cleared before the look, so a wake that arrives during step() is kept
                // and brings another look.
                woken = false;
            }
            did = step();
            // The count is taken outside `mutex`, then published together with notify_all so a
            // waiting settle() rechecks it.
            const int n = countWaiting();
            std::unique_lock lock(mutex);
            left = n;
            cv.notify_all();
            if (did) {
                continue; // the next one at once
            }
            if (retryMs > 0) {
                // The printer is away: a new label does not bring it back;
                // only the pause ends (or the station stops).
                cv.wait_for(lock, std::chrono::milliseconds(retryMs), [&] { return stopping; });
            } else {
                cv.wait(lock, [&] { return stopping || woken; });
            }
        }
    }
};

PrintQueue::PrintQueue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<PrintQueue> PrintQueue::start(PrintQueueOptions options, std::string &error)
{
    auto impl = std::make_unique<Impl>(std::move(options));
    // A failure leaves no thread running, and the Impl is freed on return.
    if (!impl->outbox.open()) {
        error = impl->outbox.error();
        return nullptr;
    }
    // Items left `sending` by a killed station are taken out of the queue and reported as
    // uncertain instead of printed a second time.
    const auto interrupted = impl->outbox.settleInterrupted();
    if (!interrupted) {
        error = "cannot read the outbox of records.db: " + impl->outbox.error();
        return nullptr;
    }
    for (const records::OutboxItem &item : *interrupted) {
        records::LabelJob job;
        records::parseLabelJob(item.body, job);
        const std::string message =
            "label of " + unitName(job) + " (" + job.serial +
            ") may not have printed: the station stopped while sending it; if it is missing, gwtest label --serial " +
            job.serial + " prints it again";
        impl->say(message);
        impl->tell(item.runId, "uncertain", message);
    }
    if (const int n = impl->outbox.waiting("label"); n > 0) {
        impl->say(std::to_string(n) + (n == 1 ? " label waits" : " labels wait") +
                  " from before the station started: printing " + (n == 1 ? "it" : "them") + " first, on " +
                  printerName(impl->options.printer));
        // left is set before the thread starts, so a settle() right after start() cannot see zero
        // before the first look.
        impl->left = n;
    }
    Impl *raw = impl.get();
    // The raw pointer stays valid for the thread's life because the destructor joins the thread
    // before impl_ is freed.
    raw->thread = std::thread([raw] { raw->loop(); });
    // new is used here because the constructor is private to make_unique.
    return std::unique_ptr<PrintQueue>(new PrintQueue(std::move(impl)));
}

PrintQueue::~PrintQueue()
{
    {
        std::lock_guard lock(impl_->mutex);
        // stopping is set under `mutex`, so the loop's predicates cannot miss it between their
        // check and their wait.
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    if (impl_->thread.joinable()) {
        // join waits for a step in progress, including a send, up to its time-out.
        impl_->thread.join();
    }
}

void PrintQueue::wake()
{
    {
        std::lock_guard lock(impl_->mutex);
        // The flag is set under the lock, so a loop about to wait sees it. It is ignored during a
        // printer's pause.
        impl_->woken = true;
    }
    impl_->cv.notify_all();
}

bool PrintQueue::reprint(const records::LabelJob &job, std::string &error)
{
    int64_t id = 0;
    {
        std::lock_guard db(impl_->dbMutex);
        id = impl_->outbox.add("label", job.runId, impl_->options.printer.text, records::labelJobJson(job));
        error = impl_->outbox.error();
    }
    // An id of 0 means the add failed, and error then holds the outbox's reason.
    if (id == 0) {
        return false;
    }
    wake();
    return true;
}

int PrintQueue::settle(int timeoutMs)
{
    std::unique_lock lock(impl_->mutex);
    // Requiring !woken below makes settle wait until the loop has begun a fresh look. A count from
    // before this call therefore cannot end it.
    impl_->woken = true; // one more look before the answer
    impl_->cv.notify_all();
    impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return impl_->cancelled || (!impl_->woken && impl_->left == 0); });
    return impl_->left;
}

void PrintQueue::cancelSettle()
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->cancelled = true;
    }
    impl_->cv.notify_all();
}

} // namespace station::label
