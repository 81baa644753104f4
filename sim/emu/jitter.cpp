// FNV-1a over "SEED/NAME/RUN", then MurmurHash3's 32-bit finaliser: simple
// enough to write alike in bash, which has no unsigned 32-bit arithmetic.
#include "jitter.h"

#include <string>

namespace gwemu {

uint32_t drawJitter(uint32_t seed, std::string_view name, unsigned run, uint32_t max)
{
    const std::string text = std::to_string(seed) + "/" + std::string(name) + "/" + std::to_string(run);
    uint32_t h = 2166136261U;
    for (const char c : text) {
        h = (h ^ static_cast<unsigned char>(c)) * 16777619U;
    }
    h ^= h >> 16;
    h *= 0x85ebca6bU;
    h ^= h >> 13;
    h *= 0xc2b2ae35U;
    h ^= h >> 16;
    return static_cast<uint32_t>(h % (static_cast<uint64_t>(max) + 1));
}

} // namespace gwemu
