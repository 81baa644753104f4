// The two ways to a printer: ZPL over raw TCP (port 9100, as label printers
// take it) and a PDF as a CUPS job.
#include <cups/cups.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "label/label.h"
#include "text/text.h"

namespace station::label {

namespace {

using Clock = std::chrono::steady_clock;

// Printer addresses as people write them back: "10.0.0.50:9100",
// "[fd00::50]:9100".
std::string addressOf(const Printer &printer)
{
    // A ':' reaches the host only through the bracketed IPv6 form of parsePrinter here, so such a
    // host is bracketed to keep its colons apart from the port's: host "fd00::50" and port 9100
    // give "[fd00::50]:9100".
    const bool v6 = printer.host.find(':') != std::string::npos;
    return (v6 ? "[" + printer.host + "]" : printer.host) + ":" + std::to_string(printer.port);
}

// The only characters parsePrinter lets into an unbracketed host: letters, digits, '.', '-' and
// '_'. A ':', '%', '/' or blank fails the check.
bool isHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// The text for a message: printable ASCII, anything else as '?'.
std::string shown(std::string_view text)
{
    // At most 80 bytes are shown, so a message stays one line. Each byte of a multi-byte UTF-8
    // character becomes its own '?', whether char is signed or not.
    std::string out;
    for (const char c : text.substr(0, 80)) {
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out;
}

// Owns one descriptor and closes it when destroyed. release() hands it back and leaves -1, so the
// destructor then closes nothing. Copying is deleted so no descriptor is closed twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Resets the connection on its way out (SO_LINGER of 0: close sends RST
// and drops whatever is unsent) unless the label was sent whole.
struct ResetUnlessSent {
    explicit ResetUnlessSent(int socket) : fd(socket) {}
    int fd;
    bool sent = false;
    // Runs before the close that Fd does, since it is declared after Fd in sendZpl. The linger
    // option must already be set when that close happens.
    ~ResetUnlessSent()
    {
        if (!sent) {
            const linger now{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
    }
    ResetUnlessSent(const ResetUnlessSent &) = delete;
    ResetUnlessSent &operator=(const ResetUnlessSent &) = delete;
};

// Lets a unique_ptr call freeaddrinfo on every return path of sendZpl.
struct AddrInfoDeleter {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

// Milliseconds left before the deadline, 0 when past it.
int leftMs(Clock::time_point deadline)
{
    // duration_cast truncates, so 0.9 ms left counts as 0 and is taken as the deadline reached.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The clamp matters: poll with a negative timeout would wait with no end.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on the socket until the deadline: 1 ready, 0 timed out,
// -1 error (errno).
int waitFor(int fd, short events, Clock::time_point deadline)
{
    // After EINTR the wait restarts with the time then left, so signals never stretch it past the
    // deadline.
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, leftMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready;
    }
}

// A socket connected to the address before the deadline, or -1 with why.
int connectTo(const addrinfo &ai, Clock::time_point deadline, int timeoutMs, std::string &why)
{
    // Non-blocking, so connect returns at once with EINPROGRESS and its wait is bounded by the
    // deadline shared by every address tried.
    const int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    // Closes the socket on each failure return below.
    Fd owner(fd);
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            why = std::strerror(errno);
            return -1;
        }
        // Writability means the connect has finished, well or not. Which one it was comes from
        // SO_ERROR.
        const int ready = waitFor(fd, POLLOUT, deadline);
        if (ready == 0) {
            // timeoutMs only words the message. The deadline is shared, so a later address may
            // have had less than this.
            why = "no answer within " + std::to_string(timeoutMs) + " ms";
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // When poll failed (ready < 0), errno is still poll's.
        if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            why = std::strerror(errno);
            return -1;
        }
        if (err != 0) {
            why = std::strerror(err);
            return -1;
        }
    }
    // Ownership goes to the caller; owner's destructor then closes nothing.
    return owner.release();
}

} // namespace

// Builds the result in `read` and assigns it only on success, so a failure leaves the caller's
// printer unchanged. Without ":PORT", read.port keeps the value Printer starts with.
bool parsePrinter(std::string_view text, Printer &printer, std::string &error)
{
    static const std::string kWant =
        "want tcp://HOST[:PORT] (a ZPL printer; port 9100 when not given; an IPv6 address in brackets) or "
        "cups://QUEUE";
    Printer read;
    read.text = std::string(text);
    if (text.substr(0, 7) == "cups://") {
        const std::string_view queue = text.substr(7);
        // CUPS names a queue with printable characters but space, '/', '\\',
        // '#' and quotes, 127 at most.
        const bool ok = !queue.empty() && queue.size() <= 127 &&
                        queue.find_first_of(" /\\#\"'") == std::string_view::npos &&
                        std::all_of(queue.begin(), queue.end(), [](char c) { return c > 0x20 && c < 0x7F; });
        if (!ok) {
            error = "printer '" + shown(text) +
                    "': a CUPS queue's name is 1 to 127 printable characters without "
                    "blanks, '/', '\\', '#' or quotes";
            return false;
        }
        read.kind = Printer::Kind::kCups;
        read.queue = std::string(queue);
        printer = std::move(read);
        return true;
    }
    if (text.substr(0, 6) != "tcp://") {
        error = "printer '" + shown(text) + "': " + kWant;
        return false;
    }
    std::string_view rest = text.substr(6);
    std::string_view host, port;
    // "[fd00::50]:9100" gives close 9, host "fd00::50" and rest ":9100".
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            error = "printer '" + shown(text) + "': the IPv6 address has no closing ']'";
            return false;
        }
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        in6_addr addr{};
        // The length check comes before the copy handed to inet_pton.
        if (host.empty() || host.size() >= INET6_ADDRSTRLEN ||
            ::inet_pton(AF_INET6, std::string(host).c_str(), &addr) != 1) {
            error = "printer '" + shown(text) + "': '" + shown(host) + "' is not an IPv6 address";
            return false;
        }
        // After the ']' only ":PORT" or nothing may follow.
        if (!rest.empty() && rest.front() != ':') {
            error = "printer '" + shown(text) + "': " + kWant;
            return false;
        }
    } else {
        const size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
        // A second ':' means an unbracketed IPv6 address: "fd00::50" gives host "fd00" and rest
        // "::50", and the rest after its first ':' still holds one.
        if (rest.substr(rest.empty() ? 0 : 1).find(':') != std::string_view::npos) {
            error = "printer '" + shown(text) + "': an IPv6 address goes in brackets: tcp://[fd00::50]:9100";
            return false;
        }
        // 253 is the longest a DNS name can be in text.
        if (host.empty() || host.size() > 253 || !std::all_of(host.begin(), host.end(), isHostChar)) {
            error = "printer '" + shown(text) + "': '" + shown(host) + "' is not a host name or address; " + kWant;
            return false;
        }
    }
    if (!rest.empty()) {
        port = rest.substr(1);
        unsigned value = 0;
        const bool digits = !port.empty() && port.size() <= 5 &&
                            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        // Walks an empty view when the port is not all digits, leaving value 0.
        for (const char c : digits ? port : std::string_view()) {
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (!digits || value == 0 || value > 65535) {
            error = "printer '" + shown(text) + "': port '" + shown(port) + "' is not a port from 1 to 65535";
            return false;
        }
        read.port = static_cast<uint16_t>(value);
    }
    read.kind = Printer::Kind::kZpl;
    read.host = std::string(host);
    printer = std::move(read);
    return true;
}

bool sendZpl(const Printer &printer, std::string_view zpl, int timeoutMs, std::string &error)
{
    const std::string address = addressOf(printer);
    if (printer.kind != Printer::Kind::kZpl) {
        error = "printer '" + printer.text + "' is a CUPS queue, not a ZPL printer";
        return false;
    }
    if (zpl.empty()) {
        error = address + ": no label to send";
        return false;
    }
    // The time-out builds the deadline; zero or less would leave no time to connect at all.
    if (timeoutMs <= 0) {
        error = address + ": a time-out of " + std::to_string(timeoutMs) + " ms";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV, since the port is passed as digits. AI_ADDRCONFIG returns only families this
    // host has an address in.
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    const int gai = ::getaddrinfo(printer.host.c_str(), std::to_string(printer.port).c_str(), &hints, &found);
    if (gai != 0) {
        // With EAI_SYSTEM the reason is in errno, not in gai_strerror.
        error = address + " unreachable: " + (gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai));
        return false;
    }
    const std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
    // One deadline covers resolving's aftermath, connecting to every address, sending and waiting
    // for acknowledgement.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int fd = -1;
    std::string why = "no address";
    // Addresses are tried in getaddrinfo's order until one connects. `why` keeps the last failure,
    // or "no address" for an empty list.
    for (const addrinfo *ai = list.get(); ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = connectTo(*ai, deadline, timeoutMs, why);
    }
    if (fd < 0) {
        error = address + " unreachable: " + why;
        return false;
    }
    // Declared before `reset` so it is destroyed after it: the linger option is set while the
    // descriptor is open, and this close then applies it.
    const Fd socket(fd);
    // On a failure the connection is reset, not closed: the kernel would
    // otherwise go on delivering what it holds after the station said the
    // label failed, and a label reprinted for it would come out twice.
    ResetUnlessSent reset(fd);
    size_t sent = 0;
    while (sent < zpl.size()) {
        // MSG_NOSIGNAL turns a write to a reset connection into EPIPE instead of a SIGPIPE to the
        // process.
        const ssize_t n = ::send(fd, zpl.data() + sent, zpl.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The socket is non-blocking: a full send buffer shows as EAGAIN, and the loop waits for
        // room until the deadline.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int ready = waitFor(fd, POLLOUT, deadline);
            if (ready > 0) {
                continue;
            }
            error = address + ": " +
                    (ready == 0 ? "timed out after " + std::to_string(timeoutMs) + " ms"
                                : std::string(std::strerror(errno))) +
                    ", " + std::to_string(sent) + " of " + std::to_string(zpl.size()) + " bytes sent";
            return false;
        }
        // Other errors, such as ECONNRESET or EPIPE, end the attempt. The count sent so far is
        // reported.
        error = address + ": sending the label: " + std::strerror(errno) + " (" + std::to_string(sent) + " of " +
                std::to_string(zpl.size()) + " bytes sent)";
        return false;
    }
    if (::shutdown(fd, SHUT_WR) != 0) {
        error = address + ": ending the label: " + std::strerror(errno);
        return false;
    }
    // The printer answers nothing; what says it has the label is TCP's own
    // acknowledgement. Wait until the socket holds nothing unacknowledged
    // (its end included); a reset meanwhile, or the time-out, is a failure.
    bool peerClosed = false;
    // SIOCOUTQ gives the bytes still in the socket's send queue.
    for (;;) {
        int unacknowledged = 0;
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) {
            error = address + ": " + std::strerror(errno);
            return false;
        }
        if (unacknowledged == 0) {
            break;
        }
        // Checked before each wait, so the loop ends at the deadline even while bytes stay
        // unacknowledged.
        if (leftMs(deadline) == 0) {
            error = address + ": timed out after " + std::to_string(timeoutMs) + " ms, " +
                    std::to_string(unacknowledged) + " bytes not taken by the printer";
            return false;
        }
        // Once the peer has closed, POLLIN would report ready at once every time. The loop
        // therefore sleeps 10 ms instead of spinning.
        if (peerClosed) {
            ::poll(nullptr, 0, std::min(10, leftMs(deadline)));
            continue;
        }
        // The wait lasts at most 10 ms so the queue is checked again often. Reading also surfaces
        // a reset as an error from recv.
        const int ready = waitFor(fd, POLLIN, std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
        if (ready > 0) {
            char discard[512];
            // Whatever the printer sends is read only to be dropped; MSG_DONTWAIT keeps the read
            // from blocking.
            const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
            if (n == 0) {
                peerClosed = true;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                error = address + ": " + std::strerror(errno) + " before the printer took the label";
                return false;
            }
        }
    }
    // Only a fully acknowledged label skips the reset.
    reset.sent = true;
    return true;
}

namespace {

struct HttpCloser {
    void operator()(http_t *http) const { httpClose(http); }
};
struct DestFreer {
    void operator()(cups_dest_t *dest) const { cupsFreeDests(1, dest); }
};
// Owns a CUPS option array: cupsAddOption may reallocate it and returns the new count. Both are
// freed once, in the destructor.
class Options {
public:
    Options() = default;
    ~Options() { cupsFreeOptions(count_, options_); }
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;
    void add(const char *name, const std::string &value)
    {
        count_ = cupsAddOption(name, value.c_str(), count_, &options_);
    }
    int count() const { return count_; }
    cups_option_t *get() const { return options_; }

private:
    int count_ = 0;
    cups_option_t *options_ = nullptr;
};

// cupsLastErrorString may return null, hence the fallback.
std::string cupsWhy() { return cupsLastErrorString() ? cupsLastErrorString() : "unknown error"; }

} // namespace

bool printPdf(const Printer &printer, std::string_view pdf, const std::string &title, int copies, std::string &error)
{
    if (printer.kind != Printer::Kind::kCups) {
        error = "printer '" + printer.text + "' is a ZPL printer, not a CUPS queue";
        return false;
    }
    const std::string queue = "CUPS queue " + printer.queue;
    if (pdf.empty()) {
        error = queue + ": no label to print";
        return false;
    }
    if (copies < 1 || copies > kMaxCopies) {
        error = queue + ": copies " + std::to_string(copies) + " is out of range: 1 to " + std::to_string(kMaxCopies);
        return false;
    }
    // The server as the client library finds it: CUPS_SERVER, client.conf,
    // the local socket. A connection of this call's own, closed at its end.
    const std::unique_ptr<http_t, HttpCloser> http(
        httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr));
    // httpConnect2 is called blocking, with 30000 ms to connect; null means no server could be
    // reached.
    if (!http) {
        error = queue + ": the CUPS server " + shown(cupsServer()) + " is unreachable: " + cupsWhy();
        return false;
    }
    const std::unique_ptr<cups_dest_t, DestFreer> dest(cupsGetNamedDest(http.get(), printer.queue.c_str(), nullptr));
    if (!dest) {
        // A last status above IPP_STATUS_OK_EVENTS_COMPLETE is an error status. Otherwise a null
        // destination means the server has no such queue.
        error = queue + ": " + (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE ? cupsWhy() : "no such queue");
        return false;
    }
    // A missing attribute counts as accepting, and so does any value but "false".
    const char *accepting = cupsGetOption("printer-is-accepting-jobs", dest->num_options, dest->options);
    if (accepting != nullptr && std::strcmp(accepting, "false") == 0) {
        error = queue + ": not accepting jobs";
        return false;
    }
    const char *state = cupsGetOption("printer-state", dest->num_options, dest->options);
    // In IPP's printer-state, 5 is "stopped" (3 idle, 4 processing).
    if (state != nullptr && std::strcmp(state, "5") == 0) {
        // A stopped queue would keep the label and print it whenever it is
        // started again, long after its unit: said now instead.
        const char *reasons = cupsGetOption("printer-state-reasons", dest->num_options, dest->options);
        error = queue + ": stopped" + (reasons != nullptr ? std::string(" (") + shown(reasons) + ")" : "");
        return false;
    }
    Options options;
    options.add("copies", std::to_string(copies));
    // The job name is kept to 200 bytes.
    std::string name = cleanUtf8(title);
    if (name.size() > 200) {
        name.resize(200);
        name = cleanUtf8(name); // not cut inside a character
    }
    // cupsCreateJob returns the new job's id, or 0 when refused.
    const int job = cupsCreateJob(http.get(), printer.queue.c_str(), name.c_str(), options.count(), options.get());
    if (job <= 0) {
        error = queue + ": the job was refused: " + cupsWhy();
        return false;
    }
    // From here a failure cancels the job: nothing half sent is printed.
    const auto cancel = [&](const std::string &what) {
        error = queue + ": " + what + ": " + cupsWhy();
        cupsCancelJob2(http.get(), printer.queue.c_str(), job, 0);
        return false;
    };
    // The final argument 1 marks this as the job's last document. HTTP_STATUS_CONTINUE means the
    // request is open for the data.
    if (cupsStartDocument(http.get(), printer.queue.c_str(), job, "label.pdf", CUPS_FORMAT_PDF, 1) !=
        HTTP_STATUS_CONTINUE) {
        return cancel("starting the document");
    }
    constexpr size_t kChunk = 64 * 1024;
    // The PDF goes in slices of at most 64 KiB: a 150000-byte file is sent as 65536, 65536 and
    // 18928 bytes.
    for (size_t at = 0; at < pdf.size(); at += kChunk) {
        const size_t n = std::min(kChunk, pdf.size() - at);
        if (cupsWriteRequestData(http.get(), pdf.data() + at, n) != HTTP_STATUS_CONTINUE) {
            return cancel("sending the document");
        }
    }
    if (cupsFinishDocument(http.get(), printer.queue.c_str()) != IPP_STATUS_OK) {
        return cancel("ending the document");
    }
    return true;
}

} // namespace station::label
