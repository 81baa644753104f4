// Hex, UTF-8 cleaning and the wall clock (see text.h).
#include "wire/text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace station {

namespace {

// Indexed by a nibble, so each byte becomes two lower-case digits.
constexpr char kDigits[] = "0123456789abcdef";

} // namespace

std::string hexText(std::span<const uint8_t> data)
{
    std::string out;
    // Three characters a byte, one blank fewer in all, so one allocation is enough.
    out.reserve(data.size() * 3);
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
    }
    return out;
}

std::string hexCompact(std::span<const uint8_t> data)
{
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

std::optional<std::vector<uint8_t>> bytesOfHex(std::string_view hex)
{
    // -1 marks a non-hex character, so both halves of a byte are checked in one test.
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
    while (i < hex.size()) {
        // Only a blank is skipped, and only between whole bytes: in "0 2" the '0' pairs with the
        // blank and the text is refused.
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        const int high = digit(hex[i]);
        // An odd digit count leaves the last digit without a partner, so "024" is refused.
        const int low = i + 1 < hex.size() ? digit(hex[i + 1]) : -1;
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
    // Empty or all-blank text gives an empty vector, not nullopt.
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
        // The lead byte's top bits give the sequence length; continuation bytes 0x80 to 0xBF and
        // bytes from 0xF8 up leave length 0 and are refused.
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
        // A sequence cut short by the end of the text fails here.
        bool ok = length > 0 && i + length <= text.size();
        for (size_t k = 1; ok && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            // Every following byte must be 10xxxxxx; each adds its six low bits to the code point.
            ok = (next & 0xC0) == 0x80;
            point = (point << 6) | (next & 0x3Fu);
        }
        // kLeast holds the smallest point each length may encode; below it the form is overlong,
        // as C0 80 spelling 0 in two bytes.
        static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (point < kLeast[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF || point == 0)) {
            ok = false;
        }
        if (ok) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += kReplacement;
            // Only the lead byte is replaced, and the scan resumes at the next byte: "\xE2(A"
            // becomes U+FFFD then "(A".
            ++i;
        }
    }
    return out;
}

int64_t unixMsNow()
{
    // system_clock follows the wall clock, so it can step when the clock is set.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string isoTime(int64_t unixMs)
{
    // Divisions rounded down, also before 1970 (negative).
    const auto floorDiv = [](int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); };
    const int64_t days = floorDiv(unixMs, 86400000);
    // Always 0 to 86399999, since days is rounded down.
    const int64_t inDay = unixMs - days * 86400000;
    // The civil date of a count of days since 1970 (Howard Hinnant's
    // civil_from_days): no gmtime and no printf, as a line's million
    // results are spelt this way when they are read back.
    const int64_t z = days + 719468;
    // An era is 400 years of 146097 days; the offset rounds negative counts down.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The year within the era, 0 to 399, with 4-, 100- and 400-year leap rules folded in.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month from March, 0 to 11; 153 days span each five months.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next civil year.
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    // put fills exactly four year digits, so other years give "".
    if (y < 0 || y > 9999) {
        return "";
    }
    std::string text = "0000-00-00T00:00:00.000Z";
    const auto put = [&](size_t at, int64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            // Digits are written right to left; value is never negative here, since y and inDay
            // are not.
            text[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(0, y, 4);
    put(5, m, 2);
    put(8, d, 2);
    put(11, inDay / 3600000, 2);
    put(14, inDay / 60000 % 60, 2);
    put(17, inDay / 1000 % 60, 2);
    put(20, inDay % 1000, 3);
    return text;
}

} // namespace station
