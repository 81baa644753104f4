// The times of COPY's binary stream (see binaryCopy.h).
#include "line/binaryCopy.h"

#include <cstdint>

#include "text/text.h"

namespace station::line {

std::string isoOfMicros(int64_t micros)
{
    // Rounded down, also before 2000 (negative).
    const int64_t ms = micros / 1000 - (micros % 1000 < 0 ? 1 : 0);
    constexpr int64_t kMs1970To2000 = 946684800000;
    if (ms > INT64_MAX - kMs1970To2000) {
        return "";
    }
    return isoTime(ms + kMs1970To2000);
}

} // namespace station::line
