// What leaves the station for the factory waits in records.db's outbox until
// it is sent (records/schema.h, versions 4 and 5): the labels of proven
// units, and the events the factory's MES hears of every unit. The records' writer puts a unit's label there in the same
// transaction as the end of its run; the label's own thread reads and marks
// it through this, on a connection of its own, so that no test waits for a
// printer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/book.h"
#include "records/rows.h"

namespace station::records {

// Where the labels of proven units go and how many of each; no printer, no
// labels. `written` is called (from the records' writer thread) once a
// label has been committed to the outbox, to wake whoever sends it.
struct LabelPlan {
    std::string printer; // "tcp://10.0.0.50:9100", "cups://labels", "" for none
    int copies = 1;
    std::function<void()> written;
};

// One label to print: what it shows and who asked for it.
struct LabelJob {
    std::string runId;
    std::string station;
    std::string label; // the gateway's place at the station ("A3"), for messages
    std::string serial;
    std::string mac;
    std::string model;
    std::string sysversion;
    std::string date; // the day the unit passed, the station's own: "2026-12-17"
    int copies = 1;
    bool reprint = false;
    std::string reason;     // a reprint's
    std::string operatorId; // who asked for a reprint; the run's person for the first print
};
std::string labelJobJson(const LabelJob &job);
bool parseLabelJob(const std::string &json, LabelJob &job);

// Whether the run that ended proves its unit good, so that it gets its
// label: every test passed and the unit is the one of its MAC and serial
// number (pass; unchecked-line when the line's database was out of reach),
// with both known. A unit without a serial number was never checked for a
// duplicate, and a label must name it: none.
bool provesUnit(const RunRow &run);
// The first label of a run that proves its unit, from what the records
// know of it (the system version it answered).
LabelJob labelJobOf(const RunState &run, int copies);

// The kinds of the outbox's items: a unit's label, an event for the MES.
inline constexpr const char *kLabelKind = "label";
inline constexpr const char *kMesKind = "mes";

// An event for the MES, put in the outbox with what causes it: its JSON
// body, the id it keeps over every try (webhook-id), and where it goes.
struct OutboxEvent {
    std::string runId;
    std::string key;
    std::string target;
    std::string body;
};

struct OutboxItem {
    int64_t id = 0;
    std::string kind; // "label", "mes"
    std::string runId;
    std::string target;
    std::string body;
    std::string created;
    std::string state; // waiting|sending|sent|refused|uncertain
    int attempts = 0;
    std::string error;
    std::string key; // an event's webhook-id; "" for a label
};

// A label printed, as `prints` keeps it.
struct PrintRecord {
    std::string runId;
    std::string station;
    std::string serial;
    std::string mac;
    std::string printer;
    std::string printed; // ISO 8601 UTC
    int copies = 1;
    bool reprint = false;
    std::string reason;
    std::string operatorId;
};

// The outbox of records.db on a connection of its own. Every call is one
// transaction; a call that fails says why in `error()` and changes nothing.
class Outbox {
public:
    explicit Outbox(std::string dir);
    ~Outbox();
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    // Opens records.db, which the records' writer has made (and migrated).
    bool open();
    const std::string &error() const { return error_; }

    // Items of `kind` a station left `sending` when it ended (killed while
    // sending): nobody can tell whether they arrived. A label's become
    // `uncertain`, never sent again on their own (a label printed twice is
    // two units under one name); the caller says so and a person reprints
    // what is missing. With `again` (an event for the MES, whose receiver
    // drops what it has by the event's id) they wait to be sent again.
    std::optional<std::vector<OutboxItem>> settleInterrupted(std::string_view kind = kLabelKind, bool again = false);
    // The oldest item waiting, of `kind`; nullopt when none (or on an error).
    std::optional<OutboxItem> next(std::string_view kind);
    // How many are not sent yet (waiting, or on their way), and since when
    // (the oldest's `created`).
    int waiting(std::string_view kind, std::string *since = nullptr);
    // A new item, waiting behind the others; its id, 0 on an error.
    int64_t add(std::string_view kind, const std::string &runId, const std::string &target, const std::string &body,
                const std::string &key = "");

    // Takes a waiting item to send it. False when it is not waiting any
    // more: another station writing the same records took it first (error()
    // empty), or on an error.
    bool markSending(int64_t id);
    // Not sent this time: back to waiting, with why (tried again later).
    bool markFailed(int64_t id, const std::string &why);
    // Can never be sent: kept as refused, with why.
    bool markRefused(int64_t id, const std::string &why);
    // Sent (an event the MES took).
    bool markSent(int64_t id);
    // Not to be printed: the unit has its label already (why says which).
    bool markSkipped(int64_t id, const std::string &why);
    // Sent: the item's state and the print's record in one transaction,
    // with the MES's event of it when given.
    bool markPrinted(int64_t id, const PrintRecord &print, const OutboxEvent *event = nullptr);
    // A print made without the outbox (gwtest label, at the person's word),
    // with the MES's event of it when given.
    bool recordPrint(const PrintRecord &print, const OutboxEvent *event = nullptr);
    // The items of a kind, in one state ("" every state), oldest first.
    std::optional<std::vector<OutboxItem>> items(std::string_view kind, std::string_view state = "");

    // Whether the unit of this serial number or MAC has a label already,
    // other than the outbox's item `exceptId`: printed (first print or
    // reprint), or waiting, on its way or uncertain in the outbox ahead.
    // What it is, as a person reads it ("printed 2026-12-17T07:23:02.761Z
    // for run X"); nullopt when none (or on an error: error() says).
    std::optional<std::string> labelledBefore(const std::string &serial, const std::string &mac, int64_t exceptId);
    // The prints of a unit, oldest first.
    std::optional<std::vector<PrintRecord>> prints(const std::string &serial);
    // Items of a run, oldest first (the page's label of a card).
    std::optional<std::vector<OutboxItem>> itemsOf(const std::string &runId);

private:
    bool markDone(int64_t id, const char *state, const std::string &why);
    bool addEvent(const OutboxEvent *event);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string dir_;
    std::string error_;
};

} // namespace station::records
