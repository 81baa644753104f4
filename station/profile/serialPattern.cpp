// The cost of a serial number pattern to the regex engine (std::regex),
// judged from its text before the engine compiles it.
#include "profile/serialPattern.h"

#include <algorithm>
#include <vector>

namespace station {

namespace {

// The regex engine spells out a counted repeat ("[0-9]{8}") as that many
// copies: a count beyond any serial number's length, or counts nested into
// a large product, would cost memory and time out of all proportion (and a
// count past the engine's integers is undefined in it).
constexpr unsigned long kSerialRepeatMax = 64;
constexpr unsigned long kSerialCopiesMax = 4096;

// The regex engine reads the number of a repeat ("{8}", "{2,8}") and of a
// back-reference ("\\1") into a long with no bound, before it knows where
// it stands: a long number overflows it, inside a class, escaped or never
// closed alike. So any number there above kSerialRepeatMax is refused,
// wherever it stands ("" when there is none).
std::string hugeCount(std::string_view pattern)
{
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c != '{' && c != '\\') {
            continue;
        }
        size_t j = i + 1;
        for (int number = 0; number < (c == '{' ? 2 : 1); ++number) {
            unsigned long value = 0;
            const size_t start = j;
            for (; j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9'; ++j) {
                value = std::min(value * 10 + static_cast<unsigned long>(pattern[j] - '0'), kSerialRepeatMax + 1);
            }
            if (value > kSerialRepeatMax) {
                return std::string("serial pattern ") +
                       (c == '{' ? "repeats something more than " : "refers back to a group past ") +
                       std::to_string(kSerialRepeatMax) + (c == '{' ? " times (" : " (") +
                       std::string(pattern.substr(i, j - i + (j < pattern.size() && pattern[j] == '}' ? 1 : 0))) +
                       "); a serial number has at most 64 characters";
            }
            if (c != '{' || j == start || j >= pattern.size() || pattern[j] != ',') {
                break;
            }
            ++j; // to the number after the comma
        }
    }
    return "";
}

} // namespace

// Why a serial pattern would cost too much to compile ("" when it does not):
// a number the regex engine cannot hold (hugeCount), or copies of copies
// above kSerialCopiesMax. Escapes and character classes hold no repeats.
std::string costlyRepeat(std::string_view pattern)
{
    if (std::string huge = hugeCount(pattern); !huge.empty()) {
        return huge;
    }
    std::vector<unsigned long> groups = {1}; // the most copies of anything in each open group
    unsigned long last = 1;                  // copies the atom just read spells out
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            ++i;
            last = 1;
        } else if (c == '[') {
            // To the class's end (escapes are its own; "[]" is an empty class).
            size_t j = i + 1;
            while (j < pattern.size() && pattern[j] != ']') {
                j += pattern[j] == '\\' ? 2 : 1;
            }
            i = j;
            last = 1;
        } else if (c == '(') {
            groups.push_back(1);
            continue;
        } else if (c == ')') {
            last = groups.size() > 1 ? groups.back() : 1;
            if (groups.size() > 1) {
                groups.pop_back();
            }
        } else if (c == '{') {
            // {n}, {n,} or {n,m}: the largest number counts, read capped so
            // that no count overflows. A brace that opens none is a letter.
            unsigned long most = 0;
            unsigned long reading = 0;
            size_t j = i + 1;
            for (; j < pattern.size(); ++j) {
                const char d = pattern[j];
                if (d >= '0' && d <= '9') {
                    reading = std::min(reading * 10 + static_cast<unsigned long>(d - '0'), kSerialRepeatMax + 1);
                } else if (d == ',') {
                    most = std::max(most, reading);
                    reading = 0;
                } else {
                    break;
                }
            }
            most = std::max(most, reading); // at most kSerialRepeatMax: hugeCount refused more
            if (j < pattern.size() && pattern[j] == '}' && j > i + 1) {
                last *= std::max(most, 1UL);
                i = j;
            } else {
                last = 1;
            }
        } else if (c == '*' || c == '+' || c == '?' || c == '|' || c == '^' || c == '$') {
            // Loops and anchors spell out nothing more.
        } else {
            last = 1;
        }
        groups.back() = std::max(groups.back(), last);
        if (groups.back() > kSerialCopiesMax) {
            return "serial pattern nests its repeats too deep (more than " + std::to_string(kSerialCopiesMax) +
                   " copies of one part)";
        }
    }
    return "";
}

} // namespace station
