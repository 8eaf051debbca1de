/*
 * Cuts work units into contiguous chunks for threads, either evenly by count or by triangular
 * cost, where unit t costs t, so later units get shorter chunks; only non-empty ranges are
 * returned, in ascending order.
 */
#include "common/chunks.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"

namespace velmora {

ChunkPlan split_even_chunks(std::int64_t n, std::uint64_t n_threads) {
    ChunkPlan plan;
    if (n <= 0) return plan;
    std::uint64_t k = n >= 2 ? static_cast<std::uint64_t>(n) : 1;
    k = std::min(k, n_threads);
    if (k == 0) k = 1;
    const auto un = static_cast<std::uint64_t>(n);
    const std::uint64_t q = un / k;
    const std::uint64_t r = un % k;
    reserve_named(plan, k, "work chunks");
    std::int64_t begin = 0;
    for (std::uint64_t i = 0; i < k; ++i) {
        // The first r chunks take one extra unit: n = 10 on 4 threads gives sizes 3, 3, 2, 2.
        const auto size = static_cast<std::int64_t>(q + (i < r ? 1 : 0));
        if (size > 0) plan.push_back({begin, begin + size});
        begin += size;
    }
    return plan;
}

ChunkPlan split_triangular_chunks(std::int64_t n, std::uint64_t P) {
    std::uint64_t c = static_cast<std::uint64_t>(std::max<std::int64_t>(n, 1));
    c = std::min(c, P);
    if (c == 0) c = 1;
    ChunkPlan plan;
    if (c <= 1) {
        if (n > 0) plan.push_back({0, n});
        return plan;
    }
    // Boundary b_i solves b(b - 1)/2 = i/c of the total cost n(n - 1)/2.
    const long double total = static_cast<long double>(n) * static_cast<long double>(n - 1) * 0.5L;
    const auto cc = static_cast<std::int64_t>(c);
    reserve_named(plan, c, "work chunks");
    std::int64_t prev = 0;
    for (std::int64_t i = 1; i <= cc; ++i) {
        std::int64_t b = n;
        if (i < cc) {
            // Inverting b(b - 1)/2 = T gives b = (1 + sqrt(8T + 1)) / 2, floored; n = 10, c = 3: T
            // = 15, x = 121, b = 6.
            const long double x =
                ((static_cast<long double>(i) * total) / static_cast<long double>(cc)) * 8.0L + 1.0L;
            const auto f = static_cast<std::int64_t>(
                std::floor((std::sqrt(std::max(x, 0.0L)) + 1.0L) * 0.5L));
            // Each boundary lies at least one past the previous one and leaves at least one frame
            // for every remaining chunk.
            b = std::min(n - cc + i, std::max(prev + 1, f));
        }
        if (prev < b) plan.push_back({prev, b});
        prev = b;
    }
    return plan;
}

}  // namespace velmora
