// The nearest integer of a difference of coordinates, rint(d) (ties to even, in the
// default rounding mode), in the forms the distance kernels vectorise at each
// instruction-set level (pairs/distance_kernels.cpp).
//
// Where the level's code has a rounding instruction (SSE4.1 and every wider x86
// level, every aarch64) both forms are that instruction. The x86 baseline (SSE2) has
// none: __builtin_rint is a library call there, which does not vectorise, so each
// form is written out in plain IEEE operations, right on the domain it states.
// Plain C++, no Python.
#pragma once

#include <cmath>

#include "common/simd.hpp"

namespace velmora {

// Whether the code of a level rounds with one instruction: every level but an x86
// baseline compiled without SSE4.1.
constexpr bool has_rounding_instruction(SimdLevel level) {
#if defined(__x86_64__) && !defined(__SSE4_1__)
    return level != SimdLevel::Baseline;
#else
    (void)level;
    return true;
#endif
}

// rint(d) for a difference of two coordinates wrapped into [0, 1), that is for
// |d| < 1.5, but for the sign of a zero result (+0 where rint gives -0; the
// difference d - rint(d) is the same). Without the instruction: two compares,
// 0.5 and -0.5 going to 0 as rint takes them. A NaN gives 0, so the difference
// stays NaN. Outside |d| < 1.5 it is wrong (1.5 gives 1, 7 gives 1). The compares
// select 1 or 0 (and, in vector code, mask a register of ones): clang does not
// vectorise a bool converted to double with SSE2 alone.
template <bool Round>
[[gnu::always_inline]] inline double nearest_wrapped(double d) {
    if constexpr (Round)
        return __builtin_rint(d);
    else
        return (d > 0.5 ? 1.0 : 0.0) - (d < -0.5 ? 1.0 : 0.0);
}

// rint(d) for every double, bit for bit: the sign of a zero, ±inf and NaN as rint
// gives them. Without the instruction: below 2^52 in magnitude, |d| + 2^52 has a
// unit in the last place of 1, so the sum rounds |d| to the nearest integer (ties to
// even) and subtracting 2^52 again is exact; from 2^52 on (and for ±inf) d is an
// integer already, and a NaN fails the compare and comes back as it is.
template <bool Round>
[[gnu::always_inline]] inline double nearest_any(double d) {
    if constexpr (Round) {
        return __builtin_rint(d);
    } else {
        constexpr double kTwo52 = 0x1p52;
        const double a = std::fabs(d);
        const double r = std::copysign((a + kTwo52) - kTwo52, d);
        return a < kTwo52 ? r : d;
    }
}

}  // namespace velmora
