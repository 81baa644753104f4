// The page's labels from the records' outbox (see pageLabels.h).
#include "front/web/pageLabels.h"

#include <memory>
#include <mutex>
#include <optional>

#include "records/outbox.h"
#include "records/text.h"

namespace station::web {

namespace {

// The outbox of records.db on the page's own connection, one request at a
// time, opened at the first request (the records have made it by then).
class PageOutbox {
public:
    explicit PageOutbox(const std::string &dir) : outbox_(dir) {}

    enum class Found : uint8_t { kLabel, kNone, kError };

    // The run's first label, and whether one of its labels still waits (or
    // is on its way) to the printer.
    Found firstLabel(const std::string &runId, records::LabelJob &job, bool &pending, std::string &error)
    {
        std::lock_guard lock(mutex_);
        if (!opened_ && !(opened_ = outbox_.open())) {
            error = "cannot open the records' outbox: " + outbox_.error();
            return Found::kError;
        }
        const auto items = outbox_.itemsOf(runId);
        if (!items) {
            error = "cannot read the records' outbox: " + outbox_.error();
            return Found::kError;
        }
        pending = false;
        std::optional<records::OutboxItem> first;
        for (const records::OutboxItem &item : *items) {
            if (item.kind != "label") {
                continue;
            }
            if (!first) {
                first = item;
            }
            pending = pending || item.state == "waiting" || item.state == "sending";
        }
        if (!first) {
            return Found::kNone;
        }
        if (!records::parseLabelJob(first->body, job)) {
            error = "the label of that run cannot be read from the records";
            return Found::kError;
        }
        return Found::kLabel;
    }

private:
    std::mutex mutex_;
    records::Outbox outbox_;
    bool opened_ = false;
};

// The label's SVG draws its text as outlines, so nothing in it says whose
// label it is: its title does, for a screen reader and for the person who
// opens the preview on its own. Values escaped, as every value of a unit.
std::string titled(std::string svg, const records::LabelJob &job)
{
    const size_t root = svg.find("<svg");
    const size_t end = root == std::string::npos ? std::string::npos : svg.find('>', root);
    if (end == std::string::npos || svg[end - 1] == '/') {
        return svg; // an empty drawing
    }
    svg.insert(end + 1, "<title>" + records::xmlText("label of " + job.serial + " (" + job.mac + ")") + "</title>");
    return svg;
}

} // namespace

void serveLabels(ServerConfig &config, const std::string &recordsDir, const label::Layout &layout,
                 label::PrintQueue &queue)
{
    auto outbox = std::make_shared<PageOutbox>(recordsDir);
    config.labelSvg = [outbox, layout](const std::string &runId, std::string &svg) {
        records::LabelJob job;
        bool pending = false;
        std::string error;
        if (outbox->firstLabel(runId, job, pending, error) != PageOutbox::Found::kLabel) {
            return false;
        }
        svg = titled(label::toSvg(layout, label::valuesOf(job)), job);
        return true;
    };
    config.reprint = [outbox, &queue](const ReprintAsk &ask, std::string &error) {
        records::LabelJob job;
        bool pending = false;
        switch (outbox->firstLabel(ask.runId, job, pending, error)) {
        case PageOutbox::Found::kNone:
            return Reprinted::kNoLabel;
        case PageOutbox::Found::kError:
            return Reprinted::kFailed;
        case PageOutbox::Found::kLabel:
            break;
        }
        if (pending) {
            return Reprinted::kPending;
        }
        job.reprint = true;
        job.reason = ask.reason;
        job.operatorId = ask.operatorId;
        return queue.reprint(job, error) ? Reprinted::kQueued : Reprinted::kFailed;
    };
}

} // namespace station::web
