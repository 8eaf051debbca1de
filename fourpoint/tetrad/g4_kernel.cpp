#include "fourpoint/tetrad/g4_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "common/errors.hpp"
#include "common/memory_budget.hpp"
#include "common/simd.hpp"
#include "common/work.hpp"

namespace velmora::tetrad {

namespace {

// Lags whose mobility flags ride together on one walk over an origin's pairs.
constexpr std::int32_t kLaneBytes = 16;
constexpr std::int32_t kMaxLanes = 4 * kLaneBytes;

// The flags of kLaneBytes lags, one byte each.
using FlagLanes = Lanes<std::uint8_t, kLaneBytes>;

// A lag of an origin: its index and the number of rows holding its later frame.
struct OriginLag {
    std::int32_t j;
    std::int64_t weight;
};

// Scratch of one worker. The byte lanes hold, per bin, NV vectors of 16 lanes (one
// lane per lag of the walk) counting the pairs with both flags set, then NV with
// exactly one set, at a stride of 2 NV vectors per bin (NV of the walk, at most
// lane_vectors); `adds` counts the pairs of each bin since its last flush. Every
// walk flushes every bin it touched, so the lanes are zero between walks.
struct G4Scratch {
    G4Frame frame;
    std::vector<FlagLanes> lanes;      // nbins x 2 lane_vectors
    std::vector<std::int32_t> adds;  // nbins
    std::vector<std::uint8_t> mobile;  // n_sel x W lane bytes
    std::vector<OriginLag> lags;       // the lags of the current origin
};

// Vectors of 16 lanes a walk of K lags needs at most.
std::int32_t lane_vectors(std::int32_t K) { return (std::min(K, kMaxLanes) + kLaneBytes - 1) / kLaneBytes; }

// Walks every pair of the origin frame once and adds, per lane l (lag lag_of[l].j
// of weight w) and bin b, w times the pairs with both flags set to sums.mm, w times
// the sum of the pairs' two flags to sums.ms and w times the pairs to sums.P; the
// byte lanes of a bin are flushed into them before a byte can overflow.
template <int NV>
void origin_pair_lanes(G4Scratch &sc, const G4Context &c, const OriginLag *lag_of, std::int32_t n_lanes,
                       G4PairSums &sums) {
    constexpr std::int64_t W = static_cast<std::int64_t>(NV) * kLaneBytes;
    const std::uint8_t *m = sc.mobile.data();
    FlagLanes *lanes = sc.lanes.data();
    std::int32_t *adds = sc.adds.data();
    const auto nb = static_cast<std::size_t>(c.nbins);
    const auto flush = [&](std::int32_t b) {
        FlagLanes *both = lanes + 2 * NV * static_cast<std::int64_t>(b);
        FlagLanes *one = both + NV;
        const std::int64_t pairs = adds[b];
        for (std::int32_t l = 0; l < n_lanes; ++l) {
            const auto [j, w] = lag_of[l];
            const std::size_t i = static_cast<std::size_t>(j) * nb + static_cast<std::size_t>(b);
            const std::int64_t mm = both[l / kLaneBytes][l % kLaneBytes];
            sums.mm[i] += w * mm;
            sums.ms[i] += w * (one[l / kLaneBytes][l % kLaneBytes] + 2 * mm);
            sums.P[i] += w * pairs;
        }
        for (int v = 0; v < NV; ++v) {
            both[v] = FlagLanes{};
            one[v] = FlagLanes{};
        }
        adds[b] = 0;
    };
    auto emit = [&](const std::int32_t *i, const std::int32_t *j, const std::int32_t *bin, std::int32_t h) {
        // In registers: a store of byte lanes may alias any object, the captured
        // pointers included, which would be read again after every pair.
        FlagLanes *const lane0 = lanes;
        std::int32_t *const add0 = adds;
        const std::uint8_t *const m0 = m;
        for (std::int32_t t = 0; t < h; ++t) {
            const std::int32_t b = bin[t];
            FlagLanes *both = lane0 + 2 * NV * static_cast<std::int64_t>(b);
            const std::uint8_t *mi = m0 + i[t] * W;
            const std::uint8_t *mj = m0 + j[t] * W;
            for (int v = 0; v < NV; ++v) {
                const FlagLanes u = load_lanes<kLaneBytes>(mi + kLaneBytes * v);
                const FlagLanes w = load_lanes<kLaneBytes>(mj + kLaneBytes * v);
                both[v] += u & w;
                both[NV + v] += u ^ w;
            }
            if (++add0[b] == 255) flush(b);
        }
    };
    G4Frame &f = sc.frame;
    const double *x[3] = {f.frac[0].data(), f.frac[1].data(), f.frac[2].data()};
    f.pairs.visit(x, static_cast<std::int32_t>(f.frac[0].size()), PairFilter::Lower, emit);
    for (std::int32_t b = 0; b < c.nbins; ++b)
        if (adds[b] != 0) flush(b);
}

// Adds the lags of origin t0 (at most kMaxLanes) to the sums.
template <class F>
void add_origin_lags(const MobilityInput<F> &in, const G4Context &c, std::int64_t t0, const OriginLag *lag_of,
                     std::int32_t n_lanes, G4Scratch &sc, G4PairSums &sums) {
    const std::int32_t n_sel = in.n_sel;
    const int nv = (n_lanes + kLaneBytes - 1) / kLaneBytes;
    const std::int64_t W = static_cast<std::int64_t>(nv) * kLaneBytes;
    assign_zeroed(sc.mobile, static_cast<std::size_t>(n_sel * W), "g4 mobility lanes");
    for (std::int32_t l = 0; l < n_lanes; ++l) {
        const auto [j, w] = lag_of[l];
        const std::int64_t M = mobile_flags(in, t0, t0 + in.lags[j], 0, n_sel, sc.mobile.data() + l, W);
        sums.samples[static_cast<std::size_t>(j)] += w;
        sums.mobile[static_cast<std::size_t>(j)] += w * M;
    }
    switch (nv) {
        case 1: origin_pair_lanes<1>(sc, c, lag_of, n_lanes, sums); break;
        case 2: origin_pair_lanes<2>(sc, c, lag_of, n_lanes, sums); break;
        case 3: origin_pair_lanes<3>(sc, c, lag_of, n_lanes, sums); break;
        default: origin_pair_lanes<4>(sc, c, lag_of, n_lanes, sums); break;
    }
}

}  // namespace

void g4_row_norm(const std::int32_t *lags, std::int32_t K, std::int32_t n_sel, const G4Context &c, T1Range r,
                 G4RowNorm &acc) {
    const std::size_t nb = static_cast<std::size_t>(c.nbins);
    assign_zeroed(acc.ideal_norm, static_cast<std::size_t>(K) * nb, "g4 row norm");
    // Pair density of every origin the row meets, built when first needed.
    const std::int32_t t0_lo = std::max(0, r.begin - lags[K - 1]);
    std::vector<double> density = zeroed_buffer<double>(static_cast<std::size_t>(r.end - t0_lo), "g4 row norm");
    std::fill(density.begin(), density.end(), -1.0);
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
                        std::int32_t S, std::size_t workers) {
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
    // As many workers as their sums and lanes fit in the scratch budget.
    const auto nv = static_cast<std::size_t>(lane_vectors(in.K));
    const std::size_t per_worker = (3 * K * nb + 2 * K) * sizeof(std::int64_t) +
                                   nb * (2 * nv * sizeof(FlagLanes) + sizeof(std::int32_t)) +
                                   static_cast<std::size_t>(in.n_sel) * nv * kLaneBytes;
    const std::size_t n_os = copies_within(os_threads_for(workers),
                                           per_worker, scratch_budget((3 * K * nb + 3 * K) * sizeof(double)));
    // The origins are the units, handed to whichever thread is free; a thread's
    // sums and scratch are made at its first origin, and a thread that fails
    // stores the error in its slot and takes no more origins.
    std::vector<G4PairSums> partial(n_os);
    std::vector<std::unique_ptr<G4Scratch>> scratch(n_os);
    std::vector<unsigned char> stopped = zeroed_buffer<unsigned char>(n_os, "g4 worker flags");
    ThreadErrorSlots slots(n_os);
    run_units(static_cast<std::size_t>(T), n_os, [&](std::size_t origin, std::size_t t) {
        if (stopped[t]) return;
        stopped[t] = !slots.capture(t, [&] {
            if (!scratch[t]) {
                partial[t].resize(K, nb);
                std::unique_ptr<G4Scratch> sc = make_named<G4Scratch>("g4 worker scratch");
                assign_zeroed(sc->lanes, nb * 2 * nv, "g4 mobility lanes");
                assign_zeroed(sc->adds, nb, "g4 mobility lanes");
                reserve_named(sc->lags, K, "g4 origin lags");
                scratch[t] = std::move(sc);
            }
            G4Scratch &sc = *scratch[t];
            const auto t0 = static_cast<std::int64_t>(origin);
            std::vector<OriginLag> &lags = sc.lags;
            lags.clear();
            for (std::int32_t j = 0; j < in.K && t0 + in.lags[j] < T; ++j) {
                const std::int64_t w = weight[static_cast<std::size_t>(t0 + in.lags[j])];
                if (w > 0) lags.push_back({j, w});
            }
            if (lags.empty()) return;
            const G4CellPart part = c.cell_static ? c.static_part
                                                  : make_g4_cell_geometry(c.cell + 9 * t0, c.r_max, in.n_sel);
            build_g4_frame(sc.frame, pos + t0 * in.n_sel * 3, in.n_sel, part, c.r_max, *c.bins);
            for (std::size_t l0 = 0; l0 < lags.size(); l0 += kMaxLanes)
                add_origin_lags(in, c, t0, lags.data() + l0,
                                static_cast<std::int32_t>(std::min<std::size_t>(kMaxLanes, lags.size() - l0)), sc,
                                partial[t]);
        });
    });
    slots.rethrow_first();
    // Whole numbers: the threads' sums in any order.
    std::size_t first = 0;
    while (first + 1 < n_os && !scratch[first]) ++first;
    if (!scratch[first]) partial[first].resize(K, nb);
    for (std::size_t i = first + 1; i < n_os; ++i)
        if (scratch[i]) partial[first].add(partial[i]);
    return std::move(partial[first]);
}

template G4PairSums g4_pair_sums<float>(const MobilityInput<float> &, const float *, const G4Context &,
                                        const std::int32_t *, std::int32_t, std::size_t);
template G4PairSums g4_pair_sums<double>(const MobilityInput<double> &, const double *, const G4Context &,
                                         const std::int32_t *, std::int32_t, std::size_t);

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

template <class F>
void g4_results(const MobilityInput<F> &in, const F *pos, const G4Context &c, const std::int32_t *slices,
                std::int32_t S, std::size_t row_workers, std::size_t pair_workers, const G4Results &out) {
    const std::int32_t n_sel = in.n_sel;
    if (!c.cell_static) {
        // Row by row: the cell parts in sample order (the errors) and the ideal-gas norm.
        const std::size_t cells = static_cast<std::size_t>(in.K) * static_cast<std::size_t>(c.nbins);
        fold_t1_rows<G4RowNorm>(
            row_workers, slices, S, in.T,
            [&](T1Range r, G4RowNorm &acc) { g4_row_norm(in.lags, in.K, n_sel, c, r, acc); },
            [&](const G4RowNorm &acc) {
                for (std::size_t i = 0; i < cells; ++i) out.B[i] += acc.ideal_norm[i];
            },
            copies_within(kFoldWindow * hardware_threads(), cells * sizeof(double),
                          scratch_budget((3 * cells + 3 * static_cast<std::size_t>(in.K)) * sizeof(double))));
    }
    // Whole-number sums: the origins go to every thread asked for, however few the rows.
    const G4PairSums sums = g4_pair_sums(in, pos, c, slices, S, pair_workers);
    g4_finals(sums, in.K, n_sel, c, out);
}

template void g4_results<float>(const MobilityInput<float> &, const float *, const G4Context &, const std::int32_t *,
                                std::int32_t, std::size_t, std::size_t, const G4Results &);
template void g4_results<double>(const MobilityInput<double> &, const double *, const G4Context &,
                                 const std::int32_t *, std::int32_t, std::size_t, std::size_t, const G4Results &);

}  // namespace velmora::tetrad
