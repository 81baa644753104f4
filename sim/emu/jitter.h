// The jitter of a gwsim scenario (<test>.jitter_ms): a test's extra time
// drawn anew for each of its runs, pseudo-random but reproducible from the
// scenario's seed. The board's shell draws the same way (gwsim_draw in
// sim/lib/common.sh), so that a seed means the same times whichever part of
// the board plays the test.
#pragma once

#include <cstdint>
#include <string_view>

namespace gwemu {

// The draw for run `run` (1 for the first) of the test `name` (its short
// name in the station's catalogue, e.g. "nxp-carrier"), 0..max.
uint32_t drawJitter(uint32_t seed, std::string_view name, unsigned run, uint32_t max);

} // namespace gwemu
