// Small text helpers every room of the station shares: bytes as hex, text
// made valid UTF-8 for JSON and the records, the wall clock in milliseconds
// and as ISO 8601 UTC, and text laid out on a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// "02 47 57": two lower-case digits a byte, one blank between (for people).
std::string hexText(std::span<const uint8_t> data);
// "024757": the same without blanks (for records and JSON).
std::string hexCompact(std::span<const uint8_t> data);

// "0x0001": a test's code as people and the catalogue write it (JSON gives
// the number, with this beside it as code_hex).
std::string codeText(uint16_t code);

// The bytes of hex as either of the above writes it (blanks between bytes
// allowed, either case); empty when it is not hex.
std::optional<std::vector<uint8_t>> bytesOfHex(std::string_view hex);

// Text from a gateway or a person, as valid UTF-8: a byte that does not
// start a well-formed sequence (cut short, overlong, a surrogate, past
// U+10FFFF) becomes U+FFFD, and so does NUL, which a JSON reader, a C string
// and SQLite's text functions would each take differently. The raw bytes of
// a reply stay in its hex.
std::string cleanUtf8(std::string_view text);

// The wall clock in milliseconds since the epoch (records, events).
int64_t unixMsNow();

// "2026-12-10T11:30:45.123Z" of milliseconds since the epoch (rounded
// down before it); "" outside the years 0 to 9999.
std::string isoTime(int64_t unixMs);
// The other way: milliseconds since the epoch of "2026-12-10T11:30:45.123Z";
// nullopt when it is not in that form or not a date.
std::optional<int64_t> unixMsOfIso(const std::string &iso);

// "10:42": the station's own wall clock at a moment, as the person at the
// line saw it (when a printer or the MES went away).
std::string localClock(int64_t unixMs);

// Text from outside (a server's answer, an error) for one line of the
// terminal or a card: valid UTF-8, every control character (line breaks,
// tabs) a blank, runs of blanks one, no blank at either end, and cut to at
// most `maxBytes` bytes at a character's boundary, with "..." where it was
// cut.
std::string oneLine(std::string_view text, size_t maxBytes);

// A duration in milliseconds as a person reads it: "3.2 s" with `decimals`
// places; with `bareWhole`, a whole number of seconds without them ("10 s").
// The one spelling of seconds on the terminal, in reports and in messages.
std::string seconds(double ms, int decimals, bool bareWhole = false);

// Whether colour may be written to `fd`: a terminal, and NO_COLOR unset or
// empty (the no-color.org convention).
bool colourWanted(int fd);

// The next character of UTF-8 text at `i` (moved past it); a byte that
// starts no valid sequence stands for itself.
uint32_t nextChar(const std::string &text, size_t &i);
// The columns a character takes: combining marks and controls none, the
// wide characters of East Asian scripts and emoji two.
int charWidth(uint32_t cp);

// The columns a text takes on a terminal: UTF-8 decoded, wide (East Asian)
// characters two, combining marks none, colour sequences none.
int displayWidth(const std::string &text);

// The text in lines of at most `columns` columns, broken at blanks; a word
// longer than a line is broken where the line ends. Nothing is left out:
// the lines joined by single blanks give the text back, its runs of blanks
// made one.
std::vector<std::string> wrapText(const std::string &text, int columns);

// Names as a message lists them: "a, b, c" (the keys a file allows).
template <typename Names>
std::string joined(const Names &names)
{
    std::string all;
    for (const auto &name : names) {
        if (!all.empty()) {
            all += ", ";
        }
        all += name;
    }
    return all;
}

} // namespace station
