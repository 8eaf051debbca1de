// The widest vector instruction set of the processor that the pair kernels have
// code for, found once per process. Every kernel computes the same IEEE operations
// in the same order whichever set runs it, so the choice never changes a value.
#pragma once

namespace velmora {

enum class SimdLevel { Baseline, Avx2, Avx512 };

inline SimdLevel simd_level() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    static const SimdLevel level = [] {
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw"))
            return SimdLevel::Avx512;
        if (__builtin_cpu_supports("avx2")) return SimdLevel::Avx2;
        return SimdLevel::Baseline;
    }();
    return level;
#else
    return SimdLevel::Baseline;
#endif
}

}  // namespace velmora
