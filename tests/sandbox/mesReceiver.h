// The factory's MES for the tests: a real HTTP(S) receiver in a process of
// its own (mesReceiver.py beside this file), which checks every signature
// with Python's hmac, keeps every request it got, and answers as the test
// scripts it. It can be killed mid-answer and started again on its port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sandbox {

// How the receiver answers a request: the first rule that fits, else the
// receiver's `otherwise`.
struct MesRule {
    int status = 200;
    std::string body{};
    double delayS = 0;      // before the answer
    std::string type{};     // only events of this type ("" any)
    int times = 0;          // this many requests, then the next rule (0: every one)
    std::string location{}; // a Location header (a redirect)
};

// A request as the receiver got it.
struct MesRequest {
    std::string id;
    int64_t timestamp = 0;
    bool verified = false; // the signature holds, with a timestamp within 5 minutes
    std::string signature;
    std::string body;
    std::string type;
    std::string path;
    std::string userAgent;
    std::string contentType;
    int status = 0; // what it answered (or was about to, when killed)
};

class MesReceiver {
public:
    // Files under `dir` (made): the log, the script, the port file.
    MesReceiver(std::string secret, std::string dir);
    ~MesReceiver();
    MesReceiver(const MesReceiver &) = delete;
    MesReceiver &operator=(const MesReceiver &) = delete;

    // Starts listening on 127.0.0.1 (port 0: any free one; a port it had
    // before, after kill()), TLS with a certificate and its key. False when
    // it did not come up within a few seconds.
    bool start(uint16_t port = 0, const std::string &cert = "", const std::string &key = "");
    // SIGKILL: connections cut, the answer on its way never sent.
    void kill();

    void script(const std::vector<MesRule> &rules, const MesRule &otherwise = {});
    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT/hooks/gwtest" (https:// with TLS; another host
    // name when given).
    std::string url(const std::string &host = "127.0.0.1") const;

    // Every request it got, in order, over all its starts.
    std::vector<MesRequest> requests() const;
    // Waits until it got `count` requests; false after `timeoutMs`.
    bool waitFor(size_t count, int timeoutMs) const;

private:
    std::string secret_;
    std::string dir_;
    bool tls_ = false;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Requests without the repeats of an id (a receiver's dropping of what it
// has), the first of each kept, in order.
std::vector<MesRequest> firstOfEachId(const std::vector<MesRequest> &requests);

} // namespace sandbox
