#include "pairs/pairhist/rdf_frames.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__GNUC__) && defined(__x86_64__)
#define VELMORA_RDF_WIDE_CLONE 1
#endif

namespace velmora::pairhist {

RdfGeometry rdf_geometry(const double *H, const ModeSpec &mode, double R, bool static_cell, double &measure) {
    RdfGeometry g;
    g.dims = mode.dims;
    if (mode.dims == 3) {
        const CellMetric3 M = cell_metric3(H, mode.axis);
        measure = subspace_measure(H, mode);  // |det H|: 0 exactly when det H is, NaN with it
        if (static_cell && !(measure > 0.0)) throw std::runtime_error("vol<=0 in cell_static.");
        g.regime = select_image_regime_3d(M, R, kLabelRdf);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) g.G[i][j] = M.G[i][j];
            g.rn[i] = M.rn[i];
            g.reach[static_cast<std::size_t>(i)] = axis_image_reach(M.rn[i], R);
        }
    } else if (mode.dims == 2) {
        const CellMetric2 M = plane_metric(H, mode.axis[0], mode.axis[1]);
        measure = subspace_measure(H, mode);
        if (static_cell && !(measure > 0.0)) throw std::runtime_error("area<=0 in cell_static.");
        g.regime = select_image_regime_2d(M, R, kLabelRdf);
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) g.G[i][j] = M.G[i][j];
            g.rn[i] = M.rn[i];
            g.reach[static_cast<std::size_t>(i)] = axis_image_reach(M.rn[i], R);
        }
    } else {
        const CellMetric1 M = line_metric(H, mode.axis[0]);
        measure = std::sqrt(M.g);
        g.regime = select_image_regime_1d(M, R, kLabelRdf);
        g.G[0][0] = M.g;
        g.rn[0] = M.rn;
        g.reach[0] = axis_image_reach(M.rn, R);
    }
    return g;
}

namespace {

// Bin of a squared distance d2: floor(sqrt(d2) / dr), counted when 0 <= d2 < R^2 and
// the bin is below nbins. The bin is monotone in d2, so it is found from the exact
// thresholds tau[b] (the smallest d2 whose bin is at least b) through a coarse table,
// without a square root or a division per pair; the result is the same bin.
class BinLookup {
  public:
    BinLookup(double R, double dr, std::int32_t nbins) : dr_(dr) {
        const auto nb = static_cast<std::size_t>(nbins);
        tau_.resize(nb + 2);
        tau_[0] = 0.0;
        for (std::size_t b = 1; b <= nb; ++b) tau_[b] = threshold(static_cast<double>(b));
        tau_[nb + 1] = std::numeric_limits<double>::infinity();
        lim_ = std::min(R * R, tau_[nb]);
        const std::int64_t K = std::clamp<std::int64_t>(16 * static_cast<std::int64_t>(nbins), 1, 1 << 16);
        table_.resize(static_cast<std::size_t>(K));
        scale_ = (lim_ > 0.0 && std::isfinite(lim_)) ? static_cast<double>(K) / lim_ : 0.0;
        // Entry k starts at the bin of the lower end of entry k - 1, never above the bin
        // of any d2 that maps to k; the lookup walks up from there.
        std::size_t b = 0;
        for (std::int64_t k = 0; k < K; ++k) {
            const double x = (k >= 1 && scale_ > 0.0) ? static_cast<double>(k - 1) / scale_ : 0.0;
            while (b + 1 < nb && tau_[b + 1] <= x) ++b;
            table_[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(b);
        }
        view_ = View{lim_, scale_, static_cast<double>(K - 1), table_.data(), tau_.data()};
    }

    // Plain values for the pair loops.
    struct View {
        double lim;                // counted: 0 <= d2 < lim
        double scale;              // table entry of d2: min(d2 * scale, kmax)
        double kmax;
        const std::int32_t *table;
        const double *tau;

        // Table entry of a counted d2.
        [[gnu::always_inline]] std::int32_t entry(double d2) const { return static_cast<std::int32_t>(std::min(d2 * scale, kmax)); }

        // Bin of an entry. Away from the first bins an entry holds at most one threshold,
        // so the first step is taken without a branch and the loop rarely runs.
        [[gnu::always_inline]] std::size_t bin(double v) const {
            auto b = static_cast<std::size_t>(table[entry(v)]);
            b += static_cast<std::size_t>(v >= tau[b + 1]);
            while (v >= tau[b + 1]) ++b;
            return b;
        }
    };

    const View &view() const { return view_; }

  private:
    bool at_least(double x, double b) const { return std::floor(std::sqrt(x) / dr_) >= b; }

    // Smallest non-negative double x with floor(sqrt(x) / dr) >= b.
    double threshold(double b) const {
        double x = (b * dr_) * (b * dr_);
        if (std::isfinite(x) && x > 0.0) {
            for (int step = 0; step < 64; ++step) {
                if (at_least(x, b)) {
                    const double prev = std::nextafter(x, 0.0);
                    if (!at_least(prev, b)) return x;
                    x = prev;
                } else {
                    x = std::nextafter(x, std::numeric_limits<double>::infinity());
                }
            }
        }
        // Bisection over the ordered bit patterns of the non-negative doubles.
        std::uint64_t lo = std::bit_cast<std::uint64_t>(0.0);
        std::uint64_t hi = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity());
        while (hi - lo > 1) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (at_least(std::bit_cast<double>(mid), b))
                hi = mid;
            else
                lo = mid;
        }
        return std::bit_cast<double>(hi);
    }

    double dr_;
    double lim_ = 0.0;
    double scale_ = 0.0;
    std::vector<double> tau_;
    std::vector<std::int32_t> table_;
    View view_{};
};

// Minimum image of a difference of two coordinates in [0, 1): d - rint(d), where
// rint(d) is 1, -1 or a zero (the sign of a zero d may differ, never its square).
// Written without branches so that the pair loops vectorise.
[[gnu::always_inline]] inline double min_image(double d) {
    return d - (static_cast<double>(d > 0.5) - static_cast<double>(d < -0.5));
}

// Quadratic forms d^T G d, evaluated as
//   3 axes: ((((G00 d0^2 + G11 d1^2) + G22 d2^2) + 2 d0 d1 G01) + 2 d0 d2 G02) + 2 d1 d2 G12
//   2 axes: (G00 d0^2 + 2 d0 d1 G01) + G11 d1^2
//   1 axis: g d0^2
// With a diagonal metric the cross terms are signed zeros that leave the sum unchanged.
struct Metric {
    double g00, g11, g22, g01, g02, g12;
};

template <int D, bool Diagonal>
[[gnu::always_inline]] inline double form(const Metric &m, double d0, double d1, double d2) {
    if constexpr (D == 3) {
        if constexpr (Diagonal) {
            return (m.g00 * (d0 * d0) + m.g11 * (d1 * d1)) + m.g22 * (d2 * d2);
        } else {
            return ((((m.g00 * (d0 * d0) + m.g11 * (d1 * d1)) + m.g22 * (d2 * d2)) + ((2.0 * d0) * d1) * m.g01) +
                    ((2.0 * d0) * d2) * m.g02) +
                   ((2.0 * d1) * d2) * m.g12;
        }
    } else if constexpr (D == 2) {
        (void)d2;
        if constexpr (Diagonal)
            return m.g00 * (d0 * d0) + m.g11 * (d1 * d1);
        else
            return (m.g00 * (d0 * d0) + ((2.0 * d0) * d1) * m.g01) + m.g11 * (d1 * d1);
    } else {
        (void)d1;
        (void)d2;
        return m.g00 * (d0 * d0);
    }
}

// Image search: minimum of the form over the shifts |n_k| <= reach_k, from 1e300.
template <int D>
double image_search(const Metric &m, const std::array<std::int32_t, 3> &reach, double d0, double d1, double d2) {
    double best = 1e300;
    const std::int64_t r0 = reach[0];
    const std::int64_t r1 = D >= 2 ? reach[1] : 0;
    const std::int64_t r2 = D >= 3 ? reach[2] : 0;
    for (std::int64_t n0 = -r0; n0 <= r0; ++n0) {
        const double e0 = d0 - static_cast<double>(n0);
        for (std::int64_t n1 = -r1; n1 <= r1; ++n1) {
            const double e1 = d1 - static_cast<double>(n1);
            for (std::int64_t n2 = -r2; n2 <= r2; ++n2) {
                const double e2 = d2 - static_cast<double>(n2);
                const double v = form<D, false>(m, e0, e1, e2);
                if (v < best) best = v;
            }
        }
    }
    return best;
}

// Coordinates of one group along the subspace positions, structure of arrays.
struct Coords {
    std::vector<double> x[3];
    std::vector<std::int64_t> id;  // original atom index (sorted copies)

    void resize(int dims, std::int64_t n, bool with_id) {
        for (int k = 0; k < dims; ++k) x[k].resize(static_cast<std::size_t>(n));
        if (with_id) id.resize(static_cast<std::size_t>(n));
    }
};

// Cells of one axis of the search grid: `count` cells, and the offsets of the cells
// searched around a cell with the lower bound of the fractional separation they imply.
struct AxisCells {
    std::int64_t count = 1;
    std::vector<std::int64_t> offset;
    std::vector<double> gap;
};

// A grid cell at least w / sub wide along an axis, searched `sub` cells to each side,
// covers every partner within a fractional separation w (any periodic image). When
// 2 sub + 1 cells or more would be listed, every cell is listed once instead.
AxisCells make_axis_cells(std::int64_t count, std::int64_t sub) {
    AxisCells a;
    a.count = std::max<std::int64_t>(count, 1);
    auto add = [&](std::int64_t o, std::int64_t dist) {
        a.offset.push_back(o);
        a.gap.push_back(static_cast<double>(std::max<std::int64_t>(dist - 1, 0)) / static_cast<double>(a.count));
    };
    if (2 * sub + 1 >= a.count) {
        for (std::int64_t o = 0; o < a.count; ++o) add(o, std::min(o, a.count - o));
    } else {
        for (std::int64_t o = -sub; o <= sub; ++o) add(o, o < 0 ? -o : o);
    }
    return a;
}

// A row of searched cells: offsets along positions 1 and 2, and the cells within
// distance m0 of the A cell along position 0.
struct Row {
    std::int64_t o1, o2, m0;
};

template <class F>
class FrameCounter {
  public:
    FrameCounter(const RdfInputs<F> &in, const BinLookup &bins) : in_(in), bins_(bins), dims_(in.mode.dims) {
#ifdef VELMORA_RDF_WIDE_CLONE
        wide_ = __builtin_cpu_supports("avx2");
#endif
        a_.resize(dims_, in.na, false);
        b_.resize(dims_, in.nb, false);
        scratch_.resize(static_cast<std::size_t>(std::max<std::int64_t>(in.nb, 1)));
    }

    void count_frame(std::int64_t t, const RdfGeometry &g, std::int64_t *hist) {
        load(t);
        geo_ = g;
        metric_ = Metric{g.G[0][0], g.G[1][1], g.G[2][2], g.G[0][1], g.G[0][2], g.G[1][2]};
        const bool diagonal =
            (dims_ == 3 && g.G[0][1] == 0.0 && g.G[0][2] == 0.0 && g.G[1][2] == 0.0) || (dims_ == 2 && g.G[0][1] == 0.0);
        const bool search = g.regime == ImageRegime::ImageSearch;
        bool use_grid = false;
        if (dims_ >= 2) {
            use_grid = true;
            for (int k = 0; k < dims_; ++k) use_grid = use_grid && g.reach[static_cast<std::size_t>(k)] < 2;
        }
        dispatch(use_grid, diagonal, search, hist);
    }

  private:
    void load(std::int64_t t) {
        const std::int64_t na = in_.na, nb = in_.nb;
        const F *pa = in_.posA + t * na * 3;
        const F *pb = in_.posB + t * nb * 3;
        for (int k = 0; k < dims_; ++k) {
            const std::int64_t ax = in_.mode.axis[static_cast<std::size_t>(k)];
            double *xa = a_.x[k].data();
            double *xb = b_.x[k].data();
            for (std::int64_t i = 0; i < na; ++i) xa[i] = wrap_fractional(static_cast<double>(pa[3 * i + ax]));
            for (std::int64_t j = 0; j < nb; ++j) xb[j] = wrap_fractional(static_cast<double>(pb[3 * j + ax]));
        }
        // With `same` and bitwise equal groups every unordered pair can be taken once,
        // from either side: the distance of (j, i) is that of (i, j).
        identical_ = in_.same && na == nb;
        for (int k = 0; k < dims_ && identical_; ++k)
            identical_ = std::memcmp(a_.x[k].data(), b_.x[k].data(), sizeof(double) * static_cast<std::size_t>(na)) == 0;
    }

    template <int D, bool Diagonal, bool Search>
    [[gnu::always_inline]] double distance_sq(double a0, double a1, double a2, double b0, double b1, double b2) const {
        double d0 = b0 - a0, d1 = 0.0, d2 = 0.0;
        if constexpr (D >= 2) d1 = b1 - a1;
        if constexpr (D >= 3) d2 = b2 - a2;
        if constexpr (Search) {
            return image_search<D>(metric_, geo_.reach, d0, d1, d2);
        } else {
            d0 = min_image(d0);
            if constexpr (D >= 2) d1 = min_image(d1);
            if constexpr (D >= 3) d2 = min_image(d2);
            return form<D, Diagonal>(metric_, d0, d1, d2);
        }
    }

    // Bins the pairs of A atom (a0, a1, a2) with B atoms q0 .. q1 - 1 of `b`; with Mask
    // only those whose original index is above `ai`. Compiled twice: for the baseline
    // instruction set and, where the processor has them, for 256-bit vectors (the same
    // IEEE operations in the same order, so the same values).
    template <int D, bool Diagonal, bool Search, bool Mask>
    void block(const Coords &b, std::int64_t q0, std::int64_t q1, const double *a, std::int64_t ai,
               std::int64_t *hist) {
#ifdef VELMORA_RDF_WIDE_CLONE
        if (wide_) return block_wide<D, Diagonal, Search, Mask>(b, q0, q1, a, ai, hist);
#endif
        block_body<D, Diagonal, Search, Mask>(b, q0, q1, a, ai, hist);
    }

#ifdef VELMORA_RDF_WIDE_CLONE
    template <int D, bool Diagonal, bool Search, bool Mask>
    [[gnu::target("avx2")]] void block_wide(const Coords &b, std::int64_t q0, std::int64_t q1, const double *a,
                                            std::int64_t ai, std::int64_t *hist) {
        block_body<D, Diagonal, Search, Mask>(b, q0, q1, a, ai, hist);
    }
#endif

    template <int D, bool Diagonal, bool Search, bool Mask>
    [[gnu::always_inline]] inline void block_body(const Coords &b, std::int64_t q0, std::int64_t q1, const double *a,
                                                  std::int64_t ai, std::int64_t *hist) {
        const std::int64_t n = q1 - q0;
        if (n <= 0) return;
        const double *b0 = b.x[0].data() + q0;
        const double *b1 = D >= 2 ? b.x[1].data() + q0 : b0;
        const double *b2 = D >= 3 ? b.x[2].data() + q0 : b0;
        double *s = scratch_.data();
        const double a0 = a[0], a1 = a[1], a2 = a[2];
        for (std::int64_t q = 0; q < n; ++q) s[q] = distance_sq<D, Diagonal, Search>(a0, a1, a2, b0[q], b1[q], b2[q]);
        // Keep the counted squared distances (branch-free compaction), then bin them.
        const BinLookup::View L = bins_.view();
        const std::int64_t *id = Mask ? b.id.data() + q0 : nullptr;
        std::int64_t m = 0;
        for (std::int64_t q = 0; q < n; ++q) {
            const double d2 = s[q];
            bool ok = (d2 >= 0.0) & (d2 < L.lim);
            if constexpr (Mask) ok = ok & (id[q] > ai);
            s[m] = d2;
            m += static_cast<std::int64_t>(ok);
        }
        for (std::int64_t q = 0; q < m; ++q) ++hist[L.bin(s[q])];
    }

    void dispatch(bool grid, bool diagonal, bool search, std::int64_t *hist) {
        if (dims_ == 3) {
            if (search) return run<3, false, true>(grid, hist);
            if (diagonal) return run<3, true, false>(grid, hist);
            return run<3, false, false>(grid, hist);
        }
        if (dims_ == 2) {
            if (search) return run<2, false, true>(grid, hist);
            if (diagonal) return run<2, true, false>(grid, hist);
            return run<2, false, false>(grid, hist);
        }
        if (search) return run<1, false, true>(false, hist);
        return run<1, false, false>(false, hist);
    }

    template <int D, bool Diagonal, bool Search>
    void run(bool grid, std::int64_t *hist) {
        if (grid)
            run_grid<D, Diagonal, Search>(hist);
        else
            run_all_pairs<D, Diagonal, Search>(hist);
    }

    template <int D, bool Diagonal, bool Search>
    void run_all_pairs(std::int64_t *hist) {
        const std::int64_t na = in_.na, nb = in_.nb;
        double a[3] = {0.0, 0.0, 0.0};
        for (std::int64_t i = 0; i < na; ++i) {
            for (int k = 0; k < D; ++k) a[k] = a_.x[k][static_cast<std::size_t>(i)];
            block<D, Diagonal, Search, false>(b_, in_.same ? i + 1 : 0, nb, a, i, hist);
        }
    }

    // Cell of a coordinate in [0, 1) (NaN in the first cell, rounding up in the last).
    static std::int64_t cell_of(double s, std::int64_t count) {
        const double x = s * static_cast<double>(count);
        if (!(x >= 0.0)) return 0;
        if (!(x < static_cast<double>(count))) return count - 1;
        return std::min(static_cast<std::int64_t>(x), count - 1);
    }

    // Sorts the atoms of `src` by grid cell into `dst` (with original indices) and
    // fills `start` with the first sorted position of every cell.
    void sort_into_cells(const Coords &src, std::int64_t n, Coords &dst, std::vector<std::int64_t> &start) {
        const std::int64_t ncell = axes_[0].count * axes_[1].count * axes_[2].count;
        start.assign(static_cast<std::size_t>(ncell + 1), 0);
        cell_id_.resize(static_cast<std::size_t>(n));
        for (std::int64_t j = 0; j < n; ++j) {
            std::int64_t c = 0;
            for (int k = dims_ - 1; k >= 0; --k)
                c = c * axes_[k].count + cell_of(src.x[k][static_cast<std::size_t>(j)], axes_[k].count);
            cell_id_[static_cast<std::size_t>(j)] = c;
            ++start[static_cast<std::size_t>(c + 1)];
        }
        for (std::int64_t c = 0; c < ncell; ++c) start[static_cast<std::size_t>(c + 1)] += start[static_cast<std::size_t>(c)];
        dst.resize(dims_, n, true);
        fill_.assign(start.begin(), start.end() - 1);
        for (std::int64_t j = 0; j < n; ++j) {
            const auto p = static_cast<std::size_t>(fill_[static_cast<std::size_t>(cell_id_[static_cast<std::size_t>(j)])]++);
            for (int k = 0; k < dims_; ++k) dst.x[k][p] = src.x[k][static_cast<std::size_t>(j)];
            dst.id[p] = j;
        }
    }

    // Grid over the subspace positions. Cells are at least w_k / sub wide, with
    // w_k = R rn_k the cut-off as a fraction of the plane spacing (plus a relative
    // margin against rounding), so every pair within R lies `sub` cells or fewer apart
    // along every position; cell pairs whose separation bound exceeds R are skipped.
    void build_grid() {
        const double R = in_.R;
        const double n_atoms = static_cast<double>(std::max(in_.na, in_.nb));
        double w[3] = {1.0, 1.0, 1.0};
        double w_prod = 1.0;
        for (int k = 0; k < dims_; ++k) {
            w[k] = R * geo_.rn[k] * (1.0 + 1e-9);
            w_prod *= std::min(w[k], 1.0);
        }
        // Finer cells (a larger `sub`) skip more of the cell pairs beyond R but hold fewer
        // atoms; about kAtomsPerCell atoms per cell balance the two.
        constexpr double kAtomsPerCell = 16.0;
        double sub_d = std::floor(std::pow(n_atoms * w_prod / kAtomsPerCell, 1.0 / dims_));
        if (!(sub_d >= 1.0)) sub_d = 1.0;
        const auto kSub = static_cast<std::int64_t>(std::min(sub_d, 6.0));
        std::int64_t count[3] = {1, 1, 1};
        double total = 1.0;
        for (int k = 0; k < dims_; ++k) {
            double c = static_cast<double>(kSub) / w[k];  // clamped before conversion
            if (!(c >= 1.0)) c = 1.0;
            c = std::min(c, 1048576.0);
            count[k] = static_cast<std::int64_t>(c);
            total *= static_cast<double>(count[k]);
        }
        // Fewer, wider cells keep the grid within the size of the groups.
        const double budget = std::max(1.0, 0.5 * static_cast<double>(std::max(in_.na, in_.nb)));
        if (total > budget) {
            const double f = std::pow(budget / total, 1.0 / dims_);
            for (int k = 0; k < dims_; ++k)
                count[k] = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(count[k]) * f));
        }
        for (int k = 0; k < 3; ++k) axes_[k] = make_axis_cells(k < dims_ ? count[k] : 1, k < dims_ ? kSub : 0);

        // Lower bound of the squared distance for per-axis fractional gaps: the sum of
        // G_kk gap_k^2 for a diagonal metric, else the largest (gap_k / rn_k)^2.
        const bool diagonal =
            (dims_ == 3 && geo_.G[0][1] == 0.0 && geo_.G[0][2] == 0.0 && geo_.G[1][2] == 0.0) ||
            (dims_ == 2 && geo_.G[0][1] == 0.0);
        const double bound = (R * R) * (1.0 + 1e-6);
        auto lower_bound_sq = [&](const double gap[3]) {
            double lb = 0.0;
            for (int k = 0; k < dims_; ++k) {
                if (diagonal)
                    lb += geo_.G[k][k] * (gap[k] * gap[k]);
                else
                    lb = std::max(lb, (gap[k] / geo_.rn[k]) * (gap[k] / geo_.rn[k]));
            }
            return lb;
        };
        // Rows of cells (fixed offsets along positions 1 and 2) with the largest cell
        // distance along position 0 that can still hold a pair within R; the bound grows
        // with that distance, so the searched cells of a row form one periodic interval.
        const std::int64_t n0 = axes_[0].count;
        const std::int64_t d0_max = (2 * kSub + 1 >= n0) ? n0 / 2 : kSub;
        rows_.clear();
        for (std::size_t i1 = 0; i1 < axes_[1].offset.size(); ++i1)
            for (std::size_t i2 = 0; i2 < axes_[2].offset.size(); ++i2) {
                std::int64_t m0 = -1;
                for (std::int64_t d0 = 0; d0 <= d0_max; ++d0) {
                    const double gap[3] = {static_cast<double>(std::max<std::int64_t>(d0 - 1, 0)) / static_cast<double>(n0),
                                           axes_[1].gap[i1], axes_[2].gap[i2]};
                    if (lower_bound_sq(gap) > bound) break;
                    m0 = d0;
                }
                if (m0 >= 0) rows_.push_back(Row{axes_[1].offset[i1], axes_[2].offset[i2], m0});
            }
    }

    template <int D, bool Diagonal, bool Search>
    void run_grid(std::int64_t *hist) {
        build_grid();
        sort_into_cells(b_, in_.nb, bs_, b_start_);
        const bool sym = identical_;
        const bool mask = in_.same && !sym;
        if (!sym) sort_into_cells(a_, in_.na, as_, a_start_);
        const Coords &A = sym ? bs_ : as_;
        const std::vector<std::int64_t> &a_start = sym ? b_start_ : a_start_;
        const std::int64_t n0 = axes_[0].count, n1 = axes_[1].count, n2 = axes_[2].count;
        const std::int64_t *bst = b_start_.data();
        double a[3] = {0.0, 0.0, 0.0};
        struct Run {
            std::int64_t x_lo, x_hi;  // cells x_lo .. x_hi of the row
        };
        for (std::int64_t z = 0; z < n2; ++z)
            for (std::int64_t y = 0; y < n1; ++y)
                for (std::int64_t x = 0; x < n0; ++x) {
                    const std::int64_t row_a = y + n1 * z;
                    const std::int64_t ca = x + n0 * row_a;
                    const std::int64_t pa0 = a_start[static_cast<std::size_t>(ca)];
                    const std::int64_t pa1 = a_start[static_cast<std::size_t>(ca + 1)];
                    if (pa0 == pa1) continue;
                    for (const Row &r : rows_) {
                        const std::int64_t cy = ((y + r.o1) % n1 + n1) % n1;
                        const std::int64_t cz = ((z + r.o2) % n2 + n2) % n2;
                        const std::int64_t row_b = cy + n1 * cz;
                        if (sym && row_b < row_a) continue;
                        Run runs[2];
                        int n_runs = 0;
                        if (2 * r.m0 + 1 >= n0) {
                            runs[n_runs++] = Run{0, n0 - 1};
                        } else {
                            const std::int64_t lo = x - r.m0, hi = x + r.m0;
                            if (lo < 0) {
                                runs[n_runs++] = Run{0, hi};
                                runs[n_runs++] = Run{lo + n0, n0 - 1};
                            } else if (hi >= n0) {
                                runs[n_runs++] = Run{0, hi - n0};
                                runs[n_runs++] = Run{lo, n0 - 1};
                            } else {
                                runs[n_runs++] = Run{lo, hi};
                            }
                        }
                        const std::int64_t base = n0 * row_b;
                        for (int u = 0; u < n_runs; ++u) {
                            std::int64_t x_lo = runs[u].x_lo;
                            const std::int64_t x_hi = runs[u].x_hi;
                            // Identical groups: each unordered pair once, from the lower cell,
                            // and within the A cell from the lower sorted position.
                            bool from_next = false;
                            if (sym && row_b == row_a) {
                                if (x_hi < x) continue;
                                if (x_lo <= x) {
                                    x_lo = x;
                                    from_next = true;
                                }
                            }
                            const std::int64_t pb0 = bst[base + x_lo];
                            const std::int64_t pb1 = bst[base + x_hi + 1];
                            if (pb0 == pb1) continue;
                            for (std::int64_t p = pa0; p < pa1; ++p) {
                                for (int k = 0; k < D; ++k) a[k] = A.x[k][static_cast<std::size_t>(p)];
                                const std::int64_t q0 = from_next ? p + 1 : pb0;
                                if (mask)
                                    block<D, Diagonal, Search, true>(bs_, q0, pb1, a, A.id[static_cast<std::size_t>(p)],
                                                                     hist);
                                else
                                    block<D, Diagonal, Search, false>(bs_, q0, pb1, a, 0, hist);
                            }
                        }
                    }
                }
    }

    const RdfInputs<F> &in_;
    const BinLookup &bins_;
    int dims_;
    bool identical_ = false;
    bool wide_ = false;  // the processor runs the 256-bit clone of the pair loops
    RdfGeometry geo_;
    Metric metric_{};
    Coords a_, b_;    // wrapped coordinates of the frame, atom order
    Coords as_, bs_;  // the same sorted by grid cell
    std::vector<std::int64_t> a_start_, b_start_, cell_id_, fill_;
    std::vector<double> scratch_;  // squared distances of one block
    AxisCells axes_[3];
    std::vector<Row> rows_;
};

}  // namespace

template <class F>
void rdf_accumulate(const RdfInputs<F> &in, const RdfGeometry *static_geom, std::int64_t first, std::int64_t n_frames,
                    std::int64_t stride, const std::vector<double> &shell, double npairs, double *denom,
                    std::int64_t *counts) {
    const BinLookup bins(in.R, in.dr, in.nbins);
    FrameCounter<F> counter(in, bins);
    const auto nbins = static_cast<std::size_t>(in.nbins);
    std::vector<std::int64_t> hist(nbins, 0);
    for (std::int64_t i = 0; i < n_frames; ++i) {
        const std::int64_t t = first + i * stride;
        RdfGeometry g;
        if (in.cell_static) {
            g = *static_geom;
        } else {
            const double *H = in.cell + 9 * t;
            const double m = subspace_measure(H, in.mode);
            if (!(m > 0.0)) continue;
            for (std::size_t b = 0; b < nbins; ++b) denom[b] += shell[b] * (npairs / m);
            double measure = 0.0;
            g = rdf_geometry(H, in.mode, in.R, false, measure);
        }
        counter.count_frame(t, g, hist.data());
    }
    for (std::size_t b = 0; b < nbins; ++b) counts[b] += hist[b];
}

template void rdf_accumulate<float>(const RdfInputs<float> &, const RdfGeometry *, std::int64_t, std::int64_t,
                                    std::int64_t, const std::vector<double> &, double, double *, std::int64_t *);
template void rdf_accumulate<double>(const RdfInputs<double> &, const RdfGeometry *, std::int64_t, std::int64_t,
                                     std::int64_t, const std::vector<double> &, double, double *, std::int64_t *);

}  // namespace velmora::pairhist
