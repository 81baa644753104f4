// Reply data as a person reads it.
#include "wire/decode.h"

#include <charconv>
#include <climits>
#include <string_view>

namespace station {

namespace {

// Indexed by a nibble from 0 to 15, so each byte gives exactly two lower-case digits.
constexpr char kDigits[] = "0123456789abcdef";

// Only ASCII from blank to tilde counts: DEL and every byte from 0x80 up do not, so UTF-8 beyond
// ASCII never passes printableText.
bool printable(uint8_t c) { return c >= 0x20 && c < 0x7F; }

// The bytes without one trailing NUL.
Bytes withoutNul(Bytes data) { return !data.empty() && data.back() == 0 ? data.first(data.size() - 1) : data; }

// Non-empty and every byte printable: the bytes as text.
std::optional<std::string> printableText(Bytes data)
{
    // Empty data is no text. For example, a version reply of one NUL loses that NUL, is refused
    // here and by plainText, and decodeData shows it as "00".
    if (data.empty()) {
        return std::nullopt;
    }
    std::string text;
    for (uint8_t c : data) {
        if (!printable(c)) {
            return std::nullopt;
        }
        text += static_cast<char>(c);
    }
    return text;
}

// A decimal 32-bit integer, an optional minus sign first, nothing else.
std::optional<int> decimal(std::string_view text)
{
    if (text.empty() || text == "-") {
        return std::nullopt;
    }
    int value = 0;
    // from_chars takes no leading blank or plus sign, so " 42" and "+42" are refused, and a value
    // past int's range fails with result_out_of_range.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing bytes, as in "42x", leave end short of the text's end.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<std::string> macText(Bytes data)
{
    // Exactly six bytes; five or seven fall back to hex in decodeData.
    if (data.size() != 6) {
        return std::nullopt;
    }
    std::string text;
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0) {
            text += ':';
        }
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0xF];
    }
    return text;
}

std::optional<std::string> versionText(Bytes data)
{
    // Only one trailing NUL goes, and only before the line end is cut: "1.2\n\0" reads "1.2", but
    // "1.2\0\n" keeps its NUL and is refused.
    Bytes text = withoutNul(data);
    // The file's newline stays in the version when no delimiter follows it.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text = text.first(text.size() - 1);
    }
    return printableText(text);
}

std::optional<std::string> modelText(Bytes data)
{
    // n counts the line's bytes up to the first NUL or newline; a "\r" before the newline stays in
    // the line and makes printableText refuse it.
    size_t n = 0;
    while (n < data.size() && data[n] != 0 && data[n] != '\n') {
        ++n;
    }
    // After the line, only its newline and the NUL may follow.
    for (size_t i = n; i < data.size(); ++i) {
        if (data[i] != '\n' && data[i] != 0) {
            return std::nullopt;
        }
        // Past the first NUL nothing is checked: "gwm0202\0xyz" reads "gwm0202", while
        // "gwm0202\nx" is refused.
        if (data[i] == 0) {
            break;
        }
    }
    return printableText(data.first(n));
}

std::string serviceModelName(Bytes data)
{
    std::string name;
    for (uint8_t c : data) {
        if (c == 0 || c == '\n') {
            break;
        }
        // Only a to z are upper-cased; data starting with NUL or a newline gives "".
        name += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    }
    return name;
}

std::optional<ZwaveDevice> zwaveDevice(Bytes data)
{
    // After one trailing NUL is dropped, the whole reply must be printable, bars included.
    const auto all = printableText(withoutNul(data));
    if (!all) {
        return std::nullopt;
    }
    // The two numbers are the last fields; the version may hold a bar, the
    // MAC text does not.
    const std::string_view text(*all);
    // Bars are found from both ends, so "aa|v1|b|85|1" gives mac "aa", version "v1|b", battery 85,
    // pir 1.
    const size_t pirBar = text.rfind('|');
    // A bar at the very start leaves no room for the battery field, and pirBar - 1 below would
    // wrap around.
    if (pirBar == std::string_view::npos || pirBar == 0) {
        return std::nullopt;
    }
    const size_t batteryBar = text.rfind('|', pirBar - 1);
    if (batteryBar == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t macBar = text.find('|');
    // With only two bars the first one is the battery's and no version field exists: "aa|85|1" is
    // refused.
    if (macBar == batteryBar) {
        return std::nullopt;
    }
    // decimal accepts a minus, so a negative battery or pir decodes.
    const auto battery = decimal(text.substr(batteryBar + 1, pirBar - batteryBar - 1));
    const auto pir = decimal(text.substr(pirBar + 1));
    if (!battery || !pir) {
        return std::nullopt;
    }
    ZwaveDevice device;
    device.mac = std::string(text.substr(0, macBar));
    device.version = std::string(text.substr(macBar + 1, batteryBar - macBar - 1));
    device.battery = *battery;
    device.pir = *pir;
    return device;
}

std::string zwaveText(const ZwaveDevice &device)
{
    // An empty field shows as "(none)", so "|v|85|1" reads "mac (none), version v, ...".
    const auto shown = [](const std::string &s) { return s.empty() ? std::string("(none)") : s; };
    return "mac " + shown(device.mac) + ", version " + shown(device.version) + ", battery " +
           std::to_string(device.battery) + ", pir " + std::to_string(device.pir);
}

// Each call decodes the data again; a field name other than battery or pir gives nullopt even when
// the data decodes.
std::optional<int> dataField(std::string_view field, Bytes data)
{
    const auto device = zwaveDevice(data);
    if (!device) {
        return std::nullopt;
    }
    if (field == "battery") {
        return device->battery;
    }
    if (field == "pir") {
        return device->pir;
    }
    return std::nullopt;
}

std::optional<std::string> plainText(Bytes data)
{
    // For example, "ok\r\n\0" becomes the text ok\r\n, its line ends written as a backslash and a
    // letter.
    const Bytes body = withoutNul(data);
    if (body.empty()) {
        return std::nullopt;
    }
    std::string text;
    for (uint8_t c : body) {
        if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (printable(c)) {
            text += static_cast<char>(c);
        } else {
            return std::nullopt;
        }
    }
    return text;
}

std::string decodeData(catalogue::Decoder decoder, Bytes data)
{
    // No data reads as "" under every decoder, before any decoder or hex is tried.
    if (data.empty()) {
        return "";
    }
    std::optional<std::string> decoded;
    switch (decoder) {
    case catalogue::Decoder::kMac:
        // Binary: never read as text.
        return macText(data).value_or(hexText(data));
    case catalogue::Decoder::kVersion:
        decoded = versionText(data);
        break;
    case catalogue::Decoder::kModel:
        decoded = modelText(data);
        break;
    case catalogue::Decoder::kZwave:
        // A Z-Wave reply that does not split into mac, version and two numbers falls through to
        // plain text, so its raw line still shows.
        if (const auto device = zwaveDevice(data)) {
            decoded = zwaveText(*device);
        }
        break;
    case catalogue::Decoder::kNone:
    // These decoders have no reading of their own and go straight to plain text.
    case catalogue::Decoder::kText:
        break;
    }
    if (!decoded) {
        decoded = plainText(data);
    }
    // Bytes that are neither the decoder's form nor printable, such as 00 ff, end as "00 ff".
    return decoded.value_or(hexText(data));
}

} // namespace station
