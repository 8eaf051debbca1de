#include "fourpoint/tetrad/mobility.hpp"

// Wider vector units where the processor has them; every clone evaluates the
// same IEEE operations in the same order, so every flag is identical.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_MOBILITY_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VELMORA_MOBILITY_CLONES
#endif

namespace velmora::tetrad {

namespace {

template <class F>
inline bool moved(const F *x0, const F *x1, double a2) {
    const double dx = static_cast<double>(x1[0]) - static_cast<double>(x0[0]);
    const double dy = static_cast<double>(x1[1]) - static_cast<double>(x0[1]);
    const double dz = static_cast<double>(x1[2]) - static_cast<double>(x0[2]);
    return (dx * dx + dy * dy) + dz * dz >= a2;
}

// Atoms x[0 .. n) of a contiguous run in both frames.
template <class F>
inline std::int64_t count_run(const F *__restrict f0, const F *__restrict f1, std::int64_t n, double a2) {
    std::int64_t c = 0;
    for (std::int64_t i = 0; i < n; ++i) c += moved(f0 + 3 * i, f1 + 3 * i, a2) ? 1 : 0;
    return c;
}

template <class F>
inline std::int64_t count_indexed(const F *__restrict f0, const F *__restrict f1, const std::int64_t *__restrict idx,
                                  std::int64_t n, double a2) {
    std::int64_t c = 0;
    for (std::int64_t i = 0; i < n; ++i) c += moved(f0 + 3 * idx[i], f1 + 3 * idx[i], a2) ? 1 : 0;
    return c;
}

template <class F>
inline std::int64_t flags_run(const F *__restrict f0, const F *__restrict f1, std::int64_t n, double a2,
                              std::uint8_t *__restrict out, std::int64_t stride) {
    std::int64_t c = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint8_t m = moved(f0 + 3 * i, f1 + 3 * i, a2) ? 1 : 0;
        out[i * stride] = m;
        c += m;
    }
    return c;
}

template <class F>
inline std::int64_t flags_indexed(const F *__restrict f0, const F *__restrict f1, const std::int64_t *__restrict idx,
                                  std::int64_t n, double a2, std::uint8_t *__restrict out, std::int64_t stride) {
    std::int64_t c = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint8_t m = moved(f0 + 3 * idx[i], f1 + 3 * idx[i], a2) ? 1 : 0;
        out[i * stride] = m;
        c += m;
    }
    return c;
}

VELMORA_MOBILITY_CLONES std::int64_t count_run_f32(const float *f0, const float *f1, std::int64_t n, double a2) {
    return count_run(f0, f1, n, a2);
}
VELMORA_MOBILITY_CLONES std::int64_t count_run_f64(const double *f0, const double *f1, std::int64_t n, double a2) {
    return count_run(f0, f1, n, a2);
}
VELMORA_MOBILITY_CLONES std::int64_t count_indexed_f32(const float *f0, const float *f1, const std::int64_t *idx,
                                                       std::int64_t n, double a2) {
    return count_indexed(f0, f1, idx, n, a2);
}
VELMORA_MOBILITY_CLONES std::int64_t count_indexed_f64(const double *f0, const double *f1, const std::int64_t *idx,
                                                       std::int64_t n, double a2) {
    return count_indexed(f0, f1, idx, n, a2);
}
VELMORA_MOBILITY_CLONES std::int64_t flags_run_f32(const float *f0, const float *f1, std::int64_t n, double a2,
                                                   std::uint8_t *out, std::int64_t stride) {
    return flags_run(f0, f1, n, a2, out, stride);
}
VELMORA_MOBILITY_CLONES std::int64_t flags_run_f64(const double *f0, const double *f1, std::int64_t n, double a2,
                                                   std::uint8_t *out, std::int64_t stride) {
    return flags_run(f0, f1, n, a2, out, stride);
}
VELMORA_MOBILITY_CLONES std::int64_t flags_indexed_f32(const float *f0, const float *f1, const std::int64_t *idx,
                                                       std::int64_t n, double a2, std::uint8_t *out,
                                                       std::int64_t stride) {
    return flags_indexed(f0, f1, idx, n, a2, out, stride);
}
VELMORA_MOBILITY_CLONES std::int64_t flags_indexed_f64(const double *f0, const double *f1, const std::int64_t *idx,
                                                       std::int64_t n, double a2, std::uint8_t *out,
                                                       std::int64_t stride) {
    return flags_indexed(f0, f1, idx, n, a2, out, stride);
}

std::int64_t count_any(const float *f0, const float *f1, const AtomSelection &s, std::int32_t p0, std::int32_t p1,
                       double a2) {
    if (s.use_indices) return count_indexed_f32(f0, f1, s.indices.data() + p0, p1 - p0, a2);
    return count_run_f32(f0 + 3 * (s.start + p0), f1 + 3 * (s.start + p0), p1 - p0, a2);
}
std::int64_t count_any(const double *f0, const double *f1, const AtomSelection &s, std::int32_t p0, std::int32_t p1,
                       double a2) {
    if (s.use_indices) return count_indexed_f64(f0, f1, s.indices.data() + p0, p1 - p0, a2);
    return count_run_f64(f0 + 3 * (s.start + p0), f1 + 3 * (s.start + p0), p1 - p0, a2);
}
std::int64_t flags_any(const float *f0, const float *f1, const AtomSelection &s, std::int32_t p0, std::int32_t p1,
                       double a2, std::uint8_t *out, std::int64_t stride) {
    if (s.use_indices) return flags_indexed_f32(f0, f1, s.indices.data() + p0, p1 - p0, a2, out, stride);
    return flags_run_f32(f0 + 3 * (s.start + p0), f1 + 3 * (s.start + p0), p1 - p0, a2, out, stride);
}
std::int64_t flags_any(const double *f0, const double *f1, const AtomSelection &s, std::int32_t p0, std::int32_t p1,
                       double a2, std::uint8_t *out, std::int64_t stride) {
    if (s.use_indices) return flags_indexed_f64(f0, f1, s.indices.data() + p0, p1 - p0, a2, out, stride);
    return flags_run_f64(f0 + 3 * (s.start + p0), f1 + 3 * (s.start + p0), p1 - p0, a2, out, stride);
}

}  // namespace

std::int64_t count_mobile(const MobilityInput<float> &in, std::int64_t t0, std::int64_t t1, std::int32_t p0,
                          std::int32_t p1) {
    return count_any(in.frame(t0), in.frame(t1), *in.sel, p0, p1, in.a2);
}
std::int64_t count_mobile(const MobilityInput<double> &in, std::int64_t t0, std::int64_t t1, std::int32_t p0,
                          std::int32_t p1) {
    return count_any(in.frame(t0), in.frame(t1), *in.sel, p0, p1, in.a2);
}
std::int64_t mobile_flags(const MobilityInput<float> &in, std::int64_t t0, std::int64_t t1, std::int32_t p0,
                          std::int32_t p1, std::uint8_t *out, std::int64_t stride) {
    return flags_any(in.frame(t0), in.frame(t1), *in.sel, p0, p1, in.a2, out, stride);
}
std::int64_t mobile_flags(const MobilityInput<double> &in, std::int64_t t0, std::int64_t t1, std::int32_t p0,
                          std::int32_t p1, std::uint8_t *out, std::int64_t stride) {
    return flags_any(in.frame(t0), in.frame(t1), *in.sel, p0, p1, in.a2, out, stride);
}

}  // namespace velmora::tetrad
