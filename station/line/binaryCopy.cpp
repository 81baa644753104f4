// The times of COPY's binary stream (see binaryCopy.h).
#include "line/binaryCopy.h"

namespace station::line {

std::string isoOfMicros(int64_t micros)
{
    // Divisions rounded down, also before 2000 (negative).
    const auto floorDiv = [](int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); };
    const int64_t ms = floorDiv(micros, 1000);
    int64_t days = floorDiv(ms, 86400000);
    const int64_t inDay = ms - days * 86400000;
    days += 10957; // 1970-01-01 to 2000-01-01
    // The civil date of a count of days since 1970 (Howard Hinnant's
    // civil_from_days).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    std::string text = "0000-00-00T00:00:00.000Z";
    const auto put = [&](size_t at, int64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            text[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    if (y < 0 || y > 9999) {
        return "";
    }
    put(0, y, 4);
    put(5, m, 2);
    put(8, d, 2);
    put(11, inDay / 3600000, 2);
    put(14, inDay / 60000 % 60, 2);
    put(17, inDay / 1000 % 60, 2);
    put(20, inDay % 1000, 3);
    return text;
}

} // namespace station::line
