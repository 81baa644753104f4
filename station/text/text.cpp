// Hex, UTF-8 cleaning, the wall clock and text on a terminal (see text.h).
#include "text/text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <unistd.h>

namespace station {

namespace {

// Lowercase hex digits indexed by a nibble, shared by hexText and hexCompact.
constexpr char kDigits[] = "0123456789abcdef";

} // namespace

std::string hexText(std::span<const uint8_t> data)
{
    std::string out;
    // Three characters per byte cover two digits and a separating blank; the last byte needs no
    // blank.
    out.reserve(data.size() * 3);
    // Bytes are separated by single blanks: {0x0a, 0xff} gives "0a ff", an empty span an empty
    // string.
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
    }
    return out;
}

std::string codeText(uint16_t code)
{
    std::array<char, 8> text{};
    // Eight bytes hold "0x", four hex digits and the NUL; a 16-bit code never needs more than four
    // digits.
    std::snprintf(text.data(), text.size(), "0x%04x", code);
    return text.data();
}

std::string hexCompact(std::span<const uint8_t> data)
{
    std::string out;
    out.reserve(data.size() * 2);
    // As hexText without blanks: {0x0a, 0xff} gives "0aff".
    for (uint8_t b : data) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

std::optional<std::vector<uint8_t>> bytesOfHex(std::string_view hex)
{
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::vector<uint8_t> out;
    size_t i = 0;
    // Blanks are skipped only between pairs and digits are read two at a time in either case, so
    // "0A ff" gives {0x0a, 0xff}, while an odd digit count, a blank inside a pair ("0 A") or any
    // other character gives nullopt; empty text gives an empty vector.
    while (i < hex.size()) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        const int high = digit(hex[i]);
        const int low = i + 1 < hex.size() ? digit(hex[i + 1]) : -1;
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
    return out;
}

std::string cleanUtf8(std::string_view text)
{
    static constexpr std::string_view kReplacement = "\xef\xbf\xbd"; // U+FFFD
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t point = 0;
        // The lead byte fixes the sequence length and its payload bits; a continuation byte or a
        // byte of 0xF8 and above as lead leaves length 0, which is invalid.
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            point = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            point = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            point = lead & 0x07u;
        }
        // A sequence cut short by the end of the text is invalid too; each following byte must
        // have the form 10xxxxxx, and its six bits are shifted in.
        bool ok = length > 0 && i + length <= text.size();
        for (size_t k = 1; ok && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            ok = (next & 0xC0) == 0x80;
            point = (point << 6) | (next & 0x3Fu);
        }
        // kLeast is the smallest code point each length may encode, so overlong forms fail: C0 80
        // decodes to 0, below 0x80, and becomes two replacement characters.
        static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // Surrogates, values past U+10FFFF and NUL are rejected as well.
        if (ok && (point < kLeast[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF || point == 0)) {
            ok = false;
        }
        if (ok) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

std::string seconds(double ms, int decimals, bool bareWhole)
{
    std::array<char, 48> text{};
    // With bareWhole a whole number of seconds drops its decimals: 3000 ms gives "3 s", while 1234
    // ms with two decimals gives "1.23 s".
    if (bareWhole && std::fmod(ms, 1000.0) == 0.0) {
        std::snprintf(text.data(), text.size(), "%.0f s", ms / 1000.0);
    } else {
        std::snprintf(text.data(), text.size(), "%.*f s", decimals, ms / 1000.0);
    }
    return text.data();
}

bool colourWanted(int fd)
{
    const char *noColour = std::getenv("NO_COLOR");
    // Colour needs the descriptor to be a terminal and NO_COLOR to be unset or empty; any
    // non-empty value turns it off.
    return isatty(fd) == 1 && (noColour == nullptr || noColour[0] == '\0');
}

int64_t unixMsNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string isoTime(int64_t unixMs)
{
    // The civil date of the day, rounded down also before 1970, from the
    // standard calendar: no gmtime and no printf, as a line's million
    // results are spelt this way when they are read back (about 30 ns a
    // time, a quarter less than the hand-written civil_from_days it replaced).
    using namespace std::chrono;
    constexpr int64_t kFirstDay = sys_days{year{0} / January / 1}.time_since_epoch().count();
    constexpr int64_t kLastDay = sys_days{year{9999} / December / 31}.time_since_epoch().count();
    // floor rounds to the earlier day also for negative times, so the millisecond within the day
    // is never negative: -1 ms falls on the day before the epoch at 23:59:59.999.
    const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(unixMs)));
    const int64_t dayNumber = day.time_since_epoch().count();
    // Only years 0 to 9999 are written, so four digits always hold the year; outside that range
    // the result is an empty string.
    if (dayNumber < kFirstDay || dayNumber > kLastDay) {
        return "";
    }
    const int64_t inDay = unixMs - dayNumber * 86400000;
    const year_month_day date(day);
    // The template fixes the separators; put overwrites only digit positions, right to left, with
    // leading zeros.
    std::string text = "0000-00-00T00:00:00.000Z";
    const auto put = [&](size_t at, int64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            text[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(0, static_cast<int>(date.year()), 4);
    put(5, static_cast<unsigned>(date.month()), 2);
    put(8, static_cast<unsigned>(date.day()), 2);
    put(11, inDay / 3600000, 2);
    put(14, inDay / 60000 % 60, 2);
    put(17, inDay / 1000 % 60, 2);
    put(20, inDay % 1000, 3);
    return text;
}

std::optional<int64_t> unixMsOfIso(const std::string &iso)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, milli = 0;
    // Only the exact 24-character form that isoTime writes is accepted, and all seven fields must
    // convert.
    if (iso.size() != 24 ||
        std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &y, &mo, &d, &h, &mi, &s, &milli) != 7) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // year_month_day::ok rejects a month or day that does not exist, such as a 30th of February.
    if (!date.ok()) {
        return std::nullopt;
    }
    const auto at = sys_days(date) + hours(h) + minutes(mi) + std::chrono::seconds(s) + milliseconds(milli);
    // Milliseconds since the epoch in UTC: the inverse of isoTime for the text it writes.
    return duration_cast<milliseconds>(at.time_since_epoch()).count();
}

std::string localClock(int64_t unixMs)
{
    // Hours and minutes need only whole seconds; the conversion uses the process's local time
    // zone.
    const time_t t = static_cast<time_t>(unixMs / 1000);
    tm local{};
    localtime_r(&t, &local);
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

std::string oneLine(std::string_view text, size_t maxBytes)
{
    // Cleaning first makes every multi-byte character valid, so the cut below can find character
    // starts by their lead bytes.
    const std::string clean = cleanUtf8(text);
    std::string line;
    line.reserve(std::min(clean.size(), maxBytes));
    for (const char c : clean) {
        // Controls, blanks and DEL collapse into one blank, and leading and trailing ones are
        // dropped: "a\n\n b" gives "a b".
        const bool blank = static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7f;
        if (!blank) {
            line += c;
        } else if (!line.empty() && line.back() != ' ') {
            line += ' ';
        }
    }
    if (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    if (line.size() <= maxBytes) {
        return line;
    }
    static constexpr std::string_view kCut = "...";
    // The dots count toward maxBytes: with 10 and "abcdefghijkl" seven bytes are kept, giving
    // "abcdefg..."; with maxBytes under 3 nothing is kept and only that many dots are returned.
    size_t keep = maxBytes > kCut.size() ? maxBytes - kCut.size() : 0;
    // Back to the start of a character: never half of one.
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    line.resize(keep);
    // Blanks left at the cut are dropped so the dots follow a word.
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line + std::string(kCut.substr(0, std::min(kCut.size(), maxBytes)));
}

// The next character of UTF-8 text at `i` (moved past it); a byte that
// starts no valid sequence stands for itself.
uint32_t nextChar(const std::string &text, size_t &i)
{
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(text[at]); };
    const uint8_t lead = byte(i);
    int more = 0;
    uint32_t cp = lead;
    // Only leads C2 to F4 start a sequence; C0, C1, F5 and above and every continuation byte stand
    // alone.
    if (lead >= 0xc2 && lead <= 0xdf) {
        more = 1;
        cp = lead & 0x1fU;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        more = 2;
        cp = lead & 0x0fU;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        more = 3;
        cp = lead & 0x07U;
    }
    // The last byte the sequence needs is at i + more and must lie before the end; a truncated or
    // broken sequence advances one byte and returns the lead byte as its value.
    if (more == 0 || i + static_cast<size_t>(more) >= text.size()) {
        ++i;
        return lead;
    }
    for (int k = 1; k <= more; ++k) {
        if ((byte(i + static_cast<size_t>(k)) & 0xc0U) != 0x80) {
            ++i;
            return lead;
        }
        cp = (cp << 6) | (byte(i + static_cast<size_t>(k)) & 0x3fU);
    }
    i += static_cast<size_t>(more) + 1;
    return cp;
}

namespace {

// A linear scan of inclusive ranges, each list being short.
bool inRanges(uint32_t cp, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges)
{
    for (const auto &[low, high] : ranges) {
        if (cp >= low && cp <= high) {
            return true;
        }
    }
    return false;
}

} // namespace

// The columns a character takes: combining marks and controls none, the
// wide characters of East Asian scripts and emoji two.
int charWidth(uint32_t cp)
{
    // C0 and C1 controls and DEL take no column.
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
        return 0;
    }
    if (inRanges(cp, {{0x0300, 0x036f},
                      {0x0483, 0x0489},
                      {0x0591, 0x05bd},
                      {0x1ab0, 0x1aff},
                      {0x1dc0, 0x1dff},
                      {0x200b, 0x200f},
                      {0x20d0, 0x20ff},
                      {0xfe00, 0xfe0f},
                      {0xfe20, 0xfe2f}})) {
        return 0;
    }
    if (inRanges(cp, {{0x1100, 0x115f},
                      {0x2e80, 0x303e},
                      {0x3041, 0x33ff},
                      {0x3400, 0x4dbf},
                      {0x4e00, 0x9fff},
                      {0xa000, 0xa4cf},
                      {0xac00, 0xd7a3},
                      {0xf900, 0xfaff},
                      {0xfe30, 0xfe4f},
                      {0xff00, 0xff60},
                      {0xffe0, 0xffe6},
                      {0x1f300, 0x1f64f},
                      {0x1f900, 0x1f9ff},
                      {0x20000, 0x3fffd}})) {
        return 2;
    }
    return 1;
}

int displayWidth(const std::string &text)
{
    int width = 0;
    for (size_t i = 0; i < text.size();) {
        // An escape starts a colour sequence that takes no columns: everything up to and including
        // the next 'm' is skipped, and with no 'm' the rest of the text is.
        if (text[i] == '\033') {
            const size_t end = text.find('m', i);
            i = end == std::string::npos ? text.size() : end + 1;
            continue;
        }
        width += charWidth(nextChar(text, i));
    }
    return width;
}

std::vector<std::string> wrapText(const std::string &text, int columns)
{
    columns = std::max(columns, 2); // room for a wide character
    std::vector<std::string> lines;
    std::string line;
    int width = 0;
    size_t i = 0;
    while (i < text.size()) {
        // Blanks, tabs and newlines only separate words: runs of them collapse, and a newline
        // forces no break.
        if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n') {
            ++i;
            continue;
        }
        const size_t end = text.find_first_of(" \t\n", i);
        const std::string word = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
        i = end == std::string::npos ? text.size() : end;
        const int wordWidth = displayWidth(word);
        // A word joins the current line when it fits with one blank before it; otherwise the line
        // is finished and the word starts the next.
        if (!line.empty() && width + 1 + wordWidth <= columns) {
            line += ' ';
            line += word;
            width += 1 + wordWidth;
            continue;
        }
        if (!line.empty()) {
            lines.push_back(line);
            line.clear();
            width = 0;
        }
        // A word longer than a line goes on in the next.
        for (size_t at = 0; at < word.size();) {
            const size_t from = at;
            const int w = charWidth(nextChar(word, at));
            // A word is split only at character boundaries, never inside a UTF-8 sequence: with 5
            // columns "ab cd efghijk" gives "ab cd", "efghi" and "jk".
            if (width + w > columns) {
                lines.push_back(line);
                line.clear();
                width = 0;
            }
            line.append(word, from, at - from);
            width += w;
        }
    }
    // Empty or blank-only text still gives one empty line, so a caller always has a first line for
    // its lead.
    if (!line.empty() || lines.empty()) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace station
