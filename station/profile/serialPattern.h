// A line's serial number pattern, as its profile gives it: what it would
// cost the regex engine to compile, judged before the engine sees it.
#pragma once

#include <string>
#include <string_view>

namespace station {

// Why a serial pattern would cost too much to compile ("" when it does not):
// a count the regex engine cannot hold, or copies of copies beyond what any
// serial number needs. The words are the profile's error for that line.
std::string costlyRepeat(std::string_view pattern);

} // namespace station
