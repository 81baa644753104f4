// The tests' MES (see mesReceiver.h).
#include "mesReceiver.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "sandbox.h"
#include "json/json.h"

namespace sandbox {

namespace {

// A key that is missing or not a string reads as "", so absent fields stay empty in MesRequest.
std::string text(const json_t *o, const char *key)
{
    const json_t *v = json_object_get(o, key);
    return json_is_string(v) ? json_string_value(v) : "";
}

} // namespace

MesReceiver::MesReceiver(std::string secret, std::string dir) : secret_(std::move(secret)), dir_(std::move(dir))
{
    mkdirs(dir_);
    // An empty script is written at once, so the receiver finds one from its very first request:
    // no rules, and a default MesRule (200) as otherwise.
    script({});
}

MesReceiver::~MesReceiver() { kill(); }

bool MesReceiver::start(uint16_t port, const std::string &cert, const std::string &key)
{
    // Any earlier process is killed and reaped before a new one starts.
    kill();
    tls_ = !cert.empty();
    const std::string portFile = dir_ + "/port";
    // The old port file is removed so that the wait below only sees the port written by this
    // start.
    std::remove(portFile.c_str());
    std::vector<std::string> args = {"/usr/bin/python3",
                                     GW_SOURCE_DIR "/tests/sandbox/mesReceiver.py",
                                     "--secret",
                                     secret_,
                                     "--log",
                                     dir_ + "/requests.jsonl",
                                     "--script",
                                     dir_ + "/script.json",
                                     "--port-file",
                                     portFile,
                                     "--port",
                                     std::to_string(port != 0 ? port : port_)};
    if (tls_) {
        args.insert(args.end(), {"--cert", cert, "--key", key});
    }
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives the test
        std::vector<char *> argv;
        for (std::string &a : args) {
            // In the child after fork, data() gives the non-const pointers execv needs; args
            // outlives them until exec.
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // 127 if exec fails; the parent then sees the child end in the wait below and returns
        // false.
        _exit(127);
    }
    pid_ = pid;
    // Waits up to 10 s for the script to write its port file. On timeout pid_ stays set, so kill()
    // still reaps the process.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (exists(portFile)) {
            port_ = static_cast<uint16_t>(std::stoi(readFile(portFile)));
            return true;
        }
        // A child that has already exited (exec failed or the script died) ends the wait at once
        // instead of after 10 s.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void MesReceiver::kill()
{
    // SIGKILL, then waitpid reaps the child; pid_ = -1 makes a second kill() do nothing.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// Writes {"rules":[...],"otherwise":{...}}. type, times and location are written only when set, so
// times 0 leaves "every request" to the receiver.
void MesReceiver::script(const std::vector<MesRule> &rules, const MesRule &otherwise)
{
    const auto ruleJson = [](const MesRule &r) {
        json_t *o = json_object();
        station::put(o, "status", static_cast<int64_t>(r.status));
        station::put(o, "body", r.body);
        station::put(o, "delay", json_real(r.delayS));
        if (!r.type.empty()) {
            station::put(o, "type", r.type);
        }
        if (r.times > 0) {
            station::put(o, "times", static_cast<int64_t>(r.times));
        }
        if (!r.location.empty()) {
            json_t *headers = json_object();
            station::put(headers, "Location", r.location);
            station::put(o, "headers", headers);
        }
        return o;
    };
    station::Json o(json_object());
    json_t *list = json_array();
    for (const MesRule &r : rules) {
        json_array_append_new(list, ruleJson(r));
    }
    station::put(o.get(), "rules", list);
    station::put(o.get(), "otherwise", ruleJson(otherwise));
    // Whole or not at all: the receiver reads it on every request.
    writeFile(dir_ + "/script.json.new", station::dump(o.get()));
    // rename replaces script.json in one step, so a reader sees either the old script or the new
    // one.
    std::rename((dir_ + "/script.json.new").c_str(), (dir_ + "/script.json").c_str());
}

std::string MesReceiver::url(const std::string &host) const
{
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + "/hooks/gwtest";
}

std::vector<MesRequest> MesReceiver::requests() const
{
    std::vector<MesRequest> out;
    // Before the first request there is no log, which reads as no requests.
    if (!exists(dir_ + "/requests.jsonl")) {
        return out;
    }
    // The whole log is reread on each call, so the result covers every start against the same
    // dir_.
    std::istringstream lines(readFile(dir_ + "/requests.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
        const station::Json o = station::parseObject(line);
        if (!o) {
            continue; // a line cut by a kill
        }
        MesRequest r;
        r.id = text(o.get(), "id");
        const std::string ts = text(o.get(), "timestamp");
        // The timestamp arrives as a string; an empty one becomes 0.
        r.timestamp = ts.empty() ? 0 : std::stoll(ts);
        r.verified = json_is_true(json_object_get(o.get(), "verified"));
        r.signature = text(o.get(), "signature");
        r.body = text(o.get(), "body");
        r.type = text(o.get(), "type");
        r.path = text(o.get(), "path");
        r.userAgent = text(o.get(), "user_agent");
        r.contentType = text(o.get(), "content_type");
        r.status = static_cast<int>(json_integer_value(json_object_get(o.get(), "status")));
        out.push_back(std::move(r));
    }
    return out;
}

// Rereads the log every 10 ms. The count is checked before the deadline, so a count already met
// returns true even with a timeout of 0.
bool MesReceiver::waitFor(size_t count, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (requests().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Example: ids a, b, a, c, b give a, b, c; set::insert reports a first sighting through .second.
std::vector<MesRequest> firstOfEachId(const std::vector<MesRequest> &requests)
{
    std::vector<MesRequest> out;
    std::set<std::string> seen;
    for (const MesRequest &r : requests) {
        if (seen.insert(r.id).second) {
            out.push_back(r);
        }
    }
    return out;
}

} // namespace sandbox
