#include "pairs/pair_search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/cell.hpp"
#include "common/chunks.hpp"
#include "common/errors.hpp"
#include "common/scratch.hpp"
#include "common/work.hpp"
#include "pairs/distance_kernels.hpp"
#include "pairs/lattice_reduction.hpp"

namespace velmora {

namespace {

using distance_kernels::CompactFn;
using distance_kernels::Forms;
using distance_kernels::HitBuffer;
using distance_kernels::kernels_at;
using distance_kernels::KernelSet;
using distance_kernels::kHitCapacity;
using distance_kernels::SearchScratch;
using distance_kernels::Tile;
using distance_kernels::TileFn;

constexpr double kEps = 0x1p-53;            // unit roundoff of double
constexpr double kMaxCandidates = 65536.0;  // candidate image shifts per pair of the search

// Cells of one grid axis: `count` cells, and the offsets of the cells searched
// around a cell with the lower bound of the fractional separation they imply.
struct AxisCells {
    std::int64_t count = 1;
    std::vector<std::int64_t> offset{0};
    std::vector<double> gap{0.0};
};

// A grid cell at least w / sub wide along an axis, searched `sub` cells to each side,
// covers every partner within a fractional separation w (any periodic image). When
// 2 sub + 1 cells or more would be listed, every cell is listed once instead.
AxisCells make_axis_cells(std::int64_t count, std::int64_t sub) {
    AxisCells a;
    a.count = std::max<std::int64_t>(count, 1);
    a.offset.clear();
    a.gap.clear();
    auto add = [&](std::int64_t o, std::int64_t dist) {
        a.offset.push_back(o);
        a.gap.push_back(static_cast<double>(std::max<std::int64_t>(dist - 1, 0)) / static_cast<double>(a.count));
    };
    const std::int64_t listed = 2 * sub + 1 >= a.count ? a.count : 2 * sub + 1;
    reserve_named(a.offset, static_cast<std::size_t>(listed), "pair-search grid");
    reserve_named(a.gap, static_cast<std::size_t>(listed), "pair-search grid");
    if (2 * sub + 1 >= a.count) {
        for (std::int64_t o = 0; o < a.count; ++o) add(o, std::min(o, a.count - o));
    } else {
        for (std::int64_t o = -sub; o <= sub; ++o) add(o, o < 0 ? -o : o);
    }
    return a;
}

// A row of searched cells: offsets along axes 1 and 2, and how many cells on each
// side along axis 0 can still hold a partner.
struct Row {
    std::int64_t o1, o2, m0;
};

// One group's atoms sorted by grid cell: original coordinates, reduced ones (for the
// image search in a reduced basis), original indices and the first position of every cell.
struct Side {
    std::array<ScratchBuffer<double>, 3> x, y;
    ScratchBuffer<std::int32_t> id;
    ScratchBuffer<std::int64_t> start;
};

// Where the coordinates of a side come from: wrapped arrays (one per axis), or the
// caller's rows, wrapped as they are read.
struct Coords {
    const double *const *arrays = nullptr;
    const FrameRows *rows = nullptr;
};

// Atoms read from rows at a time (their wrapped coordinates stay in cache).
constexpr std::int64_t kLoadBlock = 512;

// The B atoms of the cells one cell of A atoms meets, gathered into one run.
struct Gathered {
    std::array<std::vector<double>, 3> x, y;
    std::vector<std::int32_t> id;
};

// Cell of a reduced coordinate in [0, 1] (NaN in the first cell, 1 in the last).
std::int64_t cell_of(double s, std::int64_t count) {
    const double x = s * static_cast<double>(count);
    if (!(x >= 0.0)) return 0;
    if (!(x < static_cast<double>(count))) return count - 1;
    return std::min(static_cast<std::int64_t>(x), count - 1);
}

// Scratch of one thread of a traversal: the gathered run of B atoms, the counted
// pairs waiting for their bins, and the thread's copies of the histogram.
struct Lane {
    Gathered run;
    std::vector<std::int32_t> hit_i = zeroed_buffer<std::int32_t>(kHitCapacity, "pair-search hit buffer");
    std::vector<std::int32_t> hit_j = zeroed_buffer<std::int32_t>(kHitCapacity + 16, "pair-search hit buffer");
    std::vector<double> hit_d2 = zeroed_buffer<double>(kHitCapacity + 16, "pair-search hit buffer");
    std::vector<std::int32_t> hit_bin = zeroed_buffer<std::int32_t>(kHitCapacity, "pair-search hit buffer");
    std::vector<std::int64_t> copies;
    SearchScratch scratch{};
};

// What the flush of a counting lane needs: its bins and the histogram it adds to
// (its n_copies interleaved copies, or with one copy the caller's histogram).
struct CountLane {
    Lane *lane;
    const PairBins *bins;
    SimdLevel level;
    std::size_t nb, n_copies;
    std::int64_t weight;
    std::int64_t *target;
};

void flush_counts(HitBuffer &h) {
    const CountLane &c = *static_cast<const CountLane *>(h.ctx);
    const std::int32_t n = h.m;
    std::int32_t *bin = c.lane->hit_bin.data();
    c.bins->bins_of(h.d2, n, bin, c.level);
    std::int64_t *cp = c.target;
    if (c.n_copies == 4)
        for (std::int32_t t = 0; t < n; ++t)
            cp[static_cast<std::size_t>(t & 3) * c.nb + static_cast<std::size_t>(bin[t])] += c.weight;
    else
        for (std::int32_t t = 0; t < n; ++t) cp[bin[t]] += c.weight;
    h.m = 0;
}

// The diagonal of the inverse of the leading dims x dims block of the metric M
// (adjugate over determinant); false, with out zero, when the determinant (M_00 for
// one axis) is not positive and finite.
bool inverse_diagonal(const double (&M)[3][3], int dims, double (&out)[3]) {
    out[0] = out[1] = out[2] = 0.0;
    if (dims == 3) {
        const double det = det3_first_row(&M[0][0]);
        if (!(det > 0.0 && std::isfinite(det))) return false;
        double inv[3][3];
        adjugate_inverse3(&M[0][0], det, &inv[0][0]);
        for (int k = 0; k < 3; ++k) out[k] = inv[k][k];
    } else if (dims == 2) {
        const double det = M[0][0] * M[1][1] - M[0][1] * M[1][0];
        if (!(det > 0.0 && std::isfinite(det))) return false;
        out[0] = M[1][1] / det;
        out[1] = M[0][0] / det;
    } else {
        if (!(M[0][0] > 0.0 && std::isfinite(M[0][0]))) return false;
        out[0] = 1.0 / M[0][0];
    }
    return true;
}

}  // namespace

struct PairSearch::Impl {
    ImageForm form;
    SimdLevel level;
    const KernelSet &ks;

    // The frame.
    int D = 3;
    bool image_search = false;
    bool diagonal = false;
    LatticeReduction red;
    Forms forms{};
    const PairBins *bins = nullptr;
    double lim = 0.0;
    double rrn[3] = {0, 0, 0};  // reduced reciprocal norms
    double err[3] = {0, 0, 0};  // error bound of a reduced coordinate
    AxisCells axes[3];
    std::vector<Row> rows;
    std::int32_t nb = 0;
    Side b, a;
    ScratchBuffer<std::int32_t> part_fill;  // per sorting range and cell: next position

    // One lane per thread of a traversal (lane 0 for a search on one thread).
    std::vector<std::unique_ptr<Lane>> lanes;

    Impl(ImageForm f, SimdLevel l) : form(f), level(l), ks(kernels_at(l)) { add_lanes(1); }

    // At least n lanes.
    void add_lanes(std::size_t n) {
        reserve_named(lanes, n, "pair-search lanes");
        while (lanes.size() < n) lanes.push_back(make_named<Lane>("pair-search lane"));
    }

    // The frame: its forms, reduction, search radius, candidate shifts, grid and rows
    // (the steps below, in this order), then the B atoms sorted into the grid.
    void set_frame(const PairGeometry &g, double r, const PairBins &pb, const Coords &xb, std::int32_t n,
                   std::size_t threads);
    void set_forms(const PairGeometry &g, const PairBins &pb);
    void set_reduction(const double (&G)[3][3]);
    double search_radius(const double (&G)[3][3], double r) const;
    void set_candidates(double radius, double (&w)[3]);
    std::int64_t set_grid(const double (&w)[3], std::int32_t n);
    void set_rows(double radius, std::int64_t sub);
    // Coordinates of atoms [i0, i1): pointers to them (into buf when read from rows),
    // indexed by i - i0; i1 - i0 <= kLoadBlock.
    void block(const Coords &src, std::int64_t i0, std::int64_t i1, double (&buf)[3][kLoadBlock],
               const double *(&x)[3]) const;
    // fn(i, x, y, cell) for atoms [i0, i1): coordinates x, reduced ones y = U^-1 x
    // (x itself without a reduction) and the cell of y - floor(y).
    template <int Dn, class Fn>
    void each_atom(const Coords &src, std::int64_t i0, std::int64_t i1, Fn &&fn) const;
    template <class Fn>
    void each_atom(const Coords &src, std::int64_t i0, std::int64_t i1, Fn &&fn) const {
        if (D == 3)
            each_atom<3>(src, i0, i1, fn);
        else if (D == 2)
            each_atom<2>(src, i0, i1, fn);
        else
            each_atom<1>(src, i0, i1, fn);
    }
    void sort_side(const Coords &src, std::int32_t n, Side &side, std::size_t threads);
    bool same_as_b(const Coords &xa, std::int32_t na, std::size_t threads) const;
    void count(const Coords &xa, std::int32_t na, PairFilter filter, std::int64_t *hist, std::size_t threads);
    std::int64_t cell_count() const { return axes[0].count * axes[1].count * axes[2].count; }
    // Every counted pair of the A atoms in cells [c0, c1) with the frame's B atoms,
    // through h (not flushed): A is the sorted A side, or B itself with sym.
    void traverse(const Side &A, int mask, bool sym, std::int64_t c0, std::int64_t c1, Lane &lane, HitBuffer &h);
    void append_range(Lane &lane, std::int64_t q0, std::int64_t q1) const;
    // traverse over every cell on `threads` threads, lane t on thread t; make_hits(lane)
    // gives the hit buffer of a lane (flushed after each of its ranges of cells).
    template <class MakeHits>
    void traverse_all(const Side &A, int mask, bool sym, std::size_t threads, MakeHits &&make_hits);
    // hist += the counted pairs of A (sorted, or B itself with sym) on `threads` threads.
    void count_pairs(const Side &A, PairFilter filter, bool sym, std::size_t threads, std::int64_t *hist);
};

void PairSearch::Impl::set_frame(const PairGeometry &g, double r, const PairBins &pb, const Coords &xb,
                                 std::int32_t n, std::size_t threads) {
    nb = n;
    set_forms(g, pb);
    set_reduction(g.G);
    const double radius = search_radius(g.G, r);
    double w[3] = {1.0, 1.0, 1.0};
    set_candidates(radius, w);
    const std::int64_t sub = set_grid(w, n);
    set_rows(radius, sub);
    sort_side(xb, n, b, os_threads_for(threads));
}

// The forms of the frame (the metric entries, the regime and the reach box) and its bins.
void PairSearch::Impl::set_forms(const PairGeometry &g, const PairBins &pb) {
    D = g.dims;
    bins = &pb;
    lim = pb.limit();
    image_search = g.regime == ImageRegime::ImageSearch;
    const auto &G = g.G;
    forms.g00 = G[0][0];
    forms.g11 = D >= 2 ? G[1][1] : 0.0;
    forms.g22 = D >= 3 ? G[2][2] : 0.0;
    forms.g01 = D >= 2 ? G[0][1] : 0.0;
    forms.g02 = D >= 3 ? G[0][2] : 0.0;
    forms.g12 = D >= 3 ? G[1][2] : 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) forms.G[i][j] = (i < D && j < D) ? G[i][j] : 0.0;
    diagonal = forms.g01 == 0.0 && forms.g02 == 0.0 && forms.g12 == 0.0;
    forms.start = form == ImageForm::Full ? std::numeric_limits<double>::infinity() : 1e300;
    for (int k = 0; k < 3; ++k) forms.reach[k] = k < D ? static_cast<double>(g.reach[static_cast<std::size_t>(k)]) : 0.0;
}

// Reduced basis, its reciprocal norms and the rounding of reduced coordinates.
void PairSearch::Impl::set_reduction(const double (&G)[3][3]) {
    red = reduce_for_search(G, D);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) forms.U[i][j] = red.U[i][j];
    double Gri[3];
    const bool ok = inverse_diagonal(red.Gr, D, Gri);
    for (int k = 0; k < 3; ++k) {
        rrn[k] = 0.0;
        err[k] = 0.0;
        if (k >= D) continue;
        rrn[k] = ok ? std::sqrt(std::max(Gri[k], 0.0)) : std::numeric_limits<double>::infinity();
        if (!std::isfinite(rrn[k])) rrn[k] = std::numeric_limits<double>::infinity();
        if (!red.identity) {
            double s = 1.0;
            for (int l = 0; l < D; ++l) s += std::fabs(red.Uinv[k][l]);
            err[k] = 8.0 * kEps * s;
        }
    }
}

// The search radius: every shift beyond it has a value of at least r^2 however the
// distance formula rounds (by at most 16 eps S, with S the sum of |G_kl| |u_k| |u_l|).
// A shift of length rho has |u_k| <= min(rn_k rho, h_k), h_k = 1/2 with the minimum
// image and reach_k + 1 in the search (rn_k the accurate inverse plane spacing), so
// S(rho) / rho^2 does not grow with rho: a radius with radius^2 >= r^2 + 16 eps
// S(radius) serves every longer shift too. It is the limit of the increasing
// sequence below, or else the bound of the whole box.
double PairSearch::Impl::search_radius(const double (&G)[3][3], double r) const {
    const auto rounding = [&](double rho) {
        double S = 0.0;
        for (int k = 0; k < D; ++k)
            for (int l = 0; l < D; ++l) {
                const double hk = image_search ? forms.reach[k] + 1.0 : 0.5;
                const double hl = image_search ? forms.reach[l] + 1.0 : 0.5;
                const double uk = std::min(red.rn[k] * (1.0 + 1e-9) * rho, hk);
                const double ul = std::min(red.rn[l] * (1.0 + 1e-9) * rho, hl);
                S += std::fabs(G[k][l]) * uk * ul;
            }
        return 16.0 * kEps * S;
    };
    double radius_sq = r * r + rounding(std::numeric_limits<double>::max());
    if (image_search) {
        double rsq = r * r;
        for (int it = 0; it < 64; ++it) {
            const double next = r * r + rounding(std::sqrt(rsq) * (1.0 + 1e-9));
            if (next <= rsq) {
                radius_sq = std::min(radius_sq, rsq);
                break;
            }
            rsq = next * (1.0 + 1e-9);
        }
    }
    return std::sqrt(radius_sq * (1.0 + 1e-7));
}

// The fractional width w_k of the radius along each reduced axis, the candidate
// reduced shifts of the image search, and whether the reach box must be tested.
void PairSearch::Impl::set_candidates(double radius, double (&w)[3]) {
    for (int k = 0; k < D; ++k) {
        const double rho = radius * rrn[k] * (1.0 + 1e-7);
        w[k] = rho + 2.0 * err[k];
        if (image_search) {
            double mm = std::floor(0.5 + rho + 2.0 * err[k] + 1e-9);
            if (red.identity) mm = std::min(mm, forms.reach[k] + 1.0);
            if (!(mm >= 0.0)) mm = 0.0;
            forms.mmax[k] = static_cast<std::int32_t>(std::min(mm, 1073741823.0));
        }
    }
    for (int k = D; k < 3; ++k) forms.mmax[k] = 0;
    forms.single = image_search && forms.mmax[0] == 0 && forms.mmax[1] == 0 && forms.mmax[2] == 0;
    // A candidate whose value comes below r^2 has |u_k| <= rn_k |u| < rn_k radius, so
    // |n_k| < rn_k radius + 1: within the box when rn_k radius <= reach_k (rn_k the
    // inverse plane spacing of the given basis).
    forms.box = false;
    if (image_search)
        for (int k = 0; k < D; ++k)
            if (!(red.rn[k] * (1.0 + 1e-9) * radius <= forms.reach[k])) forms.box = true;
    // Candidates per pair: bounded, however ill-conditioned the cell.
    double candidates = 1.0;
    for (int k = 0; k < D; ++k) candidates *= 2.0 * static_cast<double>(forms.mmax[k]) + 1.0;
    if (image_search && !(candidates <= kMaxCandidates))
        throw std::invalid_argument(
            "Cell too ill-conditioned for the image search: the rounding of the distance formula in double "
            "precision spreads over more than 65536 candidate images per pair");
}

// Grid: cells at least w_k / sub wide. Finer cells (a larger sub) skip more of the cell
// pairs beyond the cut-off but hold fewer atoms; about 16 atoms per cell balance the two.
// Returns sub, the cells searched to each side.
std::int64_t PairSearch::Impl::set_grid(const double (&w)[3], std::int32_t n) {
    double w_prod = 1.0;
    for (int k = 0; k < D; ++k) w_prod *= std::min(w[k], 1.0);
    const double n_atoms = static_cast<double>(std::max(n, 1));
    double sub_d = std::floor(std::pow(n_atoms * w_prod / 16.0, 1.0 / D));
    if (!(sub_d >= 1.0)) sub_d = 1.0;
    const auto sub = static_cast<std::int64_t>(std::min(sub_d, 6.0));
    std::int64_t count[3] = {1, 1, 1};
    double total = 1.0;
    for (int k = 0; k < D; ++k) {
        double c = static_cast<double>(sub) / w[k];  // clamped before the conversion
        if (!(c >= 1.0)) c = 1.0;
        c = std::min(c, 1048576.0);
        count[k] = static_cast<std::int64_t>(c);
        total *= static_cast<double>(count[k]);
    }
    // Fewer, wider cells keep the grid within the size of the group.
    const double budget = std::max(1.0, 0.5 * n_atoms);
    if (total > budget) {
        const double f = std::pow(budget / total, 1.0 / D);
        for (int k = 0; k < D; ++k)
            count[k] = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(count[k]) * f));
    }
    for (int k = 0; k < 3; ++k) axes[k] = make_axis_cells(k < D ? count[k] : 1, k < D ? sub : 0);
    return sub;
}

// Rows of cells (offsets along axes 1 and 2) with the largest cell distance along
// axis 0 that can still hold a pair within the radius. The lower bound of a pair's
// length for per-axis fractional gaps is the sum of Gr_kk gap_k^2 for a diagonal
// reduced metric, else the largest (gap_k / rrn_k)^2.
void PairSearch::Impl::set_rows(double radius, std::int64_t sub) {
    const bool gr_diagonal = (D < 2 || red.Gr[0][1] == 0.0) && (D < 3 || (red.Gr[0][2] == 0.0 && red.Gr[1][2] == 0.0));
    const double bound = (radius * radius) * (1.0 + 1e-6);
    reserve_named(rows, axes[1].offset.size() * axes[2].offset.size(), "pair-search grid rows");
    auto lower_bound_sq = [&](const double gap[3]) {
        double lb = 0.0;
        for (int k = 0; k < D; ++k) {
            const double gk = std::max(gap[k] - 2.0 * err[k], 0.0);
            if (gr_diagonal)
                lb += red.Gr[k][k] * (gk * gk);
            else
                lb = std::max(lb, (gk / rrn[k]) * (gk / rrn[k]));
        }
        return lb;
    };
    const std::int64_t n0 = axes[0].count;
    const std::int64_t d0_max = (2 * sub + 1 >= n0) ? n0 / 2 : sub;
    rows.clear();
    for (std::size_t i1 = 0; i1 < axes[1].offset.size(); ++i1)
        for (std::size_t i2 = 0; i2 < axes[2].offset.size(); ++i2) {
            std::int64_t m0 = -1;
            for (std::int64_t d0 = 0; d0 <= d0_max; ++d0) {
                const double gap[3] = {static_cast<double>(std::max<std::int64_t>(d0 - 1, 0)) / static_cast<double>(n0),
                                       axes[1].gap[i1], axes[2].gap[i2]};
                if (lower_bound_sq(gap) > bound) break;
                m0 = d0;
            }
            if (m0 >= 0) rows.push_back(Row{axes[1].offset[i1], axes[2].offset[i2], m0});
        }
}

void PairSearch::Impl::block(const Coords &src, std::int64_t i0, std::int64_t i1, double (&buf)[3][kLoadBlock],
                             const double *(&x)[3]) const {
    for (int k = 0; k < 3; ++k) x[k] = nullptr;
    if (src.arrays) {
        for (int k = 0; k < D; ++k) x[k] = src.arrays[k] + i0;
        return;
    }
    double *out[3] = {buf[0], buf[1], buf[2]};
    const FrameRows &r = *src.rows;
    if (r.f32)
        ks.load_f32(r.f32, r.axis.data(), D, i0, i1, out);
    else
        ks.load_f64(r.f64, r.axis.data(), D, i0, i1, out);
    for (int k = 0; k < D; ++k) x[k] = buf[k];
}

template <int Dn, class Fn>
void PairSearch::Impl::each_atom(const Coords &src, std::int64_t i0, std::int64_t i1, Fn &&fn) const {
    const bool reduced = !red.identity;
    double buf[3][kLoadBlock];
    for (std::int64_t b0 = i0; b0 < i1; b0 += kLoadBlock) {
        const std::int64_t b1 = std::min(i1, b0 + kLoadBlock);
        const double *x[3];
        block(src, b0, b1, buf, x);
        for (std::int64_t i = b0; i < b1; ++i) {
            const auto t = static_cast<std::size_t>(i - b0);
            double xi[3] = {0, 0, 0}, yi[3] = {0, 0, 0}, wi[3] = {0, 0, 0};
            for (int k = 0; k < Dn; ++k) xi[k] = x[k][t];
            if (reduced) {
                for (int k = 0; k < Dn; ++k) {
                    double y = 0.0;
                    for (int l = 0; l < Dn; ++l) y += red.Uinv[k][l] * xi[l];
                    yi[k] = y;
                    wi[k] = y - std::floor(y);
                }
            } else {
                for (int k = 0; k < Dn; ++k) wi[k] = xi[k];
            }
            std::int64_t c = 0;
            for (int k = Dn - 1; k >= 0; --k) c = c * axes[k].count + cell_of(wi[k], axes[k].count);
            fn(static_cast<std::size_t>(i), xi, yi, static_cast<std::size_t>(c));
        }
    }
}

// Reduced coordinates and cells of n atoms, then a stable counting sort into `side`
// (by cell; atom order within a cell). With several threads each takes a range of
// the atoms and counts them per cell; a range's atoms of a cell are placed after
// those of the ranges before it, so the sorted side is the same for any thread count.
// The coordinates are read twice, in the counting pass and in the placing pass, the
// reduced ones and the cells computed again the same way: no per-atom copy is kept.
void PairSearch::Impl::sort_side(const Coords &src, std::int32_t n, Side &side, std::size_t threads) {
    const auto un = static_cast<std::size_t>(std::max(n, 0));
    const bool keep_y = !red.identity && image_search;
    const std::int64_t ncell = cell_count();
    const auto uc = static_cast<std::size_t>(ncell);
    side.start.resize(uc + 1, "pair-search cells");
    side.start[0] = 0;
    // Left uninitialised: the placing pass writes every entry.
    for (int k = 0; k < D; ++k) {
        side.x[k].resize(un, "pair-search coordinates");
        if (keep_y) side.y[k].resize(un, "pair-search coordinates");
    }
    side.id.resize(un, "pair-search coordinates");
    if (un == 0) {
        std::fill(side.start.begin(), side.start.end(), 0);
        return;
    }
    const ChunkPlan atoms = split_even_chunks(n, threads), cells = split_even_chunks(ncell, atoms.size());
    const std::size_t n_parts = atoms.size();
    part_fill.resize(n_parts * uc, "pair-search cells");

    // Atoms per range and cell.
    run_chunks(atoms, [&](std::int64_t i0, std::int64_t i1, std::size_t part) {
        std::int32_t *cnt = part_fill.data() + part * uc;
        std::fill(cnt, cnt + uc, 0);
        each_atom(src, i0, i1, [&](std::size_t, const double *, const double *, std::size_t c) { ++cnt[c]; });
    });
    // First position of every cell, then of every range's atoms within it.
    run_chunks(cells, [&](std::int64_t c0, std::int64_t c1, std::size_t) {
        for (auto c = static_cast<std::size_t>(c0); c < static_cast<std::size_t>(c1); ++c) {
            std::int64_t total = 0;
            for (std::size_t q = 0; q < n_parts; ++q) total += part_fill[q * uc + c];
            side.start[c + 1] = total;
        }
    });
    for (std::size_t c = 0; c < uc; ++c) side.start[c + 1] += side.start[c];
    run_chunks(cells, [&](std::int64_t c0, std::int64_t c1, std::size_t) {
        for (auto c = static_cast<std::size_t>(c0); c < static_cast<std::size_t>(c1); ++c) {
            auto pos = static_cast<std::int32_t>(side.start[c]);
            for (std::size_t q = 0; q < n_parts; ++q) {
                const std::int32_t k = part_fill[q * uc + c];
                part_fill[q * uc + c] = pos;
                pos += k;
            }
        }
    });
    run_chunks(atoms, [&](std::int64_t i0, std::int64_t i1, std::size_t part) {
        std::int32_t *fill = part_fill.data() + part * uc;
        each_atom(src, i0, i1, [&](std::size_t i, const double *x, const double *y, std::size_t c) {
            const auto p = static_cast<std::size_t>(fill[c]++);
            for (int k = 0; k < D; ++k) {
                side.x[k][p] = x[k];
                if (keep_y) side.y[k][p] = y[k];
            }
            side.id[p] = static_cast<std::int32_t>(i);
        });
    });
}

bool PairSearch::Impl::same_as_b(const Coords &xa, std::int32_t na, std::size_t threads) const {
    if (na != nb) return false;
    // Coordinate k of A atom i as the search would read it.
    const auto at = [&xa](int k, std::size_t i) {
        if (xa.arrays) return xa.arrays[k][i];
        const FrameRows &r = *xa.rows;
        const std::size_t c = 3 * i + static_cast<std::size_t>(r.axis[static_cast<std::size_t>(k)]);
        return wrap_fractional(r.f32 ? static_cast<double>(r.f32[c]) : r.f64[c]);
    };
    std::vector<unsigned char> same = zeroed_buffer<unsigned char>(std::max<std::size_t>(threads, 1), "pair-search flags");
    std::fill(same.begin(), same.end(), 1);
    run_chunks(split_even_chunks(nb, threads), [&](std::int64_t p0, std::int64_t p1, std::size_t part) {
        for (int k = 0; k < D; ++k)
            for (auto p = static_cast<std::size_t>(p0); p < static_cast<std::size_t>(p1); ++p)
                if (std::bit_cast<std::uint64_t>(at(k, static_cast<std::size_t>(b.id[p]))) !=
                    std::bit_cast<std::uint64_t>(b.x[k][p])) {
                    same[part] = 0;
                    return;
                }
    });
    return std::all_of(same.begin(), same.end(), [](unsigned char v) { return v != 0; });
}

// Appends the sorted B positions [q0, q1) to the lane's gathered run.
void PairSearch::Impl::append_range(Lane &lane, std::int64_t q0, std::int64_t q1) const {
    if (q1 <= q0) return;
    const bool reduced = !red.identity;
    Gathered &run = lane.run;
    constexpr const char *kWhat = "pair-search gathered run";
    for (int k = 0; k < D; ++k) {
        append_named(run.x[k], b.x[k].begin() + q0, b.x[k].begin() + q1, kWhat);
        if (reduced && image_search) append_named(run.y[k], b.y[k].begin() + q0, b.y[k].begin() + q1, kWhat);
    }
    append_named(run.id, b.id.begin() + q0, b.id.begin() + q1, kWhat);
}

void PairSearch::Impl::traverse(const Side &A, int mask, bool sym, std::int64_t c0, std::int64_t c1, Lane &lane,
                                HitBuffer &h) {
    // Only the image search reads reduced coordinates (the minimum image has one kernel).
    const bool reduced = !red.identity && image_search;
    const int kind = image_search ? (form == ImageForm::Full ? 2 : 3) : (diagonal ? 1 : 0);
    const TileFn tile = ks.tile[D - 1][kind][reduced ? 1 : 0][mask];
    const CompactFn compact = ks.compact[mask];
    const std::int64_t n0 = axes[0].count, n1 = axes[1].count, n2 = axes[2].count;
    const std::int64_t *bst = b.start.data();
    const std::int64_t *ast = A.start.data();
    Gathered &run = lane.run;
    struct Span {
        std::int64_t lo, hi;  // cells lo .. hi of a row
    };
    for (std::int64_t ca = c0; ca < c1; ++ca) {
        const std::int64_t pa0 = ast[ca], pa1 = ast[ca + 1];
        if (pa0 == pa1) continue;
        const std::int64_t x = ca % n0, row_a = ca / n0;
        const std::int64_t y = row_a % n1, z = row_a / n1;
        for (int k = 0; k < D; ++k) {
            run.x[k].clear();
            run.y[k].clear();
        }
        run.id.clear();
        // Same coordinates: the cell's own atoms first, each meeting the later ones.
        if (sym) append_range(lane, pa0, pa1);
        for (const Row &r : rows) {
            const std::int64_t cy = ((y + r.o1) % n1 + n1) % n1;
            const std::int64_t cz = ((z + r.o2) % n2 + n2) % n2;
            const std::int64_t row_b = cy + n1 * cz;
            // Same coordinates: each unordered pair of cells once, from the lower one.
            if (sym && row_b < row_a) continue;
            Span spans[2];
            int n_spans = 0;
            if (2 * r.m0 + 1 >= n0) {
                spans[n_spans++] = Span{0, n0 - 1};
            } else {
                const std::int64_t lo = x - r.m0, hi = x + r.m0;
                if (lo < 0) {
                    spans[n_spans++] = Span{0, hi};
                    spans[n_spans++] = Span{lo + n0, n0 - 1};
                } else if (hi >= n0) {
                    spans[n_spans++] = Span{0, hi - n0};
                    spans[n_spans++] = Span{lo, n0 - 1};
                } else {
                    spans[n_spans++] = Span{lo, hi};
                }
            }
            const std::int64_t base = n0 * row_b;
            for (int u = 0; u < n_spans; ++u) {
                std::int64_t x_lo = spans[u].lo;
                const std::int64_t x_hi = spans[u].hi;
                if (sym && row_b == row_a) {
                    if (x_hi < x) continue;
                    x_lo = std::max(x_lo, x + 1);  // the own cell is already in the run
                    if (x_lo > x_hi) continue;
                }
                append_range(lane, bst[base + x_lo], bst[base + x_hi + 1]);
            }
        }
        Tile t{};
        t.nb = static_cast<std::int32_t>(run.id.size());
        if (t.nb == 0) continue;
        for (int k = 0; k < 3; ++k) {
            const int kk = k < D ? k : 0;
            t.bx[k] = run.x[kk].data();
            t.by[k] = run.y[kk].data();
            t.ax[k] = A.x[kk].data() + pa0;
            t.ay[k] = reduced ? A.y[kk].data() + pa0 : nullptr;
        }
        t.bid = run.id.data();
        t.aid = A.id.data() + pa0;
        t.na = static_cast<std::int32_t>(pa1 - pa0);
        t.own_first = sym;
        tile(forms, t, lim, compact, h, lane.scratch);
    }
}

// Ranges of cells per thread of a traversal, handed out one at a time (cells differ
// in their atoms and, with the same coordinates, in the rows they search).
constexpr std::size_t kCellRangesPerThread = 32;

template <class MakeHits>
void PairSearch::Impl::traverse_all(const Side &A, int mask, bool sym, std::size_t threads, MakeHits &&make_hits) {
    const std::int64_t ncell = cell_count();
    if (threads <= 1) {
        HitBuffer h = make_hits(std::size_t{0});
        traverse(A, mask, sym, 0, ncell, *lanes[0], h);
        h.flush(h);
        return;
    }
    const ChunkPlan ranges = split_even_chunks(ncell, threads * kCellRangesPerThread);
    ThreadErrorSlots slots(threads);
    run_units(ranges.size(), threads, [&](std::size_t u, std::size_t t) {
        slots.capture(t, [&] {
            // On the thread's own stack: the fill count written at every block must not
            // share a cache line with another thread's.
            HitBuffer h = make_hits(t);
            traverse(A, mask, sym, ranges[u].begin, ranges[u].end, *lanes[t], h);
            h.flush(h);
        });
    });
    slots.rethrow_first();
}

PairSearch::PairSearch(ImageForm form, SimdLevel level) : impl_(make_named<Impl>("pair search", form, level)) {}

std::size_t pair_count_lane_bytes(std::int32_t nbins) {
    const auto nb = static_cast<std::size_t>(std::max(nbins, 0));
    return histogram_copies(nb) * nb * sizeof(std::int64_t);
}
PairSearch::~PairSearch() = default;

void PairSearch::set_frame(const PairGeometry &g, double r, const PairBins &bins, const double *const *xb,
                           std::int32_t nb, std::size_t threads) {
    impl_->set_frame(g, r, bins, Coords{xb, nullptr}, nb, threads);
}

void PairSearch::set_frame(const PairGeometry &g, double r, const PairBins &bins, const FrameRows &xb,
                           std::int32_t nb, std::size_t threads) {
    impl_->set_frame(g, r, bins, Coords{nullptr, &xb}, nb, threads);
}

void PairSearch::Impl::count_pairs(const Side &A, PairFilter filter, bool sym, std::size_t threads,
                                   std::int64_t *hist) {
    const int mask = sym || filter == PairFilter::All ? 0 : (filter == PairFilter::SkipSelf ? 1 : 2);
    const std::int64_t weight = sym && filter == PairFilter::SkipSelf ? 2 : 1;
    // Copies of the histogram per lane (histogram_copies); with one copy the first
    // lane counts straight into hist. Their whole-number counts add up exactly.
    const auto nbins = static_cast<std::size_t>(bins->rule().nbins);
    const std::size_t n_copies = histogram_copies(nbins);
    const std::size_t first_copied = n_copies == 1 ? 1 : 0;
    add_lanes(threads);
    std::vector<CountLane> counting = zeroed_buffer<CountLane>(threads, "pair-search counting lanes");
    for (std::size_t t = 0; t < threads; ++t) {
        std::int64_t *target = hist;
        if (t >= first_copied) {
            assign_zeroed(lanes[t]->copies, n_copies * nbins, "pair-search histogram copies");
            target = lanes[t]->copies.data();
        }
        counting[t] = CountLane{lanes[t].get(), bins, level, nbins, n_copies, weight, target};
    }
    traverse_all(A, mask, sym, threads, [&](std::size_t t) {
        return HitBuffer{nullptr, nullptr, lanes[t]->hit_d2.data(), 0, &flush_counts, &counting[t]};
    });
    for (std::size_t t = first_copied; t < threads; ++t) {
        const std::int64_t *cp = lanes[t]->copies.data();
        for (std::size_t c = 0; c < n_copies; ++c)
            for (std::size_t k = 0; k < nbins; ++k) hist[k] += cp[c * nbins + k];
    }
}

void PairSearch::Impl::count(const Coords &xa, std::int32_t na, PairFilter filter, std::int64_t *hist,
                             std::size_t threads) {
    const std::size_t P = os_threads_for(threads);
    const bool sym = filter != PairFilter::All && same_as_b(xa, na, P);
    if (!sym) sort_side(xa, na, a, P);
    count_pairs(sym ? b : a, filter, sym, P, hist);
}

void PairSearch::count(const double *const *xa, std::int32_t na, PairFilter filter, std::int64_t *hist,
                       std::size_t threads) {
    impl_->count(Coords{xa, nullptr}, na, filter, hist, threads);
}

void PairSearch::count(const FrameRows &xa, std::int32_t na, PairFilter filter, std::int64_t *hist,
                       std::size_t threads) {
    impl_->count(Coords{nullptr, &xa}, na, filter, hist, threads);
}

void PairSearch::count_own(PairFilter filter, std::int64_t *hist, std::size_t threads) {
    Impl &m = *impl_;
    m.count_pairs(m.b, filter, filter != PairFilter::All, os_threads_for(threads), hist);
}

void PairSearch::visit_blocks(const double *const *xa, std::int32_t na, PairFilter filter, BlockSink fn, void *ctx) {
    Impl &m = *impl_;
    const Coords src{xa, nullptr};
    const bool sym = filter == PairFilter::Lower && m.same_as_b(src, na, 1);
    if (!sym) m.sort_side(src, na, m.a, 1);
    const int mask = sym || filter == PairFilter::All ? 0 : (filter == PairFilter::SkipSelf ? 1 : 2);
    struct Ctx {
        Lane &lane;
        const PairBins &bins;
        SimdLevel level;
        BlockSink fn;
        void *ctx;
    };
    Lane &lane = *m.lanes[0];
    Ctx c{lane, *m.bins, m.level, fn, ctx};
    m.traverse_all(sym ? m.b : m.a, mask, sym, 1, [&](std::size_t) {
        return HitBuffer{lane.hit_i.data(), lane.hit_j.data(), lane.hit_d2.data(), 0,
                         [](HitBuffer &h) {
                             Ctx &c = *static_cast<Ctx *>(h.ctx);
                             const std::int32_t n = h.m;
                             if (n == 0) return;
                             std::int32_t *bin = c.lane.hit_bin.data();
                             c.bins.bins_of(h.d2, n, bin, c.level);
                             c.fn(c.ctx, h.i, h.j, bin, n);
                             h.m = 0;
                         },
                         &c};
    });
}

}  // namespace velmora
