// The station's printer: a thread of its own that prints the labels waiting
// in the records' outbox, oldest first, each once. A printer that is off,
// jammed or out of labels holds the queue (tried again with a growing
// pause, said to the person once) and loses nothing; testing never waits
// for it. A station killed with labels waiting prints them at its next
// start, and says so first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "label/label.h"
#include "records/outbox.h"

namespace station::label {

// What became of one run's label, for the page's card.
struct LabelNews {
    std::string runId;
    std::string state;   // waiting|printed|refused|uncertain|skipped
    std::string message; // "label of A3 waiting: printer 10.0.0.50:9100 unreachable since 10:42"
};

struct PrintQueueOptions {
    std::string recordsDir;
    Layout layout;
    Printer printer;
    // Lines for the person (terminal, page), from the queue's thread.
    std::function<void(const std::string &)> notice;
    // A run's label changed (the page's card), from the queue's thread.
    std::function<void(const LabelNews &)> changed;
    // The factory's MES ("" for none): each label printed puts its event
    // (label.printed) in the outbox with the print's record, and calls
    // `mesWritten` to wake whoever sends it.
    std::string mesUrl;
    std::function<void()> mesWritten;
    // The pause after a failed send: the first, doubled up to the longest.
    int retryFirstMs = 1000;
    int retryMaxMs = 30000;
    int sendTimeoutMs = 10000;
};

class PrintQueue {
public:
    // Opens the outbox (records.db must exist: the records are opened
    // first), settles what a station killed while sending left, and starts
    // the thread. Null with why.
    static std::unique_ptr<PrintQueue> start(PrintQueueOptions options, std::string &error);
    // Stops the thread (a send on its way ends first, within its time-out);
    // what waits stays in the outbox for the next start.
    ~PrintQueue();
    PrintQueue(const PrintQueue &) = delete;
    PrintQueue &operator=(const PrintQueue &) = delete;

    // A label was committed to the outbox: look now, not at the next pause.
    void wake();
    // A reprint at the person's word: into the outbox behind the others.
    // False with why.
    bool reprint(const records::LabelJob &job, std::string &error);
    // Waits until no label waits, or `timeoutMs` passed, or cancelSettle().
    // The number still waiting.
    int settle(int timeoutMs);
    // Ends a settle() at once (Ctrl-C), from any thread.
    void cancelSettle();

    struct Impl;

private:
    explicit PrintQueue(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// What a label shows of a job.
Values valuesOf(const records::LabelJob &job);
// The label of a job in the printer's language (ZPL, or a PDF for CUPS);
// false with why.
bool render(const Layout &layout, const Printer &printer, const records::LabelJob &job, std::string &bytes,
            std::string &error);
// The printer as a person names it: "10.0.0.50:9100", "CUPS queue labels".
std::string printerName(const Printer &printer);

} // namespace station::label
