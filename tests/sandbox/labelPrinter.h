// A label printer on raw TCP for the tests, as a ZPL printer behaves: it
// takes each connection's bytes until the sender closes, answers nothing,
// and can be switched off and on again on the same port (connections are
// then refused, as by a printer that is off).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sandbox {

class LabelPrinter {
public:
    LabelPrinter() = default;
    ~LabelPrinter();
    LabelPrinter(const LabelPrinter &) = delete;
    LabelPrinter &operator=(const LabelPrinter &) = delete;

    // Listens on 127.0.0.1 (port 0: any free one, kept across off/on).
    bool on(uint16_t port = 0);
    // Stops listening: connections are refused until on() again. A
    // connection being read is read to its end first.
    void off();
    uint16_t port() const { return port_; }
    // "tcp://127.0.0.1:PORT"
    std::string url() const;

    // Each connection's bytes, in the order they ended.
    std::vector<std::string> received() const;
    // Waits until `count` connections have ended; false after `timeoutMs`.
    bool waitFor(size_t count, int timeoutMs) const;

private:
    void loop(int listenFd);

    uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
};

// The labels (^XA ... ^XZ) in a printer's bytes.
std::vector<std::string> zplLabels(const std::string &bytes);

} // namespace sandbox
