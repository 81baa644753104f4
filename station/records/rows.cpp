// The loaded rows' room (see rows.h).
#include "records/rows.h"

#include <sys/mman.h>

#include <cstdint>

namespace station::records {

void reserveResults(Rows &rows, size_t count) { reserveResults(rows.results, count); }

void reserveResults(std::vector<ResultRow> &results, size_t count)
{
    results.reserve(results.size() + count);
    // The untouched part of a large block (malloc maps it of its own, page
    // aligned) may be backed by huge pages when the kernel has them on
    // request (transparent_hugepage "madvise"); where it does not, this
    // does nothing, and the rows are as they were.
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const auto first = reinterpret_cast<uintptr_t>(results.data() + results.size());
    const auto end = reinterpret_cast<uintptr_t>(results.data() + results.capacity());
    const uintptr_t from = (first + kHuge - 1) & ~(kHuge - 1);
    if (end > from + kHuge) {
        ::madvise(reinterpret_cast<void *>(from), (end - from) & ~(kHuge - 1), MADV_HUGEPAGE);
    }
}

} // namespace station::records
