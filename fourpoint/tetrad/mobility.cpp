/*
 * Counts, or flags one by one, the selection positions [p0, p1) that are mobile between frames t0
 * and t1, for float or double coordinates. count_mobile and mobile_flags find both frames through
 * MobilityInput::frame, then pick an indexed kernel when the selection uses indices and a
 * contiguous-run kernel otherwise. Each kernel is made by VELMORA_SIMD_KERNEL from an
 * always-inlined body that applies is_mobile per atom. For the same input, the flags variant
 * returns the same total the count variant returns.
 */
#include "fourpoint/tetrad/mobility.hpp"

#include "common/simd.hpp"

namespace velmora::tetrad {

namespace {

// Atoms x[0 .. n) of a contiguous run in both frames.
template <class F>
[[gnu::always_inline]] inline std::int64_t count_run_body(const F *__restrict f0, const F *__restrict f1,
                                                          std::int64_t n, double a2) {
    std::int64_t c = 0;
    // Coordinates are interleaved x, y, z, so atom i of the run starts at f0 + 3 * i; the caller
    // has already moved both pointers to the run's first atom.
    for (std::int64_t i = 0; i < n; ++i) c += is_mobile(f0 + 3 * i, f1 + 3 * i, a2) ? 1 : 0;
    return c;
}

// Like count_run_body, but atom i of the range is idx[i], an atom number within the whole frame.
template <class F>
[[gnu::always_inline]] inline std::int64_t count_indexed_body(const F *__restrict f0, const F *__restrict f1,
                                                              const std::int64_t *__restrict idx, std::int64_t n,
                                                              double a2) {
    std::int64_t c = 0;
    for (std::int64_t i = 0; i < n; ++i) c += is_mobile(f0 + 3 * idx[i], f1 + 3 * idx[i], a2) ? 1 : 0;
    return c;
}

template <class F>
[[gnu::always_inline]] inline std::int64_t flags_run_body(const F *__restrict f0, const F *__restrict f1,
                                                          std::int64_t n, double a2, std::uint8_t *__restrict out,
                                                          std::int64_t stride) {
    std::int64_t c = 0;
    // With stride 1 the flags are packed; a larger stride leaves stride - 1 bytes untouched
    // between them.
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint8_t m = is_mobile(f0 + 3 * i, f1 + 3 * i, a2) ? 1 : 0;
        out[i * stride] = m;
        c += m;
    }
    return c;
}

template <class F>
[[gnu::always_inline]] inline std::int64_t flags_indexed_body(const F *__restrict f0, const F *__restrict f1,
                                                              const std::int64_t *__restrict idx, std::int64_t n,
                                                              double a2, std::uint8_t *__restrict out,
                                                              std::int64_t stride) {
    std::int64_t c = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint8_t m = is_mobile(f0 + 3 * idx[i], f1 + 3 * idx[i], a2) ? 1 : 0;
        out[i * stride] = m;
        c += m;
    }
    return c;
}

// Each line builds the kernel named first from the body named second.
VELMORA_SIMD_KERNEL(count_run, count_run_body)
VELMORA_SIMD_KERNEL(count_indexed, count_indexed_body)
VELMORA_SIMD_KERNEL(flags_run, flags_run_body)
VELMORA_SIMD_KERNEL(flags_indexed, flags_indexed_body)

}  // namespace

template <class F>
std::int64_t count_mobile(const MobilityInput<F> &in, std::int64_t t0, std::int64_t t1, std::int32_t p0,
                          std::int32_t p1) {
    const F *f0 = in.frame(t0), *f1 = in.frame(t1);
    const AtomSelection &s = *in.sel;
    // Indices are read from position p0 on; p0 == p1 gives n = 0 and a count of 0.
    if (s.use_indices) return count_indexed(f0, f1, s.indices.data() + p0, p1 - p0, in.a2);
    // Position p of a run is atom start + p; with start 10 and p0 4 the run begins at atom 14,
    // element 42 of each frame.
    return count_run(f0 + 3 * (s.start + p0), f1 + 3 * (s.start + p0), p1 - p0, in.a2);
}

template <class F>
std::int64_t mobile_flags(const MobilityInput<F> &in, std::int64_t t0, std::int64_t t1, std::int32_t p0,
                          std::int32_t p1, std::uint8_t *out, std::int64_t stride) {
    const F *f0 = in.frame(t0), *f1 = in.frame(t1);
    const AtomSelection &s = *in.sel;
    // Position p0's flag goes to out[0] and position p's flag to out[(p - p0) * stride].
    if (s.use_indices) return flags_indexed(f0, f1, s.indices.data() + p0, p1 - p0, in.a2, out, stride);
    return flags_run(f0 + 3 * (s.start + p0), f1 + 3 * (s.start + p0), p1 - p0, in.a2, out, stride);
}

// These definitions back the extern template declarations in mobility.hpp, so other files link to
// them instead of instantiating their own.
template std::int64_t count_mobile<float>(const MobilityInput<float> &, std::int64_t, std::int64_t, std::int32_t,
                                          std::int32_t);
template std::int64_t count_mobile<double>(const MobilityInput<double> &, std::int64_t, std::int64_t, std::int32_t,
                                           std::int32_t);
template std::int64_t mobile_flags<float>(const MobilityInput<float> &, std::int64_t, std::int64_t, std::int32_t,
                                          std::int32_t, std::uint8_t *, std::int64_t);
template std::int64_t mobile_flags<double>(const MobilityInput<double> &, std::int64_t, std::int64_t, std::int32_t,
                                           std::int32_t, std::uint8_t *, std::int64_t);

}  // namespace velmora::tetrad
