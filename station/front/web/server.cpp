// The station page's HTTP server on cpp-httplib. The only file that includes
// the library's header.
#include "front/web/server.h"

#include <httplib.h>

#include "front/web/page.h"
#include "front/web/slots.h"
#include "input/input.h"
#include "records/reader.h"
#include "json/json.h"

namespace station::web {

namespace {

// Bodies above 16 KiB are refused by the library (set_payload_max_length in routes) before any
// handler sees them; every action body here is a small JSON object.
constexpr size_t kMaxBody = 16 * 1024;
// How long an event stream's take waits for messages: when it returns with none, the ": still
// here" comment line is written, and a write that fails on a closed page ends that stream and
// frees its thread.
constexpr int kKeepAliveMs = 5000; // a comment line on a quiet stream, so a closed page is noticed

// Picks the Content-Type by the file name's suffix alone; a name matching none of the listed
// suffixes is sent as application/octet-stream.
const char *typeOf(std::string_view name)
{
    if (name.ends_with(".html")) {
        return "text/html; charset=utf-8";
    }
    if (name.ends_with(".css")) {
        return "text/css; charset=utf-8";
    }
    if (name.ends_with(".js")) {
        return "text/javascript; charset=utf-8";
    }
    if (name.ends_with(".svg")) {
        return "image/svg+xml";
    }
    if (name.ends_with(".webmanifest")) {
        return "application/manifest+json";
    }
    return "application/octet-stream";
}

// Every JSON answer, success or error, is marked no-store, so a browser never shows a stale slot
// state or history.
void sendJson(httplib::Response &res, int status, const std::string &json)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(json, "application/json");
}

// Errors always reach the page as {"error": message}, with the HTTP status telling the kind.
void sendError(httplib::Response &res, int status, const std::string &message)
{
    Json object(json_object());
    put(object.get(), "error", message);
    sendJson(res, status, dump(object.get()));
}

// Equal without telling by its time how much of the token was right.
// A prompt's id as the page sends it: text of digits (a JavaScript number
// holds 53 bits only), or a number.
std::optional<uint64_t> promptIdOf(const json_t *value)
{
    // Text is taken only when it is 1 to 19 digits: any 19-digit number is below 2^64, so stoull
    // cannot overflow. A 20-digit text, an empty text, a sign or a negative integer all give
    // nullopt, which the handlers answer with 400.
    if (const char *text = json_string_value(value)) {
        const std::string digits = text;
        if (!digits.empty() && digits.size() <= 19 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::stoull(digits);
        }
    } else if (json_is_integer(value) && json_integer_value(value) >= 0) {
        return static_cast<uint64_t>(json_integer_value(value));
    }
    return std::nullopt;
}

// Compares every byte of `given`, cycling through `token`, and ORs the differences, so the time
// spent depends on the length given and not on where the first mismatch is; a length mismatch
// starts diff at 1. Example: "abc" against "abd" leaves diff = 'c'^'d' = 7, so false.
bool sameToken(const std::string &given, const std::string &token)
{
    unsigned diff = given.size() == token.size() ? 0U : 1U;
    for (size_t i = 0; i < given.size(); ++i) {
        diff |= static_cast<unsigned>(static_cast<unsigned char>(given[i]) ^
                                      static_cast<unsigned char>(token[i % std::max<size_t>(token.size(), 1)]));
    }
    return diff == 0;
}

} // namespace

// Shared state of one server: the hub holds slots, streams and the operator; the runner starts and
// answers runs; history is null on a station without records, and its three routes then answer
// 404.
struct Server::Impl {
    using Request = httplib::Request;
    using Response = httplib::Response;

    ServerConfig config;
    Hub &hub;
    Runner &runner;
    History *history;
    httplib::Server http;
    // 0 until bind, then the bound port, or -1 when binding failed.
    int port = 0;
    // Guards stopRequested and serving, which serve() and stop() hand between their threads.
    std::mutex stateMutex;
    bool stopRequested = false;
    bool serving = false;

    Impl(ServerConfig c, Hub &h, Runner &r, History *hist) : config(std::move(c)), hub(h), runner(r), history(hist) {}

    // The checks of every action: a JSON body from this page's own origin,
    // and the token when the station has one. False with the response set.
    bool actionAllowed(const httplib::Request &req, httplib::Response &res) const
    {
        // With no token configured, only the type and origin checks below apply.
        if (!config.token.empty()) {
            // The X-Gwtest-Token header wins; a "Bearer " Authorization header is read only when
            // that header is absent.
            std::string given = req.get_header_value("X-Gwtest-Token");
            const std::string auth = req.get_header_value("Authorization");
            if (given.empty() && auth.rfind("Bearer ", 0) == 0) {
                given = auth.substr(7);
            }
            // Missing token is 401, a token given but different is 403, so the page can tell "ask
            // for it" from "it is wrong".
            if (given.empty()) {
                sendError(res, 401, "this station needs its token for that");
                return false;
            }
            if (!sameToken(given, config.token)) {
                sendError(res, 403, "wrong token");
                return false;
            }
        }
        // A form of another site cannot send JSON without asking first (and
        // nothing here answers that question), nor fake its Origin.
        const std::string type = req.get_header_value("Content-Type");
        // A prefix match, so "application/json; charset=utf-8" passes too.
        if (type.rfind("application/json", 0) != 0) {
            sendError(res, 415, "actions take a JSON body (Content-Type: application/json)");
            return false;
        }
        const std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
            sendError(res, 403, "actions come from the station's own page only");
            return false;
        }
        return true;
    }

    Json body(const httplib::Request &req, httplib::Response &res) const
    {
        // An empty body counts as {}, so actions that take no fields (stop, start-all) need none.
        // On a bad body the 400 is already set here, and callers only check the Json returned and
        // return.
        const std::string text = req.body.empty() ? "{}" : req.body;
        Json object = parseObject(text);
        if (!object) {
            sendError(res, 400, "the body is not a JSON object");
        }
        return object;
    }

    void start(const std::vector<int> &ids, httplib::Response &res)
    {
        std::string error;
        // Reserving first makes two requests for the same slot meet here: the second gets 409 and
        // the runner never sees it.
        if (!hub.reserve(ids, error)) {
            sendError(res, 409, error);
            return;
        }
        std::vector<std::pair<int, Target>> slots;
        for (int id : ids) {
            slots.emplace_back(id, hub.slot(id)->target);
        }
        if (!runner.start(slots, error)) {
            // A run that cannot start gives its slots back, so they are idle again rather than
            // held by nothing.
            hub.release(ids, error);
            sendError(res, 500, error);
            return;
        }
        Json reply(json_object());
        json_t *started = json_array();
        for (int id : ids) {
            json_array_append_new(started, json_integer(id));
        }
        put(reply.get(), "started", started);
        // 202: the run goes on in the background; its progress reaches the page through
        // /api/events.
        sendJson(res, 202, dump(reply.get()));
    }

    static constexpr const char *notOpen = "that question is not open (answered already, or its test ended)";

    // A gang's answer: no for the slots listed (the page's slot ids), yes
    // for the rest of its members.
    void answerGang(uint64_t prompt, const json_t *noValue, httplib::Response &res)
    {
        // More than 256 entries is refused outright, the same bound as the station's slot count.
        if (!json_is_array(noValue) || json_array_size(noValue) > 256) {
            sendError(res, 400, "no is the list of slot ids answered no: {\"prompt\": \"17\", \"no\": [2, 5]}");
            return;
        }
        std::vector<int> noSlots;
        size_t index = 0;
        const json_t *item = nullptr;
        json_array_foreach(noValue, index, item)
        {
            // Each id must be an integer 0 to 65535; a repeated id is kept once, so [2, 2] answers
            // the same as [2].
            if (!json_is_integer(item) || json_integer_value(item) < 0 || json_integer_value(item) > 65535) {
                sendError(res, 400, "no is the list of slot ids answered no: {\"prompt\": \"17\", \"no\": [2, 5]}");
                return;
            }
            const int slot = static_cast<int>(json_integer_value(item));
            if (std::find(noSlots.begin(), noSlots.end(), slot) == noSlots.end()) {
                noSlots.push_back(slot);
            }
        }
        // The page knows the question's gateways: one it does not ask about
        // is a mistake of the sender, told as such (not as a closed question).
        const auto gang = hub.gang(prompt);
        // A prompt that is no gang's and no lone slot's gets no membership check here: the runner
        // decides, and a closed question comes back as 409.
        if (!gang) {
            if (const auto slotPrompt = openSlotPrompt(prompt)) {
                // A gateway asked alone: its own slot is the only one.
                for (int slot : noSlots) {
                    // Example: a lone prompt on slot 4 with no [4] passes; no [3] gets 422 "slot 3
                    // is not asked about in that question (its slots: 4)".
                    if (slot != *slotPrompt) {
                        sendError(res, 422, notMember(slot, {*slotPrompt}));
                        return;
                    }
                }
            }
        } else {
            std::vector<int> members;
            for (const GangMember &member : gang->members) {
                members.push_back(member.slot);
            }
            for (int slot : noSlots) {
                // Example: gang members [1, 2, 3] with no [2, 5] stops at 5 with 422, naming all
                // three members.
                if (std::find(members.begin(), members.end(), slot) == members.end()) {
                    sendError(res, 422, notMember(slot, members));
                    return;
                }
            }
        }
        // Reached once every listed slot is known to belong; the runner still answers false when
        // the question closed meanwhile.
        if (!runner.answer(prompt, noSlots)) {
            sendError(res, 409, notOpen);
            return;
        }
        sendJson(res, 200, "{\"answered\":true}");
    }

    // The slot whose card holds that open question, asked alone.
    std::optional<int> openSlotPrompt(uint64_t prompt) const
    {
        // A linear scan over every slot's open prompt; its result is the one slot allowed in a
        // lone question's no list.
        for (const Slot &slot : hub.slots()) {
            if (slot.prompt && slot.prompt->id == prompt) {
                return slot.id;
            }
        }
        return std::nullopt;
    }

    static std::string notMember(int slot, const std::vector<int> &members)
    {
        std::string message = "slot ";
        message += std::to_string(slot);
        message += " is not asked about in that question (its slots: ";
        for (size_t i = 0; i < members.size(); ++i) {
            if (i > 0) {
                message += ", ";
            }
            message += std::to_string(members[i]);
        }
        message += ')';
        return message;
    }

    // The routes, each a handler below. An action (every POST) passes
    // actionAllowed first: the token, a JSON body, the page's own origin.
    using Handler = void (Impl::*)(const Request &, Response &);
    // action selects POST behind actionAllowed; otherwise a plain GET with no checks.
    struct Route {
        bool action;
        const char *path;
        Handler handle;
    };

    void routes()
    {
        // The SO_REUSEADDR option below replaces the library's socket setup entirely, since
        // set_socket_options takes the place of its default.
        http.set_payload_max_length(kMaxBody);
        // The library's default also sets SO_REUSEPORT, with which a second
        // station on the same port would start without a word and take half
        // of the requests. SO_REUSEADDR only: a restart binds at once, a
        // second station is refused.
        http.set_socket_options([](socket_t sock) {
            const int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        http.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});

        // The embedded page files: index.html is served at "/", each other file at "/" plus its
        // name.
        for (const PageFile &file : pageFiles()) {
            std::string path = "/";
            if (file.name != "index.html") {
                path.append(file.name);
            }
            // Each lambda holds its own copy of the PageFile, so it does not depend on
            // pageFiles()'s result staying alive.
            http.Get(path, [file](const Request &, Response &res) {
                res.set_header("Content-Security-Policy",
                               "default-src 'self'; img-src 'self' data:; object-src 'none'; frame-ancestors 'none'");
                res.set_header("Cache-Control", "no-cache");
                res.set_content(file.body.data(), file.body.size(), typeOf(file.name));
            });
        }

        // Paths given as raw strings are regexes; their group is req.matches[1] in the handler.
        // "/api/slots" appears twice, once per method.
        const Route table[] = {
            {false, "/api/slots", &Impl::getSlots},
            {false, "/api/events", &Impl::eventStream},
            {true, "/api/slots", &Impl::addSlot},
            {true, R"(/api/slots/([^/]+)/start)", &Impl::startSlot},
            {true, "/api/start-all", &Impl::startAll},
            {true, "/api/operator", &Impl::signIn},
            {true, "/api/stop", &Impl::stopAll},
            {true, "/api/answer", &Impl::answerPrompt},
            {true, "/api/serial", &Impl::giveSerial},
            {true, "/api/reprint", &Impl::reprintLabel},
            {false, "/api/label.svg", &Impl::getLabelSvg},
            {false, "/api/history", &Impl::getHistory},
            {false, "/api/spc", &Impl::getSpc},
            {false, R"(/api/units/([^/]+))", &Impl::getUnit},
            {false, R"(/records/junit/([^/]+))", &Impl::getJunit},
            {false, R"(/records/runs/([^/]+)\.json)", &Impl::getRunRecord},
        };
        for (const Route &route : table) {
            const Handler handle = route.handle;
            if (route.action) {
                // The handler runs only when actionAllowed passed; otherwise the response it set
                // is sent as it is.
                http.Post(route.path, [this, handle](const Request &req, Response &res) {
                    if (actionAllowed(req, res)) {
                        (this->*handle)(req, res);
                    }
                });
            } else {
                http.Get(route.path, [this, handle](const Request &req, Response &res) { (this->*handle)(req, res); });
            }
        }

        // Fills in a JSON error only when the handler left no body, so the messages the handlers
        // wrote themselves are kept.
        http.set_error_handler([](const Request &, Response &res) {
            if (res.body.empty()) {
                sendError(res, res.status, res.status == 404 ? "no such page" : "bad request");
            }
        });
        // Any exception escaping a handler becomes a plain 500 JSON error, with the exception
        // itself dropped.
        http.set_exception_handler([](const Request &, Response &res, std::exception_ptr) {
            sendError(res, 500, "the station could not answer that");
        });
    }

    // GET /api/slots
    void getSlots(const Request &, Response &res) { sendJson(res, 200, hub.stateJson(unixMsNow())); }

    // GET /api/events
    void eventStream(const Request &, Response &res)
    {
        auto stream = hub.openStream();
        // openStream gives nothing once the hub holds its limit of streams, answered with 503.
        if (!stream) {
            sendError(res, 503, "too many pages open on this station");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        // Asks a buffering proxy in front to pass each event on at once.
        res.set_header("X-Accel-Buffering", "no");
        // Shared, because the provider below is called again for every chunk and must remember
        // whether the retry line went out already.
        auto first = std::make_shared<bool>(true);
        res.set_chunked_content_provider(
            "text/event-stream",
            [stream, first](size_t, httplib::DataSink &sink) {
                std::string out;
                if (*first) {
                    out = "retry: 1000\n\n"; // a lost stream comes back within a second
                    *first = false;
                }
                std::string messages;
                // A false take ends the stream: done() closes the response cleanly instead of
                // writing again.
                if (!stream->take(messages, kKeepAliveMs)) {
                    sink.done();
                    return true;
                }
                out += messages.empty() ? ": still here\n\n" : messages;
                // A false write (page gone) makes the library stop calling the provider; the
                // release callback then always returns the stream to the hub.
                return sink.write(out.data(), out.size());
            },
            [this, stream](bool) { hub.closeStream(stream); });
    }

    // POST /api/slots
    void addSlot(const Request &req, Response &res)
    {
        Json object = body(req, res);
        if (!object) {
            return;
        }
        const char *address = json_string_value(json_object_get(object.get(), "address"));
        const json_t *labelValue = json_object_get(object.get(), "label");
        // The address is required; the label may be absent or null, which leaves the target's own
        // label.
        if (address == nullptr) {
            sendError(res, 400, "give the gateway's address: {\"address\": \"HOST[:PORT]\", \"label\": \"A1\"}");
            return;
        }
        Target target;
        std::string error;
        if (!parseAddress(address, target.host, target.port, error)) {
            sendError(res, 400, error);
            return;
        }
        if (labelValue != nullptr && !json_is_null(labelValue)) {
            const char *label = json_string_value(labelValue);
            // An empty label is taken without validation; any other must pass validLabel, and a
            // non-string label is its own error.
            if (label == nullptr || (*label != '\0' && !validLabel(label, error))) {
                sendError(res, 400, label == nullptr ? "the label is text" : "bad label: " + error);
                return;
            }
            target.label = label;
        }
        // Checked after the body is parsed, so a malformed request is told its own mistake first.
        if (hub.slotCount() >= 256) {
            sendError(res, 409, "this station has 256 slots already");
            return;
        }
        const int id = hub.addSlot(target);
        // 201 with the new slot as /api/slots shows it.
        sendJson(res, 201, slotJson(*hub.slot(id), unixMsNow()));
    }

    // POST /api/slots/ID/start
    void startSlot(const Request &req, Response &res)
    {
        // An id that does not name one of the hub's slots is 404. The echo is cut to 16 bytes and
        // made valid UTF-8 before it goes into the JSON message.
        const auto id = parseSlotId(req.matches[1], hub.slotCount());
        if (!id) {
            sendError(res, 404, "no slot '" + cleanUtf8(req.matches[1].str().substr(0, 16)) + "'");
            return;
        }
        // One slot goes through the same reserve-then-start path as start-all.
        start({*id}, res);
    }

    // POST /api/start-all
    void startAll(const Request &, Response &res) { start(hub.idleSlots(), res); }

    // The person at the station signs in by name or badge number: no
    // password (the token guards actions), kept with every run started
    // from then on. An empty id signs out.
    // POST /api/operator
    void signIn(const Request &req, Response &res)
    {
        Json object = body(req, res);
        if (!object) {
            return;
        }
        const char *id = json_string_value(json_object_get(object.get(), "operator"));
        std::string error;
        if (id == nullptr) {
            sendError(res, 400, "give the operator's id: {\"operator\": \"op-7\"} (\"\" signs out)");
            return;
        }
        // "" skips validation: it is the sign-out.
        if (*id != '\0' && !validOperatorId(id, error)) {
            sendError(res, 400, error);
            return;
        }
        // Only runs started after this line carry the new operator.
        hub.signIn(id);
        Json reply(json_object());
        put(reply.get(), "operator", std::string(id));
        sendJson(res, 200, dump(reply.get()));
    }

    // POST /api/stop
    void stopAll(const Request &, Response &res)
    {
        // 202: stop() returns before the runs have ended; the records and events tell when they
        // have.
        runner.stop();
        sendJson(res, 202, "{\"stopping\":true}");
    }

    // POST /api/answer
    void answerPrompt(const Request &req, Response &res)
    {
        Json object = body(req, res);
        if (!object) {
            return;
        }
        const std::optional<uint64_t> prompt = promptIdOf(json_object_get(object.get(), "prompt"));
        const json_t *yesValue = json_object_get(object.get(), "yes");
        const json_t *noValue = json_object_get(object.get(), "no");
        // Exactly one of the two forms: "yes" as a boolean with no "no", or "no" with no "yes".
        // Example: {"prompt": 17, "yes": false} answers no; giving both "yes" and "no" is 400.
        if (!prompt || (noValue == nullptr && !json_is_boolean(yesValue)) ||
            (noValue != nullptr && yesValue != nullptr)) {
            sendError(res, 400,
                      "give the prompt and the answer: {\"prompt\": \"17\", \"yes\": true}, or for a gang "
                      "the slots answered no: {\"prompt\": \"17\", \"no\": [2, 5]}");
            return;
        }
        if (noValue == nullptr) {
            // A lone answer goes straight to the runner, which alone knows whether the prompt is
            // still open.
            if (!runner.answer(*prompt, json_is_true(yesValue))) {
                sendError(res, 409, notOpen);
                return;
            }
            sendJson(res, 200, "{\"answered\":true}");
            return;
        }
        answerGang(*prompt, noValue, res);
    }

    // A unit's label scanned into its card's field (gwtest serve --scan).
    // POST /api/serial
    void giveSerial(const Request &req, Response &res)
    {
        Json object = body(req, res);
        if (!object) {
            return;
        }
        const std::optional<uint64_t> prompt = promptIdOf(json_object_get(object.get(), "prompt"));
        const char *serial = json_string_value(json_object_get(object.get(), "serial"));
        if (!prompt || serial == nullptr) {
            sendError(res, 400,
                      "give the label's prompt and what was scanned: {\"prompt\": \"17\", "
                      "\"serial\": \"GW00000001\"}");
            return;
        }
        std::string error;
        // The runner's reason comes back as 400 so the page can show why and ask for the scan
        // again; a runner without --scan always refuses.
        if (!runner.giveSerial(*prompt, serial, error)) {
            sendError(res, 400, error);
            return;
        }
        sendJson(res, 200, "{\"taken\":true}");
    }

    // A run's id as a request gives it: text, short enough to be one.
    static bool plausibleRunId(const std::string &runId)
    {
        // Up to 200 bytes with no control character; whether the run exists is left to the label
        // callbacks.
        return !runId.empty() && runId.size() <= 200 &&
               std::none_of(runId.begin(), runId.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    }

    // The label of a run, for its card's preview: an SVG of the values its
    // unit's records hold, which are never trusted. Shown through an <img>
    // (where an SVG runs no script) and, opened on its own, under a policy
    // that lets it run none either.
    // GET /api/label.svg?run=RUN
    void getLabelSvg(const Request &req, Response &res)
    {
        // labelSvg and reprint are set only on a station that prints labels (serveLabels); unset,
        // both routes answer 404.
        if (!config.labelSvg) {
            sendError(res, 404, "this station prints no labels");
            return;
        }
        const std::string runId = req.get_param_value("run");
        std::string svg;
        if (!plausibleRunId(runId) || !config.labelSvg(runId, svg)) {
            sendError(res, 404, "no label for that run: only a unit proven good gets one");
            return;
        }
        // The sandbox and default-src 'none' keep any script in the SVG from running when it is
        // opened directly, with inline styles and data: images still allowed so the label draws.
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox");
        res.set_header("Cache-Control", "no-cache");
        res.set_content(svg, "image/svg+xml");
    }

    // The person prints a run's label again (torn, smudged, lost), saying
    // why: the reason and who asked are kept with the print.
    // POST /api/reprint {"run": "RUN", "reason": "..."}
    void reprintLabel(const Request &req, Response &res)
    {
        // The body is checked before the station's label support, so a malformed reprint is 400
        // even where labels are not printed.
        Json object = body(req, res);
        if (!object) {
            return;
        }
        if (!config.reprint) {
            sendError(res, 404, "this station prints no labels");
            return;
        }
        const char *run = json_string_value(json_object_get(object.get(), "run"));
        const char *reasonText = json_string_value(json_object_get(object.get(), "reason"));
        if (run == nullptr || !plausibleRunId(run)) {
            sendError(res, 400, "give the run and why: {\"run\": \"RUN\", \"reason\": \"label torn\"}");
            return;
        }
        std::string reason = reasonText != nullptr ? reasonText : "";
        // Spaces and tabs are trimmed from both ends; a reason made only of them ends up empty.
        while (!reason.empty() && (reason.back() == ' ' || reason.back() == '\t')) {
            reason.pop_back();
        }
        // When find_first_not_of finds nothing it returns npos, and the min caps the erase at the
        // string's size.
        reason.erase(0, std::min(reason.size(), reason.find_first_not_of(" \t")));
        // Characters, not bytes: Jansson hands over valid UTF-8 only.
        const auto length = std::count_if(reason.begin(), reason.end(),
                                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
        // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is two bytes and one
        // character, so the bound is on characters.
        if (length == 0 || length > 200) {
            sendError(res, 400, "a reprint needs its reason, 1 to 200 characters");
            return;
        }
        // Checked after trimming, so a tab inside the reason is refused while tabs at the ends
        // were removed.
        if (std::any_of(reason.begin(), reason.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
            sendError(res, 400, "the reason is one line of text");
            return;
        }
        std::string error;
        // The operator signed in at this moment is kept as who asked for the reprint.
        switch (config.reprint({run, reason, hub.operatorId()}, error)) {
        case Reprinted::kQueued: {
            Json reply(json_object());
            put(reply.get(), "run", std::string(run));
            putBool(reply.get(), "reprint", true);
            sendJson(res, 202, dump(reply.get()));
            return;
        }
        case Reprinted::kNoLabel:
            sendError(res, 404,
                      "that run has no label: only a unit proven good (passed, unique by MAC and serial "
                      "number) gets one");
            return;
        // The first print is still queued, so a reprint now would give the unit two labels.
        case Reprinted::kPending:
            sendError(res, 409,
                      "its label has not printed yet: it waits for the printer (a reprint now would print "
                      "two)");
            return;
        case Reprinted::kFailed:
            break;
        }
        // kFailed, or an outcome outside the listed cases, ends here with the callback's reason
        // when it gave one.
        sendError(res, 500, error.empty() ? "the reprint could not be queued" : error);
    }

    // GET /api/history[?since=INSTANT][&until=INSTANT]: the runs started in
    // [since, until), each an instant in UTC ("2026-12-10",
    // "2026-12-09T23:00:00Z"); the page sends the bounds of the station's
    // local days, which the browser knows and the records do not.
    void getHistory(const Request &req, Response &res)
    {
        if (history == nullptr) {
            sendError(res, 404, "this station keeps no records");
            return;
        }
        const std::string since = req.get_param_value("since");
        const std::string until = req.get_param_value("until");
        std::string iso;
        std::string error;
        // Both bounds are parsed only to refuse bad text with 400; iso is thrown away and the raw
        // text is passed on, which summary parses again. An empty since means the station's local
        // today there.
        for (const auto &[name, text] : {std::pair{"since", &since}, std::pair{"until", &until}}) {
            if (!text->empty() && !parseSince(*text, iso, error)) {
                sendError(res, 400,
                          std::string(name) + " is an instant in UTC: YYYY-MM-DD, YYYY-MM-DDTHH:MM or "
                                              "YYYY-MM-DDTHH:MM:SS, with or without a Z");
                return;
            }
        }
        std::string json;
        if (!history->summary(since, until, json, error)) {
            sendError(res, 500, error);
            return;
        }
        sendJson(res, 200, json);
    }

    // GET /api/spc
    void getSpc(const Request &, Response &res)
    {
        if (history == nullptr) {
            sendError(res, 404, "this station keeps no records");
            return;
        }
        std::string json;
        std::string error;
        if (!history->spc(json, error)) {
            sendError(res, 500, error);
            return;
        }
        sendJson(res, 200, json);
    }

    // GET /api/units/MAC
    void getUnit(const Request &req, Response &res)
    {
        if (history == nullptr) {
            sendError(res, 404, "this station keeps no records");
            return;
        }
        // The MAC is normalised first, so any form normaliseMac accepts finds the same unit's
        // runs.
        const auto mac = normaliseMac(req.matches[1]);
        if (!mac) {
            sendError(res, 400, "a MAC is six bytes in hex: 02:47:57:04:04:00");
            return;
        }
        std::string json;
        std::string error;
        if (!history->unit(*mac, json, error)) {
            sendError(res, 500, error);
            return;
        }
        sendJson(res, 200, json);
    }

    // GET /records/junit/NAME.xml
    void getJunit(const Request &req, Response &res)
    {
        const std::string name = req.matches[1];
        std::string text;
        // The name must pass safeRecordName with the .xml suffix before any file is read; a
        // station with no records directory answers 404 for every name.
        if (!safeRecordName(name, ".xml") || config.recordsDir.empty() ||
            !records::readJunit(config.recordsDir, name, text)) {
            sendError(res, 404, "no such JUnit record");
            return;
        }
        res.set_header("Content-Security-Policy", "default-src 'none'");
        res.set_content(text, "application/xml");
    }

    // GET /records/runs/RUN.json
    void getRunRecord(const Request &req, Response &res)
    {
        const std::string runId = req.matches[1];
        // The run id is checked as a record name with its .json suffix added, the same check
        // getJunit applies.
        if (!safeRecordName(runId + ".json", ".json") || config.recordsDir.empty()) {
            sendError(res, 404, "no such run");
            return;
        }
        std::vector<std::string> runLines;
        if (!records::runLines(config.recordsDir, runId, runLines)) {
            sendError(res, 404, "no such run");
            return;
        }
        // The run's lines of records.jsonl, as one JSON array.
        Json lines(json_array());
        for (const std::string &line : runLines) {
            json_error_t error;
            Json object(json_loads(line.c_str(), 0, &error));
            // A line that fails to parse is skipped, not an error; json_array_append adds its own
            // reference, so the array keeps the object after `object` releases it.
            if (object) {
                json_array_append(lines.get(), object.get());
            }
        }
        // A run whose lines all failed to parse counts as no run at all.
        if (json_array_size(lines.get()) == 0) {
            sendError(res, 404, "no such run");
            return;
        }
        res.set_header("Content-Security-Policy", "default-src 'none'");
        sendJson(res, 200, dump(lines.get()));
    }
};

Server::Server(ServerConfig config, Hub &hub, Runner &runner, History *history)
    : impl_(std::make_unique<Impl>(std::move(config), hub, runner, history))
{
    // Each open page holds one of these threads for its stream; the rest
    // serve requests.
    impl_->http.new_task_queue = [] { return new httplib::ThreadPool(Hub::kMaxStreams + 8); };
    impl_->routes();
}

Server::~Server() { stop(); }

bool Server::bind(const std::string &address, std::string &error)
{
    std::string host;
    uint16_t port = 0;
    if (!parseListen(address, host, port, error)) {
        return false;
    }
    // Port 0 lets the system choose one; bind_to_any_port gives the chosen port, or a negative
    // value on failure.
    if (port == 0) {
        impl_->port = impl_->http.bind_to_any_port(host);
    } else if (impl_->http.bind_to_port(host, port)) {
        impl_->port = port;
    } else {
        impl_->port = -1;
    }
    // Both failure paths leave port at or below 0, so port() never reports a port that is not
    // bound.
    if (impl_->port <= 0) {
        error = "cannot listen on " + address + " (address in use, or not one of this machine's)";
        return false;
    }
    return true;
}

int Server::port() const { return impl_->port; }

bool Server::serve()
{
    {
        std::lock_guard lock(impl_->stateMutex);
        // A stop that came before serve starts is honoured by not listening at all, returning true
        // as a clean end.
        if (impl_->stopRequested) {
            return true;
        }
        // Set under the lock, so stop() knows from here on to wait for the loop rather than
        // return.
        impl_->serving = true;
    }
    // Blocks until stop() stops the library's loop.
    const bool ok = impl_->http.listen_after_bind();
    std::lock_guard lock(impl_->stateMutex);
    impl_->serving = false;
    return ok;
}

void Server::stop()
{
    // The hub is closed first, before the wait for the serving loop below.
    impl_->hub.close();
    // The library's stop() acts on a running server only: a stop that comes
    // while serve() is still on its way in waits until the loop runs.
    for (;;) {
        {
            std::lock_guard lock(impl_->stateMutex);
            impl_->stopRequested = true;
            // Not serving: serve() either has not started, and will see stopRequested, or has
            // returned already, so a second stop (as from the destructor) returns at once.
            if (!impl_->serving) {
                return;
            }
            if (impl_->http.is_running()) {
                impl_->http.stop();
                return;
            }
        }
        // serving is true but the loop is not running yet: sleep briefly and try again until
        // http.stop() can act.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace station::web
