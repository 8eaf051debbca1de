#include "fourpoint/tetrad/g4_kernel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/errors.hpp"

namespace velmora::tetrad {

namespace {

// Lags whose mobility flags ride together on one walk over an origin's pairs.
constexpr std::int32_t kLaneBytes = 16;
constexpr std::int32_t kMaxLanes = 4 * kLaneBytes;

using u8x16 = std::uint8_t __attribute__((vector_size(16)));

inline u8x16 load16(const std::uint8_t *p) {
    u8x16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Byte-lane sums of the pairs of one bin: per lane (lag), the pairs with both
// flags set and those with exactly one set, flushed into 64-bit totals before a
// byte can overflow.
template <int NV>
struct BinLanes {
    u8x16 both[NV];
    u8x16 one[NV];
    std::int32_t adds;
};

template <int NV>
inline void flush_lanes(BinLanes<NV> &bl, std::int64_t *both, std::int64_t *one) {
    for (int v = 0; v < NV; ++v) {
        for (int l = 0; l < kLaneBytes; ++l) {
            both[kLaneBytes * v + l] += bl.both[v][l];
            one[kLaneBytes * v + l] += bl.one[v][l];
        }
        bl.both[v] = u8x16{};
        bl.one[v] = u8x16{};
    }
    bl.adds = 0;
}

// Walks every pair of the origin frame once and adds, per bin, the pair count to
// hist and the lane sums of the mobility bytes m (NV * 16 lanes, row stride
// W = NV * 16) to both and one (nbins x W each).
template <int NV>
void origin_pair_lanes(G4Frame &f, const G4Context &c, const std::uint8_t *m,
                       std::vector<BinLanes<NV>> &bins, std::int64_t *both, std::int64_t *one, std::int64_t *hist) {
    constexpr std::int64_t W = static_cast<std::int64_t>(NV) * kLaneBytes;
    bins.assign(static_cast<std::size_t>(c.nbins), BinLanes<NV>{});
    auto emit = [&](const std::int32_t *i, const std::int32_t *j, const std::int32_t *bin, std::int32_t h) {
        for (std::int32_t t = 0; t < h; ++t) {
            const std::int32_t b = bin[t];
            ++hist[b];
            BinLanes<NV> &bl = bins[static_cast<std::size_t>(b)];
            const std::uint8_t *mi = m + i[t] * W;
            const std::uint8_t *mj = m + j[t] * W;
            for (int v = 0; v < NV; ++v) {
                const u8x16 u = load16(mi + kLaneBytes * v), w = load16(mj + kLaneBytes * v);
                bl.both[v] += u & w;
                bl.one[v] += u ^ w;
            }
            if (++bl.adds == 255) flush_lanes(bl, both + b * W, one + b * W);
        }
    };
    const double *x[3] = {f.frac[0].data(), f.frac[1].data(), f.frac[2].data()};
    f.pairs.visit(x, static_cast<std::int32_t>(f.frac[0].size()), PairFilter::Lower, emit);
    for (std::int32_t b = 0; b < c.nbins; ++b) flush_lanes(bins[static_cast<std::size_t>(b)], both + b * W, one + b * W);
}

// Scratch of one worker.
struct G4Scratch {
    G4Frame frame;
    std::vector<BinLanes<1>> bins1;
    std::vector<BinLanes<2>> bins2;
    std::vector<BinLanes<3>> bins3;
    std::vector<BinLanes<4>> bins4;
    std::vector<std::uint8_t> mobile;     // n_sel x W lane bytes
    std::vector<std::int64_t> both, one;  // nbins x W
    std::vector<std::int64_t> hist;       // nbins
};

// A lag of an origin: its index and the number of rows holding its later frame.
struct OriginLag {
    std::int32_t j;
    std::int64_t weight;
};

// Adds the lags of origin t0 (at most kMaxLanes) to the sums.
template <class F>
void add_origin_lags(const MobilityInput<F> &in, const G4Context &c, std::int64_t t0,
                     const OriginLag *lanes_of, std::int32_t lanes, G4Scratch &sc, G4PairSums &sums) {
    const std::int32_t n_sel = in.n_sel, nbins = c.nbins;
    const int nv = (lanes + kLaneBytes - 1) / kLaneBytes;
    const std::int64_t W = static_cast<std::int64_t>(nv) * kLaneBytes;
    assign_zeroed(sc.mobile, static_cast<std::size_t>(n_sel * W), "g4 mobility lanes");
    for (std::int32_t l = 0; l < lanes; ++l) {
        const auto [j, w] = lanes_of[l];
        const std::int64_t M = mobile_flags(in, t0, t0 + in.lags[j], 0, n_sel, sc.mobile.data() + l, W);
        sums.samples[static_cast<std::size_t>(j)] += w;
        sums.mobile[static_cast<std::size_t>(j)] += w * M;
    }
    assign_zeroed(sc.both, static_cast<std::size_t>(nbins * W), "g4 lane sums");
    assign_zeroed(sc.one, static_cast<std::size_t>(nbins * W), "g4 lane sums");
    assign_zeroed(sc.hist, static_cast<std::size_t>(nbins), "g4 lane sums");
    std::int64_t *both = sc.both.data(), *one = sc.one.data(), *hist = sc.hist.data();
    switch (nv) {
        case 1: origin_pair_lanes<1>(sc.frame, c, sc.mobile.data(), sc.bins1, both, one, hist); break;
        case 2: origin_pair_lanes<2>(sc.frame, c, sc.mobile.data(), sc.bins2, both, one, hist); break;
        case 3: origin_pair_lanes<3>(sc.frame, c, sc.mobile.data(), sc.bins3, both, one, hist); break;
        default: origin_pair_lanes<4>(sc.frame, c, sc.mobile.data(), sc.bins4, both, one, hist); break;
    }
    for (std::int32_t l = 0; l < lanes; ++l) {
        const auto [j, w] = lanes_of[l];
        const std::size_t row = static_cast<std::size_t>(j) * static_cast<std::size_t>(nbins);
        for (std::int32_t b = 0; b < nbins; ++b) {
            const std::int64_t mm = sc.both[static_cast<std::size_t>(b * W + l)];
            sums.mm[row + b] += w * mm;
            sums.ms[row + b] += w * (sc.one[static_cast<std::size_t>(b * W + l)] + 2 * mm);
            sums.P[row + b] += w * sc.hist[static_cast<std::size_t>(b)];
        }
    }
}

}  // namespace

void g4_row_norm(const std::int32_t *lags, std::int32_t K, std::int32_t n_sel, const G4Context &c, T1Range r,
                 G4RowNorm &acc) {
    const std::size_t nb = static_cast<std::size_t>(c.nbins);
    assign_zeroed(acc.ideal_norm, static_cast<std::size_t>(K) * nb, "g4 row norm");
    // Pair density of every origin the row meets, built when first needed.
    const std::int32_t t0_lo = std::max(0, r.begin - lags[K - 1]);
    std::vector<double> density(static_cast<std::size_t>(r.end - t0_lo), -1.0);
    const std::vector<double> &V = *c.shell;
    for (std::int32_t t1 = r.begin; t1 < r.end; ++t1) {
        const std::int32_t L = usable_lag_count(lags, K, t1);
        for (std::int32_t j = 0; j < L; ++j) {
            const std::int32_t t0 = t1 - lags[j];
            double &pd = density[static_cast<std::size_t>(t0 - t0_lo)];
            if (pd < 0.0) pd = make_g4_cell_geometry(c.cell + 9 * static_cast<std::int64_t>(t0), c.r_max, n_sel).pair_density;
            double *row = acc.ideal_norm.data() + static_cast<std::size_t>(j) * nb;
            for (std::size_t b = 0; b < nb; ++b) row[b] += pd * V[b];
        }
    }
}

void G4PairSums::resize(std::size_t K, std::size_t nbins) {
    assign_zeroed(mm, K * nbins, "g4 pair sums");
    assign_zeroed(ms, K * nbins, "g4 pair sums");
    assign_zeroed(P, K * nbins, "g4 pair sums");
    assign_zeroed(samples, K, "g4 pair sums");
    assign_zeroed(mobile, K, "g4 pair sums");
}

void G4PairSums::add(const G4PairSums &o) {
    for (std::size_t i = 0; i < mm.size(); ++i) {
        mm[i] += o.mm[i];
        ms[i] += o.ms[i];
        P[i] += o.P[i];
    }
    for (std::size_t j = 0; j < samples.size(); ++j) {
        samples[j] += o.samples[j];
        mobile[j] += o.mobile[j];
    }
}

template <class F>
G4PairSums g4_pair_sums(const MobilityInput<F> &in, const F *pos, const G4Context &c, const std::int32_t *rows,
                        std::int32_t S, std::int32_t n_workers) {
    const std::int32_t T = in.T;
    // Rows holding each later frame.
    std::vector<std::int64_t> weight = zeroed_buffer<std::int64_t>(static_cast<std::size_t>(T) + 1, "g4 row weights");
    for (std::int32_t s = 0; s < S; ++s) {
        const T1Range r = t1_row(rows, s, T);
        if (r.empty()) continue;
        ++weight[static_cast<std::size_t>(r.begin)];
        --weight[static_cast<std::size_t>(r.end)];
    }
    for (std::int32_t t = 0; t < T; ++t) weight[static_cast<std::size_t>(t) + 1] += weight[static_cast<std::size_t>(t)];

    const std::size_t K = static_cast<std::size_t>(in.K), nb = static_cast<std::size_t>(c.nbins);
    const std::size_t n_os = os_threads_for(static_cast<std::size_t>(std::max(n_workers, 1)));
    std::vector<G4PairSums> partial(n_os);
    std::atomic<std::int64_t> next_origin{0};  // origins go to whichever worker is free
    run_workers(n_os, [&](std::size_t i) {
        G4PairSums &sums = partial[i];
        sums.resize(K, nb);
        G4Scratch sc;
        std::vector<OriginLag> lanes;
        for (std::int64_t t0 = next_origin++; t0 < T; t0 = next_origin++) {
            lanes.clear();
            for (std::int32_t j = 0; j < in.K && t0 + in.lags[j] < T; ++j) {
                const std::int64_t w = weight[static_cast<std::size_t>(t0 + in.lags[j])];
                if (w > 0) lanes.push_back({j, w});
            }
            if (lanes.empty()) continue;
            const G4CellPart part = c.cell_static ? c.static_part
                                                  : make_g4_cell_geometry(c.cell + 9 * t0, c.r_max, in.n_sel);
            build_g4_frame(sc.frame, pos + t0 * in.n_sel * 3, in.n_sel, part, c.r_max, *c.bins);
            for (std::size_t l0 = 0; l0 < lanes.size(); l0 += kMaxLanes)
                add_origin_lags(in, c, t0, lanes.data() + l0,
                                static_cast<std::int32_t>(std::min<std::size_t>(kMaxLanes, lanes.size() - l0)), sc,
                                sums);
        }
    });
    for (std::size_t i = 1; i < n_os; ++i) partial[0].add(partial[i]);
    return std::move(partial[0]);
}

template G4PairSums g4_pair_sums<float>(const MobilityInput<float> &, const float *, const G4Context &,
                                        const std::int32_t *, std::int32_t, std::int32_t);
template G4PairSums g4_pair_sums<double>(const MobilityInput<double> &, const double *, const G4Context &,
                                         const std::int32_t *, std::int32_t, std::int32_t);

void g4_finals(const G4PairSums &sums, std::int32_t K, std::int32_t n_sel, const G4Context &c, const G4Results &out) {
    const std::size_t nb = static_cast<std::size_t>(c.nbins);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t k = 0; k < static_cast<std::size_t>(K); ++k) {
        out.count[k] = sums.samples[k];
        for (std::size_t b = 0; b < nb; ++b) out.P[k * nb + b] = sums.P[k * nb + b];
        if (sums.samples[k] <= 0) {
            out.phi[k] = nan;
            out.phi_var[k] = nan;
            continue;
        }
        const double cd = static_cast<double>(sums.samples[k]);
        const double phi = static_cast<double>(sums.mobile[k]) / (static_cast<double>(n_sel) * cd);
        out.phi[k] = phi;
        out.phi_var[k] = (1.0 - phi) * phi;
        const double phi2 = phi * phi;
        for (std::size_t b = 0; b < nb; ++b) {
            const std::size_t i = k * nb + b;
            out.A[i] = static_cast<double>(sums.P[i]) * phi2 +
                       (static_cast<double>(sums.ms[i]) * (-phi) + static_cast<double>(sums.mm[i]));
        }
        if (c.cell_static)
            for (std::size_t b = 0; b < nb; ++b) out.B[k * nb + b] = (c.static_part.pair_density * cd) * (*c.shell)[b];
    }
}

}  // namespace velmora::tetrad
