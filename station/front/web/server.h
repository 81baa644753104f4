// The station page's HTTP server: the embedded page, the live stream, the
// actions (start, stop, answer, add a slot, reprint a label), the records'
// history and the labels' previews.
//
// Reads are open to the factory LAN; every action is a POST with a JSON body
// and, when the station has a token, that token. Request handlers never wait
// for the engine: a start hands the run to the runner and returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "front/web/history.h"
#include "front/web/hub.h"
#include "front/web/runner.h"

namespace station::web {

// A run's label printed again, at the word of the person at the page.
struct ReprintAsk {
    std::string runId;
    std::string reason;     // why, as the person typed it: kept with the print
    std::string operatorId; // who is signed in on the page ("" for none)
};
enum class Reprinted : uint8_t {
    kQueued,  // in the printer's queue behind the others
    kNoLabel, // the run has no label: only a unit proven good gets one
    kPending, // its label has not printed yet: a reprint now would print two
    kFailed,  // the records could not take it (why in the error)
};

struct ServerConfig {
    ServerConfig() = default;
    ServerConfig(std::string t, std::string records) : token(std::move(t)), recordsDir(std::move(records)) {}

    std::string token;      // empty: actions need no token
    std::string recordsDir; // where records.jsonl and junit/ are; empty: none
    // The labels of proven units, when the station prints them (unset: it
    // does not), from the records and the printer the command opened: the
    // server opens neither. A run's label as SVG, false when it has none.
    std::function<bool(const std::string &runId, std::string &svg)> labelSvg;
    std::function<Reprinted(const ReprintAsk &ask, std::string &error)> reprint;
};

class Server {
public:
    Server(ServerConfig config, Hub &hub, Runner &runner, History *history);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds the address ("HOST:PORT", "[V6]:PORT"; port 0: any free one).
    // False with the reason.
    bool bind(const std::string &address, std::string &error);
    int port() const;
    // Serves until stop(); false when serving failed.
    bool serve();
    // From any thread: ends the page streams and the server.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace station::web
