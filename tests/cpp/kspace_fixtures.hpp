// Small inputs shared by the k-space C++ tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora_test {

// Deterministic values in [0, 1).
inline std::vector<double> uniform(std::size_t n, std::uint64_t seed) {
    std::vector<double> v(n);
    for (auto &x : v) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        x = static_cast<double>(seed >> 11) * 0x1.0p-53;
    }
    return v;
}

// Eleven integer wave vectors, the zero triple among them, and their shells
// (four shells, each with a triple).
inline const std::vector<std::int32_t> kTriples = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, -1, 2, 0,
                                                   1, -1, 1, 2, 0, -1, 0, 2, 2, 1, 1, 1, -2, 1, 0};
inline const std::vector<std::int32_t> kShellIds = {0, 0, 0, 1, 3, 2, 1, 2, 3, 1, 2};
inline constexpr std::int64_t kTripleCount = 11;
inline constexpr std::int32_t kShellCount = 4;

}  // namespace velmora_test
