// The tests' label printer (see labelPrinter.h).
#include "labelPrinter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace sandbox {

// The destructor goes through off(), so a printer left on is stopped, its thread joined and both
// descriptors closed.
LabelPrinter::~LabelPrinter() { off(); }

bool LabelPrinter::on(uint16_t port)
{
    // A second on() first stops the running thread and closes the old sockets, so only one
    // listener exists at a time.
    off();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int one = 1;
    // SO_REUSEADDR lets on() after off() bind the same port again while earlier connections to it
    // still linger in the kernel.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 falls back to port_, the port of the previous on(); at the first on() that is also 0,
    // so the kernel picks a free port.
    addr.sin_port = htons(port != 0 ? port : port_);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    // getsockname reads back the port actually bound, so a kernel-chosen port is kept for url()
    // and for the next on(0).
    port_ = ntohs(addr.sin_port);
    listenFd_ = fd;
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this, fd] { loop(fd); });
    return true;
}

void LabelPrinter::off()
{
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // The eventfd write wakes poll() in loop(). loop() finishes reading any connection before
        // it polls again, so a connection in progress is read to its end before join() returns.
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

std::string LabelPrinter::url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void LabelPrinter::loop(int listenFd)
{
    for (;;) {
        // The wake descriptor is checked before accepting, so off() wins even when a connection is
        // waiting at the same time.
        pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            continue;
        }
        if ((p[1].revents & POLLIN) != 0) {
            return;
        }
        const int conn = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            continue;
        }
        std::string bytes;
        char buf[4096];
        // Reads until the sender closes (0) or an error (negative): everything one connection sent
        // becomes one entry.
        for (;;) {
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            bytes.append(buf, static_cast<size_t>(n));
        }
        ::close(conn);
        // mutex_ is shared with received(), which the test thread calls while this thread appends.
        std::lock_guard lock(mutex_);
        received_.push_back(bytes);
    }
}

std::vector<std::string> LabelPrinter::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

// Polls every 20 ms. The check after the loop means a timeoutMs of 0 still looks once.
bool LabelPrinter::waitFor(size_t count, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (received().size() >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return received().size() >= count;
}

// Example: "xx^XA^FDa^XZyy^XA" gives one label "^XA^FDa^XZ". Bytes between labels and a trailing
// ^XA without its ^XZ are dropped, and end + 3 keeps the "^XZ" itself.
std::vector<std::string> zplLabels(const std::string &bytes)
{
    std::vector<std::string> labels;
    size_t at = 0;
    for (;;) {
        const size_t start = bytes.find("^XA", at);
        if (start == std::string::npos) {
            break;
        }
        const size_t end = bytes.find("^XZ", start);
        if (end == std::string::npos) {
            break;
        }
        labels.push_back(bytes.substr(start, end + 3 - start));
        at = end + 3;
    }
    return labels;
}

} // namespace sandbox
