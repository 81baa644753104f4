// One signed POST to the MES (see post.h), with cpp-httplib. Debian builds
// its library with OpenSSL (CPPHTTPLIB_OPENSSL_SUPPORT, from its pkg-config
// file), so https:// is its SSLClient: the MES's certificate is checked
// against the CA file given or the system's store, and must name the host.
#include "mes/post.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "input/input.h"
#include "text/text.h"

namespace station::mes {

namespace {

// What of an answer's body is kept: a MES's answer is a line of JSON, and a
// server that sends megabytes is not answering.
constexpr size_t kMaxBody = 64 * 1024;
// What of it an error line shows.
constexpr size_t kErrorText = 200;

std::string hostPort(const Endpoint &e)
{
    const bool v6 = e.host.find(':') != std::string::npos;
    return (v6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port);
}

bool successful(int status) { return status >= 200 && status < 300; }

// What the answer's status means for the event: a 2xx has it; 5xx, 408 and
// 429 are the MES's passing trouble. A redirect is tried again too: it says
// nothing against the event, only that the station's setting points to the
// wrong place, and events kept waiting (and said, every outage) are sent as
// soon as a person sets the address right, where refused ones would stay
// behind. Any other 4xx refuses the event itself.
Verdict verdictOf(int status)
{
    if (successful(status)) {
        return Verdict::kDelivered;
    }
    if (status >= 400 && status < 500 && status != 408 && status != 429) {
        return Verdict::kRefused;
    }
    return Verdict::kRetry;
}

} // namespace

bool parseEndpoint(const std::string &url, Endpoint &endpoint, std::string &error)
{
    const std::string want = "want http://HOST[:PORT]/PATH or https://HOST[:PORT]/PATH";
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        error = "the MES's address " + url + ": " + want;
        return false;
    }
    std::string scheme = url.substr(0, schemeEnd);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "http" && scheme != "https") {
        error = "the MES's address " + url + ": " + scheme + ":// is not sent to; " + want;
        return false;
    }
    const std::string rest = url.substr(schemeEnd + 3);
    const size_t authorityEnd = rest.find_first_of("/?#");
    const std::string authority = rest.substr(0, authorityEnd);
    std::string path = authorityEnd == std::string::npos ? "" : rest.substr(authorityEnd);
    if (authority.find('@') != std::string::npos) {
        error = "the MES's address " + url +
                ": a user name in it is not taken (the station signs every event with its secret instead)";
        return false;
    }
    if (authority.empty()) {
        error = "the MES's address " + url + " names no host; " + want;
        return false;
    }
    Endpoint e;
    e.tls = scheme == "https";
    std::string why;
    if (!parseAddress(authority, e.host, e.port, why, e.tls ? 443 : 80)) {
        error = "the MES's address " + url + ": " + why;
        return false;
    }
    path = path.substr(0, path.find('#'));
    if (path.empty() || path[0] == '?') {
        path = "/" + path;
    }
    for (const char c : path) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
            error = "the MES's address " + url + ": its path has a blank or a control character";
            return false;
        }
    }
    e.path = path;
    endpoint = e;
    return true;
}

bool makeLink(const MesTarget &target, const std::string &version, int timeoutMs, Link &link, std::string &error)
{
    Link l;
    l.url = target.url;
    if (!parseEndpoint(target.url, l.endpoint, error)) {
        return false;
    }
    if (target.secret.key.size() < kMinKeyBytes) {
        error = "no secret to sign the MES's events with (whsec_ and the key, in a file of its own)";
        return false;
    }
    if (!target.caFile.empty() && access(target.caFile.c_str(), R_OK) != 0) {
        error = "cannot read the MES's CA file " + target.caFile + ": " + std::strerror(errno);
        return false;
    }
    if (timeoutMs <= 0) {
        error = "the MES's time-out must be above 0 (" + std::to_string(timeoutMs) + " ms)";
        return false;
    }
    l.secret = target.secret;
    l.caFile = target.caFile;
    l.userAgent = version.empty() ? "gwtest" : "gwtest/" + version;
    l.timeoutMs = timeoutMs;
    link = std::move(l);
    return true;
}

struct Poster::Impl {
    std::mutex mutex;
    httplib::ClientImpl *active = nullptr; // the POST on its way
    bool cancelled = false;

    // Ends the POST on its way: its socket is shut, and its send returns.
    void interrupt()
    {
        std::lock_guard lock(mutex);
        if (active != nullptr) {
            active->stop();
        }
    }

    Answer send(const Link &link, const std::string &id, const std::string &body);
};

Poster::Poster(Link link) : link_(std::move(link)), impl_(std::make_unique<Impl>()) {}
Poster::~Poster() = default;

void Poster::cancel()
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->cancelled = true;
    }
    impl_->interrupt();
}

Answer Poster::post(const std::string &id, const std::string &body)
{
    try {
        return impl_->send(link_, id, body);
    } catch (const std::exception &e) {
        Answer answer;
        answer.error = oneLine(std::string("cannot send to the MES: ") + e.what(), kErrorText);
        return answer;
    } catch (...) {
        Answer answer;
        answer.error = "cannot send to the MES";
        return answer;
    }
}

Answer Poster::Impl::send(const Link &link, const std::string &id, const std::string &body)
{
    const Endpoint &e = link.endpoint;
    const std::string where = hostPort(e);
    Answer answer;
    std::unique_ptr<httplib::ClientImpl> client;
    if (e.tls) {
        auto tls = std::make_unique<httplib::SSLClient>(e.host, e.port);
        if (!link.caFile.empty()) {
            tls->set_ca_cert_path(link.caFile);
        }
        tls->enable_server_certificate_verification(true);
        client = std::move(tls);
    } else {
        client = std::make_unique<httplib::ClientImpl>(e.host, e.port);
    }
    // Connecting is bounded by the time-out itself (httplib holds the
    // client's lock meanwhile, so that stop() waits for it); the rest by the
    // watch below, which ends the whole exchange at the time-out. httplib's
    // own read and write time-outs are a second longer, so that the watch
    // says what happened.
    const auto timeout = std::chrono::milliseconds(link.timeoutMs);
    client->set_connection_timeout(timeout);
    client->set_read_timeout(timeout + std::chrono::seconds(1));
    client->set_write_timeout(timeout + std::chrono::seconds(1));
    client->set_keep_alive(false);
    client->set_follow_location(false);

    httplib::Request req;
    req.method = "POST";
    req.path = e.path;
    const int64_t timestamp = static_cast<int64_t>(std::time(nullptr));
    req.set_header("webhook-id", id);
    req.set_header("webhook-timestamp", std::to_string(timestamp));
    req.set_header("webhook-signature", signature(link.secret, id, timestamp, body));
    req.set_header("Content-Type", "application/json");
    req.set_header("User-Agent", link.userAgent);
    req.body = body;
    std::string got;
    req.content_receiver = [&got](const char *data, size_t n, uint64_t, uint64_t) {
        if (got.size() < kMaxBody) {
            got.append(data, std::min(n, kMaxBody - got.size()));
        }
        return true;
    };

    {
        std::lock_guard lock(mutex);
        if (cancelled) {
            answer.error = "stopped";
            return answer;
        }
        active = client.get();
    }
    std::mutex watchMutex;
    std::condition_variable watchCv;
    bool done = false;
    bool fired = false;
    std::thread watch([&] {
        std::unique_lock lock(watchMutex);
        if (!watchCv.wait_for(lock, timeout, [&] { return done; })) {
            fired = true;
            lock.unlock();
            interrupt();
        }
    });
    httplib::Result result = client->send(req);
    {
        std::lock_guard lock(watchMutex);
        done = true;
    }
    watchCv.notify_all();
    watch.join();
    bool stopped = false;
    {
        std::lock_guard lock(mutex);
        active = nullptr;
        stopped = cancelled;
    }

    if (result) {
        answer.status = result->status;
        answer.body = std::move(got);
        answer.verdict = verdictOf(answer.status);
        if (answer.verdict != Verdict::kDelivered) {
            answer.error = "HTTP " + std::to_string(answer.status);
            if (answer.status >= 300 && answer.status < 400) {
                const std::string location = result->get_header_value("Location");
                answer.error += location.empty() ? " (a redirect, not followed)"
                                                 : " to " + oneLine(location, kErrorText) +
                                                       " (a redirect, not followed: set the MES's address to it)";
            }
            const std::string text = oneLine(std::string_view(answer.body).substr(0, 2 * kErrorText), kErrorText);
            if (!text.empty()) {
                answer.error += " " + text;
            }
        }
        return answer;
    }
    answer.verdict = Verdict::kRetry;
    const httplib::Error error = result.error();
    const std::string within = seconds(link.timeoutMs, 1, true);
    if (stopped) {
        answer.error = "stopped";
    } else if (fired || error == httplib::Error::ConnectionTimeout) {
        answer.timedOut = true;
        answer.error = error == httplib::Error::ConnectionTimeout ? "no connection to " + where + " within " + within
                                                                  : "no answer from " + where + " within " + within;
    } else if (error == httplib::Error::Connection) {
        answer.error = "cannot connect to " + where;
    } else if (error == httplib::Error::Read) {
        answer.error = "the connection to " + where + " broke before the answer";
    } else if (error == httplib::Error::Write) {
        answer.error = "the connection to " + where + " broke while sending";
    } else if (error == httplib::Error::SSLServerVerification) {
        answer.error = "the certificate of " + where + " is not trusted by " +
                       (link.caFile.empty() ? std::string("the system's CA certificates") : link.caFile) +
                       ", or does not name " + e.host;
    } else if (error == httplib::Error::SSLLoadingCerts) {
        answer.error =
            "cannot load the CA certificates of " + (link.caFile.empty() ? std::string("the system") : link.caFile);
    } else if (error == httplib::Error::SSLConnection) {
        answer.error = "no TLS connection with " + where;
    } else {
        answer.error = "cannot send to " + where + " (" + httplib::to_string(error) + ")";
    }
    return answer;
}

} // namespace station::mes
