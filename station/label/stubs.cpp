// Throwaway stand-ins for the label library while its implementation is
// being written elsewhere: just enough for the page's label preview and a
// ZPL label over TCP. Leave this file out once label-lib is merged.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "label/label.h"

namespace station::label {

namespace {

// Replaces the five XML special characters so a value can sit inside SVG text: "A<B" becomes
// "A&lt;B".
std::string xmlEscaped(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

// Only checks that the file opens; its content is not read. Every layout is the same 50 by 25 mm
// one, with two text fields for {serial} and {mac}.
bool loadLayout(const std::string &path, Layout &layout, std::vector<std::string> &errors)
{
    std::ifstream in(path);
    if (!in) {
        // Errors use the form path:line: text, with 0 as the line since no line was read.
        errors.push_back(path + ":0: cannot be read");
        return false;
    }
    layout.path = path;
    layout.widthMm = 50;
    layout.heightMm = 25;
    layout.fields = {{FieldKind::kText, 2, 2, 4, "SN {serial}", 0}, {FieldKind::kText, 2, 10, 3, "MAC {mac}", 0}};
    return true;
}

bool loadZplTemplate(const std::string &path, Layout &layout, std::vector<std::string> &errors)
{
    std::ifstream in(path);
    if (!in) {
        errors.push_back(path + ":0: cannot be read");
        return false;
    }
    layout.zplTemplatePath = path;
    // Takes the whole file, byte for byte, as the template.
    layout.zplTemplate.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

// The layout is ignored: the label holds the serial alone, and ^PQ asks for the copies.
std::string toZpl(const Layout &, const Values &values, int copies)
{
    return "^XA^FD" + values.serial + "^FS^PQ" + std::to_string(copies) + "^XZ";
}

// A fixed 400 by 200 preview on white, with both values escaped for XML.
std::string toSvg(const Layout &, const Values &values)
{
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"200\" viewBox=\"0 0 400 200\">"
           "<rect width=\"400\" height=\"200\" fill=\"#fff\"/>"
           "<text x=\"16\" y=\"60\" font-size=\"32\" font-family=\"monospace\">SN " +
           xmlEscaped(values.serial) +
           "</text>"
           "<text x=\"16\" y=\"120\" font-size=\"24\" font-family=\"monospace\">MAC " +
           xmlEscaped(values.mac) + "</text></svg>";
}

// Always fails.
bool toPdf(const Layout &, const Values &, std::string &, std::string &error)
{
    error = "PDF labels are not built in yet";
    return false;
}

bool parsePrinter(std::string_view text, Printer &printer, std::string &error)
{
    // Reset first, so a port absent from the text keeps the value Printer starts with.
    printer = {};
    printer.text = std::string(text);
    if (text.starts_with("cups://") && text.size() > 7) {
        printer.kind = Printer::Kind::kCups;
        printer.queue = std::string(text.substr(7));
        return true;
    }
    if (!text.starts_with("tcp://")) {
        error = "printer '" + std::string(text) + "': tcp://HOST:PORT or cups://QUEUE";
        return false;
    }
    std::string_view rest = text.substr(6);
    const size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
        printer.port = static_cast<uint16_t>(std::stoi(std::string(rest.substr(colon + 1))));
        rest = rest.substr(0, colon);
    }
    printer.host = std::string(rest);
    if (printer.host.empty()) {
        error = "printer '" + std::string(text) + "': no host";
        return false;
    }
    return true;
}

// Connects to the first resolved address only, with a blocking connect. Success means every byte
// was handed to the kernel.
bool sendZpl(const Printer &printer, std::string_view zpl, int timeoutMs, std::string &error)
{
    const std::string where = printer.host + ":" + std::to_string(printer.port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(printer.host.c_str(), std::to_string(printer.port).c_str(), &hints, &found) != 0 || !found) {
        error = where + " unreachable: unknown host";
        return false;
    }
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!connected) {
        error = where + " unreachable: " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    size_t sent = 0;
    while (sent < zpl.size()) {
        pollfd p{fd, POLLOUT, 0};
        // Each wait for room to write gets the whole timeoutMs anew.
        if (poll(&p, 1, timeoutMs) <= 0) {
            error = where + ": timed out";
            close(fd);
            return false;
        }
        const ssize_t n = send(fd, zpl.data() + sent, zpl.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            error = where + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

// Always fails.
bool printPdf(const Printer &, std::string_view, const std::string &, int, std::string &error)
{
    error = "CUPS printing is not built in yet";
    return false;
}

} // namespace station::label
