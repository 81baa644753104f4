// One signed POST to the factory's MES (Standard Webhooks), over http:// or
// https://, as cpp-httplib sends it: the headers webhook-id (the event's,
// the same on every try), webhook-timestamp (this try's) and
// webhook-signature on every request, and what became of it. The station
// follows no redirect: the MES's address is set by a person, who is told
// where it points instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mes/signing.h"

namespace station::mes {

// Where the MES is and how the station proves itself to it, as a station's
// settings give it.
struct MesTarget {
    std::string url; // "https://mes.plant.local/hooks/gwtest" (http:// too)
    Secret secret;
    // The CA certificates (PEM) that the MES's certificate is checked
    // against; "" for the system's (/etc/ssl/certs).
    std::string caFile;
};

// The parts of an http:// or https:// URL. The path keeps its query.
struct Endpoint {
    bool tls = false;
    std::string host; // a name, an IPv4 address, or an IPv6 one without brackets
    uint16_t port = 0;
    std::string path; // "/hooks/gwtest?line=3"; "/" when the URL has none
};
// False with why for anything else: another scheme, user:password@, a host
// that input/input.h's parseAddress does not take, a port out of range.
bool parseEndpoint(const std::string &url, Endpoint &endpoint, std::string &error);

// A target made ready to send to: its URL parsed, its CA file readable, its
// secret set. The time-out bounds each delivery as a whole (connecting,
// sending, the answer).
struct Link {
    std::string url;
    Endpoint endpoint;
    Secret secret;
    std::string caFile;
    std::string userAgent = "gwtest";
    int timeoutMs = 10000;
};
// False with why (the URL, the CA file or the secret named).
bool makeLink(const MesTarget &target, const std::string &version, int timeoutMs, Link &link, std::string &error);

// What became of one try.
enum class Verdict : uint8_t {
    kDelivered, // 2xx: the MES has it
    kRetry,     // try again later: no connection, TLS, time-out, 5xx, 408, 429, a redirect
    kRefused,   // any other 4xx: the MES will never take it as it is
};

struct Answer {
    Verdict verdict = Verdict::kRetry;
    int status = 0;        // the HTTP status; 0 when none came
    bool timedOut = false; // no (whole) answer within the time-out
    std::string body;      // the answer's body, its first 64 KiB
    // One line for a person, "" when delivered: "HTTP 400 missing serial",
    // "cannot connect to mes.plant.local:443", "no answer within 10 s".
    std::string error;
};

// Sends to one link, one POST at a time; cancel() may come from any thread.
class Poster {
public:
    explicit Poster(Link link);
    ~Poster();
    Poster(const Poster &) = delete;
    Poster &operator=(const Poster &) = delete;

    // POSTs `body` as JSON with the event's id, signed with the time of now.
    // Never throws; returns within about the link's time-out.
    Answer post(const std::string &id, const std::string &body);
    // Ends a POST on its way at once (one still connecting within the
    // time-out), and every later one before it starts.
    void cancel();

    const Link &link() const { return link_; }

    struct Impl;

private:
    Link link_;
    std::unique_ptr<Impl> impl_;
};

} // namespace station::mes
