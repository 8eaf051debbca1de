#include "fourpoint/tetrad/g4_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/errors.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELMORA_G4_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VELMORA_G4_CLONES
#endif

namespace velmora::tetrad {

namespace {

// Lags whose mobility flags ride together on one walk over an origin's pairs.
constexpr std::int32_t kLaneBytes = 16;
constexpr std::int32_t kMaxLanes = 4 * kLaneBytes;
// Pairs gathered before they are sorted by bin and summed (12 bytes each).
constexpr std::size_t kPairBatch = std::size_t{1} << 18;

using u8x16 = std::uint8_t __attribute__((vector_size(16)));

inline u8x16 load16(const std::uint8_t *p) {
    u8x16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Squared distance of the fractional difference d (atom q minus atom p) in the
// frame's image regime.
inline double g4_pair_d2(const G4CellPart &part, double dx, double dy, double dz) {
    const auto &G = part.metric.G;
    if (part.regime == ImageRegime::MinimumImage) {
        dx -= std::rint(dx);
        dy -= std::rint(dy);
        dz -= std::rint(dz);
        return (((((dx * dx) * G[0][0] + (dy * dy) * G[1][1]) + (dz * dz) * G[2][2]) + ((2 * dx) * dy) * G[0][1]) +
                ((2 * dx) * dz) * G[0][2]) +
               ((2 * dy) * dz) * G[1][2];
    }
    const auto &R = part.image_reach;
    double best = std::numeric_limits<double>::infinity();
    for (std::int32_t ia = -R[0]; ia <= R[0]; ++ia)
        for (std::int32_t ib = -R[1]; ib <= R[1]; ++ib)
            for (std::int32_t ic = -R[2]; ic <= R[2]; ++ic) {
                const double x = static_cast<double>(ia) + dx;
                const double y = static_cast<double>(ib) + dy;
                const double z = static_cast<double>(ic) + dz;
                const double s = (x * ((G[0][0] * x + G[0][1] * y) + G[0][2] * z) +
                                  y * ((G[1][0] * x + G[1][1] * y) + G[1][2] * z)) +
                                 z * ((G[2][0] * x + G[2][1] * y) + G[2][2] * z);
                if (s < best) best = s;
            }
    return best;
}

// Bin of a squared distance, or -1 when the pair does not count.
inline std::int32_t g4_bin(double d2, const G4Context &c) {
    if (!(d2 < c.r2)) return -1;
    const double q = std::sqrt(d2) * c.inv_dr;
    if (!(q >= 0.0) || !(q < static_cast<double>(c.nbins))) return -1;
    return static_cast<std::int32_t>(q);
}

// Counted pairs of one origin frame, gathered for selection positions
// [p_begin, ...) until the batch is full, then sorted by bin.
struct PairBatch {
    std::vector<std::int32_t> p, q, bin;
    std::vector<std::int32_t> sp, sq;     // sorted by bin
    std::vector<std::int64_t> offset;     // nbins + 1
    void clear() {
        p.clear();
        q.clear();
        bin.clear();
    }
};

// Gathers the pairs (p, q > p) of positions p in [p_begin, n_sel) until at least
// kPairBatch are held; returns the first position not yet walked.
std::int32_t gather_pairs(const G4Frame &f, const G4CellPart &part, const G4Context &c, std::int32_t p_begin,
                          std::int32_t n_sel, PairBatch &batch) {
    const double *fx = f.frac[0].data(), *fy = f.frac[1].data(), *fz = f.frac[2].data();
    std::int32_t p = p_begin;
    for (; p < n_sel && batch.p.size() < kPairBatch; ++p) {
        walk_neighbours3(f.cells, fx[p], fy[p], fz[p], [&](std::int32_t q) {
            if (q <= p) return;
            const std::int32_t b = g4_bin(g4_pair_d2(part, fx[q] - fx[p], fy[q] - fy[p], fz[q] - fz[p]), c);
            if (b < 0) return;
            batch.p.push_back(p);
            batch.q.push_back(q);
            batch.bin.push_back(b);
        });
    }
    return p;
}

void sort_by_bin(PairBatch &batch, std::int32_t nbins) {
    const std::size_t n = batch.p.size();
    batch.offset.assign(static_cast<std::size_t>(nbins) + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++batch.offset[static_cast<std::size_t>(batch.bin[i]) + 1];
    for (std::int32_t b = 0; b < nbins; ++b) batch.offset[b + 1] += batch.offset[b];
    batch.sp.resize(n);
    batch.sq.resize(n);
    std::vector<std::int64_t> at(batch.offset.begin(), batch.offset.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(at[static_cast<std::size_t>(batch.bin[i])]++);
        batch.sp[k] = batch.p[i];
        batch.sq[k] = batch.q[i];
    }
}

// For the n pairs (sp[i], sq[i]) of one bin and NV * 16 lanes of mobility bytes
// per position (row stride W bytes): adds, per lane, the pairs with both flags
// set to both[lane] and those with exactly one set to one[lane].
template <int NV>
inline void lane_sums(const std::uint8_t *m, std::int64_t W, const std::int32_t *sp, const std::int32_t *sq,
                      std::int64_t n, std::int64_t *both, std::int64_t *one) {
    for (std::int64_t i0 = 0; i0 < n; i0 += 255) {  // byte lanes hold at most 255
        const std::int64_t i1 = std::min(n, i0 + 255);
        u8x16 a[NV] = {}, x[NV] = {};
        for (std::int64_t i = i0; i < i1; ++i) {
            const std::uint8_t *mp = m + sp[i] * W;
            const std::uint8_t *mq = m + sq[i] * W;
            for (int v = 0; v < NV; ++v) {
                const u8x16 u = load16(mp + kLaneBytes * v), w = load16(mq + kLaneBytes * v);
                a[v] += u & w;
                x[v] += u ^ w;
            }
        }
        for (int v = 0; v < NV; ++v)
            for (int l = 0; l < kLaneBytes; ++l) {
                both[kLaneBytes * v + l] += a[v][l];
                one[kLaneBytes * v + l] += x[v][l];
            }
    }
}

VELMORA_G4_CLONES
void lane_sums_any(int nv, const std::uint8_t *m, std::int64_t W, const std::int32_t *sp, const std::int32_t *sq,
                   std::int64_t n, std::int64_t *both, std::int64_t *one) {
    switch (nv) {
        case 1: lane_sums<1>(m, W, sp, sq, n, both, one); break;
        case 2: lane_sums<2>(m, W, sp, sq, n, both, one); break;
        case 3: lane_sums<3>(m, W, sp, sq, n, both, one); break;
        default: lane_sums<4>(m, W, sp, sq, n, both, one); break;
    }
}

// Scratch of one row.
struct G4Scratch {
    G4Frame frame;
    PairBatch batch;
    std::vector<std::uint8_t> mobile;    // n_sel x W lane bytes
    std::vector<std::int64_t> both, one;  // nbins x W
    std::vector<std::int64_t> hist;       // nbins
};

// Adds the lags [j0, j1) of origin t0 (a later frame t0 + lags[j] each) to acc.
template <class F>
void add_origin_lags(const MobilityInput<F> &in, const G4Context &c, const G4CellPart &part, std::int64_t t0,
                     std::int32_t j0, std::int32_t j1, G4Scratch &sc, G4Accumulator &acc) {
    const std::int32_t n_sel = in.n_sel, nbins = c.nbins;
    const std::int32_t lanes = j1 - j0;
    const int nv = (lanes + kLaneBytes - 1) / kLaneBytes;
    const std::int64_t W = static_cast<std::int64_t>(nv) * kLaneBytes;
    assign_zeroed(sc.mobile, static_cast<std::size_t>(n_sel * W), "g4 mobility lanes");
    for (std::int32_t l = 0; l < lanes; ++l) {
        const std::int32_t j = j0 + l;
        const std::int64_t M = mobile_flags(in, t0, t0 + in.lags[j], 0, n_sel, sc.mobile.data() + l, W);
        acc.samples[static_cast<std::size_t>(j)] += 1;
        acc.mobile_sum[static_cast<std::size_t>(j)] += M;
    }
    assign_zeroed(sc.both, static_cast<std::size_t>(nbins * W), "g4 lane sums");
    assign_zeroed(sc.one, static_cast<std::size_t>(nbins * W), "g4 lane sums");
    assign_zeroed(sc.hist, static_cast<std::size_t>(nbins), "g4 lane sums");
    for (std::int32_t p = 0; p < n_sel;) {
        sc.batch.clear();
        p = gather_pairs(sc.frame, part, c, p, n_sel, sc.batch);
        sort_by_bin(sc.batch, nbins);
        for (std::int32_t b = 0; b < nbins; ++b) {
            const std::int64_t o0 = sc.batch.offset[b], o1 = sc.batch.offset[b + 1];
            if (o0 == o1) continue;
            sc.hist[static_cast<std::size_t>(b)] += o1 - o0;
            lane_sums_any(nv, sc.mobile.data(), W, sc.batch.sp.data() + o0, sc.batch.sq.data() + o0, o1 - o0,
                          sc.both.data() + b * W, sc.one.data() + b * W);
        }
    }
    for (std::int32_t l = 0; l < lanes; ++l) {
        const std::size_t row = static_cast<std::size_t>(j0 + l) * static_cast<std::size_t>(nbins);
        for (std::int32_t b = 0; b < nbins; ++b) {
            const std::int64_t mm = sc.both[static_cast<std::size_t>(b * W + l)];
            const std::int64_t ms = sc.one[static_cast<std::size_t>(b * W + l)] + 2 * mm;
            acc.sum_mm[row + b] += static_cast<double>(mm);
            acc.sum_ms[row + b] += static_cast<double>(ms);
            acc.pair_count[row + b] += sc.hist[static_cast<std::size_t>(b)];
        }
    }
}

}  // namespace

template <class F>
void g4_row(const MobilityInput<F> &in, const F *pos, const G4Context &c, T1Range r, G4Accumulator &acc) {
    const std::size_t K = static_cast<std::size_t>(in.K), nb = static_cast<std::size_t>(c.nbins);
    assign_zeroed(acc.sum_mm, K * nb, "g4 row sums");
    assign_zeroed(acc.sum_ms, K * nb, "g4 row sums");
    if (!c.cell_static) assign_zeroed(acc.ideal_norm, K * nb, "g4 row sums");
    assign_zeroed(acc.pair_count, K * nb, "g4 row pair counts");
    assign_zeroed(acc.samples, K, "g4 row samples");
    assign_zeroed(acc.mobile_sum, K, "g4 row samples");

    const std::int32_t *lags = in.lags;
    const std::int32_t t0_lo = std::max(0, r.begin - lags[in.K - 1]);
    // Cell parts of a changing cell, built in sample order; the ideal-gas norm is
    // added in the same order.
    std::vector<G4CellPart> parts;
    std::vector<std::uint8_t> have;
    if (!c.cell_static) {
        parts.resize(static_cast<std::size_t>(r.end - t0_lo));
        have.assign(parts.size(), 0);
        const std::vector<double> &V = *c.shell;
        for (std::int32_t t1 = r.begin; t1 < r.end; ++t1) {
            const std::int32_t L = usable_lag_count(lags, in.K, t1);
            for (std::int32_t j = 0; j < L; ++j) {
                const std::int32_t t0 = t1 - lags[j];
                const auto at = static_cast<std::size_t>(t0 - t0_lo);
                if (!have[at]) {
                    parts[at] = make_g4_cell_geometry(c.cell + 9 * static_cast<std::int64_t>(t0), c.r_max, in.n_sel);
                    have[at] = 1;
                }
                const double pd = parts[at].pair_density;
                double *row = acc.ideal_norm.data() + static_cast<std::size_t>(j) * nb;
                for (std::size_t b = 0; b < nb; ++b) row[b] += pd * V[b];
            }
        }
    }

    G4Scratch sc;
    for (std::int32_t t0 = t0_lo; t0 < r.end; ++t0) {
        // Lags whose later frame t0 + lag lies in the row.
        const std::int32_t j_lo = static_cast<std::int32_t>(std::lower_bound(lags, lags + in.K, r.begin - t0) - lags);
        const std::int32_t j_hi = usable_lag_count(lags, in.K, static_cast<std::int64_t>(r.end) - 1 - t0);
        if (j_lo >= j_hi) continue;
        const G4CellPart &part = c.cell_static ? c.static_part : parts[static_cast<std::size_t>(t0 - t0_lo)];
        build_g4_frame(sc.frame, pos + static_cast<std::int64_t>(t0) * in.n_sel * 3, in.n_sel, part, c.r_max);
        for (std::int32_t j0 = j_lo; j0 < j_hi; j0 += kMaxLanes)
            add_origin_lags(in, c, part, t0, j0, std::min(j0 + kMaxLanes, j_hi), sc, acc);
    }
}

template void g4_row<float>(const MobilityInput<float> &, const float *, const G4Context &, T1Range, G4Accumulator &);
template void g4_row<double>(const MobilityInput<double> &, const double *, const G4Context &, T1Range,
                             G4Accumulator &);

G4Totals::G4Totals(const G4Results &results, std::int32_t K_, const G4Context &c)
    : out(results),
      K(static_cast<std::size_t>(K_)),
      nbins(static_cast<std::size_t>(c.nbins)),
      cell_static(c.cell_static),
      sum_ms(zeroed_buffer<double>(K * nbins, "g4 totals")),
      mobile(zeroed_buffer<std::int64_t>(K, "g4 totals")) {}

void G4Totals::add(const G4Accumulator &a) {
    for (std::size_t i = 0; i < K * nbins; ++i) {
        out.A[i] += a.sum_mm[i];
        sum_ms[i] += a.sum_ms[i];
        out.P[i] += a.pair_count[i];
        if (!cell_static) out.B[i] += a.ideal_norm[i];
    }
    for (std::size_t j = 0; j < K; ++j) {
        out.count[j] += a.samples[j];
        mobile[j] += a.mobile_sum[j];
    }
}

void G4Totals::finals(std::int32_t n_sel, const G4Context &c) const {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t k = 0; k < K; ++k) {
        const std::int64_t c_k = out.count[k];
        if (c_k <= 0) {
            out.phi[k] = nan;
            out.phi_var[k] = nan;
            continue;
        }
        const double cd = static_cast<double>(c_k);
        const double phi = static_cast<double>(mobile[k]) / (static_cast<double>(n_sel) * cd);
        out.phi[k] = phi;
        out.phi_var[k] = (1.0 - phi) * phi;
        const double phi2 = phi * phi;
        double *A = out.A + k * nbins;
        const std::int64_t *P = out.P + k * nbins;
        const double *S = sum_ms.data() + k * nbins;
        for (std::size_t b = 0; b < nbins; ++b) A[b] = static_cast<double>(P[b]) * phi2 + (S[b] * (-phi) + A[b]);
        if (cell_static) {
            const double *V = c.shell->data();
            double *B = out.B + k * nbins;
            for (std::size_t b = 0; b < nbins; ++b) B[b] = (c.static_part.pair_density * cd) * V[b];
        }
    }
}

}  // namespace velmora::tetrad
