#include "common/scratch.hpp"

#include <cstdlib>
#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velmora::detail {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From this size on a buffer is laid out in whole huge pages.
constexpr std::size_t kHugeFrom = 2 * kHugePage;

}  // namespace

void *allocate_scratch(std::size_t count, std::size_t elem_size, const char *what) {
    if (elem_size != 0 && count > std::numeric_limits<std::size_t>::max() / elem_size - kHugePage)
        throw AllocationError(what, count, elem_size);
    const std::size_t bytes = count * elem_size;
    void *p = nullptr;
    if (bytes >= kHugeFrom) {
        const std::size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        p = std::aligned_alloc(kHugePage, whole);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (p) madvise(p, whole, MADV_HUGEPAGE);  // advice only: a refusal leaves 4 KiB pages
#endif
    } else {
        p = std::malloc(bytes == 0 ? 1 : bytes);
    }
    if (!p) throw AllocationError(what, count, elem_size);
    return p;
}

void release_scratch(void *p) noexcept { std::free(p); }

}  // namespace velmora::detail
